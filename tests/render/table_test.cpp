/*
 * Checks the table of nodes and the order of its rows. The first tests compare rendered tables for
 * plans in text and other forms. The later ones go below the text: table_row_order is the
 * comparison that defines the order, table_time_rank turns a time into a number that sorts the
 * same way, and render_table must put its rows where a sort by that comparison would. All of them
 * rest on two rules, that the costliest node comes first and that equal times go by id.
 */
#include "render/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "render_test_util.h"
#include "support/test_support.h"
#include "util/text.h"

namespace trob::render {
namespace {

using testing::bare_analysis;

// Columns are aligned to the right and the node's label comes last. The estimate column grows with
// its widest entry, from ok to 97x under or 2.0x under, and the dash line is as long as the widest
// row, so one long label changes the dashes as well.
TEST(RenderTable, ListsNodesCostliestFirstInAlignedColumns) {
  struct Case {
    std::string name;
    std::string plan;
    std::string expected;
  };
  // Shares are of the summed exclusive times: 73.92 of 167.13 is 44%. The estimate compares actual
  // with planned rows: in the limit case the Limit has 1900 / 1000 = 1.9 and is ok, while the
  // Append has 2000 / 1000 = 2.0 and is marked. The scan of a is 450x off, but the Limit ended it
  // early, so it reads stopped in place of a factor. Without ANALYZE no node has a time, so all of
  // them tie and the rows stay in id order.
  const std::vector<Case> cases = {
      {"hash join", std::string(testing::kBatchedHashJoin),
       "exclusive  share  rows actual  rows est  estimate  node\n"
       "-----------------------------------------------------------------------------------------\n"
       "    73.92    44%         200k      201k        ok  Hash Join\n"
       "    45.70    27%         200k      201k        ok  Index Scan using orders_pkey on orders\n"
       "    31.41    19%           10        10        ok  HashAggregate\n"
       "     9.02     5%          50k       50k        ok  Hash\n"
       "     7.08     4%          50k       50k        ok  Seq Scan on customers\n"},
      {"a gather and a parallel scan", std::string(testing::kParallelCount),
       "exclusive  share  rows actual  rows est  estimate  node\n"
       "------------------------------------------------------------------------------\n"
       "    41.64    52%         750k      938k        ok  Parallel Seq Scan on orders\n"
       "    20.03    25%            5         5        ok  Partial Aggregate\n"
       "    18.98    24%            5         4        ok  Gather\n"
       "     0.04     0%            1         1        ok  Finalize Aggregate\n"},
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
  // Four captures of one query, so the same row is expected from each parser. The trace holds the
  // path, which tells the forms apart when one fails.
  for (const char* form : {"plan.txt", "plan.json", "plan.yaml", "plan.xml"}) {
    const auto path = trob::testing::fixtures_dir() / "pg15" / "never-executed" / form;
    SCOPED_TRACE(path.string());
    const std::string table = render_table(bare_analysis(trob::testing::read_file(path)));
    // The planned rows are a dash too, although PostgreSQL does print an estimate for such a node.
    // The zeros of the JSON, YAML and XML forms must not come through as 0.00 or 0%.
    EXPECT_NE(table.find("        -      -            -         -  never ran  Index Scan using "
                         "orders_customer_id_idx on orders\n"),
              std::string::npos)
        << table;
  }
}

TEST(TableRowOrder, PutsEqualTimesByIdAndMissingTimesWithTheZeros) {
  std::vector<derive::NodeMetrics> metrics(4);
  // The second node gets no time on purpose. It must count as 0.0 and so tie with the first, which
  // leaves the id to decide between them.
  metrics[0].exclusive_ms = 0.0;
  metrics[2].exclusive_ms = 1.5;
  metrics[3].exclusive_ms = 1.5;
  // The keys point into metrics, so that vector must not grow or go away while they are in use.
  std::vector<TableRowKey> keys = {
      {0, &metrics[0]}, {1, &metrics[1]}, {2, &metrics[2]}, {3, &metrics[3]}};
  // std::sort does not keep equal elements in their order, so the ids have to come from the
  // comparison itself. The result is 2 and 3 at 1.5, then 0 and 1 at zero.
  std::sort(keys.begin(), keys.end(), table_row_order);
  std::string order;
  for (const TableRowKey& key : keys) order += std::to_string(key.id);
  EXPECT_EQ(order, "2301");
}

// The table orders its rows by a number made from the time's bits: it must
// order every pair of times as the total order of the reals does.
TEST(TableRowOrder, RanksTimesAsTheTotalOrderOfTheRealsDoes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double max = std::numeric_limits<double>::max();
  // The values sit at the edges of the bit pattern: both signs of zero, of the smallest subnormal,
  // of the largest finite number, of infinity and of NaN, next to ordinary numbers and a missing
  // time.
  const std::vector<std::optional<double>> times = {std::nullopt, 0.0,  -0.0,  tiny,   -tiny,
                                                    1.5,          -1.5, 1e300, -1e300, inf,
                                                    -inf,         nan,  -nan,  max,    -max};
  // Each pair is taken both ways round, and each value also meets itself. Equal times therefore
  // have to get equal ranks, since neither may come out below the other.
  for (const auto& a : times) {
    for (const auto& b : times) {
      derive::NodeMetrics ma;
      derive::NodeMetrics mb;
      ma.exclusive_ms = a;
      mb.exclusive_ms = b;
      SCOPED_TRACE(::testing::Message() << (a ? *a : 0.0) << " against " << (b ? *b : 0.0));
      // A lower rank means an earlier row, so the larger time must get the lower one.
      // std::strong_order is used because < calls 0.0 and -0.0 equal and is false for NaN, whereas
      // the total order puts -0.0 below 0.0 and a positive NaN above infinity. A missing time is
      // read as 0.
      const bool costlier = std::strong_order(b.value_or(0), a.value_or(0)) < 0;
      EXPECT_EQ(table_time_rank(ma) < table_time_rank(mb), costlier);
    }
  }
}

// The rows are sorted a byte of the rank and the id at a time: the table must
// come out as a comparison sort by table_row_order puts it, whether the ids
// follow plan order or not, with many equal times and ids past one byte.
TEST(RenderTable, PutsTheRowsInTableRowOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Times a last bit apart differ in the rank's lowest byte only.
  const double above = std::nextafter(1.5, 2.0);
  const double below = std::nextafter(1.5, 1.0);
  // The fourteen entries repeat over 700 nodes, 50 nodes for each. With 1.5 listed three times,
  // 150 nodes share that time, and the 50 without a time tie with the 50 at 0.0, so long runs
  // depend on the id alone.
  const std::vector<std::optional<double>> times = {
      std::nullopt, 0.0, -0.0, 1.5, above, 2.0, nan, 1e-310, 1.5, 1e9, 0.25, 256.0, below, 1.5};
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "ids against plan order" : "ids in plan order");
    // More than 256 nodes, so ids differ in their second byte as well as in the first.
    constexpr model::NodeId kNodes = 700;
    Analysis analysis;
    analysis.plan.nodes.push_back(model::new_plan_node(0, "n0"));
    for (model::NodeId id = 1; id < kNodes; ++id) {
      analysis.plan.nodes.push_back(model::new_plan_node(id, "n" + std::to_string(id)));
      analysis.plan.nodes[id].parent = 0;
      // All other nodes hang directly under node 0, so the order of this list is the plan order.
      // Reversed, it runs from 699 down to 1 and still names each id once.
      analysis.plan.nodes[0].children.push_back(reversed ? kNodes - id : id);
    }
    std::vector<derive::NodeMetrics> figures(kNodes);
    for (model::NodeId id = 0; id < kNodes; ++id) {
      // Times go by id and not by place in the tree, so both passes expect the same rows and only
      // the order in which the nodes are met changes.
      figures[id].exclusive_ms = times[id % times.size()];
    }
    analysis.derived.nodes = derive::NodeMetricsList(std::move(figures));
    // Taken only after the metrics are in the analysis, since the keys refer to the figures stored
    // there.
    std::vector<TableRowKey> keys = table_row_keys(analysis);
    std::sort(keys.begin(), keys.end(), table_row_order);
    std::string expected;
    for (const TableRowKey& key : keys) expected += "n" + std::to_string(key.id) + "\n";

    // Each row's node is what follows its last gap; the header and the
    // dash line come first.
    const std::string table = render_table(analysis);
    // The lines are views into table, which has to stay alive as long as they are read.
    const std::vector<std::string_view> lines = util::split_lines(table);
    std::string labels;
    // An empty line has no label and is passed over. In the others the last double space ends the
    // estimate column, because labels such as n12 contain no spaces; the label starts two
    // characters after it.
    for (std::size_t i = 2; i < lines.size(); ++i) {
      if (lines[i].empty()) continue;
      labels += std::string(lines[i].substr(lines[i].rfind("  ") + 2)) + "\n";
    }
    EXPECT_EQ(labels, expected);
  }
}

}  // namespace
}  // namespace trob::render
