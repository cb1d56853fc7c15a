/*
 * Compares the JSON, YAML and XML plan readers by running one shared timed loop over each. Every
 * benchmark pairs a generator with the reader for its form, and the text is generated once before
 * timing starts, so only reading is measured.
 */
#include <benchmark/benchmark.h>

#include <expected>
#include <string>
#include <string_view>

#include "model/plan.h"
#include "model/plan_input_error.h"
#include "parse/structured/json_reader.h"
#include "parse/structured/xml_reader.h"
#include "parse/structured/yaml_reader.h"
#include "plan_generator.h"

namespace {

using ReadPlan =
    std::expected<trob::model::Plan, trob::model::PlanInputError> (*)(std::string_view);
using GeneratePlan = std::string (*)(std::size_t);

// The node count is taken from the parsed plan, not from the requested size, so the counter shows
// what the reader really built.
void read_structured(benchmark::State& state, GeneratePlan generate, ReadPlan read) {
  const std::string text = generate(static_cast<std::size_t>(state.range(0)));
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto plan = read(text);
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    nodes = plan->nodes.size();
    benchmark::DoNotOptimize(plan);
  }
  // Total bytes are iterations times text length: 10 passes over 2,000,000 bytes report
  // 20,000,000, from which the library works out throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
}

BENCHMARK_CAPTURE(read_structured, json, trob::bench::generate_json_plan,
                  trob::parse_structured::parse_json_plan)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_structured, yaml, trob::bench::generate_yaml_plan,
                  trob::parse_structured::parse_yaml_plan)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_structured, xml, trob::bench::generate_xml_plan,
                  trob::parse_structured::read_xml_plan)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
