#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "advise/registry.h"
#include "advise/runner.h"
#include "advise_test_util.h"
#include "clean/plan_input.h"
#include "derive/metrics.h"
#include "schema/lookups.h"
#include "support/test_support.h"

namespace trob::advise {
namespace {

namespace fs = std::filesystem;

// What no finding may show: an empty title or detail, or a figure that did
// not compute.
std::string faults_of(const std::vector<Finding>& findings) {
  std::string faults;
  for (const Finding& f : findings) {
    std::vector<std::string> texts = {f.texts->title, f.texts->detail};
    for (const Evidence& e : f.texts->evidence) texts.push_back(e.value);
    if (f.remedy) {
      texts.push_back(f.remedy->action);
      if (f.remedy->sql) texts.push_back(*f.remedy->sql);
    }
    if (f.texts->title.empty() || f.texts->detail.empty()) faults += f.rule_id + ": empty text\n";
    for (const std::string& text : texts) {
      if (text.find("nan") != std::string::npos || text.find("NaN") != std::string::npos) {
        faults += fmt::format("{}: {}\n", f.rule_id, text);
      }
    }
  }
  return faults;
}

std::vector<Finding> plan_findings(const model::Plan& plan) {
  const derive::DerivedMetrics derived = derive::derive_metrics(plan);
  return run_rules(plan, derived, std::nullopt, std::nullopt, RuleContext::plan_only);
}

std::string fired(const std::vector<Finding>& findings) {
  std::set<std::string> ids;
  for (const Finding& f : findings) ids.insert(f.rule_id);
  return fmt::format("{}", fmt::join(ids, " "));
}

// The rules each captured plan sets off, in every form it was captured in.
TEST(RealPlans, CapturedPlansFireTheirRules) {
  const std::map<std::string, std::string> expected = {
      {"advice-json-misestimate", "row-estimate-off"},
      {"advice-lower-misestimate", "row-estimate-off"},
      {"advice-select-list-subquery", "seq-scan-discards-most-rows"},
      {"advice-small-seq-scan", "seq-scan-discards-most-rows"},
      {"advice-small-seq-scan/plan.xml",
       "planning-time-exceeds-execution seq-scan-discards-most-rows"},
      {"anti-join", "index-only-scan-heap-fetches"},
      {"batched-hash-join", "hash-join-batched"},
      // BitmapAnd and BitmapOr print rows=0 by design: no misestimate.
      {"bitmap-and-or", ""},
      {"cte-initplan", "row-estimate-off"},
      // Each form of these ran in a run of its own, with timings of its own.
      {"corr-cte-subquery", "index-scan-discards-most-rows planning-time-exceeds-execution"},
      {"corr-exists-star/plan.txt", "planning-time-exceeds-execution"},
      {"corr-in-list", "index-only-scan-heap-fetches"},
      {"corr-leading-wildcard", "seq-scan-discards-most-rows"},
      {"corr-not-wrapped", "planning-time-exceeds-execution"},
      {"corr-returning", "trigger-time-dominates"},
      {"corr-slow-subplan", "row-estimate-off seq-scan-discards-most-rows"},
      {"corr-star-one-relation", "planning-time-exceeds-execution"},
      {"corr-star-one-relation/plan.txt", ""},
      {"corr-three-joins", "nested-loop-high-loop-count row-estimate-off"},
      {"corr-union-100", "append-no-partition-pruning"},
      {"corr-union-100/plan.json", "append-no-partition-pruning planning-time-exceeds-execution"},
      {"corr-union-100/plan.yaml", "append-no-partition-pruning planning-time-exceeds-execution"},
      {"corr-wrapped-cast", "seq-scan-discards-most-rows"},
      {"corr-wrapped-lower", "seq-scan-discards-most-rows"},
      {"grouping-sets-mixed", "row-estimate-off"},
      // The hashed subplan read every row of a scan planned for 9873 that
      // found none.
      {"hashed-subplan-overestimate",
       "index-only-scan-heap-fetches row-estimate-off seq-scan-discards-most-rows"},
      {"parallel-fewer-workers", "parallel-workers-not-launched"},
      {"parallel-in-initplan", "index-only-scan-heap-fetches"},
      {"parallel-in-initplan-stopped", "seq-scan-discards-most-rows"},
      {"parallel-index-only-scan", "index-only-scan-heap-fetches"},
      {"cte-two-scans", "row-estimate-off"},
      {"exists-subplan", "index-only-scan-heap-fetches"},
      {"initplan-filter", "index-scan-discards-most-rows"},
      // The backward scan under the Limit read 25k rows to keep one.
      {"initplan-min-max", "index-scan-discards-most-rows"},
      {"insert-trigger", "trigger-time-dominates"},
      // Captured in a run of its own, whose triggers took under 5 ms.
      {"insert-trigger/plan.json", ""},
      {"jit-aggregate", "jit-time-dominates"},
      // LIMIT 10 over a scan planned for 205k rows: no misestimate. The text
      // form was captured in a run whose planning was quicker than execution.
      {"limit-large-scan", "planning-time-exceeds-execution"},
      {"limit-large-scan/plan.txt", ""},
      {"merge-join-ran-out", "index-only-scan-heap-fetches"},
      {"misestimate", "index-scan-discards-most-rows row-estimate-off"},
      {"non-ascii-names", "seq-scan-discards-most-rows"},
      {"non-ascii-names/plan.json", "planning-time-exceeds-execution seq-scan-discards-most-rows"},
      {"non-ascii-names/plan.yaml", "planning-time-exceeds-execution seq-scan-discards-most-rows"},
      {"quoted-names/plan.txt", "planning-time-exceeds-execution"},
      {"quoted-names-verbose/plan.json", "planning-time-exceeds-execution"},
      {"quoted-names-verbose/plan.yaml", "planning-time-exceeds-execution"},
      {"never-executed", "seq-scan-discards-most-rows"},
      {"semi-join-nested-loop", "index-only-scan-heap-fetches nested-loop-high-loop-count"},
      {"seq-scan-discards", "seq-scan-discards-most-rows"},
      {"set-op-sorted", "index-only-scan-heap-fetches"},
      {"spilled-sort", "sort-spilled-to-disk"},
      {"trigger-update", "trigger-time-dominates"},
      // The top-N sort under the Limit returned 5 of a million planned rows.
      {"union-subqueries", ""},
  };
  const auto expected_for = [&](const std::string& capture, const std::string& form) {
    auto found = expected.find(capture + "/" + form);
    if (found == expected.end()) found = expected.find(capture);
    return found == expected.end() ? std::string() : found->second;
  };
  const fs::path root = trob::testing::fixtures_dir() / "pg15";
  if (!fs::exists(root)) GTEST_SKIP() << "no captured plans under " << root;
  std::vector<fs::path> captures;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_directory()) captures.push_back(entry.path());
  }
  std::ranges::sort(captures);
  for (const fs::path& capture : captures) {
    const std::string name = capture.filename().string();
    for (const std::string form : {"plan.txt", "plan.json", "plan.yaml", "plan.xml"}) {
      if (!fs::exists(capture / form)) continue;
      SCOPED_TRACE(name + "/" + form);
      const auto plan = clean::parse_plan_input(trob::testing::read_file(capture / form),
                                                clean::InputFormat::auto_);
      ASSERT_TRUE(plan) << plan.error().display();
      const std::vector<Finding> findings = plan_findings(*plan);
      EXPECT_EQ(faults_of(findings), "");
      EXPECT_EQ(fired(findings), expected_for(name, form));
    }
  }
}

// PostgreSQL 17 prints rows=0 for a node that returned fewer than half a row
// per loop: the total is a range, narrowed by the rows of the nested loop
// above, and a misestimate of it is no certainty unless that narrows it
// down. PostgreSQL 18 prints the fraction of the same plans.
TEST(RealPlans, RowsRoundedPerLoopAreARange) {
  struct Case {
    std::string plan;
    std::string expected;
  };
  const std::string function_scan =
      "[certain] Table Function Scan on xmltable estimated 238k rows, got 417 (570x out)\n";
  const std::vector<Case> cases = {
      // Planned at 1 row a call over 2377 calls; the join returned 417 rows,
      // every one of them the function's.
      {"pg17/rounded-rows-function-scan/plan.txt", ""},
      {"pg18/rounded-rows-function-scan/plan.txt", ""},
      {"pg17/rounded-rows-function-scan/plan.json", ""},
      // Planned at 100 rows a call.
      {"pg17/rounded-rows-table-function-scan/plan.txt", function_scan},
      {"pg18/rounded-rows-table-function-scan/plan.txt", function_scan},
      {"pg17/rounded-rows-table-function-scan/plan.json", function_scan},
  };
  for (const Case& c : cases) {
    const fs::path path = trob::testing::fixtures_dir() / c.plan;
    SCOPED_TRACE(path.string());
    const auto plan =
        clean::parse_plan_input(trob::testing::read_file(path), clean::InputFormat::auto_);
    ASSERT_TRUE(plan) << plan.error().display();
    std::string found;
    for (const Finding& f : plan_findings(*plan)) {
      if (f.rule_id != "row-estimate-off") continue;
      found += fmt::format("[{}] {}\n", word(f.confidence), f.texts->title);
    }
    EXPECT_EQ(found, c.expected);
  }
  // With a join filter the join bounds the scan from below only.
  // A crafted copy of the table function scan under a nested loop with a
  // join filter, which PostgreSQL prints only for a condition of its own.
  const auto plan =
      clean::parse_plan_input(trob::testing::read_file(trob::testing::fixtures_dir() / "crafted" /
                                                       "rounded-rows-join-filter.txt"),
                              clean::InputFormat::auto_);
  ASSERT_TRUE(plan) << plan.error().display();
  std::string found;
  for (const Finding& f : plan_findings(*plan)) {
    if (f.rule_id == "row-estimate-off")
      found += fmt::format("[{}] {}\n", word(f.confidence), f.texts->title);
  }
  EXPECT_EQ(found,
            "[likely] Table Function Scan on xmltable estimated 238k rows, got 417 to 1188 (200x "
            "out)\n");
}

TEST(RealPlans, CorpusPlansNeverUpsetARule) {
  const std::vector<trob::testing::CorpusEntry> entries = trob::testing::corpus_manifest();
  if (entries.empty()) GTEST_SKIP() << "no corpus in this checkout";
  const fs::path dir = *trob::testing::corpus_dir();
  for (const trob::testing::CorpusEntry& entry : entries) {
    SCOPED_TRACE(entry.path);
    const auto plan = clean::parse_plan_input(trob::testing::read_file(dir / entry.path),
                                              clean::InputFormat::auto_);
    if (!plan) continue;  // the readers' own tests judge what does not read
    EXPECT_EQ(faults_of(plan_findings(*plan)), "");
  }
}

// A snapshot of the tables a plan reads, taken a month after a statistics
// reset: each relation the plan names, with nothing known about its columns,
// and, when asked, every index the plan scans as never scanned since.
schema::Schema snapshot_of_plan(const model::Plan& plan, bool with_indexes) {
  schema::Schema schema;
  schema.source.kind = schema::SourceKind::snapshot;
  schema.source.description = "plan.json";
  schema.source.collected_at_unix_seconds = 40 * 86'400;
  schema.source.statistics_since_unix_seconds = 10 * 86'400;
  for (const model::PlanNode& node : plan.nodes) {
    if (!node.target || !node.target->name) continue;
    schema::Relation& relation =
        schema::relation_entry(schema, node.target->schema, *node.target->name);
    if (!with_indexes || !node.target->index) continue;
    if (std::ranges::find(relation.indexes, *node.target->index, &schema::Index::name) !=
        relation.indexes.end()) {
      continue;
    }
    schema::Index index;
    index.name = *node.target->index;
    index.method = "btree";
    index.scans = 0;
    relation.indexes.push_back(std::move(index));
  }
  return schema;
}

// The findings that would drop an index this very plan scans.
std::string drops_of_scanned_indexes(const model::Plan& plan, const schema::Schema& schema) {
  const derive::DerivedMetrics derived = derive::derive_metrics(plan);
  std::string drops;
  for (const Finding& f :
       run_rules(plan, derived, std::nullopt, schema, RuleContext::with_schema)) {
    if (!f.remedy || !f.remedy->sql || f.remedy->sql->find("drop index") == std::string::npos) {
      continue;
    }
    for (const model::PlanNode& node : plan.nodes) {
      if (node.target && node.target->index &&
          f.texts->title.find(fmt::format(" {} ", *node.target->index)) != std::string::npos) {
        drops += fmt::format("{}: {}\n", f.rule_id, f.texts->title);
      }
    }
  }
  return drops;
}

TEST(RealPlans, ASchemaNeverHidesACorpusPlansFinding) {
  const std::vector<trob::testing::CorpusEntry> entries = trob::testing::corpus_manifest();
  if (entries.empty()) GTEST_SKIP() << "no corpus in this checkout";
  const fs::path dir = *trob::testing::corpus_dir();
  for (const trob::testing::CorpusEntry& entry : entries) {
    SCOPED_TRACE(entry.path);
    const auto plan = clean::parse_plan_input(trob::testing::read_file(dir / entry.path),
                                              clean::InputFormat::auto_);
    if (!plan) continue;
    for (const bool with_indexes : {false, true}) {
      SCOPED_TRACE(with_indexes ? "with the indexes it scans" : "with bare tables");
      const schema::Schema schema = snapshot_of_plan(*plan, with_indexes);
      EXPECT_EQ(testing::lost_findings(*plan, schema), "");
      EXPECT_EQ(drops_of_scanned_indexes(*plan, schema), "");
    }
  }
}

// Figures at the edge of a double: totals that overflow to infinity and
// counters at the top of their range.
TEST(RealPlans, OverflowingFiguresNeitherCrashNorPrintNaN) {
  struct Case {
    std::string name;
    std::string plan;
    std::string fired;
  };
  const std::vector<Case> cases = {
      {"rows that overflow over the loops",
       R"plan([{"Plan": {"Node Type": "Seq Scan", "Relation Name": "orders", "Alias": "orders",
  "Startup Cost": 0.0, "Total Cost": 10.0, "Plan Rows": 1e308, "Plan Width": 8,
  "Actual Startup Time": 0.01, "Actual Total Time": 1e308, "Actual Rows": 1e308,
  "Actual Loops": 10, "Filter": "(a = 1)", "Rows Removed by Filter": 1e308},
  "Planning Time": 1e308, "Execution Time": 1e-300}])plan",
       "planning-time-exceeds-execution"},
      {"an index-only scan and a nested loop of overflowing loops",
       R"plan([{"Plan": {"Node Type": "Nested Loop", "Join Type": "Inner", "Startup Cost": 0.0,
  "Total Cost": 10.0, "Plan Rows": 10, "Plan Width": 8, "Actual Startup Time": 0.01,
  "Actual Total Time": 1.0, "Actual Rows": 10, "Actual Loops": 1, "Plans": [
  {"Node Type": "Seq Scan", "Parent Relationship": "Outer", "Relation Name": "a", "Alias": "a",
   "Startup Cost": 0.0, "Total Cost": 1.0, "Plan Rows": 10, "Plan Width": 8,
   "Actual Startup Time": 0.01, "Actual Total Time": 0.5, "Actual Rows": 10, "Actual Loops": 1},
  {"Node Type": "Index Only Scan", "Parent Relationship": "Inner", "Relation Name": "b",
   "Index Name": "b_pkey", "Alias": "b", "Startup Cost": 0.0, "Total Cost": 1.0,
   "Plan Rows": 1, "Plan Width": 8, "Actual Startup Time": 0.01, "Actual Total Time": 1e308,
   "Actual Rows": 1e308, "Actual Loops": 1e308, "Heap Fetches": 18446744073709551615}]},
  "Execution Time": 1.0}])plan",
       ""},
      {"counters at the top of their range",
       R"plan([{"Plan": {"Node Type": "Memoize", "Startup Cost": 0.0, "Total Cost": 10.0,
  "Plan Rows": 10, "Plan Width": 8, "Cache Hits": 18446744073709551615,
  "Cache Misses": 18446744073709551615, "Cache Evictions": 18446744073709551615,
  "Sort Method": "external merge", "Sort Space Used": 18446744073709551615,
  "Sort Space Type": "Disk", "Hash Batches": 18446744073709551615,
  "Peak Memory Usage": 18446744073709551615},
  "Triggers": [{"Trigger Name": "t", "Time": 1e308}, {"Trigger Name": "u", "Time": 1e308}],
  "JIT": {"Functions": 18446744073709551615, "Timing": {"Generation": 1e308,
  "Inlining": 1e308, "Optimization": 1e308, "Emission": 1e308, "Total": 1e308}},
  "Execution Time": 1.0}])plan",
       "hash-join-batched sort-spilled-to-disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Plan plan = testing::json_plan(c.plan);
    if (plan.nodes.empty()) continue;
    const std::vector<Finding> findings = plan_findings(plan);
    EXPECT_EQ(faults_of(findings), "") << testing::render_findings(findings);
    EXPECT_EQ(fired(findings), c.fired) << testing::render_findings(findings);
  }
}

}  // namespace
}  // namespace trob::advise
