/*
 * Pins the complete text report for a plan of one node, from the summary down to the last rollup.
 * bare_analysis turns the sample plan into an Analysis that holds no findings, and render_report
 * sets the summary, findings, tree, table and rollups one after another in a single string, so a
 * lost section or a changed gap fails the comparison.
 */
#include "render/report.h"

#include <gtest/gtest.h>

#include <string>

#include "render_test_util.h"

namespace trob::render {
namespace {

TEST(RenderReport, JoinsTheSectionsWithEmptyLines) {
  // The sections must agree on the node's 0.27ms. Its share is 100%, not 0.27 of the 0.30ms
  // execution time, because shares are taken of the time accounted for. 13 rows against 10 planned
  // is a factor of 1.3, which the table calls ok.
  EXPECT_EQ(render_report(testing::bare_analysis(testing::kIndexScanFilter), advise::Severity::low),
            "1 nodes, read as text, analyzed with the plan alone\n"
            "execution 0.30ms, planning 0.66ms (planning cost more than execution)\n"
            "costliest node: Index Scan using orders_customer_id_idx on orders (0.27ms\n"
            "  exclusive)\n"
            "\n"
            "No findings.\n"
            "\n"
            "Index Scan using orders_customer_id_idx on orders  (0.27ms, 100%)\n"
            "     Filter: (amount > '500'::numeric)\n"
            "     Index Cond: (customer_id = 4242)\n"
            "     Rows Removed by Filter: 14\n"
            "\n"
            "exclusive  share  rows actual  rows est  estimate  node\n"
            "--------------------------------------------------------------------------------------"
            "--------------\n"
            "     0.27   100%           13        10        ok  Index Scan using "
            "orders_customer_id_idx on orders\n"
            "\n"
            "by relation\n"
            " exclusive   nodes          rows  key\n"
            "------------------------------------------------------------\n"
            "      0.27       1            13  orders\n"
            "\n"
            "by index\n"
            " exclusive   nodes          rows  key\n"
            "------------------------------------------------------------\n"
            "      0.27       1            13  orders_customer_id_idx\n"
            "\n"
            "by node type\n"
            " exclusive   nodes          rows  key\n"
            "------------------------------------------------------------\n"
            "      0.27       1            13  Index Scan\n");
}

}  // namespace
}  // namespace trob::render
