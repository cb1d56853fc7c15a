#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clean/plan_input.h"
#include "derive/metrics.h"
#include "support/test_support.h"

namespace trob::derive {
namespace {

namespace fs = std::filesystem;

std::optional<model::Plan> read_plan(const fs::path& path) {
  auto plan = clean::parse_plan_input(testing::read_file(path), clean::InputFormat::auto_);
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

// The figures a reader of the report relies on, for one node: whether its
// consumer may have stopped early, and the misestimate that counts, if any.
std::string estimate_of(const NodeMetrics& m) {
  std::string out = m.stopped_early ? "stopped " : "";
  if (!misestimate_notable(m)) return out + "none";
  return out + fmt::format("{:.0f}x {}", *m.misestimate_factor, word(*m.misestimate_direction));
}

TEST(DeriveMetricsOnCaptures, OverEstimatesOfNodesAskedForFewerRowsAreNoEvidence) {
  struct Case {
    std::string plan;  // under the fixture folder, without the form
    model::NodeId node;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // LIMIT 10 over a scan planned for 205k rows.
      {"limit-large-scan", 1, "stopped none"},
      {"limit-large-scan", 0, "none"},
      // Top-N sort in each worker under a Gather Merge under a Limit; the
      // sort reads all of its input, so the scan below it ran to the end.
      {"top-n-gather-merge", 1, "stopped none"},
      {"top-n-gather-merge", 2, "stopped none"},
      {"top-n-gather-merge", 3, "none"},
      // The inner side of a semi join stops at the first match per row.
      {"semi-join-nested-loop", 3, "stopped none"},
      {"semi-join-nested-loop", 2, "none"},
      // The merge join ends when the customers run out; orders was planned
      // for a million rows and read 50k.
      {"merge-join-ran-out", 3, "stopped none"},
      {"merge-join-ran-out", 2, "stopped none"},
      // EXISTS needs one row per probe.
      {"exists-subplan", 1, "stopped none"},
      // max() as a Limit over a backward index scan, in an init plan.
      {"initplan-min-max", 3, "stopped none"},
      // A filter on an init plan's result, planned at a third of the rows:
      // an over-estimate of a node that ran to the end, so it counts.
      {"cte-initplan", 7, "34x overestimated"},
      // The row floor: planned 1, got 0.
      {"never-executed", 1, "none"},
      // BitmapAnd and BitmapOr always print rows=0.
      {"bitmap-and-or", 2, "none"},
      {"bitmap-and-or", 3, "none"},
      // A hashed subplan reads all of its input: region and channel move in
      // lockstep, so the scan planned for 9873 rows found none.
      {"hashed-subplan-overestimate", 2, "9873x overestimated"},
      // An under-estimate stays a finding wherever it occurs.
      {"misestimate", 1, "97x underestimated"},
  };
  for (const Case& c : cases) {
    for (const char* form : {"txt", "json"}) {
      const fs::path path =
          testing::fixtures_dir() / "pg15" / c.plan / fmt::format("plan.{}", form);
      SCOPED_TRACE(path.string());
      const auto plan = read_plan(path);
      ASSERT_TRUE(plan);
      const DerivedMetrics d = derive_metrics(*plan);
      ASSERT_LT(c.node, d.nodes.size());
      EXPECT_EQ(estimate_of(d.nodes[c.node]), c.expected)
          << std::string_view(*plan->nodes[c.node].raw_type);
    }
  }
}

// Only a consumer that settles at its first row stops a subplan: EXISTS, or
// a truth value tested row by row. A value compared with, an array or a
// hashed subplan reads every row, so its over-estimate counts. Without
// ANALYZE nothing ran, and nothing stopped.
TEST(DeriveMetricsOnCaptures, OnlyConsumersThatStopPullingStopASubplan) {
  const auto plan_with = [](std::string_view use, std::string_view label) {
    return fmt::format(
        "Seq Scan on orders o  (cost=0.00..100.00 rows=10 width=4) (actual time=0.010..5.000 "
        "rows=10 loops=1)\n"
        "  Filter: {}\n"
        "  {}\n"
        "    ->  Index Scan using customers_pkey on customers c  (cost=0.29..8.30 rows=4100 "
        "width=4) (actual time=0.010..0.010 rows=20 loops=1000)\n"
        "          Index Cond: (id = o.customer_id)\n",
        use, label);
  };
  struct Case {
    std::string plan;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {plan_with("(amount > (SubPlan 1))", "SubPlan 1"), "200x overestimated"},
      {plan_with("(NOT (hashed SubPlan 1))", "SubPlan 1"), "200x overestimated"},
      {plan_with("(ids @> ARRAY(SubPlan 1))", "SubPlan 1"), "200x overestimated"},
      {plan_with("(amount > $0)", "InitPlan 1 (returns $0)"), "200x overestimated"},
      {plan_with("EXISTS(SubPlan 1)", "SubPlan 1"), "stopped none"},
      {plan_with("((SubPlan 1) OR (amount > 5))", "SubPlan 1"), "stopped none"},
      {plan_with("(ANY (customer_id = (SubPlan 1).col1))", "SubPlan 1"), "stopped none"},
      {plan_with("(NOT $0)", "InitPlan 1 (returns $0)"), "stopped none"},
      // The expression does not say: it may be an EXISTS.
      {plan_with("(amount > 5)", "SubPlan 1"), "stopped none"},
      {"Limit  (cost=0.00..0.10 rows=10 width=4)\n"
       "  ->  Seq Scan on orders  (cost=0.00..15406.00 rows=1000000 width=4)\n",
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    const auto plan = clean::parse_plan_input(c.plan, clean::InputFormat::auto_);
    ASSERT_TRUE(plan) << plan.error().display();
    const DerivedMetrics d = derive_metrics(*plan);
    EXPECT_EQ(estimate_of(d.nodes[1]), c.expected);
  }
  // A plan captured without ANALYZE.
  const auto plan = read_plan(testing::fixtures_dir() / "pg15" / "no-analyze" / "plan.txt");
  ASSERT_TRUE(plan);
  for (const NodeMetrics& m : derive_metrics(*plan).nodes) EXPECT_FALSE(m.stopped_early);
}

// Rows per loop printed rounded: over many loops the total is a range,
// narrowed by the nested loop above, and the misestimate is measured against
// its nearer end.
TEST(DeriveMetricsOnCaptures, RowsRoundedPerLoopAreARange) {
  struct Case {
    std::string plan;
    RowsBounds bounds;
    std::string expected;
    bool rounded;
  };
  const std::vector<Case> cases = {
      // rows=0 over 2377 loops, under a nested loop that returned 417 rows and
      // has no condition of its own: each of them is one of the scan's rows,
      // and there are no others.
      {"pg17/rounded-rows-function-scan", {417, 417}, "none", false},
      {"pg17/rounded-rows-table-function-scan", {417, 417}, "570x overestimated", false},
      // rows=0.18: the same, printed to two decimals.
      {"pg18/rounded-rows-function-scan", {417, 417}, "none", false},
      {"pg18/rounded-rows-table-function-scan", {417, 417}, "570x overestimated", false},
  };
  for (const Case& c : cases) {
    for (const char* form : {"plan.txt", "plan.json"}) {
      const fs::path path = testing::fixtures_dir() / c.plan / form;
      SCOPED_TRACE(path.string());
      const auto plan = read_plan(path);
      ASSERT_TRUE(plan);
      const DerivedMetrics d = derive_metrics(*plan);
      const RowsBounds bounds = actual_rows_bounds(*plan, d, 2);
      EXPECT_NEAR(bounds.low, c.bounds.low, 1e-6);
      EXPECT_NEAR(bounds.high, c.bounds.high, 1e-6);
      // The total the table and the rollups show is the one the plan proves.
      EXPECT_NEAR(d.nodes[2].actual_rows_total.value_or(-1), c.bounds.low, 1e-6);
      EXPECT_EQ(estimate_of(d.nodes[2]), c.expected);
      EXPECT_EQ(d.nodes[2].actual_rows_rounded, c.rounded);
      // A node that ran once is exact.
      EXPECT_EQ(actual_rows_bounds(*plan, d, 0).low, actual_rows_bounds(*plan, d, 0).high);
    }
  }
  // A join filter drops pairs, so the join's rows bound the scan's from below
  // only: fewer than 1188.5 rows, at least 417.
  // A crafted copy of the table function scan under a nested loop with a
  // join filter, which PostgreSQL prints only for a condition of its own.
  const auto plan = clean::parse_plan_input(
      testing::read_file(testing::fixtures_dir() / "crafted" / "rounded-rows-join-filter.txt"),
      clean::InputFormat::auto_);
  ASSERT_TRUE(plan) << plan.error().display();
  const DerivedMetrics d = derive_metrics(*plan);
  EXPECT_EQ(actual_rows_bounds(*plan, d, 2), (RowsBounds{417, 1188.5}));
  // Printed as none, proven at least 417.
  EXPECT_EQ(d.nodes[2].actual_rows_total, 417.0);
  EXPECT_EQ(estimate_of(d.nodes[2]), "200x overestimated");
  EXPECT_TRUE(d.nodes[2].actual_rows_rounded);
}

TEST(DeriveMetricsOnCaptures, TheWorstEstimateIsWhereTheErrorStarted) {
  struct Case {
    std::string plan;
    std::optional<model::NodeId> worst;
  };
  const std::vector<Case> cases = {
      {"limit-large-scan", std::nullopt},
      {"top-n-gather-merge", std::nullopt},
      {"bitmap-and-or", std::nullopt},
      {"merge-join-ran-out", std::nullopt},
      // The hash join above the scan carries the scan's error.
      {"misestimate", 1},
      {"cte-initplan", 7},
  };
  for (const Case& c : cases) {
    const fs::path path = testing::fixtures_dir() / "pg15" / c.plan / "plan.txt";
    SCOPED_TRACE(path.string());
    const auto plan = read_plan(path);
    ASSERT_TRUE(plan);
    EXPECT_EQ(worst_misestimate(*plan, derive_metrics(*plan)), c.worst);
  }
}

// Time PostgreSQL spends in a CTE or an init plan is part of the node that
// reads the CTE or uses the result, so it is taken from that node alone.
TEST(DeriveMetricsOnCaptures, SubplanTimeIsCountedOnce) {
  struct Case {
    std::string plan;
    std::vector<std::pair<model::NodeId, double>> exclusive;
  };
  const std::vector<Case> cases = {
      // Limit 202.531 over its Sort 202.519: the CTE and InitPlan 2 hang under
      // the Limit but ran inside the CTE Scans of the hash join.
      {"cte-initplan", {{0, 0.012}, {1, 157.933 - 26.703}}},
      // InitPlan 1 is used by the scan it hangs under.
      {"initplan-filter", {{0, 53.849 - 6.225}}},
      // The CTE (105.582) is read by two scans: the merge join's outer side
      // ran first and computed all of it; the inner one read what was stored.
      {"cte-two-scans", {{0, 187.083 - 186.734}, {5, 143.084 - 105.582}, {7, 2.802}}},
  };
  for (const Case& c : cases) {
    const fs::path path = testing::fixtures_dir() / "pg15" / c.plan / "plan.txt";
    SCOPED_TRACE(path.string());
    const auto plan = read_plan(path);
    ASSERT_TRUE(plan);
    const DerivedMetrics d = derive_metrics(*plan);
    for (const auto& [id, ms] : c.exclusive) {
      ASSERT_TRUE(d.nodes[id].exclusive_ms) << id;
      EXPECT_NEAR(*d.nodes[id].exclusive_ms, ms, 1e-6) << id;
      EXPECT_FALSE(d.nodes[id].exclusive_ms_clamped) << id;
    }
  }
}

// The figures every rounded per-loop time may be off by, over all loops.
double rounding_tolerance(const model::Plan& plan) {
  double tolerance = 1e-6;
  for (const model::PlanNode& node : plan.nodes) {
    if (node.actual) tolerance += 0.0005 * std::max(node.actual->loops, 1.0);
  }
  return tolerance;
}

std::vector<fs::path> every_plan_file() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(testing::fixtures_dir() / "pg15")) {
    const fs::path& p = entry.path();
    if (entry.is_regular_file() && p.filename().string().starts_with("plan.")) files.push_back(p);
  }
  std::ranges::sort(files);
  if (const auto dir = testing::corpus_dir()) {
    for (const auto& e : testing::corpus_manifest()) files.push_back(*dir / e.path);
  }
  return files;
}

// The time of the CTEs no scan reads: PostgreSQL runs them after the main
// plan, so their time is in the execution time but not in the root's.
// The time of CTEs that ran after the main plan: those that no scan reads,
// and what a data-modifying CTE took beyond the time of the scans that read
// it (PostgreSQL runs it to its end however little of it was read).
double cte_time_after_the_plan(const model::Plan& plan) {
  std::map<std::string, double> read_ms;
  for (const model::PlanNode& node : plan.nodes) {
    if (node.kind == model::NodeKind::cte_scan && node.target && node.target->name) {
      double& ms = read_ms[*node.target->name];
      if (node.actual && node.actual->total_ms) ms += *node.actual->total_ms * node.actual->loops;
    }
  }
  double ms = 0;
  for (const model::PlanNode& node : plan.nodes) {
    if (!node.detail->rare->label || !node.actual || !node.actual->total_ms) continue;
    std::string_view name = *node.detail->rare->label;
    if (name.starts_with("CTE ")) {
      name.remove_prefix(4);
    } else if (node.relationship.kind != model::RelationshipKind::cte) {
      continue;
    }
    const double own = *node.actual->total_ms * node.actual->loops;
    const auto read = read_ms.find(std::string(name));
    if (read == read_ms.end()) {
      ms += own;
    } else if (node.kind == model::NodeKind::modify_table) {
      ms += std::max(0.0, own - read->second);
    }
  }
  return ms;
}

// The time the plan's nodes account for: the root's, or, where PostgreSQL
// timed shutting a Gather's workers down in the Gather but not in the nodes
// above it (servers before 13), what the root's children report beyond it.
double root_time(const model::Plan& plan, const DerivedMetrics& d) {
  const double root = d.nodes[plan.root].inclusive_ms.value_or(0);
  if (!has_parallel_nodes(plan)) return root;
  double children = 0;
  for (model::NodeId c : plan.nodes[plan.root].children) {
    if (plan.nodes[c].relationship.kind != model::RelationshipKind::init_plan &&
        plan.nodes[c].relationship.kind != model::RelationshipKind::cte) {
      children += d.nodes[c].inclusive_ms.value_or(0);
    }
  }
  return std::max(root, children);
}

// In a plan with an execution time, the nodes' exclusive times add up to the
// root's inclusive time and that of the CTEs run after it, within the
// rounding of the per-loop times (half a microsecond per loop of every node),
// and so to no more than the execution time, which also holds the executor's
// start and end and the triggers. Plans that ran in parallel are held to it
// too: the nodes under a Gather are charged on the query's clock. Plans with
// asynchronous scans, which wait on their servers at the same time, are left
// out, and so are plans without a root time (TIMING OFF).
TEST(DeriveMetricsOnCaptures, ExclusiveTimesAddUpToTheRootsTime) {
  std::size_t checked = 0;
  std::size_t parallel = 0;
  for (const fs::path& path : every_plan_file()) {
    SCOPED_TRACE(path.string());
    const auto plan = read_plan(path);
    if (!plan || !plan->execution_time_ms || has_asynchronous_nodes(*plan)) continue;
    const DerivedMetrics d = derive_metrics(*plan);
    const auto& root = d.nodes[plan->root].inclusive_ms;
    if (!root || !d.total_exclusive_ms) continue;
    const double tolerance = rounding_tolerance(*plan);
    EXPECT_NEAR(*d.total_exclusive_ms, root_time(*plan, d) + cte_time_after_the_plan(*plan),
                tolerance);
    EXPECT_LE(*d.total_exclusive_ms, *plan->execution_time_ms + tolerance);
    for (std::size_t id = 0; id < d.nodes.size(); ++id) {
      EXPECT_NE(d.nodes[id].clamp_cause, ClampCause::unexplained)
          << id << " " << std::string_view(*plan->nodes[id].raw_type);
    }
    ++checked;
    if (has_parallel_nodes(*plan)) ++parallel;
  }
  EXPECT_GT(checked, 0u);
  EXPECT_GT(parallel, 0u);
}

// The node a DBA names on reading a parallel plan, and every figure on the
// query's clock: the exclusive times add up to the root's time within the
// rounding of the per-loop times, none of them and no share is more than the
// query took, and no time is clamped.
TEST(DeriveMetricsOnCaptures, ParallelPlansAreChargedOnTheQuerysClock) {
  struct Case {
    fs::path plan;
    std::string costliest;
  };
  const fs::path pg15 = testing::fixtures_dir() / "pg15";
  std::vector<Case> cases = {
      // The scan, 41.64ms in each of five processes, under a Gather that
      // waited 19ms beyond them.
      {pg15 / "parallel-count" / "plan.txt", "Parallel Seq Scan on orders"},
      // 346ms of scan in each process; the top-N sorts 62ms; the Gather Merge
      // 307ms beyond them.
      {pg15 / "top-n-gather-merge" / "plan.txt", "Parallel Seq Scan on orders"},
      // The join probes the million orders: 345ms of its own per process.
      {pg15 / "parallel-hash-join" / "plan.txt", "Parallel Hash Join"},
      // Hashing a million rows into 500 groups: 238ms per process.
      {pg15 / "parallel-group-aggregate" / "plan.txt", "Partial HashAggregate"},
      // Three workers and the leader scan the index in 131ms each, and the
      // Gather waited 164ms beyond that for them to start and finish.
      {pg15 / "parallel-index-only-scan" / "plan.txt", "Gather"},
      // One worker of four: the scan took 369ms in each of two processes.
      {pg15 / "parallel-fewer-workers" / "plan.txt", "Parallel Seq Scan on orders"},
      // The CTE's final aggregate spills to disk: 803ms of its own.
      {pg15 / "parallel-in-cte" / "plan.txt", "Finalize HashAggregate"},
      // Five rows wanted: the scan stops at once, and shutting the workers
      // down at the end of the query takes the Gather 205ms.
      {pg15 / "parallel-in-cte-stopped" / "plan.txt", "Gather"},
      // The Gather over customers ran the init plan (269ms, charged to it
      // once) and waited 316ms more for its workers.
      {pg15 / "parallel-in-initplan" / "plan.txt", "Gather"},
      {pg15 / "parallel-in-initplan-stopped" / "plan.txt", "Gather"},
      // Captured in runs of their own, with timings of their own.
      {pg15 / "parallel-count" / "plan.json", "Parallel Seq Scan on orders"},
      {pg15 / "parallel-hash-join" / "plan.json", "Parallel Hash Join"},
      {pg15 / "parallel-fewer-workers" / "plan.json", "Parallel Seq Scan on orders"},
      {pg15 / "parallel-index-only-scan" / "plan.json",
       "Parallel Index Only Scan using orders_customer_id_idx on orders"},
      {pg15 / "parallel-in-cte-stopped" / "plan.json", "Gather"},
      {pg15 / "parallel-in-initplan-stopped" / "plan.json", "Gather"},
  };
  if (const auto dir = testing::corpus_dir()) {
    const std::vector<Case> corpus = {
        // Seven workers of 24 and the leader: generate_series calls an
        // expensive function 100k times, 1050ms on the query's clock.
        {testing::corpus_file("05-parallel-launched-workers-L16.txt"),
         "Function Scan on pg_catalog.generate_series"},
        // The filter over two million lineitem rows in each of three
        // processes; the Gather Merge's shutdown is outside the aggregate
        // above it and inside the Limit.
        {testing::corpus_file("05-parallel-gather-children-L13.txt"),
         "Parallel Seq Scan on lineitem"},
        // A Gather on the inner side of a nested loop starts its four
        // workers anew on each of its ten runs.
        {testing::corpus_file("05-parallel-child-without-worker-L8.txt"), "Gather"},
        // A sort that spills under a Gather Merge that merges three million
        // rows from three processes.
        {testing::corpus_file("04-actual-duration-parallel-L8.json"), "Gather Merge"},
        // An older server, whose root does not time the Gather's shutdown.
        {*dir / "pev2/samples/plan_parallel_source.json", "Parallel Seq Scan on public.lineitem"},
        {*dir / "pev2/samples/plan_parallel_2_source.txt", "Parallel Seq Scan on lineitem"},
    };
    cases.insert(cases.end(), corpus.begin(), corpus.end());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan.string());
    const auto plan = read_plan(c.plan);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(plan->execution_time_ms);
    ASSERT_TRUE(has_parallel_nodes(*plan));
    const DerivedMetrics d = derive_metrics(*plan);
    const auto& root = d.nodes[plan->root].inclusive_ms;
    ASSERT_TRUE(root);
    ASSERT_TRUE(d.total_exclusive_ms);
    const double tolerance = rounding_tolerance(*plan);
    EXPECT_NEAR(*d.total_exclusive_ms, root_time(*plan, d) + cte_time_after_the_plan(*plan),
                tolerance);
    EXPECT_LE(*d.total_exclusive_ms, *plan->execution_time_ms + tolerance);
    double shares = 0;
    std::optional<model::NodeId> costliest;
    for (model::NodeId id = 0; id < d.nodes.size(); ++id) {
      const NodeMetrics& m = d.nodes[id];
      // Only where a node's children took longer than it: the time is then
      // its parent's.
      EXPECT_FALSE(m.exclusive_ms_clamped && m.clamp_cause != ClampCause::rounding &&
                   m.clamp_cause != ClampCause::parallel)
          << id;
      if (!m.exclusive_ms) continue;
      EXPECT_LE(*m.exclusive_ms, *plan->execution_time_ms + tolerance) << id;
      if (m.exclusive_share) {
        EXPECT_LE(*m.exclusive_share, 1.0) << id;
        shares += *m.exclusive_share;
      }
      if (m.exclusive_ms_clamped) continue;
      if (!costliest || *m.exclusive_ms > *d.nodes[*costliest].exclusive_ms) costliest = id;
    }
    EXPECT_NEAR(shares, 1.0, 1e-9);
    ASSERT_TRUE(costliest);
    EXPECT_EQ(model::node_target_label(plan->nodes[*costliest]), c.costliest);
  }
}

}  // namespace
}  // namespace trob::derive
