/*
 * Checks the parts that rules share when they build a finding: rating a node by its share of the
 * run, choosing the costliest of several nodes, and turning severities, counts, relations and
 * contexts into words. The tests that need a plan parse a small EXPLAIN text, derive its metrics
 * and put both into a RuleInput with no query correlation or schema. The last step of the path,
 * writing a Finding as JSON, is compared as a whole text, so key order and indentation count as
 * well.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "advise/finding.h"
#include "advise/rule.h"
#include "advise/runner.h"
#include "advise_test_util.h"
#include "derive/metrics.h"
#include "util/json_writer.h"

namespace trob::advise {
namespace {

using testing::text_plan;

// One node that spends `node_ms` itself, in a run of `execution` (or of no
// stated length when empty).
std::string single_node_plan(std::string_view node_ms, std::string_view execution) {
  // The node has no children, so its own time equals its total time. Without the Execution Time
  // line the run's length must come from the derived metrics; here that is the node itself, and
  // its share becomes the whole.
  std::string plan = fmt::format(
      "Seq Scan on orders  (cost=0.00..10.00 rows=10 width=8) (actual time=0.001..{} rows=10 "
      "loops=1)\n",
      node_ms);
  if (!execution.empty()) plan += fmt::format("Execution Time: {} ms\n", execution);
  return plan;
}

// Two scales apply and the lower result wins: shares of 50%, 25% and 10% reach critical, high and
// medium, but the node itself must also have spent 100, 10 and 1 ms. So 99.990 of 120 ms is 83%
// and still only high. The floor is applied last: 50 of 1000 ms is 5%, which is low, and a medium
// floor lifts it. In the row with a zero execution time the floor is info, so the expected low is
// seen to come from the rating.
TEST(SeverityForTimeShare, FollowsTheShareAndNeverFallsBelowTheFloor) {
  struct Case {
    std::string name;
    std::string plan;
    Severity floor;
    Severity expected;
  };
  const std::vector<Case> cases = {
      {"half is critical", single_node_plan("500.000", "1000.000"), Severity::low,
       Severity::critical},
      {"a quarter is high", single_node_plan("250.000", "1000.000"), Severity::low, Severity::high},
      {"a tenth is medium", single_node_plan("100.000", "1000.000"), Severity::low,
       Severity::medium},
      {"just under a tenth is low", single_node_plan("99.900", "1000.000"), Severity::low,
       Severity::low},
      {"the floor lifts a small share", single_node_plan("50.000", "1000.000"), Severity::medium,
       Severity::medium},
      {"without an execution time the derived total counts", single_node_plan("500.000", ""),
       Severity::low, Severity::critical},
      // The node's own time holds the share's rating down.
      {"half of a sub-millisecond plan is low", single_node_plan("0.500", "0.580"), Severity::low,
       Severity::low},
      {"critical needs 100 ms of the node's own", single_node_plan("99.990", "120.000"),
       Severity::low, Severity::high},
      {"high needs 10 ms", single_node_plan("9.990", "12.000"), Severity::low, Severity::medium},
      {"medium needs 1 ms", single_node_plan("0.990", "1.200"), Severity::low, Severity::low},
      {"exactly 100 ms is critical", single_node_plan("100.000", "120.000"), Severity::low,
       Severity::critical},
      {"the floor stands over the time", single_node_plan("0.500", "0.580"), Severity::medium,
       Severity::medium},
      {"without timing the floor stands",
       "Seq Scan on orders  (cost=0.00..10.00 rows=10 width=8) (actual rows=10 loops=1)\n",
       Severity::low, Severity::low},
      {"a zero execution time gives no share", single_node_plan("0.500", "0.000"), Severity::info,
       Severity::low},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Plan plan = text_plan(c.plan);
    const derive::DerivedMetrics derived = derive::derive_metrics(plan);
    // The metrics must be derived from this same plan, because node ids index into both. Null
    // correlation and schema go with the plan_only context.
    const RuleInput input{.plan = plan,
                          .derived = derived,
                          .correlation = nullptr,
                          .schema = nullptr,
                          .context = RuleContext::plan_only};
    // Comparing the words makes a failure print critical or high, where a bare enum value would
    // print as raw bytes.
    EXPECT_EQ(word(severity_for_time_share(input, 0, c.floor)), word(c.expected));
  }
}

// The candidates are node 1 and those in rest, here 2 and 3; the Append at 0 is not among them.
// Node 2 wins the first case with 3 ms against 1 and 2. On a tie the later candidate replaces the
// earlier one, so three scans of 2 ms each give 3, and a plan without timing is treated as such a
// tie.
TEST(HottestNode, TakesTheLargestShareAndTheLaterOfEqualOnes) {
  struct Case {
    std::string name;
    std::string plan;
    model::NodeId expected;
  };
  const std::vector<Case> cases = {
      {"the costliest wins",
       R"(Append  (cost=0.00..30.00 rows=30 width=8) (actual time=0.010..6.000 rows=30 loops=1)
  ->  Seq Scan on a  (cost=0.00..10.00 rows=10 width=8) (actual time=0.010..1.000 rows=10 loops=1)
  ->  Seq Scan on b  (cost=0.00..10.00 rows=10 width=8) (actual time=0.010..3.000 rows=10 loops=1)
  ->  Seq Scan on c  (cost=0.00..10.00 rows=10 width=8) (actual time=0.010..2.000 rows=10 loops=1)
)",
       2},
      {"equal shares go to the last",
       R"(Append  (cost=0.00..30.00 rows=30 width=8) (actual time=0.010..6.000 rows=30 loops=1)
  ->  Seq Scan on a  (cost=0.00..10.00 rows=10 width=8) (actual time=0.010..2.000 rows=10 loops=1)
  ->  Seq Scan on b  (cost=0.00..10.00 rows=10 width=8) (actual time=0.010..2.000 rows=10 loops=1)
  ->  Seq Scan on c  (cost=0.00..10.00 rows=10 width=8) (actual time=0.010..2.000 rows=10 loops=1)
)",
       3},
      {"without timing the last candidate",
       R"(Append  (cost=0.00..30.00 rows=30 width=8)
  ->  Seq Scan on a  (cost=0.00..10.00 rows=10 width=8)
  ->  Seq Scan on b  (cost=0.00..10.00 rows=10 width=8)
  ->  Seq Scan on c  (cost=0.00..10.00 rows=10 width=8)
)",
       3},
  };
  const std::vector<model::NodeId> rest = {2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Plan plan = text_plan(c.plan);
    const derive::DerivedMetrics derived = derive::derive_metrics(plan);
    const RuleInput input{.plan = plan,
                          .derived = derived,
                          .correlation = nullptr,
                          .schema = nullptr,
                          .context = RuleContext::plan_only};
    EXPECT_EQ(hottest_node(1, rest, input), c.expected);
  }
}

// Case is ignored but nothing is trimmed or completed: "MEDIUM " fails because of its trailing
// space and "hig" because it is only a prefix. The error text repeats the input in lower case,
// trailing space included, which explains the two spaces after medium.
TEST(ParseSeverity, ReadsTheWordsInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"critical", "critical"},
      {"Critical", "critical"},
      {"INFO", "info"},
      {"mEdIuM", "medium"},
      {"severe", "error: unknown severity severe (expected info, low, medium, high, or critical)"},
      {"MEDIUM ",
       "error: unknown severity medium  (expected info, low, medium, high, or critical)"},
      {"hig", "error: unknown severity hig (expected info, low, medium, high, or critical)"},
      {"", "error: unknown severity  (expected info, low, medium, high, or critical)"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto severity = parse_severity(text);
    EXPECT_EQ(severity ? std::string(word(*severity)) : "error: " + severity.error(), expected);
  }
}

// Shortening starts at 10,000, so 9,999 keeps its digits. Thousands are rounded to a whole k,
// 45,600 becoming 46k, and from a million on one decimal is kept.
TEST(CompactCount, ShortensLargeCounts) {
  const std::vector<std::pair<double, std::string>> cases = {
      {2'345'678, "2.3M"}, {1'234'567, "1.2M"},
      {1'000'000, "1.0M"}, {45'600, "46k"},
      {45'000, "45k"},     {10'000, "10k"},
      {9'999, "9999"},     {9'000, "9000"},
      {1234.4, "1234"},    {0, "0"},
  };
  for (const auto& [n, expected] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(compact_count(n), expected);
  }
}

// The schema stays in the name and the alias is dropped. A Bitmap Index Scan line names an index
// and no relation, so it gets the same general wording as a Result.
TEST(RelationText, NamesTheRelationOrTheTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Seq Scan on public.orders o  (cost=0.00..10.00 rows=10 width=8)\n", "public.orders"},
      {"Seq Scan on orders  (cost=0.00..10.00 rows=10 width=8)\n", "orders"},
      {"Bitmap Index Scan on orders_pkey  (cost=0.00..10.00 rows=10 width=0)\n", "the table"},
      {"Result  (cost=0.00..0.01 rows=1 width=4)\n", "the table"},
  };
  for (const auto& [plan_text, expected] : cases) {
    SCOPED_TRACE(plan_text);
    const model::Plan plan = text_plan(plan_text);
    // A fatal assertion, since reading nodes[0] of an empty plan would be undefined behaviour.
    ASSERT_FALSE(plan.nodes.empty());
    EXPECT_EQ(relation_text(plan.nodes[0]), expected);
  }
}

// Readers of the JSON can rely on the keys being there: a missing node, remedy or statement is
// written as null and empty evidence as an empty list. The second case has a remedy without SQL,
// so the null appears one level down, inside the remedy object.
TEST(FindingJson, WritesEveryKeyAndNullForWhatIsAbsent) {
  const std::vector<std::pair<Finding, std::string>> cases = {
      {Finding{.rule_id = "jit-time-dominates",
               .severity = Severity::medium,
               .confidence = Confidence::certain,
               .node = std::nullopt,
               .texts = FindingTexts{.title = "JIT", .detail = "d", .evidence = {}},
               .remedy = std::nullopt},
       R"({
  "rule_id": "jit-time-dominates",
  "severity": "medium",
  "confidence": "certain",
  "node": null,
  "title": "JIT",
  "detail": "d",
  "evidence": [],
  "remedy": null
})"},
      {Finding{.rule_id = "sort-spilled-to-disk",
               .severity = Severity::critical,
               .confidence = Confidence::likely,
               .node = 3,
               .texts = FindingTexts{.title = "t",
                                     .detail = "d",
                                     .evidence = {make_evidence("disk used", "5000kB")}},
               .remedy = Remedy{.action = "a", .sql = std::nullopt}},
       R"({
  "rule_id": "sort-spilled-to-disk",
  "severity": "critical",
  "confidence": "likely",
  "node": 3,
  "title": "t",
  "detail": "d",
  "evidence": [
    {
      "label": "disk used",
      "value": "5000kB"
    }
  ],
  "remedy": {
    "action": "a",
    "sql": null
  }
})"},
  };
  for (const auto& [finding, expected] : cases) {
    SCOPED_TRACE(finding.rule_id);
    // A fresh writer for each finding, because finish is called on it as an rvalue and it is not
    // to be used afterwards.
    util::JsonWriter out;
    write_finding_json(out, finding);
    EXPECT_EQ(std::move(out).finish(), expected);
  }
}

// The contexts go into one string, so a single comparison shows both wordings of each side by side
// when one of them changes.
TEST(ContextWords, ShowTheJsonWordAndTheDisplayText) {
  std::string shown;
  for (const RuleContext context :
       {RuleContext::plan_only, RuleContext::with_query, RuleContext::with_schema}) {
    shown += fmt::format("{} / {}\n", word(context), display(context));
  }
  EXPECT_EQ(shown,
            "plan_only / plan only\nwith_query / plan and query\nwith_schema / plan and schema\n");
}

}  // namespace
}  // namespace trob::advise
