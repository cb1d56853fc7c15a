/*
 * Checks what analyze_plan decides for a plan text and a set of options: the rule context, whether
 * a correlation, a schema and a schema dump hint come out, which findings survive suppression, and
 * how a reader's error is passed on. One test flattens the result through outline, so a single
 * string comparison covers those choices. The last test runs the same plan with texts made at once
 * and with texts made on writing, then compares the report, the JSON and the single findings. Each
 * result is tested for success or failure before its value or error is read.
 */
#include "render/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "render/json_document.h"
#include "render/report.h"
#include "render_test_util.h"

namespace trob::render {
namespace {

// What the pipeline decided, one line per part.
std::string outline(const Analysis& analysis) {
  // The expected strings in the cases depend on this order and on a newline after each line. The
  // hint line carries the count of relation_nodes, so a hint that is present but covers the wrong
  // number of relations fails too.
  std::string text;
  text += "nodes " + std::to_string(analysis.plan.nodes.size()) + "\n";
  text += std::string("correlation ") + (analysis.correlation ? "yes" : "no") + "\n";
  text += std::string("schema ") + (analysis.schema ? "yes" : "no") + "\n";
  text += "context " + std::string(advise::word(analysis.context)) + "\n";
  text += "schema_dump " +
          (analysis.schema_dump
               ? std::to_string(analysis.schema_dump->relation_nodes.size()) + " relation(s)"
               : std::string("none")) +
          "\n";
  return text;
}

TEST(AnalyzePlan, ChoosesTheContextAndTheHint) {
  // This plan brings its own Query Text, so "correlation no" can come about only because the blank
  // query given in the options takes precedence over it.
  const std::string json_with_query =
      R"([{"Plan": {"Node Type": "Seq Scan", "Relation Name": "orders", "Alias": "orders",)"
      R"( "Startup Cost": 0.0, "Total Cost": 1.0, "Plan Rows": 1, "Plan Width": 4},)"
      R"( "Query Text": "SELECT * FROM orders"}])";
  struct Case {
    std::string name;
    std::string plan;
    AnalysisOptions options;
    std::string expected;
  };
  AnalysisOptions blank_query;
  // Given but holding white space alone, which is a different input from the default options of
  // the plain case.
  blank_query.query_text = " \n\t ";
  AnalysisOptions with_schema;
  // An empty schema is enough: its presence alone switches the context to with_schema and removes
  // the hint, although it describes no table.
  with_schema.schema = schema::Schema{};
  const std::vector<Case> cases = {
      {"plan alone",
       std::string(testing::kSeqScanDiscards),
       {},
       "nodes 1\ncorrelation no\nschema no\ncontext plan_only\nschema_dump 1 relation(s)\n"},
      {"a blank query file outweighs the plan's own query text", json_with_query, blank_query,
       "nodes 1\ncorrelation no\nschema no\ncontext plan_only\nschema_dump 1 relation(s)\n"},
      {"a schema makes the context and drops the hint", std::string(testing::kSeqScanDiscards),
       with_schema, "nodes 1\ncorrelation no\nschema yes\ncontext with_schema\nschema_dump none\n"},
      {"a plan that names no relation has no hint",
       "Result  (cost=0.00..0.01 rows=1 width=4)\n",
       {},
       "nodes 1\ncorrelation no\nschema no\ncontext plan_only\nschema_dump none\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto analysis = analyze_plan(c.plan, c.options);
    ASSERT_TRUE(analysis.has_value()) << analysis.error().display();
    EXPECT_EQ(outline(*analysis), c.expected);
  }
}

TEST(AnalyzePlan, DropsTheFindingsOfSuppressedRulesAndKeepsTheRestInOrder) {
  const std::string plan = std::string(testing::kMisestimate);
  const auto all = analyze_plan(plan, {});
  ASSERT_TRUE(all.has_value());
  ASSERT_FALSE(all->findings.empty()) << "the capture should make the rules speak";
  // Taken from the full run instead of being written out, so the test holds whichever rule speaks
  // first on this capture.
  const std::string suppressed = all->findings.front().rule_id;

  // Suppression goes by rule, not by finding: with findings of rules a, b, a and rule a
  // suppressed, only "b" may remain. The ids are joined in order, so a reordering fails as well.
  std::string expected;
  for (const advise::Finding& f : all->findings) {
    if (f.rule_id != suppressed) expected += f.rule_id + "\n";
  }
  AnalysisOptions options;
  options.suppress = {suppressed};
  const auto some = analyze_plan(plan, options);
  ASSERT_TRUE(some.has_value());
  std::string got;
  for (const advise::Finding& f : some->findings) got += f.rule_id + "\n";
  EXPECT_EQ(got, expected);
}

TEST(AnalyzePlan, ReturnsThePlanErrorUnchanged) {
  struct Case {
    std::string name;
    std::string plan;
    clean::InputFormat format;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not a plan", "hello there\n", clean::InputFormat::auto_,
       "input doesn't look like EXPLAIN output in any format (text, JSON, YAML, or XML)"},
      {"a named reader reads the plan and its error stands", std::string(testing::kSeqScanDiscards),
       clean::InputFormat::json, "line 2, column 1: invalid JSON: invalid value"},
      {"only white space", " \n \n", clean::InputFormat::json,
       "input doesn't look like EXPLAIN output in any format (text, JSON, YAML, or XML)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisOptions options;
    options.format = c.format;
    const auto analysis = analyze_plan(c.plan, options);
    ASSERT_FALSE(analysis.has_value());
    EXPECT_EQ(analysis.error().display(), c.expected);
  }
}

// A run that only writes its findings lets the rule that speaks on every
// partition make their texts as each is written; what is written is what the
// rule would have made at once, in every context the rule runs in.
TEST(AnalyzePlan, TextsMadeAsTheyAreWrittenReadAsTheRuleMakesThem) {
  // The three scans share a filter but differ in rows removed (12492, 40, 8000), and the second
  // runs twice. A text built later from the wrong node would therefore read differently.
  const std::string partitions =
      "Append  (cost=0.00..300.00 rows=30 width=8) (actual time=0.010..3.000 rows=25 loops=1)\n"
      "  ->  Seq Scan on m_p1 m_1  (cost=0.00..100.00 rows=10 width=8) "
      "(actual time=0.010..1.000 rows=7 loops=1)\n"
      "        Filter: (device_id = 5)\n"
      "        Rows Removed by Filter: 12492\n"
      "  ->  Seq Scan on m_p2 m_2  (cost=0.00..100.00 rows=10 width=8) "
      "(actual time=0.010..1.000 rows=9 loops=2)\n"
      "        Filter: (device_id = 5)\n"
      "        Rows Removed by Filter: 40\n"
      "  ->  Seq Scan on m_p3 m_3  (cost=0.00..100.00 rows=10 width=8) "
      "(actual time=0.010..1.000 rows=9 loops=1)\n"
      "        Filter: (device_id = 5)\n"
      "        Rows Removed by Filter: 8000\n"
      "Execution Time: 3.100 ms\n";
  struct Case {
    std::string name;
    std::string plan;
    AnalysisOptions options;
  };
  AnalysisOptions with_query;
  with_query.query_text = "SELECT * FROM m WHERE device_id = 5";
  AnalysisOptions with_schema;
  with_schema.schema = schema::Schema{};
  const std::vector<Case> cases = {
      {"one scan", std::string(testing::kSeqScanDiscards), {}},
      {"partitions", partitions, {}},
      {"partitions and the query", partitions, with_query},
      {"partitions and a schema, where the rule may give way", partitions, with_schema},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy that differs from the case's options in this flag alone, so a difference in output
    // can come from nothing else.
    AnalysisOptions later = c.options;
    later.texts_when_written = true;
    const auto now = analyze_plan(c.plan, c.options);
    const auto written = analyze_plan(c.plan, later);
    ASSERT_TRUE(now.has_value() && written.has_value());
    // Without a finding that still carries texts_from, both runs would have made their texts at
    // once and the comparisons below would prove nothing.
    EXPECT_TRUE(std::ranges::any_of(written->findings,
                                    [](const advise::Finding& f) { return f.texts_from; }));
    EXPECT_EQ(render_report(*written, advise::Severity::info),
              render_report(*now, advise::Severity::info));
    EXPECT_EQ(render_json(*written), render_json(*now));
    // Must stop the test on a mismatch, because the loop indexes both lists by the length of one.
    ASSERT_EQ(written->findings.size(), now->findings.size());
    // Shared by the whole loop: each result is compared before the next call is handed the same
    // object.
    advise::Finding scratch;
    for (std::size_t i = 0; i < now->findings.size(); ++i) {
      EXPECT_EQ(with_texts(written->findings[i], *written, scratch), now->findings[i]);
    }
  }
}

}  // namespace
}  // namespace trob::render
