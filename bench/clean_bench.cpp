#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "clean/clean.h"
#include "plan_generator.h"
#include "util/text.h"

namespace {

enum class Frame { none, rows, bordered_rows, cell };

// The plan as psql's aligned display prints it: one row per line of a text
// plan (with '|' sides under border 2), or one multi-line cell with its lines
// padded and marked with '+' for the other forms.
std::string framed(const std::string& plan, Frame frame) {
  if (frame == Frame::none) return plan;
  const auto lines = trob::util::split_lines(plan);
  std::size_t width = 10;
  for (const auto line : lines) width = std::max(width, trob::util::count_scalars(line));
  std::string out;
  out.reserve(plan.size() * 2);
  const auto pad = [&](std::string_view line) {
    out.append(line);
    out.append(width - trob::util::count_scalars(line), ' ');
  };
  const bool sides = frame == Frame::bordered_rows;
  const std::string rule =
      sides ? "+" + std::string(width + 2, '-') + "+\n" : std::string(width + 2, '-') + "\n";
  if (sides) out += rule;
  out += sides ? "| " : " ";
  out.append((width - 10) / 2, ' ');
  out += "QUERY PLAN\n";
  out += rule;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += sides ? "| " : " ";
    if (frame == Frame::cell) {
      if (i + 1 < lines.size()) {
        pad(lines[i]);
        out += '+';
      } else {
        out.append(lines[i]);
      }
    } else if (sides) {
      pad(lines[i]);
      out += " |";
    } else {
      out.append(lines[i]);
    }
    out += '\n';
  }
  if (sides) out += rule;
  out += frame == Frame::cell ? "(1 row)\n" : "(" + std::to_string(lines.size()) + " rows)\n";
  return out;
}

// Cleans the plan in the given frame; a frame that does not clean back to
// the bare plan would measure the wrong work, so it stops the benchmark.
void run(benchmark::State& state, const std::string& plan, Frame frame) {
  const std::string input = framed(plan, frame);
  const auto bare = trob::clean::clean_input(plan);
  if (!bare || trob::clean::clean_input(input) != bare) {
    state.SkipWithError("the framed plan does not clean back to the plan");
    return;
  }
  for (auto _ : state) {
    auto cleaned = trob::clean::clean_input(input);
    benchmark::DoNotOptimize(cleaned);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_CleanTextPlan(benchmark::State& state) {
  run(state, trob::bench::generate_text_plan(state.range(0)), Frame::none);
}
void BM_CleanTextPlanInPsqlRows(benchmark::State& state) {
  run(state, trob::bench::generate_text_plan(state.range(0)), Frame::rows);
}
void BM_CleanTextPlanInPsqlBorders(benchmark::State& state) {
  run(state, trob::bench::generate_text_plan(state.range(0)), Frame::bordered_rows);
}
void BM_CleanJsonPlan(benchmark::State& state) {
  run(state, trob::bench::generate_json_plan(state.range(0)), Frame::none);
}
void BM_CleanJsonPlanInPsqlCell(benchmark::State& state) {
  run(state, trob::bench::generate_json_plan(state.range(0)), Frame::cell);
}

}  // namespace

BENCHMARK(BM_CleanTextPlan)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanTextPlanInPsqlRows)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanTextPlanInPsqlBorders)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanJsonPlan)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanJsonPlanInPsqlCell)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
