/*
 * Measures how fast the text-form plan reader parses a generated plan, which is built once outside
 * the timed loop.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "parse/text/text_reader.h"
#include "plan_generator.h"

namespace {

void text_reader(benchmark::State& state) {
  const std::string text =
      trob::bench::generate_text_plan(static_cast<std::size_t>(state.range(0)));
  std::size_t nodes = 0;
  for (auto _ : state) {
    // The plan is parsed anew and destroyed within each iteration, so freeing its nodes counts
    // towards the time as well.
    auto plan = trob::parse_text::parse_text_plan(text);
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    nodes = plan->nodes.size();
    benchmark::DoNotOptimize(plan);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
}

BENCHMARK(text_reader)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
