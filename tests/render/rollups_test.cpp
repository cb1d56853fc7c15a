/*
 * Checks the totals by relation, by index and by node type that close a report. Each plan text
 * goes through bare_analysis, and render_rollups reads the two halves of the result, the plan for
 * the names and the derived metrics for the figures. The expected strings fix the column widths,
 * the order of the rows and which sections appear at all.
 */
#include "render/rollups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render_test_util.h"
#include "support/test_support.h"

namespace trob::render {
namespace {

using testing::bare_analysis;

TEST(RenderRollups, PrintsEachNonEmptySection) {
  struct Case {
    std::string name;
    std::string plan;
    std::string expected;
  };
  // A node counts once in each section that has a key for it: the index scan's 45.70 stands under
  // orders, under orders_pkey and under Index Scan, so the sections must not be added together.
  // Within a section the times and rows of a key are summed: the three partition scans give 14.48
  // + 13.68 + 10.24 = 38.40 and 50k + 25k + 33k = 108k. Rows go by falling time; where no node has
  // a time, they come out by key, as Aggregate before Hash before Hash Join.
  const std::vector<Case> cases = {
      {"relations, indexes and node types", std::string(testing::kBatchedHashJoin),
       "\n"
       "by relation\n"
       " exclusive   nodes          rows  key\n"
       "------------------------------------------------------------\n"
       "     45.70       1          200k  orders\n"
       "      7.08       1           50k  customers\n"
       "\n"
       "by index\n"
       " exclusive   nodes          rows  key\n"
       "------------------------------------------------------------\n"
       "     45.70       1          200k  orders_pkey\n"
       "\n"
       "by node type\n"
       " exclusive   nodes          rows  key\n"
       "------------------------------------------------------------\n"
       "     73.92       1          200k  Hash Join\n"
       "     45.70       1          200k  Index Scan\n"
       "     31.41       1            10  HashAggregate\n"
       "      9.02       1           50k  Hash\n"
       "      7.08       1           50k  Seq Scan\n"},
      {"no index section without an index", std::string(testing::kPartitionPruning),
       "\n"
       "by relation\n"
       " exclusive   nodes          rows  key\n"
       "------------------------------------------------------------\n"
       "     14.48       1           50k  events_2024q2\n"
       "     13.68       1           25k  events_2024q3\n"
       "     10.24       1           33k  events_2024q1\n"
       "\n"
       "by node type\n"
       " exclusive   nodes          rows  key\n"
       "------------------------------------------------------------\n"
       "     38.40       3          108k  Seq Scan\n"
       "     17.75       1             4  HashAggregate\n"
       "      7.97       1          108k  Append\n"},
      {"without ANALYZE the time and the rows are dashes",
       "Seq Scan on t  (cost=0.00..35.50 rows=2550 width=4)\n",
       "\n"
       "by relation\n"
       " exclusive   nodes          rows  key\n"
       "------------------------------------------------------------\n"
       "         -       1             -  t\n"
       "\n"
       "by node type\n"
       " exclusive   nodes          rows  key\n"
       "------------------------------------------------------------\n"
       "         -       1             -  Seq Scan\n"},
      {"a capture without ANALYZE",
       trob::testing::read_file(trob::testing::fixtures_dir() / "pg15" / "no-analyze" /
                                "plan.json"),
       "\n"
       "by relation\n"
       " exclusive   nodes          rows  key\n"
       "------------------------------------------------------------\n"
       "         -       1             -  customers\n"
       "         -       1             -  orders\n"
       "\n"
       "by index\n"
       " exclusive   nodes          rows  key\n"
       "------------------------------------------------------------\n"
       "         -       1             -  orders_pkey\n"
       "\n"
       "by node type\n"
       " exclusive   nodes          rows  key\n"
       "------------------------------------------------------------\n"
       "         -       1             -  Aggregate\n"
       "         -       1             -  Hash\n"
       "         -       1             -  Hash Join\n"
       "         -       1             -  Index Scan\n"
       "         -       1             -  Seq Scan\n"
       "         -       1             -  Sort\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto analysis = bare_analysis(c.plan);
    // The plan and the metrics must come from the same analysis, since the figures belong to that
    // plan's nodes. The leading newline in the expected text is part of the result and makes the
    // empty line that parts the rollups from the table in a report.
    EXPECT_EQ(render_rollups(analysis.plan, analysis.derived), c.expected);
  }
}

// With nothing to list, the leading newline goes too, so a caller that appends the result gets no
// stray empty line.
TEST(RenderRollups, IsEmptyWhenEveryListIsEmpty) {
  EXPECT_EQ(render_rollups(model::Plan{}, derive::DerivedMetrics{}), "");
}

}  // namespace
}  // namespace trob::render
