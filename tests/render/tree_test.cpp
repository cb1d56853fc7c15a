/*
 * Checks the drawn plan tree: the branches, the figures in brackets after each label, and the
 * lines of detail under a node. Plan text goes through bare_analysis to render_tree, and the
 * result is compared whole, so that a wrong indent or a missing bar fails. Two further tests cover
 * what the table of cases does not: query clauses, which need a correlation added by hand, and a
 * captured plan whose workers did not all start.
 */
#include "render/tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render_test_util.h"
#include "support/test_support.h"

namespace trob::render {
namespace {

using testing::bare_analysis;

// A node's details come before its children. Where a sibling follows, the bar runs down through
// the details and the whole subtree to reach it; under a last child there are spaces instead.
// Warnings such as a spilled sort stand above the conditions, and long details wrap with a further
// indent.
TEST(RenderTree, DrawsEveryNodeWithItsAnnotationsAndDetails) {
  struct Case {
    std::string name;
    std::string plan;
    std::string expected;
  };
  // Percentages come from the unrounded times: with a scan of 0.015 under a loop of 0.021, the
  // loop keeps 0.006, so both print 0.01ms but have 29% and 71%. In the parallel case 308.37ms
  // over five processes is 61.67ms, which is also the 20.03 and 41.64 of the two nodes below the
  // Gather. The row mark is left out when the estimate is close enough or too few rows were
  // involved, and without ANALYZE the brackets go altogether.
  const std::vector<Case> cases = {
      {"sort spilled to disk over an index scan", std::string(testing::kSpilledSort),
       "Sort  (293.71ms, 76%)\n"
       "     sort spilled to disk (10008kB) — external merge did not fit in work_mem\n"
       "└─ Index Scan using orders_pkey on orders  (94.78ms, 24%)\n"
       "        Index Cond: (id <= 300000)\n"},
      {"hash join whose hash ran in batches", std::string(testing::kBatchedHashJoin),
       "HashAggregate  (31.41ms, 19%)\n"
       "└─ Hash Join  (73.92ms, 44%)\n"
       "   ├─ Index Scan using orders_pkey on orders  (45.70ms, 27%)\n"
       "   │       Index Cond: (id <= 200000)\n"
       "   └─ Hash  (9.02ms, 5%)\n"
       "           hash used 8 batches — the hash table did not fit in work_mem\n"
       "      └─ Seq Scan on customers  (7.08ms, 4%)\n"},
      // Five processes ran the part under the Gather at once: its nodes show
      // their average, the Gather what it waited beyond it.
      {"parallel plan on the query's clock", std::string(testing::kParallelCount),
       "Finalize Aggregate  (0.04ms, 0%)\n"
       "└─ Gather  (18.98ms, 24%)\n"
       "        processes below ran at once: 308.37ms of their time summed, 61.67ms of\n"
       "          the query's\n"
       "   └─ Partial Aggregate  (20.03ms, 25%)\n"
       "      └─ Parallel Seq Scan on orders  (41.64ms, 52%)\n"
       "              Filter: (amount > '250'::numeric)\n"
       "              Rows Removed by Filter: 50k\n"},
      {"underestimated scan under a nested loop", std::string(testing::kMisestimate),
       "Nested Loop  (0.80ms, 1%, 97x under)\n"
       "├─ Index Scan using orders_pkey on orders  (61.58ms, 80%, 97x under)\n"
       "│       Filter: ((region = 7) AND (channel = 7))\n"
       "│       Index Cond: (id <= 300000)\n"
       "│       Rows Removed by Filter: 297k\n"
       "└─ Index Scan using customers_pkey on customers  (15.00ms, 19%)\n"
       "        Index Cond: (id = o.customer_id)\n"},
      // The CTE's and the init plan's time is spent in the CTE Scans that read
      // them, not in the Limit they hang under; the top-N sort under the Limit
      // was asked for ten rows.
      {"CTE and InitPlan labels", std::string(testing::kCteInitplan),
       "Limit  (0.01ms, 0%)\n"
       "├─ HashAggregate [CTE big_customers]  (131.23ms, 65%)\n"
       "│  └─ Index Scan using orders_pkey on orders  (26.70ms, 13%)\n"
       "│          Index Cond: (id <= 100000)\n"
       "├─ Aggregate [InitPlan 2 (returns $1)]  (5.35ms, 3%)\n"
       "│  └─ CTE Scan on big_customers  (0.00ms, 0%)\n"
       "└─ Sort  (0.17ms, 0%)\n"
       "   └─ Hash Join  (0.68ms, 0%, 34x over)\n"
       "      ├─ CTE Scan on big_customers  (17.02ms, 8%, 34x over)\n"
       "      │       Filter: (total > $1)\n"
       "      │       Rows Removed by Filter: 43k\n"
       "      └─ Hash  (12.37ms, 6%)\n"
       "         └─ Seq Scan on customers  (9.00ms, 4%)\n"},
      {"nested bitmap branches", std::string(testing::kBitmapAndOr),
       "Aggregate  (0.10ms, 1%)\n"
       "└─ Bitmap Heap Scan on orders  (2.14ms, 17%)\n"
       "   └─ BitmapAnd  (0.34ms, 3%)\n"
       "      ├─ BitmapOr  (0.00ms, 0%)\n"
       "      │  ├─ Bitmap Index Scan using orders_customer_id_idx  (0.61ms, 5%)\n"
       "      │  │       Index Cond: (customer_id < 200)\n"
       "      │  └─ Bitmap Index Scan using orders_customer_id_idx  (0.63ms, 5%)\n"
       "      │          Index Cond: (customer_id > 49800)\n"
       "      └─ Bitmap Index Scan using orders_created_at_idx  (8.51ms, 69%)\n"
       "              Index Cond: ((created_at >= '2024-03-01 00:00:00+00'::timestamp\n"
       "                with time zone) AND (created_at < '2024-05-01\n"
       "                00:00:00+00'::timestamp with time zone))\n"},
      {"zero removed rows and heap fetches print nothing; a node that never ran took no time",
       "Nested Loop  (cost=0.29..16.34 rows=1 width=4) (actual time=0.020..0.021 rows=0 loops=1)\n"
       "  ->  Seq Scan on a  (cost=0.00..8.00 rows=1 width=4) (actual time=0.015..0.015 rows=0 "
       "loops=1)\n"
       "        Filter: (id < 0)\n"
       "        Rows Removed by Filter: 0\n"
       "  ->  Index Only Scan using b_pkey on b  (cost=0.29..8.31 rows=1 width=4) (never "
       "executed)\n"
       "        Index Cond: (id = a.id)\n"
       "        Heap Fetches: 0\n",
       "Nested Loop  (0.01ms, 29%)\n"
       "├─ Seq Scan on a  (0.01ms, 71%)\n"
       "│       Filter: (id < 0)\n"
       "└─ Index Only Scan using b_pkey on b  (never executed)\n"
       "        Index Cond: (id = a.id)\n"},
      {"heap fetches",
       "Index Only Scan using b_pkey on b  (cost=0.29..8.31 rows=1 width=4) (actual "
       "time=0.015..0.120 rows=100 loops=1)\n"
       "  Index Cond: (id < 100)\n"
       "  Heap Fetches: 12\n",
       "Index Only Scan using b_pkey on b  (0.12ms, 100%)\n"
       "     Index Cond: (id < 100)\n"
       "     Heap Fetches: 12\n"},
      // 20 rows for 10 planned is under the row floor: no mark.
      {"a disk sort without method or space", std::string(testing::kSparseDiskSort),
       "Sort  (1.00ms, 67%)\n"
       "     sort spilled to disk — the sort did not fit in work_mem\n"
       "└─ Seq Scan on t  (0.50ms, 33%)\n"},
      {"a single node without ANALYZE",
       "Seq Scan on t  (cost=0.00..35.50 rows=2550 width=4)\n  Filter: (a > 1)\n",
       "Seq Scan on t\n"
       "     Filter: (a > 1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected strings hold box-drawing characters, so the sources and the output have to use
    // the same encoding for the bytes to match.
    EXPECT_EQ(render_tree(bare_analysis(c.plan)), c.expected);
  }
}

// With a correlation present, each matched condition gets a line that quotes the query's own
// words. These can differ from the plan's: the plan shows the amount as a quoted numeric with a
// cast, the query as plain 500.
TEST(RenderTree, ListsTheQueryClausesBehindANodesConditions) {
  Analysis analysis = bare_analysis(std::string(testing::kIndexScanFilter));
  const correlate::Clause customer{
      correlate::ClauseKind::where, "customer_id = 4242", {"customer_id"}, 47};
  const correlate::Clause amount{correlate::ClauseKind::where, "amount > 500", {"amount"}, 70};
  correlate::Correlation correlation;
  correlation.clauses = {customer, amount};
  // The key is the id of the node, 0 for the only one here. Each entry ties a label and condition
  // of the plan to a clause. The arrow lines keep the order of this list, Index Cond first,
  // although the details above them print Filter first.
  correlation.attributions[0] = {{"Index Cond", "(customer_id = 4242)", customer},
                                 {"Filter", "(amount > '500'::numeric)", amount}};
  // bare_analysis gives an analysis without a correlation, so the arrow lines depend on this
  // assignment.
  analysis.correlation = correlation;
  EXPECT_EQ(render_tree(analysis),
            "Index Scan using orders_customer_id_idx on orders  (0.27ms, 100%)\n"
            "     Filter: (amount > '500'::numeric)\n"
            "     Index Cond: (customer_id = 4242)\n"
            "     Rows Removed by Filter: 14\n"
            "     ↳ Index Cond from WHERE `customer_id = 4242`\n"
            "     ↳ Filter from WHERE `amount > 500`\n");
}

TEST(RenderTree, ReportsWorkersThatDidNotLaunch) {
  const auto corpus = trob::testing::corpus_dir();
  // The corpus may be absent from a checkout. GTEST_SKIP returns from the test, so the read below
  // is not reached without it and the run reports a skip, not a failure.
  if (!corpus) GTEST_SKIP() << "no corpus in this checkout";
  const std::string plan =
      trob::testing::read_file(trob::testing::corpus_file("05-parallel-launched-workers-L16.txt"));
  // The time is divided by the processes that ran, not by those planned: 8644.91 / 8 = 1080.61,
  // where 24 workers and a leader would give about 346. The nodes under the Gather add up to the
  // same figure, 7.83 + 21.33 + 1.46 + 1050.00, apart from rounding. The launch warning comes
  // before the line on the summed time.
  EXPECT_EQ(
      render_tree(bare_analysis(plan)),
      "Finalize Aggregate  (0.01ms, 0%)\n"
      // 24 rows planned, 8 returned: under the row floor, so no mark. The
      // leader and seven workers ran the part under the Gather.
      "└─ Gather  (13.74ms, 1%)\n"
      "        only 7 of 24 planned workers launched\n"
      "        processes below ran at once: 8644.91ms of their time summed, 1080.61ms\n"
      "          of the query's\n"
      "   └─ Partial Aggregate  (7.83ms, 1%)\n"
      "      └─ Nested Loop  (21.33ms, 2%, 33x over)\n"
      "         ├─ Parallel Seq Scan on public.blah  (1.46ms, 0%, 3.0x under)\n"
      "         └─ Function Scan on pg_catalog.generate_series  (1050.00ms, 96%, 100x over)\n");
}

}  // namespace
}  // namespace trob::render
