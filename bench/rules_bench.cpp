/*
 * Times metric derivation together with the plan rules on three plan shapes, with JSON parsing as
 * the yardstick. One rule benchmark parses its plan from generated text; the other two assemble
 * theirs through add_node. All three then hand the finished plan to derive_and_run, which holds
 * the timed loop, so building the plan is not part of their figures.
 */
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "advise/runner.h"
#include "derive/metrics.h"
#include "model/plan.h"
#include "parse/structured/json_reader.h"
#include "plan_generator.h"

namespace {

using trob::model::NodeId;
using trob::model::Plan;

// The reference the rules are measured against: reading the same plan.
void read_json(benchmark::State& state) {
  const std::string text =
      trob::bench::generate_json_plan(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto plan = trob::parse_structured::parse_json_plan(text);
    if (!plan) {
      // SkipWithError marks the run as failed but does not leave the loop, so the return is
      // needed.
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(plan);
  }
}

// Metrics are derived afresh in each iteration, so the reported time covers derivation and rules
// together. The findings counter holds the last iteration's count.
void derive_and_run(benchmark::State& state, const Plan& plan) {
  std::size_t findings = 0;
  for (auto _ : state) {
    const trob::derive::DerivedMetrics derived = trob::derive::derive_metrics(plan);
    auto result = trob::advise::run_rules(plan, derived, std::nullopt, std::nullopt,
                                          trob::advise::RuleContext::plan_only);
    findings = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["nodes"] = static_cast<double>(plan.nodes.size());
  state.counters["findings"] = static_cast<double>(findings);
}

// Derivation and every plan rule over the generated plan that read_json reads.
void derive_and_rules(benchmark::State& state) {
  const std::string text =
      trob::bench::generate_json_plan(static_cast<std::size_t>(state.range(0)));
  auto plan = trob::parse_structured::parse_json_plan(text);
  if (!plan) {
    state.SkipWithError(plan.error().display().c_str());
    return;
  }
  derive_and_run(state, *plan);
}

// Appends a node whose id is its index in plan.nodes, so a parent must be added before its
// children. The returned reference points into the vector and a later call may reallocate it: use
// it at once, or keep the id instead.
trob::model::PlanNode& add_node(Plan& plan, std::string_view type, std::optional<NodeId> parent,
                                double estimated_rows, double actual_rows) {
  const NodeId id = static_cast<NodeId>(plan.nodes.size());
  trob::model::PlanNode node = trob::model::new_plan_node(id, type);
  node.estimate.rows = estimated_rows;
  node.actual = trob::model::Actual{.startup_ms = 0.01,
                                    .total_ms = 1.0,
                                    .rows = actual_rows,
                                    .loops = 1,
                                    .never_executed = false};
  if (parent) {
    node.parent = parent;
    node.relationship.kind = trob::model::RelationshipKind::outer;
    plan.nodes[*parent].children.push_back(id);
  }
  plan.nodes.push_back(std::move(node));
  return plan.nodes.back();
}

// A chain of joins, each carrying the underestimate of a scan beside it: every
// scan is an origin whose group is the whole chain above it. No reader takes a
// plan nested this deep, so it is built in memory.
Plan carried_error_chain(std::size_t depth) {
  Plan plan;
  std::optional<NodeId> parent;
  // Each level adds a join and then its scan, so joins get ids 0, 2, 4 and scans 1, 3, 5. The next
  // join hangs under the current one, which gives join 0 the children 1 and 2.
  for (std::size_t level = 0; level < depth; ++level) {
    const NodeId join = add_node(plan, "Nested Loop", parent, 10, 100'000).id;
    add_node(plan, "Seq Scan", join, 10, 50'000).detail->filter = "(a = 1)";
    parent = join;
  }
  return plan;
}

// One append over very many executed children.
Plan wide_append(std::size_t children) {
  Plan plan;
  const NodeId append = add_node(plan, "Append", std::nullopt, 1000, 1000).id;
  for (std::size_t i = 0; i < children; ++i) add_node(plan, "Seq Scan", append, 10, 10);
  return plan;
}

void carried_chain(benchmark::State& state) {
  derive_and_run(state, carried_error_chain(static_cast<std::size_t>(state.range(0))));
}

void append_children(benchmark::State& state) {
  derive_and_run(state, wide_append(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(read_json)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(derive_and_rules)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
// The argument is the depth, and a level holds two nodes: 50000 gives a plan of 100,000 nodes.
BENCHMARK(carried_chain)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(append_children)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
