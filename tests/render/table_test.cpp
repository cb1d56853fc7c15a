#include "render/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "render_test_util.h"
#include "support/test_support.h"

namespace trob::render {
namespace {

using testing::bare_analysis;

TEST(RenderTable, ListsNodesCostliestFirstInAlignedColumns) {
  struct Case {
    std::string name;
    std::string plan;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"hash join", std::string(testing::kBatchedHashJoin),
       "exclusive  share  rows actual  rows est  estimate  node\n"
       "-----------------------------------------------------------------------------------------\n"
       "    73.92    44%         200k      201k        ok  Hash Join\n"
       "    45.70    27%         200k      201k        ok  Index Scan using orders_pkey on orders\n"
       "    31.41    19%           10        10        ok  HashAggregate\n"
       "     9.02     5%          50k       50k        ok  Hash\n"
       "     7.08     4%          50k       50k        ok  Seq Scan on customers\n"},
      {"clamped gather and a parallel scan", std::string(testing::kParallelCount),
       "exclusive  share  rows actual  rows est  estimate  node\n"
       "------------------------------------------------------------------------------\n"
       "   208.20    68%         750k      938k        ok  Parallel Seq Scan on orders\n"
       "   100.17    32%            5         5        ok  Partial Aggregate\n"
       "     0.04     0%            1         1        ok  Finalize Aggregate\n"
       "    ~0.00     0%            5         4        ok  Gather\n"},
      {"misestimated scans", std::string(testing::kMisestimate),
       "exclusive  share  rows actual  rows est   estimate  node\n"
       "-------------------------------------------------------------------------------------------"
       "-----\n"
       "    61.58    80%         3000        31  97x under  Index Scan using orders_pkey on "
       "orders\n"
       "    15.00    19%         3000      3000         ok  Index Scan using customers_pkey on "
       "customers\n"
       "     0.80     1%         3000        31  97x under  Nested Loop\n"},
      {"under the row floor no factor is marked", std::string(testing::kSparseDiskSort),
       "exclusive  share  rows actual  rows est  estimate  node\n"
       "----------------------------------------------------------------\n"
       "     1.00    67%           19        10        ok  Sort\n"
       "     0.50    33%           20        10        ok  Seq Scan on t\n"},
      {"a factor of 1.9 is ok, 2.0 is not; a limit stops its scan; a branch never ran",
       "Limit  (cost=0.00..1.00 rows=1900 width=4) (actual time=0.010..3.000 rows=1000 "
       "loops=1)\n"
       "  ->  Append  (cost=0.00..1.00 rows=1000 width=4) (actual time=0.010..2.900 "
       "rows=2000 loops=1)\n"
       "        ->  Seq Scan on a  (cost=0.00..1.00 rows=900000 width=4) (actual "
       "time=0.005..1.000 rows=2000 loops=1)\n"
       "        ->  Seq Scan on b  (cost=0.00..1.00 rows=10 width=4) (never executed)\n",
       "exclusive  share  rows actual  rows est    estimate  node\n"
       "------------------------------------------------------------------\n"
       "     1.90    63%         2000      1000  2.0x under  Append\n"
       "     1.00    33%         2000      900k     stopped  Seq Scan on a\n"
       "     0.10     3%         1000      1900          ok  Limit\n"
       "        -      -            -         -   never ran  Seq Scan on b\n"},
      {"without ANALYZE every timed column is a dash",
       "Hash Join  (cost=1.09..2.19 rows=4 width=8)\n"
       "  Hash Cond: (a.id = b.id)\n"
       "  ->  Seq Scan on a  (cost=0.00..1.04 rows=4 width=4)\n"
       "  ->  Hash  (cost=1.04..1.04 rows=4 width=4)\n"
       "        ->  Seq Scan on b  (cost=0.00..1.04 rows=4 width=4)\n",
       "exclusive  share  rows actual  rows est  estimate  node\n"
       "----------------------------------------------------------------\n"
       "        -      -            -         4         -  Hash Join\n"
       "        -      -            -         4         -  Seq Scan on a\n"
       "        -      -            -         4         -  Hash\n"
       "        -      -            -         4         -  Seq Scan on b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_table(bare_analysis(c.plan)), c.expected);
  }
}

// PostgreSQL prints no figures for a node it never started in the text form
// and zeros in the others: in every form the row says it never ran, and no
// more.
TEST(RenderTable, ANodeThatNeverRanHasNoFiguresInAnyForm) {
  for (const char* form : {"plan.txt", "plan.json", "plan.yaml", "plan.xml"}) {
    const auto path = trob::testing::fixtures_dir() / "pg15" / "never-executed" / form;
    SCOPED_TRACE(path.string());
    const std::string table = render_table(bare_analysis(trob::testing::read_file(path)));
    EXPECT_NE(table.find("        -      -            -         -  never ran  Index Scan using "
                         "orders_customer_id_idx on orders\n"),
              std::string::npos)
        << table;
  }
}

TEST(TableRowOrder, PutsEqualTimesByIdAndMissingTimesWithTheZeros) {
  std::vector<derive::NodeMetrics> metrics(4);
  metrics[0].exclusive_ms = 0.0;
  metrics[2].exclusive_ms = 1.5;
  metrics[3].exclusive_ms = 1.5;
  std::vector<TableRowKey> keys = {
      {0, &metrics[0]}, {1, &metrics[1]}, {2, &metrics[2]}, {3, &metrics[3]}};
  std::sort(keys.begin(), keys.end(), table_row_order);
  std::string order;
  for (const TableRowKey& key : keys) order += std::to_string(key.id);
  EXPECT_EQ(order, "2301");
}

}  // namespace
}  // namespace trob::render
