/*
 * Checks how findings are chosen, ranked and dropped: run_rules over one busy plan with different
 * optional inputs, sort_findings over short hand-written lists and long generated ones, and
 * apply_suppressions over a fixed list. Many expectations are strings: finding_lines turns a
 * vector into one line per finding in vector order, so one comparison covers both which findings
 * exist and how they are ordered. The finding helper builds the inputs of the sorting and
 * suppression tests. The long lists are compared whole, against a standard stable sort of the same
 * input.
 */
#include "advise/runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "advise_test_util.h"
#include "correlate/correlation.h"
#include "derive/metrics.h"
#include "schema/schema.h"

namespace trob::advise {
namespace {

using testing::text_plan;

// Renders the ranking fields alone, as in "high certain row-estimate-off 1". A finding about the
// whole plan has no node and shows a dash, while node 0 is a real node and shows 0. An empty
// vector gives an empty string.
std::string finding_lines(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += fmt::format("{} {} {} {}\n", word(f.severity), word(f.confidence), f.rule_id,
                       f.node ? fmt::format("{}", *f.node) : "-");
  }
  return out;
}

// A sequential scan that discards most rows and was badly estimated, under a
// gather that got none of its workers, planned for longer than it ran.
constexpr std::string_view BUSY_PLAN =
    R"(Gather  (cost=1000.00..5000.00 rows=10 width=8) (actual time=0.500..1.000 rows=2000 loops=1)
  Workers Planned: 2
  Workers Launched: 0
  ->  Seq Scan on orders  (cost=0.00..4000.00 rows=10 width=8) (actual time=0.010..0.600 rows=2000 loops=1)
        Filter: (status = 'open'::text)
        Rows Removed by Filter: 98000
Planning Time: 6.000 ms
Execution Time: 1.000 ms
)";

schema::Schema schema_from(schema::SourceKind kind) {
  schema::Schema schema;
  schema.source.kind = kind;
  schema.source.description = "schema/";
  return schema;
}

TEST(RunRules, AdmitsRulesByInputSupersessionAndStatistics) {
  struct Case {
    std::string name;
    std::optional<correlate::Correlation> correlation;
    std::optional<schema::Schema> schema;
    RuleContext context;
    std::string expected;
  };
  // Both nodes return 2000 rows against an estimate of 10, a factor of 200, yet the misestimate is
  // reported for the scan, node 1, and not for the gather above it. The scan removes 98000 of
  // 100000 rows. The lines are in ranking order: within high and certain, "parallel" sorts before
  // "row".
  const std::string all = R"(high certain parallel-workers-not-launched 0
high certain row-estimate-off 1
medium certain planning-time-exceeds-execution -
low speculative seq-scan-discards-most-rows 1
)";
  const std::vector<Case> cases = {
      {"the plan alone", std::nullopt, std::nullopt, RuleContext::plan_only, all},
      {"with a query", correlate::Correlation{}, std::nullopt, RuleContext::with_query, all},
      // The schema does not hold the scanned table, so no schema rule speaks
      // for that node and the plan's own finding stays.
      {"with a schema tree", std::nullopt, schema_from(schema::SourceKind::tree),
       RuleContext::with_schema, all},
      {"with a snapshot and a query", correlate::Correlation{},
       schema_from(schema::SourceKind::snapshot), RuleContext::with_schema, all},
  };
  // The plan and its metrics are computed once, since the cases differ only in the inputs passed
  // beside them.
  const model::Plan plan = text_plan(BUSY_PLAN);
  const derive::DerivedMetrics derived = derive::derive_metrics(plan);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(finding_lines(run_rules(plan, derived, c.correlation, c.schema, c.context)),
              c.expected);
  }
}

// The title takes no part in the ranking, so tests use it to tell apart findings whose ranking
// fields are equal.
Finding finding(Severity severity, Confidence confidence, std::string rule_id,
                std::optional<model::NodeId> node, std::string title = "") {
  return Finding{.rule_id = std::move(rule_id),
                 .severity = severity,
                 .confidence = confidence,
                 .node = node,
                 .texts = FindingTexts{.title = std::move(title), .detail = "", .evidence = {}},
                 .remedy = std::nullopt};
}

TEST(SortFindings, OrdersBySeverityConfidenceRuleAndNode) {
  using enum Severity;
  using enum Confidence;
  struct Case {
    std::string name;
    std::vector<Finding> findings;
    std::string expected;
  };
  // Every case lists its findings in the reverse of the expected order, so a sort that left them
  // alone would fail. In the first two cases the next key down would give the opposite answer:
  // a-rule precedes z-rule by id, but certain outranks likely.
  const std::vector<Case> cases = {
      {"certain before likely whatever the rule",
       {finding(high, likely, "a-rule", 1), finding(high, certain, "z-rule", 1)},
       "high certain z-rule 1\nhigh likely a-rule 1\n"},
      {"severity before confidence",
       {finding(low, certain, "a-rule", 1), finding(critical, speculative, "a-rule", 1)},
       "critical speculative a-rule 1\nlow certain a-rule 1\n"},
      {"whole-plan findings first, then nodes ascending",
       {finding(medium, certain, "a-rule", 7), finding(medium, certain, "a-rule", 3),
        finding(medium, certain, "a-rule", std::nullopt)},
       "medium certain a-rule -\nmedium certain a-rule 3\nmedium certain a-rule 7\n"},
      {"ids compare bytewise",
       {finding(medium, certain, "index-scan-discards-most-rows", 1),
        finding(medium, certain, "index-only-scan-heap-fetches", 1),
        finding(medium, certain, "index", 1)},
       "medium certain index 1\nmedium certain index-only-scan-heap-fetches 1\n"
       "medium certain index-scan-discards-most-rows 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sort works in place and the case is const, so it gets a copy.
    std::vector<Finding> findings = c.findings;
    sort_findings(findings);
    EXPECT_EQ(finding_lines(findings), c.expected);
  }
}

TEST(SortFindings, KeepsEqualFindingsInTheOrderTheyWereMade) {
  // The two low findings agree in severity, confidence, rule and node, so "first" must stay ahead
  // of "second". The high one made between them has to move to the front past one of them.
  std::vector<Finding> findings = {
      finding(Severity::low, Confidence::certain, "a-rule", 2, "first"),
      finding(Severity::high, Confidence::certain, "a-rule", 1, "other"),
      finding(Severity::low, Confidence::certain, "a-rule", 2, "second"),
  };
  sort_findings(findings);
  std::string titles;
  for (const Finding& f : findings) titles += f.texts->title + "\n";
  EXPECT_EQ(titles, "other\nfirst\nsecond\n");
}

// A long list in a scrambled order, many of its findings alike: the order is
// that of a stable sort on the ranking keys, each finding moved in whole.
TEST(SortFindings, ALongListSortsAsAStableSortOfItsKeys) {
  std::vector<Finding> findings;
  // The fixed seed makes the list repeatable from run to run.
  unsigned seed = 7;
  const auto next = [&](unsigned range) {
    // Unsigned arithmetic wraps without undefined behaviour, which this generator relies on. The
    // low bits of such a generator repeat quickly, so the draw uses the upper ones: with a 32-bit
    // unsigned, the first state is 3429651764, its upper half is 52332, and 52332 % 12 gives 0.
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) % range;
  };
  for (int i = 0; i < 2000; ++i) {
    // Drawn ahead of the call because it is used twice there; 0 stands for a whole-plan finding.
    // C++ leaves the order of the draws inside the call open, which does no harm, as the expected
    // list is sorted from the same findings.
    const unsigned node = next(12);
    findings.push_back(finding(static_cast<Severity>(next(5)), static_cast<Confidence>(next(3)),
                               fmt::format("rule-{}", next(4)),
                               node == 0 ? std::nullopt : std::optional<model::NodeId>(node),
                               fmt::format("made {}", i)));
  }
  const auto key = [](const Finding& f) {
    // Negating the enum values puts the highest first while the rest ascends. has_value() is false
    // for a whole-plan finding, and false sorts before true, so those precede node 0 even though
    // value_or gives both the number 0.
    return std::tuple(-static_cast<int>(f.severity), -static_cast<int>(f.confidence), f.rule_id,
                      f.node.has_value(), f.node.value_or(0));
  };
  std::vector<Finding> expected = findings;
  std::ranges::stable_sort(expected, {}, key);
  sort_findings(findings);
  EXPECT_EQ(findings, expected);

  // As rules make them: each rule's findings in node order, a rule's
  // severities mixed: the runs of one rank come in order, but for two rules
  // whose whole-plan findings come among their node findings.
  std::vector<Finding> walked;
  // Rule ids run backwards, from rule-3 to rule-0, and neighbouring rules share one severity: the
  // first draws 0 or 1, the second 1 or 2. Within a shared severity the rule made later therefore
  // has to come first.
  for (unsigned rule = 0; rule < 4; ++rule) {
    // For the last two rules, nodes 0, 97, 194, 291, 388 and 485 become whole-plan findings, which
    // must move ahead of the node findings of their rank.
    for (unsigned node = 0; node < 500; ++node) {
      walked.push_back(
          finding(static_cast<Severity>(next(2) + rule), Confidence::likely,
                  fmt::format("rule-{}", 3 - rule),
                  node % 97 == 0 && rule >= 2 ? std::nullopt : std::optional<model::NodeId>(node),
                  fmt::format("walked {}", node)));
    }
  }
  expected = walked;
  std::ranges::stable_sort(expected, {}, key);
  sort_findings(walked);
  EXPECT_EQ(walked, expected);
}

TEST(ApplySuppressions, DropsExactlyTheSuppressedRules) {
  const std::vector<Finding> findings = {
      finding(Severity::high, Confidence::certain, "hash-join-batched", 2),
      finding(Severity::high, Confidence::certain, "row-estimate-off", 1),
      finding(Severity::medium, Confidence::certain, "hash-join-batched", 5),
      finding(Severity::low, Confidence::likely, "memoize-low-hit-ratio", 3),
  };
  // The last case names a mere prefix of a rule id and must drop nothing, as ids match in full.
  // Survivors keep their order, and both findings of hash-join-batched go together.
  const std::vector<std::pair<std::set<std::string>, std::string>> cases = {
      {{}, finding_lines(findings)},
      {{"hash-join-batched"},
       "high certain row-estimate-off 1\nlow likely memoize-low-hit-ratio 3\n"},
      {{"hash-join-batched", "memoize-low-hit-ratio", "row-estimate-off"}, ""},
      {{"hash-join"}, finding_lines(findings)},
  };
  for (const auto& [suppressed, expected] : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(suppressed, ",")));
    std::vector<Finding> kept = findings;
    apply_suppressions(kept, suppressed);
    EXPECT_EQ(finding_lines(kept), expected);
  }
}

}  // namespace
}  // namespace trob::advise
