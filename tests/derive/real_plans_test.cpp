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
    if (!node.detail->label || !node.actual || !node.actual->total_ms) continue;
    std::string_view name = *node.detail->label;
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

// In a plan with an execution time, the nodes' exclusive times add up to the
// root's inclusive time and that of the CTEs run after it, within the
// rounding of the per-loop times (half a microsecond per loop of every node),
// and so to no more than the execution time, which also holds the executor's
// start and end and the triggers. Plans that ran in parallel are left out: a
// worker's time is summed over processes that ran at the same time. So are
// plans with asynchronous scans, which wait on their servers at the same
// time, and plans without a root time (TIMING OFF).
TEST(DeriveMetricsOnCaptures, ExclusiveTimesAddUpToTheRootsTime) {
  std::size_t checked = 0;
  for (const fs::path& path : every_plan_file()) {
    SCOPED_TRACE(path.string());
    const auto plan = read_plan(path);
    if (!plan || !plan->execution_time_ms || has_parallel_nodes(*plan) ||
        has_asynchronous_nodes(*plan)) {
      continue;
    }
    const DerivedMetrics d = derive_metrics(*plan);
    const auto& root = d.nodes[plan->root].inclusive_ms;
    if (!root || !d.total_exclusive_ms) continue;
    const double tolerance = rounding_tolerance(*plan);
    EXPECT_NEAR(*d.total_exclusive_ms, *root + cte_time_after_the_plan(*plan), tolerance);
    EXPECT_LE(*d.total_exclusive_ms, *plan->execution_time_ms + tolerance);
    for (std::size_t id = 0; id < d.nodes.size(); ++id) {
      EXPECT_NE(d.nodes[id].clamp_cause, ClampCause::unexplained)
          << id << " " << std::string_view(*plan->nodes[id].raw_type);
    }
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace trob::derive
