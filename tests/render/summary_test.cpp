/*
 * Checks the lines that head a report: what was read, how long it took, and which node to look at
 * first. Each test builds an Analysis with bare_analysis, from an inline plan, a shared sample or
 * a captured fixture, and compares what render_summary returns. One test also looks at the derived
 * shares behind a printed percentage, and another sets the optional inputs by hand, because
 * bare_analysis supplies the plan alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/report.h"
#include "render_test_util.h"
#include "support/test_support.h"

namespace trob::render {
namespace {

using testing::bare_analysis;

// Lines appear only when the plan has something for them, so most cases differ from their
// neighbours by one line. Their order is fixed: the input, the execution and planning times, JIT,
// triggers, the costliest node, the worst row estimate, and last the note on clamped times. A line
// that is too long breaks at a space and goes on after an indent of two.
TEST(RenderSummary, SaysWhatWasReadAndWhereTheTimeWent) {
  struct Case {
    std::string name;
    std::string plan;
    std::string expected;
  };
  // Exclusive time is a node's own time less that of its children, and it is clamped where that
  // would be negative. In the Gather case the Aggregate has 484.970 - 486.428, below zero, so the
  // note is printed. In the rounding case the Memoize has 1000 loops of 0.000 against 2 of 0.003
  // below it, which calls for the other wording of the note. For the worst estimate, 3000 rows
  // against 31 planned is 97x; the join above the scan is off by the same factor, yet the scan is
  // named.
  const std::vector<Case> cases = {
      {"sort over an index scan", std::string(testing::kSpilledSort),
       "2 nodes, read as text, analyzed with the plan alone\n"
       "execution 403.93ms, planning 0.80ms\n"
       "costliest node: Sort (293.71ms exclusive)\n"},
      {"planning cost more than execution", std::string(testing::kIndexScanFilter),
       "1 nodes, read as text, analyzed with the plan alone\n"
       "execution 0.30ms, planning 0.66ms (planning cost more than execution)\n"
       "costliest node: Index Scan using orders_customer_id_idx on orders (0.27ms\n"
       "  exclusive)\n"},
      {"JIT time", std::string(testing::kJitAggregate),
       "2 nodes, read as text, analyzed with the plan alone\n"
       "execution 527.63ms, planning 0.74ms\n"
       "JIT 173.65ms across 8 function(s)\n"
       "costliest node: HashAggregate (334.31ms exclusive)\n"},
      {"two triggers", std::string(testing::kTriggerUpdate),
       "2 nodes, read as text, analyzed with the plan alone\n"
       "execution 35.78ms, planning 0.71ms\n"
       "2 trigger(s), 22.53ms total\n"
       "costliest node: Update on orders (12.80ms exclusive)\n"},
      // The scan's time is the average of the five processes that ran it.
      {"parallel plan on the query's clock", std::string(testing::kParallelCount),
       "4 nodes, read as text, analyzed with the plan alone\n"
       "execution 80.77ms, planning 0.92ms\n"
       "costliest node: Parallel Seq Scan on orders (41.64ms exclusive)\n"},
      // An older server timed the workers' shutdown in the Gather alone.
      {"clamped node and its note",
       "Aggregate  (cost=1.00..1.01 rows=1 width=8) (actual time=484.900..484.970 rows=1 "
       "loops=1)\n"
       "  ->  Gather  (cost=1.00..1.01 rows=3 width=8) (actual time=1.000..486.428 rows=3 "
       "loops=1)\n"
       "        Workers Planned: 2\n"
       "        Workers Launched: 2\n"
       "        ->  Partial Aggregate  (cost=1.00..1.01 rows=1 width=8) (actual "
       "time=482.000..482.390 rows=1 loops=3)\n"
       "              ->  Parallel Seq Scan on lineitem  (cost=0.00..1.00 rows=1000 width=4) "
       "(actual time=0.100..344.447 rows=1000 loops=3)\n"
       "Execution Time: 486.495 ms\n",
       "4 nodes, read as text, analyzed with the plan alone\n"
       "execution 486.50ms\n"
       "costliest node: Parallel Seq Scan on lineitem (344.45ms exclusive)\n"
       "~ marks a node whose exclusive time was clamped: servers before 13 time the\n"
       "  shutdown of parallel workers in the Gather, not above it, so treat it as a\n"
       "  hint\n"},
      {"worst row estimate", std::string(testing::kMisestimate),
       "3 nodes, read as text, analyzed with the plan alone\n"
       "execution 77.63ms, planning 1.26ms\n"
       "costliest node: Index Scan using orders_pkey on orders (61.58ms exclusive)\n"
       "worst row estimate: Index Scan using orders_pkey on orders off by 97x (too low)\n"
       "  — fix this first, everything above it was planned on it\n"},
      {"read as JSON",
       R"j([{"Plan": {"Node Type": "Index Scan", "Index Name": "orders_customer_id_idx",)j"
       R"j( "Relation Name": "orders", "Alias": "orders", "Startup Cost": 0.42,)j"
       R"j( "Total Cost": 23.92, "Plan Rows": 10, "Plan Width": 21,)j"
       R"j( "Actual Startup Time": 0.075, "Actual Total Time": 0.269, "Actual Rows": 13,)j"
       R"j( "Actual Loops": 1, "Index Cond": "(customer_id = 4242)"},)j"
       R"j( "Planning Time": 0.663, "Triggers": [], "Execution Time": 0.300}])j",
       "1 nodes, read as json, analyzed with the plan alone\n"
       "execution 0.30ms, planning 0.66ms (planning cost more than execution)\n"
       "costliest node: Index Scan using orders_customer_id_idx on orders (0.27ms\n"
       "  exclusive)\n"},
      // Equal exclusive times go to the later node; a factor of 10 is reported, 9.99 is
      // not; JIT times of zero print no JIT line.
      {"ties, thresholds and an idle JIT",
       "Append  (cost=0.00..2.00 rows=11000 width=4) (actual time=0.010..2.000 rows=11000 "
       "loops=1)\n"
       "  ->  Seq Scan on a  (cost=0.00..1.00 rows=99900 width=4) (actual time=0.005..1.000 "
       "rows=10000 loops=1)\n"
       "  ->  Seq Scan on b  (cost=0.00..1.00 rows=10000 width=4) (actual time=0.005..1.000 "
       "rows=1000 loops=1)\n"
       "Planning Time: 0.100 ms\n"
       "JIT:\n"
       "  Functions: 4\n"
       "  Options: Inlining false, Optimization false, Expressions true, Deforming true\n"
       "  Timing: Generation 0.000 ms, Inlining 0.000 ms, Optimization 0.000 ms, Emission 0.000 "
       "ms, Total 0.000 ms\n"
       "Execution Time: 2.100 ms\n",
       "3 nodes, read as text, analyzed with the plan alone\n"
       "execution 2.10ms, planning 0.10ms\n"
       "costliest node: Seq Scan on b (1.00ms exclusive)\n"
       "worst row estimate: Seq Scan on b off by 10x (too high) — fix this first,\n"
       "  everything above it was planned on it\n"},
      // The row floor of the row-estimate rule holds here too: 10 planned, 1 returned.
      {"too few rows to judge",
       "Seq Scan on t  (cost=0.00..1.00 rows=10 width=4) (actual time=0.005..1.000 rows=1 "
       "loops=1)\n"
       "Execution Time: 1.100 ms\n",
       "1 nodes, read as text, analyzed with the plan alone\n"
       "execution 1.10ms\n"
       "costliest node: Seq Scan on t (1.00ms exclusive)\n"},
      // A Limit stops its scan early: fewer rows than planned are no misestimate.
      {"a scan under a limit",
       "Limit  (cost=0.00..1.14 rows=10 width=20) (actual time=0.209..0.215 rows=10 loops=1)\n"
       "  ->  Seq Scan on orders  (cost=0.00..23384.90 rows=205313 width=20) (actual "
       "time=0.207..0.211 rows=10 loops=1)\n"
       "Execution Time: 0.334 ms\n",
       "2 nodes, read as text, analyzed with the plan alone\n"
       "execution 0.33ms\n"
       "costliest node: Seq Scan on orders (0.21ms exclusive)\n"},
      // Rounding each loop's time to 0.001 ms leaves a child above its parent.
      {"clamped by rounding",
       "Nested Loop  (cost=0.00..1.00 rows=1000 width=4) (actual time=0.010..0.322 rows=1000 "
       "loops=1)\n"
       "  ->  Seq Scan on a  (cost=0.00..1.00 rows=1000 width=4) (actual time=0.005..0.044 "
       "rows=1000 loops=1)\n"
       "  ->  Memoize  (cost=0.00..1.00 rows=1 width=4) (actual time=0.000..0.000 rows=1 "
       "loops=1000)\n"
       "        ->  Index Scan using b_pkey on b  (cost=0.00..1.00 rows=1 width=4) (actual "
       "time=0.003..0.003 rows=1 loops=2)\n"
       "Execution Time: 0.400 ms\n",
       "4 nodes, read as text, analyzed with the plan alone\n"
       "execution 0.40ms\n"
       "costliest node: Nested Loop (0.28ms exclusive)\n"
       "~ marks a node whose exclusive time was clamped: the plan rounds each loop's\n"
       "  time to 0.001 ms, so treat it as a hint\n"},
      {"an execution time alone and triggers without times", std::string(testing::kSparseDiskSort),
       "2 nodes, read as json, analyzed with the plan alone\n"
       "execution 1.50ms\n"
       "2 trigger(s), 0.00ms total\n"
       "costliest node: Sort (1.00ms exclusive)\n"},
      {"one node without ANALYZE", "Seq Scan on t  (cost=0.00..35.50 rows=2550 width=4)\n",
       "1 nodes, read as text, analyzed with the plan alone\n"
       "no timings — run EXPLAIN (ANALYZE, BUFFERS) for time and buffer attribution\n"},
      {"a planning time alone prints no timing line",
       "Seq Scan on t  (cost=0.00..35.50 rows=2550 width=4)\nPlanning Time: 0.080 ms\n",
       "1 nodes, read as text, analyzed with the plan alone\n"},
  };
  // The trace names the failing case, as the comparison is the same line for all of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_summary(bare_analysis(c.plan)), c.expected);
  }
}

// PostgreSQL 17's SERIALIZE: the time spent turning the rows into what the
// client gets is part of the execution time and of no node.
TEST(RenderSummary, SaysWhatSerializingTheResultTook) {
  // The directory holds the same query captured in two formats. The text capture is compared in
  // full, the JSON one only in what does not vary with the run.
  const auto dir = trob::testing::fixtures_dir() / "pg17" / "serialize";
  const Analysis text = bare_analysis(trob::testing::read_file(dir / "plan.txt"));
  // 78.218 ms of the 96.015 ms of the one node and the 78.218 ms.
  EXPECT_EQ(render_summary(text),
            "1 nodes, read as text, analyzed with the plan alone\n"
            "execution 181.35ms, planning 1.95ms\n"
            "serializing the result 78.22ms (45% of the time accounted for), 6023kB as text\n"
            "costliest node: Index Scan using orders_pkey on orders (96.02ms exclusive)\n");
  // An empty optional must not be dereferenced, so the test stops here if the share was not
  // derived. The share is of the node time and the serializing time together, 78.218 / 174.233 =
  // 0.449, printed as 45%. Taken of the 181.35ms execution time it would be 43%.
  ASSERT_TRUE(text.derived.serialization_share);
  EXPECT_NEAR(*text.derived.serialization_share, 78.218 / (96.015 + 78.218), 1e-12);
  // The node's share has the same denominator, so the serializing time lowers it from 100% to
  // about 55% and the two shares add up to one. Leaving the serializing time out of the total
  // would make the only node look like the whole cost.
  EXPECT_NEAR(*text.derived.nodes[0].exclusive_share, 96.015 / (96.015 + 78.218), 1e-12);
  // The JSON capture of the same query, from another run.
  const Analysis json = bare_analysis(trob::testing::read_file(dir / "plan.json"));
  // Stops the test before the two reads below, which need the serialization to be there.
  ASSERT_TRUE(json.plan.serialization);
  EXPECT_EQ(json.plan.serialization->format, "text");
  // The size depends on the rows and the output format, not on the clock, so it can be compared
  // exactly and equals the 6023kB of the text capture.
  EXPECT_EQ(json.plan.serialization->output_kb, 6023u);
  // Times differ from one run to the next, so only the start of the line is looked for. Finding it
  // shows that the JSON form reaches the summary as well as the text form.
  EXPECT_NE(render_summary(json).find("serializing the result "), std::string::npos);
}

// The first line ends with the inputs of the run. A correlation stands for the query and a schema
// for itself, and the four cases cover each combination of the two, since the joining words and
// commas change with the number of inputs.
TEST(RenderSummary, NamesTheInputsTheRunHad) {
  const std::string plan = "Result  (cost=0.00..0.01 rows=1 width=4)\n";
  // An empty schema is enough: the wording depends on whether one was given, not on what is in it.
  schema::Schema schema;
  struct Case {
    std::string name;
    bool with_correlation;
    bool with_schema;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plan alone", false, false, "the plan alone"},
      {"schema", false, true, "the plan and a schema"},
      {"query", true, false, "the plan and the query"},
      {"query and schema", true, true, "the plan, the query, and a schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that an input set for one case cannot carry over into the next.
    Analysis analysis = bare_analysis(plan);
    // A correlation without clauses still counts as a query that was given. With the flag off the
    // field stays as bare_analysis leaves it, which the summary words as the plan alone.
    if (c.with_correlation) analysis.correlation = correlate::Correlation{};
    if (c.with_schema) analysis.schema = schema;
    // The plan has no timings, so the rest of the summary is the same in all four cases and only
    // the phrase in the middle varies.
    EXPECT_EQ(render_summary(analysis),
              "1 nodes, read as text, analyzed with " + c.expected +
                  "\nno timings — run EXPLAIN (ANALYZE, BUFFERS) for time and buffer "
                  "attribution\n");
  }
}

}  // namespace
}  // namespace trob::render
