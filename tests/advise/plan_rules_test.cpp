/*
 * Runs one advice rule at a time over small written-out plans and compares the rendered findings,
 * character for character, with the expected text. A test hands its table of cases to
 * expect_findings, which parses each plan as EXPLAIN text or JSON, evaluates the rule named by its
 * id and renders what came back; an empty text means the rule stayed silent. Helpers such as
 * sort_plan and hash_plan hold the fixed part of a plan and take the lines or numbers that decide
 * the outcome. Wording shared by several cases sits in constants, so a changed message is edited
 * once.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "advise_test_util.h"

namespace trob::advise {
namespace {

using testing::evaluate_rule;
using testing::json_plan;
using testing::render_findings;
using testing::text_plan;

// Selects the parser for a case. JSON is used where the text form cannot express the plan wanted,
// such as a sort on disk without a method or a key.
enum class Form { text, json };

// One plan and what a single rule says about it. Cases are written as brace lists in member order,
// so a new member belongs at the end with a default, or the existing lists stop matching.
struct Case {
  std::string name;
  std::string plan;
  // The findings in rendered form, one after another: a head line with rule, severity, confidence
  // and node, then title, detail, evidence, action and, where there is one, the SQL. The head
  // shows node=- for a finding about the run as a whole. Empty when the rule must not fire.
  std::string expected;
  // Defaults to text, so just the JSON cases have to name their form.
  Form form = Form::text;
};

// The checks do not stop the loop: a case that fails is reported under its name and the following
// ones still run. A mistyped rule id would show up in the cases that expect a finding, not in
// those that expect silence, so each table needs at least one that fires.
void expect_findings(std::string_view rule_id, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Plan plan = c.form == Form::text ? text_plan(c.plan) : json_plan(c.plan);
    // Comparing the whole text pins down the number of findings, their order, the rounding of each
    // figure and the severity in one step.
    EXPECT_EQ(render_findings(evaluate_rule(rule_id, plan)), c.expected);
  }
}

// The limits are met from both sides: 99 kept of 1000 read fires, 99 of 999 is too small a scan,
// and 100 of 1000 keeps exactly a tenth. EXPLAIN gives rows per loop, so the fourth case
// multiplies by 10 loops: 50 kept plus 2000 removed is 2050 read, and 50 / 2050 is 2.44%. That
// scan spent 10 times 0.1 ms, half of the 2 ms run, yet it is rated medium, because 1 ms of its
// own time allows no more. A node without timing gets the low floor.
TEST(SeqScanDiscardsMostRows, FiresOnlyWhenMostOfManyRowsAreThrownAway) {
  expect_findings(
      "seq-scan-discards-most-rows",
      {
          {"a thousand rows read, under a tenth kept",
           R"(Seq Scan on public.orders  (cost=0.00..100.00 rows=100 width=8) (actual time=0.010..0.500 rows=99 loops=1)
  Filter: (status = 'open'::text)
  Rows Removed by Filter: 901
Planning Time: 0.100 ms
Execution Time: 10.000 ms
)",
           R"(seq-scan-discards-most-rows low speculative node=0
title: Sequential scan on public.orders discards 901 of the 1000 rows it reads
detail: The scan reads every row and keeps 9.9%. Reading and rejecting the other 901 rows is work an index on the filtered column would avoid.
evidence: rows returned = 99
evidence: rows removed by filter = 901
evidence: selectivity = 9.90%
evidence: filter = (status = 'open'::text)
action: Consider an index on the columns in `(status = 'open'::text)`. Supply the query text and a schema snapshot and trob can propose the exact index and confirm none already covers it.
)"},
          {"999 rows read are too few",
           R"(Seq Scan on orders  (cost=0.00..100.00 rows=100 width=8) (actual time=0.010..0.500 rows=99 loops=1)
  Filter: (status = 'open'::text)
  Rows Removed by Filter: 900
)",
           ""},
          {"keeping exactly a tenth is not discarding most",
           R"(Seq Scan on orders  (cost=0.00..100.00 rows=100 width=8) (actual time=0.010..0.500 rows=100 loops=1)
  Filter: (status = 'open'::text)
  Rows Removed by Filter: 900
)",
           ""},
          {"removed rows are counted over every loop",
           R"(Seq Scan on orders  (cost=0.00..10.00 rows=5 width=8) (actual time=0.010..0.100 rows=5 loops=10)
  Filter: (customer_id = 7)
  Rows Removed by Filter: 200
Execution Time: 2.000 ms
)",
           R"(seq-scan-discards-most-rows medium speculative node=0
title: Sequential scan on orders discards 2000 of the 2050 rows it reads
detail: The scan reads every row and keeps 2.4%. Reading and rejecting the other 2000 rows is work an index on the filtered column would avoid.
evidence: rows returned = 50
evidence: rows removed by filter = 2000
evidence: selectivity = 2.44%
evidence: filter = (customer_id = 7)
action: Consider an index on the columns in `(customer_id = 7)`. Supply the query text and a schema snapshot and trob can propose the exact index and confirm none already covers it.
)"},
          {"millions compact, and without timing the floor rates it",
           R"(Seq Scan on orders  (cost=0.00..20000.00 rows=10 width=8) (actual rows=10 loops=1)
  Filter: (note ~~ 'urgent%'::text)
  Rows Removed by Filter: 1234567
Execution Time: 108.851 ms
)",
           R"(seq-scan-discards-most-rows low speculative node=0
title: Sequential scan on orders discards 1.2M of the 1.2M rows it reads
detail: The scan reads every row and keeps 0.0%. Reading and rejecting the other 1.2M rows is work an index on the filtered column would avoid.
evidence: rows returned = 10
evidence: rows removed by filter = 1.2M
evidence: selectivity = 0.00%
evidence: filter = (note ~~ 'urgent%'::text)
action: Consider an index on the columns in `(note ~~ 'urgent%'::text)`. Supply the query text and a schema snapshot and trob can propose the exact index and confirm none already covers it.
)"},
          {"a plan without ANALYZE has no rows to count",
           R"(Seq Scan on orders  (cost=0.00..100.00 rows=100 width=8)
  Filter: (status = 'open'::text)
)",
           ""},
      });
}

// Rows fetched are the rows kept plus those the filter removed, 20 + 1980 = 2000; the third case,
// with 920, is too small. The advice is to add the filter's columns to the index, so a filter such
// as lower(email) = 'x', which yields no plain column, must give no finding at all. The scan takes
// 3 of 10 ms, a share that would be high, but its own 3 ms are under the 10 ms that high needs.
TEST(IndexScanDiscardsMostRows, FiresWhenTheFilterThrowsAwayWhatTheIndexFetched) {
  expect_findings(
      "index-scan-discards-most-rows",
      {
          {"a filter on a readable column",
           R"(Index Scan using orders_created_idx on orders  (cost=0.42..100.00 rows=10 width=8) (actual time=0.010..3.000 rows=20 loops=1)
  Index Cond: (created_at > '2024-01-01'::date)
  Filter: ((status)::text = 'done'::text)
  Rows Removed by Filter: 1980
Planning Time: 0.100 ms
Execution Time: 10.000 ms
)",
           R"(index-scan-discards-most-rows medium speculative node=0
title: Index scan on orders fetched 2000 rows to keep 20
detail: `orders_created_idx` answered `(created_at > '2024-01-01'::date)`; the rest of the predicate — `((status)::text = 'done'::text)` — could only be applied after each row was fetched, so 1980 of 2000 fetches were wasted. An index carrying both parts would skip those rows instead of reading them. Check the row estimate on this node too: the planner usually prefers a bitmap scan once this many rows match, so staying an index scan often means it expected far fewer.
evidence: index = orders_created_idx
evidence: rows fetched from the heap = 2000
evidence: rows kept = 20
evidence: answered by the index = (created_at > '2024-01-01'::date)
evidence: applied after fetching = ((status)::text = 'done'::text)
action: Extend the index so it also carries the columns in `((status)::text = 'done'::text)` — equality columns first, a range column last. Supply the schema and trob will name the exact index, and say what the current one already covers.
)"},
          {"a filter on an expression names no column",
           R"(Index Scan using orders_created_idx on orders  (cost=0.42..100.00 rows=10 width=8) (actual time=0.010..3.000 rows=20 loops=1)
  Index Cond: (created_at > '2024-01-01'::date)
  Filter: (lower(email) = 'x'::text)
  Rows Removed by Filter: 1980
)",
           ""},
          {"too few rows fetched",
           R"(Index Scan using orders_created_idx on orders  (cost=0.42..100.00 rows=10 width=8) (actual time=0.010..3.000 rows=20 loops=1)
  Index Cond: (created_at > '2024-01-01'::date)
  Filter: ((status)::text = 'done'::text)
  Rows Removed by Filter: 900
)",
           ""},
      });
}

// A bitmap heap scan over a bitmap index scan: `heap` holds the heap scan's
// condition and block lines.
std::string bitmap_plan(std::string_view heap) {
  // The inserted text stands directly before the Filter line, so it must bring its own two-space
  // indent and end with a newline; an empty text leaves a well-formed plan. The numbers give 120 +
  // 4880 = 5000 rows fetched. The heap scan's own time is 4.0 - 0.4 = 3.6 ms of 5, a large share
  // that is held at medium for being under 10 ms.
  return fmt::format(
      R"(Bitmap Heap Scan on orders  (cost=10.00..200.00 rows=50 width=8) (actual time=0.500..4.000 rows=120 loops=1)
{}  Filter: (status = 'open'::text)
  Rows Removed by Filter: 4880
  ->  Bitmap Index Scan on orders_customer_idx  (cost=0.00..10.00 rows=5000 width=0) (actual time=0.400..0.400 rows=5000 loops=1)
        Index Cond: (customer_id = 42)
Execution Time: 5.000 ms
)",
      heap);
}

// The wording of the index's part of the condition has three sources, tried in turn: the Recheck
// Cond of the heap scan, the Index Cond of its child, and the fixed words "the index condition". A
// BitmapOr reaches the last, since its two scans are a level further down and the child itself has
// no condition. A Heap Blocks line that reports lossy pages silences the rule, as rows are then
// rechecked for want of memory. Without that line the note and its evidence are simply left out.
TEST(BitmapHeapScanDiscardsMostRows, FiresOnExactBitmapsOnly) {
  expect_findings(
      "bitmap-heap-scan-discards-most-rows",
      {
          {"exact heap blocks are noted",
           bitmap_plan("  Recheck Cond: (customer_id = 42)\n  Heap Blocks: exact=120\n"),
           R"(bitmap-heap-scan-discards-most-rows medium speculative node=0
title: Bitmap heap scan on orders fetched 5000 rows to keep 120
detail: The index answered `(customer_id = 42)`; the rest of the predicate — `(status = 'open'::text)` — could only be applied after each row was fetched, so 4880 of 5000 fetches were wasted. Heap Blocks: exact=120. An index carrying both parts would skip those rows instead of reading them.
evidence: rows fetched from the heap = 5000
evidence: rows kept = 120
evidence: answered by the index = (customer_id = 42)
evidence: applied after fetching = (status = 'open'::text)
evidence: heap blocks = exact=120
action: Extend the index so it also carries the columns in `(status = 'open'::text)` — equality columns first, a range column last. Supply the schema and trob will name the exact index, and say what the current one already covers.
)"},
          {"a lossy bitmap is a memory problem",
           bitmap_plan("  Recheck Cond: (customer_id = 42)\n  Heap Blocks: exact=120 lossy=900\n"),
           ""},
          {"without a recheck condition the child's index condition is named", bitmap_plan(""),
           R"(bitmap-heap-scan-discards-most-rows medium speculative node=0
title: Bitmap heap scan on orders fetched 5000 rows to keep 120
detail: The index answered `(customer_id = 42)`; the rest of the predicate — `(status = 'open'::text)` — could only be applied after each row was fetched, so 4880 of 5000 fetches were wasted. An index carrying both parts would skip those rows instead of reading them.
evidence: rows fetched from the heap = 5000
evidence: rows kept = 120
evidence: answered by the index = (customer_id = 42)
evidence: applied after fetching = (status = 'open'::text)
action: Extend the index so it also carries the columns in `(status = 'open'::text)` — equality columns first, a range column last. Supply the schema and trob will name the exact index, and say what the current one already covers.
)"},
          // A structured plan gives its exact and lossy counts under keys of
          // their own, which the lossy test does not read.
          {"separate block counts of a JSON plan are not the Heap Blocks line",
           R"plan([{"Plan": {"Node Type": "Bitmap Heap Scan", "Relation Name": "orders",
  "Alias": "orders", "Startup Cost": 10.0, "Total Cost": 200.0, "Plan Rows": 50, "Plan Width": 8,
  "Actual Startup Time": 0.5, "Actual Total Time": 4.0, "Actual Rows": 120, "Actual Loops": 1,
  "Recheck Cond": "(customer_id = 42)", "Rows Removed by Index Recheck": 0,
  "Filter": "(status = 'open'::text)", "Rows Removed by Filter": 4880,
  "Exact Heap Blocks": 120, "Lossy Heap Blocks": 900,
  "Plans": [{"Node Type": "Bitmap Index Scan", "Parent Relationship": "Outer",
    "Index Name": "orders_customer_idx", "Startup Cost": 0.0, "Total Cost": 10.0,
    "Plan Rows": 5000, "Plan Width": 0, "Actual Startup Time": 0.4, "Actual Total Time": 0.4,
    "Actual Rows": 5000, "Actual Loops": 1, "Index Cond": "(customer_id = 42)"}]},
  "Execution Time": 5.0}])plan",
           R"(bitmap-heap-scan-discards-most-rows medium speculative node=0
title: Bitmap heap scan on orders fetched 5000 rows to keep 120
detail: The index answered `(customer_id = 42)`; the rest of the predicate — `(status = 'open'::text)` — could only be applied after each row was fetched, so 4880 of 5000 fetches were wasted. An index carrying both parts would skip those rows instead of reading them.
evidence: rows fetched from the heap = 5000
evidence: rows kept = 120
evidence: answered by the index = (customer_id = 42)
evidence: applied after fetching = (status = 'open'::text)
action: Extend the index so it also carries the columns in `(status = 'open'::text)` — equality columns first, a range column last. Supply the schema and trob will name the exact index, and say what the current one already covers.
)",
           Form::json},
          {"over a BitmapOr nothing names the condition",
           R"(Bitmap Heap Scan on orders  (cost=10.00..200.00 rows=50 width=8) (actual time=0.500..4.000 rows=120 loops=1)
  Filter: (status = 'open'::text)
  Rows Removed by Filter: 4880
  ->  BitmapOr  (cost=10.00..10.00 rows=5000 width=0) (actual time=0.400..0.400 rows=0 loops=1)
        ->  Bitmap Index Scan on orders_customer_idx  (cost=0.00..5.00 rows=2500 width=0) (actual time=0.200..0.200 rows=2500 loops=1)
              Index Cond: (customer_id = 42)
        ->  Bitmap Index Scan on orders_customer_idx  (cost=0.00..5.00 rows=2500 width=0) (actual time=0.200..0.200 rows=2500 loops=1)
              Index Cond: (customer_id = 43)
)",
           R"(bitmap-heap-scan-discards-most-rows medium speculative node=0
title: Bitmap heap scan on orders fetched 5000 rows to keep 120
detail: The index answered `the index condition`; the rest of the predicate — `(status = 'open'::text)` — could only be applied after each row was fetched, so 4880 of 5000 fetches were wasted. An index carrying both parts would skip those rows instead of reading them.
evidence: rows fetched from the heap = 5000
evidence: rows kept = 120
evidence: answered by the index = the index condition
evidence: applied after fetching = (status = 'open'::text)
action: Extend the index so it also carries the columns in `(status = 'open'::text)` — equality columns first, a range column last. Supply the schema and trob will name the exact index, and say what the current one already covers.
)"},
      });
}

// Expected when the filter combines equalities on several columns, here region and channel of
// orders. The statistics object is named after the relation and the columns, and the columns are
// quoted in the statement. The text begins with the action line, so it has to follow a piece that
// ends in a newline; it is wrapped in std::string there because + does not join a string and a
// string_view.
constexpr std::string_view CORRELATED_COLUMNS_REMEDY =
    R"(action: The predicate combines several conditions. The planner multiplies their selectivities as though independent, which collapses the estimate when the columns are correlated, and ANALYZE alone does not teach it otherwise. Extended statistics on the columns do (PostgreSQL 14 or later); if the estimate stays wrong after them, the columns are not what moves together.
sql:
create statistics orders_region_channel_stats (dependencies, ndistinct)
    on "region", "channel" from orders;
analyze orders;
)";

constexpr std::string_view STALE_STATISTICS_ACTION =
    "action: Start with statistics: if the table has changed substantially since it was last "
    "analyzed, the planner is working from stale numbers. If ANALYZE does not fix it, raise the "
    "statistics target on the filtered column for a skewed distribution.\n";

// A hash join over a scan of orders estimated at 10 rows that returned
// 150,000, the join itself returning `join_rows`.
std::string misestimated_join(int join_rows) {
  // Nodes are numbered in the order of their lines: the join is 0, the scan of orders 1, the Hash
  // 2 and the scan of customers 3. The scan is 150,000 / 10 = 15000 times out in both uses, and
  // join_rows decides whether the join merely repeats that error. The join's own time is 90 - 10 -
  // 0.5 = 79.5 ms, the largest in the plan.
  return fmt::format(
      R"(Hash Join  (cost=10.00..500.00 rows=10 width=16) (actual time=1.000..90.000 rows={} loops=1)
  Hash Cond: (o.customer_id = c.id)
  ->  Seq Scan on orders o  (cost=0.00..100.00 rows=10 width=8) (actual time=0.010..10.000 rows=150000 loops=1)
        Filter: ((region = 7) AND (channel = 7))
        Rows Removed by Filter: 850000
  ->  Hash  (cost=5.00..5.00 rows=100 width=8) (actual time=0.500..0.500 rows=100 loops=1)
        Buckets: 1024  Batches: 1  Memory Usage: 12kB
        ->  Seq Scan on customers c  (cost=0.00..5.00 rows=100 width=8) (actual time=0.010..0.200 rows=100 loops=1)
Planning Time: 0.200 ms
Execution Time: 100.000 ms
)",
      join_rows);
}

// A node that is off because its input was off must not be reported again. With 150,000 rows from
// both join and scan the error is the scan's, and the join is counted as a node planned on it.
// With 400,000 the join is 40000x out against 15000x, more than twice as far, so it has an error
// of its own and both are reported, in node order. The plan with three ancestors shows the same
// over a longer chain: Unique, Sort and Nested Loop all repeat the 2000x of node 3.
TEST(RowEstimateOff, ReportsTheOriginAndRatesTheCostliestNodePlannedOnIt) {
  // Both limits have a case on each side: 1000 / 100 is a factor of 10 and fires, 1000 / 101 is
  // 9.9 and does not, and 999 rows are too few even at a factor above 10. The factor also sets a
  // floor under the severity. At 300x a scan taking 5% of the run is high, at 100x it is medium,
  // and at 99.9x it falls back to the low of its time share. That last one prints as 100x and 100k
  // like its neighbour, since rounding happens only in the text.
  expect_findings(
      "row-estimate-off",
      {
          {"an error carried up by the join is reported once, at the scan",
           misestimated_join(150000), std::string(R"(row-estimate-off high certain node=1
title: Seq Scan on orders estimated 10 rows, got 150k (15000x out)
detail: The planner expected fewer rows than it got. Planning for far fewer rows than arrived is what produces nested loops over large inputs and undersized hash tables. The node above it reports the same error, carried up rather than added to; correcting this one re-plans both.
evidence: estimated rows = 10
evidence: actual rows = 150k
evidence: factor = 15000x
evidence: direction = underestimated
evidence: nodes above planned on it = 1
)") + std::string(CORRELATED_COLUMNS_REMEDY)},
          {"a join more than twice as far off adds an error of its own", misestimated_join(400000),
           std::string(R"(row-estimate-off high certain node=0
title: Hash Join estimated 10 rows, got 400k (40000x out)
detail: The planner expected fewer rows than it got. Planning for far fewer rows than arrived is what produces nested loops over large inputs and undersized hash tables. Everything above this node was planned on the wrong number, so correcting it re-plans the whole subtree.
evidence: estimated rows = 10
evidence: actual rows = 400k
evidence: factor = 40000x
evidence: direction = underestimated
action: Check the statistics on the underlying relations (ANALYZE), then consider extended statistics if the predicate combines correlated columns.
row-estimate-off high certain node=1
title: Seq Scan on orders estimated 10 rows, got 150k (15000x out)
detail: The planner expected fewer rows than it got. Planning for far fewer rows than arrived is what produces nested loops over large inputs and undersized hash tables. Everything above this node was planned on the wrong number, so correcting it re-plans the whole subtree.
evidence: estimated rows = 10
evidence: actual rows = 150k
evidence: factor = 15000x
evidence: direction = underestimated
)") + std::string(CORRELATED_COLUMNS_REMEDY)},
          {"factor 10 at 1000 rows is enough",
           R"(Index Scan using orders_pkey on public.orders  (cost=0.42..50.00 rows=100 width=12) (actual time=0.010..0.900 rows=1000 loops=1)
  Index Cond: (id <= 300000)
Execution Time: 10.000 ms
)",
           std::string(R"(row-estimate-off low certain node=0
title: Index Scan using orders_pkey on public.orders estimated 100 rows, got 1000 (10x out)
detail: The planner expected fewer rows than it got. Planning for far fewer rows than arrived is what produces nested loops over large inputs and undersized hash tables. Everything above this node was planned on the wrong number, so correcting it re-plans the whole subtree.
evidence: estimated rows = 100
evidence: actual rows = 1000
evidence: factor = 10x
evidence: direction = underestimated
)") + std::string(STALE_STATISTICS_ACTION) +
               R"(sql:
analyze public.orders;
-- if still wrong on a skewed column:
alter table public.orders alter column "id" set statistics 1000;
analyze public.orders;
)"},
          {"a schema-qualified relation names its statistics object with an underscore",
           R"(Seq Scan on public.orders  (cost=0.00..100.00 rows=10 width=8) (actual time=0.010..0.500 rows=3000 loops=1)
  Filter: ((region = 7) AND (channel = 7))
  Rows Removed by Filter: 297000
Execution Time: 10.000 ms
)",
           R"(row-estimate-off high certain node=0
title: Seq Scan on public.orders estimated 10 rows, got 3000 (300x out)
detail: The planner expected fewer rows than it got. Planning for far fewer rows than arrived is what produces nested loops over large inputs and undersized hash tables. Everything above this node was planned on the wrong number, so correcting it re-plans the whole subtree.
evidence: estimated rows = 10
evidence: actual rows = 3000
evidence: factor = 300x
evidence: direction = underestimated
action: The predicate combines several conditions. The planner multiplies their selectivities as though independent, which collapses the estimate when the columns are correlated, and ANALYZE alone does not teach it otherwise. Extended statistics on the columns do (PostgreSQL 14 or later); if the estimate stays wrong after them, the columns are not what moves together.
sql:
create statistics public_orders_region_channel_stats (dependencies, ndistinct)
    on "region", "channel" from public.orders;
analyze public.orders;
)"},
          {"factor 9.9 is not enough",
           R"(Index Scan using orders_pkey on orders  (cost=0.42..50.00 rows=101 width=12) (actual time=0.010..0.900 rows=1000 loops=1)
  Index Cond: (id <= 300000)
)",
           ""},
          {"999 rows are too few",
           R"(Index Scan using orders_pkey on orders  (cost=0.42..50.00 rows=99 width=12) (actual time=0.010..0.900 rows=999 loops=1)
  Index Cond: (id <= 300000)
)",
           ""},
          {"an overestimate of 100x is at least medium, and a function predicate gets its remedy",
           R"(Seq Scan on users  (cost=0.00..2000.00 rows=100000 width=40) (actual time=0.010..0.500 rows=1000 loops=1)
  Filter: lower(email) = 'x'
Execution Time: 10.000 ms
)",
           R"(row-estimate-off medium certain node=0
title: Seq Scan on users estimated 100k rows, got 1000 (100x out)
detail: The planner expected more rows than it got. Planning for far more rows than arrived can pick a hash or merge join, and the memory for it, where a nested loop would have been cheaper. Everything above this node was planned on the wrong number, so correcting it re-plans the whole subtree.
evidence: estimated rows = 100k
evidence: actual rows = 1000
evidence: factor = 100x
evidence: direction = overestimated
action: The estimate is on `lower(email)`, an expression the planner keeps no statistics for, so it falls back to a fixed guess; ANALYZE alone changes nothing. Extended statistics on the expression give it real numbers (PostgreSQL 14 or later).
sql:
create statistics users_lower_email_stats on (lower(email)) from users;
analyze users;
)"},
          {"99.9x stays at its time share, and a cast column is not vouched for",
           R"(Seq Scan on users  (cost=0.00..2000.00 rows=99900 width=40) (actual time=0.010..0.500 rows=1000 loops=1)
  Filter: (lower((email)::text) = 'x'::text)
Execution Time: 10.000 ms
)",
           R"(row-estimate-off low certain node=0
title: Seq Scan on users estimated 100k rows, got 1000 (100x out)
detail: The planner expected more rows than it got. Planning for far more rows than arrived can pick a hash or merge join, and the memory for it, where a nested loop would have been cheaper. Everything above this node was planned on the wrong number, so correcting it re-plans the whole subtree.
evidence: estimated rows = 100k
evidence: actual rows = 1000
evidence: factor = 100x
evidence: direction = overestimated
action: The estimate is on `lower((email)::text)`, an expression the planner keeps no statistics for, so it falls back to a fixed guess. Extended statistics on the expression (`create statistics … on (expression) from table`, then ANALYZE; PostgreSQL 14 or later) give it real numbers where the expression is immutable. trob cannot vouch for this one: a function over a timestamptz (date_trunc, a date cast) depends on the session's time zone and is refused there, and then a predicate that leaves the column bare, such as a range, is the fix.
)"},
          {"three ancestors carrying the error, without timing",
           R"(Unique  (cost=100.00..110.00 rows=10 width=8) (actual rows=20000 loops=1)
  ->  Sort  (cost=100.00..105.00 rows=10 width=8) (actual rows=20000 loops=1)
        Sort Key: o.id
        Sort Method: quicksort  Memory: 1000kB
        ->  Nested Loop  (cost=0.29..90.00 rows=10 width=8) (actual rows=20000 loops=1)
              ->  Seq Scan on orders o  (cost=0.00..50.00 rows=10 width=8) (actual rows=20000 loops=1)
                    Filter: (status = 'open'::text)
                    Rows Removed by Filter: 5000
              ->  Index Only Scan using customers_pkey on customers c  (cost=0.29..4.00 rows=1 width=4) (actual rows=1 loops=20000)
                    Index Cond: (id = o.customer_id)
                    Heap Fetches: 0
Execution Time: 50.000 ms
)",
           std::string(R"(row-estimate-off high certain node=3
title: Seq Scan on orders estimated 10 rows, got 20k (2000x out)
detail: The planner expected fewer rows than it got. Planning for far fewer rows than arrived is what produces nested loops over large inputs and undersized hash tables. The 3 nodes above it report the same error, carried up rather than added to; correcting this one re-plans all of them.
evidence: estimated rows = 10
evidence: actual rows = 20k
evidence: factor = 2000x
evidence: direction = underestimated
evidence: nodes above planned on it = 3
)") + std::string(STALE_STATISTICS_ACTION) +
               R"(sql:
analyze orders;
-- if still wrong on a skewed column:
alter table orders alter column "status" set statistics 1000;
analyze orders;
)"},
      });
}

std::string sort_plan(std::string_view method_line, std::string_view sort_time) {
  // The placeholders are filled in the order they appear in the text, so sort_time is passed
  // before method_line, the reverse of the parameter list. The scan below takes 4 ms, which leaves
  // sort_time minus 4 as the sort's own time: 8 ms for "12.000" and half a millisecond for
  // "4.500". The node count and the sort key stay the same throughout.
  return fmt::format(
      R"(Sort  (cost=1000.00..1100.00 rows=100000 width=16) (actual time=10.000..{} rows=100000 loops=1)
  Sort Key: created_at, id
  {}
  ->  Seq Scan on orders  (cost=0.00..500.00 rows=100000 width=16) (actual time=0.010..4.000 rows=100000 loops=1)
Planning Time: 0.100 ms
Execution Time: 13.000 ms
)",
      sort_time, method_line);
}

// What matters is where the sort ran, not its method's name: a quicksort marked Disk fires, a
// top-N heapsort in Memory does not. Medium is the floor here. The quicksort's own 0.5 ms of 13 ms
// would be low by time, while the external merge has 8 ms, 62% of the run, and is held at medium
// because high needs 10 ms.
TEST(SortSpilledToDisk, FiresOnDiskSortsAndExternalMethods) {
  // The statement asks for five times the space on disk in whole megabytes, rounded up: 5000kB
  // gives 25000kB, which is 24.4MB and so 25MB, and 1500kB gives 7500kB and so 8MB. The last case
  // wrote 4294967296kB, beyond what PostgreSQL accepts for work_mem, so the SQL is dropped and the
  // advice stays in words. Where method, space or key is absent, the sentences and evidence that
  // would quote them disappear too; no zero or placeholder is printed.
  expect_findings(
      "sort-spilled-to-disk",
      {
          {"an external merge", sort_plan("Sort Method: external merge  Disk: 5000kB", "12.000"),
           R"(sort-spilled-to-disk medium certain node=0
title: Sort spilled 5000kB to disk
detail: The sort used `external merge` because it did not fit in work_mem, so it wrote runs to temporary files and merged them back — I/O for data already read.
evidence: sort method = external merge
evidence: disk used = 5000kB
evidence: sort key = created_at, id
action: Give this sort more than 5000kB of work_mem, for the session or the query rather than globally — work_mem is per sort node per connection, so a global raise multiplies across concurrent sessions. In memory a sort needs two to five times what it wrote to disk, so the statement below asks for 25MB, five times the spill; that is an estimate: run EXPLAIN (ANALYZE) again with it and look for `Sort Method: quicksort`. Alternatively an index on (created_at, id) supplies the order without sorting.
sql:
set work_mem = '25MB';
-- or for one query only: begin; set local work_mem = '25MB'; <the query>; commit;
)"},
          {"a quicksort on disk, its memory rounded down before doubling",
           sort_plan("Sort Method: quicksort  Disk: 1500kB", "4.500"),
           R"(sort-spilled-to-disk medium certain node=0
title: Sort spilled 1500kB to disk
detail: The sort used `quicksort` because it did not fit in work_mem, so it wrote runs to temporary files and merged them back — I/O for data already read.
evidence: sort method = quicksort
evidence: disk used = 1500kB
evidence: sort key = created_at, id
action: Give this sort more than 1500kB of work_mem, for the session or the query rather than globally — work_mem is per sort node per connection, so a global raise multiplies across concurrent sessions. In memory a sort needs two to five times what it wrote to disk, so the statement below asks for 8MB, five times the spill; that is an estimate: run EXPLAIN (ANALYZE) again with it and look for `Sort Method: quicksort`. Alternatively an index on (created_at, id) supplies the order without sorting.
sql:
set work_mem = '8MB';
-- or for one query only: begin; set local work_mem = '8MB'; <the query>; commit;
)"},
          {"a sort in memory", sort_plan("Sort Method: top-N heapsort  Memory: 25kB", "12.000"),
           ""},
          {"on disk with no method, no space and no key: nothing is made up",
           R"([{"Plan": {"Node Type": "Sort", "Sort Space Type": "Disk", "Plan Rows": 10,
                "Actual Total Time": 1.5, "Actual Rows": 19, "Actual Loops": 1}}])",
           R"(sort-spilled-to-disk medium certain node=0
title: Sort spilled to disk
detail: The sort went to disk because it did not fit in work_mem, so it wrote runs to temporary files and merged them back — I/O for data already read.
action: Give this sort more work_mem, for the session or the query rather than globally — work_mem is per sort node per connection, so a global raise multiplies across concurrent sessions.
)",
           Form::json},
          {"more on disk than work_mem can be set to: no statement",
           sort_plan("Sort Method: external merge  Disk: 4294967296kB", "12.000"),
           R"(sort-spilled-to-disk medium certain node=0
title: Sort spilled 4294967296kB to disk
detail: The sort used `external merge` because it did not fit in work_mem, so it wrote runs to temporary files and merged them back — I/O for data already read.
evidence: sort method = external merge
evidence: disk used = 4294967296kB
evidence: sort key = created_at, id
action: Give this sort more than 4294967296kB of work_mem, for the session or the query rather than globally — work_mem is per sort node per connection, so a global raise multiplies across concurrent sessions. Alternatively an index on (created_at, id) supplies the order without sorting.
)"},
      });
}

std::string hash_plan(std::string_view buckets_line) {
  // The inserted line belongs to the Hash node, which is node 2 after the join and the scan of
  // orders. Its indent is already in the template, so the argument is given without one and
  // without a newline. The Hash takes 8 ms in all, 3 of them in the scan below it, so its own time
  // is 5 ms of a run of 52.
  return fmt::format(
      R"(Hash Join  (cost=100.00..900.00 rows=10000 width=16) (actual time=5.000..50.000 rows=10000 loops=1)
  Hash Cond: (o.customer_id = c.id)
  ->  Seq Scan on orders o  (cost=0.00..300.00 rows=10000 width=8) (actual time=0.010..10.000 rows=10000 loops=1)
  ->  Hash  (cost=80.00..80.00 rows=50000 width=8) (actual time=8.000..8.000 rows=50000 loops=1)
        {}
        ->  Seq Scan on customers c  (cost=0.00..80.00 rows=50000 width=8) (actual time=0.010..3.000 rows=50000 loops=1)
Execution Time: 52.000 ms
)",
      buckets_line);
}

// Shared by both cases that fire, and placed before their SQL. The figure it speaks of differs
// between them, so the statement is written out in each case.
constexpr std::string_view HASH_ACTION =
    "action: Raise work_mem for this query so the hash table fits in one batch. If the batch count "
    "grew past what was planned, correct the inner side's row estimate first — that is the cause, "
    "and more memory only masks it. The figure below is the peak of one batch times the batch "
    "count; run EXPLAIN (ANALYZE) again with it and look for `Batches: 1`.\n";

// The finding sits on the Hash, where the batches are counted, and not on the join above. By time
// the Hash would be low, 5 of 52 ms being 9.6%, so the expected medium is the floor. The work_mem
// asked for is peak memory times batches: 1024kB times 4 is 4MB, 10240kB times 2 is 20MB. An
// "originally" count for the batches changes the detail and adds a line of evidence, because
// growth past the plan points to a wrong row estimate. A single batch is silent however much
// memory it used.
TEST(HashJoinBatched, FiresOnTheHashNodeOfABatchedJoin) {
  expect_findings(
      "hash-join-batched",
      {
          {"batches grew past the plan",
           hash_plan(
               "Buckets: 65536 (originally 1024)  Batches: 4 (originally 1)  Memory Usage: 1024kB"),
           std::string(R"(hash-join-batched medium certain node=2
title: Hash table spilled across 4 batches
detail: The hash table was planned for 1 batch(es) and needed 4, so the executor re-partitioned mid-flight. Both join inputs were written to temporary files and read back. Growing past the plan means the inner side had more rows than estimated — fix that estimate and this may resolve itself.
evidence: batches = 4
evidence: peak memory = 1024kB
evidence: originally planned batches = 1
)") + std::string(HASH_ACTION) +
               "sql:\nset work_mem = '4MB';\n-- or for one query only: begin; set local work_mem = "
               "'4MB'; <the query>; commit;\n"},
          {"batched as planned", hash_plan("Buckets: 1024  Batches: 2  Memory Usage: 10240kB"),
           std::string(R"(hash-join-batched medium certain node=2
title: Hash table spilled across 2 batches
detail: The hash table did not fit in work_mem, so both join inputs were partitioned across 2 batches, written to temporary files, and read back.
evidence: batches = 2
evidence: peak memory = 10240kB
)") + std::string(HASH_ACTION) +
               "sql:\nset work_mem = '20MB';\n-- or for one query only: begin; set local work_mem "
               "= "
               "'20MB'; <the query>; commit;\n"},
          {"one batch", hash_plan("Buckets: 65536  Batches: 1  Memory Usage: 3000kB"), ""},
      });
}

// The limit is on the number of fetches, 100 firing and 99 not, whatever the rows returned. The
// share in the detail is capped at 100%, since 100 fetches for 50 rows would read as 200%, while
// the evidence keeps the true 2.00 per row. The second finding shows the plain ratio, 2500 / 5000,
// as 50% and 0.50. A scan of 1 ms in a run of 20 is 5%, so medium is the floor here too. Titles
// show the relation's name as it is; the SQL quotes it when it has to.
TEST(IndexOnlyScanHeapFetches, FiresFromAHundredFetches) {
  expect_findings(
      "index-only-scan-heap-fetches",
      {
          {"more fetches than rows",
           R"(Index Only Scan using orders_status_idx on orders  (cost=0.42..8.44 rows=50 width=4) (actual time=0.010..1.000 rows=50 loops=1)
  Index Cond: (status = 'open'::text)
  Heap Fetches: 100
Execution Time: 20.000 ms
)",
           R"(index-only-scan-heap-fetches medium certain node=0
title: Index-only scan on orders made 100 heap fetches
detail: 100% of the rows this scan returned needed a heap visit to check visibility, so it is not really index-only. The visibility map is stale relative to the table's write rate.
evidence: heap fetches = 100
evidence: rows returned = 50
evidence: fetches per row = 2.00
action: Vacuum orders to refresh the visibility map. If it drifts back, make autovacuum more aggressive on this table rather than repeating a manual vacuum.
sql:
vacuum (analyze) orders;
-- if it keeps drifting:
alter table orders set (autovacuum_vacuum_scale_factor = 0.02);
)"},
          {"99 fetches",
           R"(Index Only Scan using orders_status_idx on orders  (cost=0.42..8.44 rows=50 width=4) (actual time=0.010..1.000 rows=50 loops=1)
  Index Cond: (status = 'open'::text)
  Heap Fetches: 99
)",
           ""},
          // The name goes into the statement quoted, so it stays one name.
          {"a relation name that is no plain identifier",
           R"plan([{"Plan": {"Node Type": "Index Only Scan", "Relation Name": "Order Items",
  "Index Name": "order_items_pkey", "Alias": "Order Items", "Startup Cost": 0.42,
  "Total Cost": 80.44, "Plan Rows": 5000, "Plan Width": 4, "Actual Startup Time": 0.01,
  "Actual Total Time": 1.0, "Actual Rows": 5000, "Actual Loops": 1, "Heap Fetches": 2500},
  "Execution Time": 20.0}])plan",
           R"(index-only-scan-heap-fetches medium certain node=0
title: Index-only scan on Order Items made 2500 heap fetches
detail: 50% of the rows this scan returned needed a heap visit to check visibility, so it is not really index-only. The visibility map is stale relative to the table's write rate.
evidence: heap fetches = 2500
evidence: rows returned = 5000
evidence: fetches per row = 0.50
action: Vacuum Order Items to refresh the visibility map. If it drifts back, make autovacuum more aggressive on this table rather than repeating a manual vacuum.
sql:
vacuum (analyze) "Order Items";
-- if it keeps drifting:
alter table "Order Items" set (autovacuum_vacuum_scale_factor = 0.02);
)",
           Form::json},
      });
}

std::string memoize_plan(std::string_view counts_line) {
  // The Memoize is node 2, and the inserted line is its counter line, already indented by the
  // template. Over 100 loops it takes 0.5 ms, of which 60 loops of 0.004 ms belong to the index
  // scan below, so about 0.26 ms are its own. That is 12% of the run, but less than a millisecond,
  // which keeps the rating at low.
  return fmt::format(
      R"(Nested Loop  (cost=0.30..500.00 rows=100 width=16) (actual time=0.020..2.000 rows=100 loops=1)
  ->  Seq Scan on orders o  (cost=0.00..20.00 rows=100 width=8) (actual time=0.010..0.500 rows=100 loops=1)
  ->  Memoize  (cost=0.30..4.00 rows=1 width=8) (actual time=0.005..0.005 rows=1 loops=100)
        Cache Key: o.customer_id
        Cache Mode: logical
        {}
        ->  Index Scan using customers_pkey on customers c  (cost=0.29..3.90 rows=1 width=8) (actual time=0.004..0.004 rows=1 loops=60)
              Index Cond: (id = o.customer_id)
Execution Time: 2.100 ms
)",
      counts_line);
}

// The advice goes to the outer side of the join and not to the cache, so it stays the same whether
// or not entries were evicted.
constexpr std::string_view MEMOIZE_ACTION =
    "action: Fix the row and distinct-value estimates on the outer side of this join — ANALYZE, "
    "and "
    "extended statistics if the key spans correlated columns. The Memoize node should disappear "
    "once the planner stops expecting repetition.\n";

// Probes are hits plus misses, and there must be at least 100 of them: 40 + 60 fires and 40 + 59
// does not. A ratio of 0.4 is low enough to fire and 0.6 is not; a cache that serves most lookups
// is doing its job. The eviction count is listed as evidence even when it is 0, but the clause
// about room for the working set appears only when there were some. In that case 10 hits of 1000
// probes give 1.0%.
TEST(MemoizeLowHitRatio, FiresWhenMostOfManyProbesMiss) {
  expect_findings(
      "memoize-low-hit-ratio",
      {
          {"40 hits of 100 probes",
           memoize_plan("Hits: 40  Misses: 60  Evictions: 0  Overflows: 0  Memory Usage: 8kB"),
           std::string(R"(memoize-low-hit-ratio low likely node=2
title: Memoize hit ratio is 40%
detail: Of 100 cache probes, 60 missed. The planner added this cache expecting repeated lookups on the same key; they did not repeat, so the cache is overhead. That points at a wrong distinct-key estimate on the outer side.
evidence: hits = 40
evidence: misses = 60
evidence: hit ratio = 40.0%
evidence: evictions = 0
)") + std::string(MEMOIZE_ACTION)},
          {"evictions are noted",
           memoize_plan("Hits: 10  Misses: 990  Evictions: 500  Overflows: 0  Memory Usage: 8kB"),
           std::string(R"(memoize-low-hit-ratio low likely node=2
title: Memoize hit ratio is 1%
detail: Of 1000 cache probes, 990 missed. The planner added this cache expecting repeated lookups on the same key; they did not repeat, so the cache is overhead. That points at a wrong distinct-key estimate on the outer side, and 500 evictions mean it lacked room for the working set.
evidence: hits = 10
evidence: misses = 990
evidence: hit ratio = 1.0%
evidence: evictions = 500
)") + std::string(MEMOIZE_ACTION)},
          {"a ratio of 0.6",
           memoize_plan("Hits: 60  Misses: 40  Evictions: 0  Overflows: 0  Memory Usage: 8kB"), ""},
          {"99 probes",
           memoize_plan("Hits: 40  Misses: 59  Evictions: 0  Overflows: 0  Memory Usage: 8kB"), ""},
      });
}

std::string nested_loop_plan(int inner_loops) {
  // The time of the inner scan is per loop, so the total grows with inner_loops: 1000 loops of
  // 0.040 ms are 40 ms of the 100 ms run. The loop count is thus the one number that moves a case
  // across the limit.
  return fmt::format(
      R"(Nested Loop  (cost=0.29..9000.00 rows=1000 width=16) (actual time=0.050..50.000 rows=1000 loops=1)
  ->  Seq Scan on orders o  (cost=0.00..20.00 rows=1000 width=8) (actual time=0.010..1.000 rows=1000 loops=1)
  ->  Index Scan using customers_pkey on customers c  (cost=0.29..8.30 rows=1 width=8) (actual time=0.020..0.040 rows=1 loops={})
        Index Cond: (id = o.customer_id)
Execution Time: 100.000 ms
)",
      inner_loops);
}

// The finding names the join as its node but takes its figures and rating from the repeated inner
// side. In the first case that side has 40 ms of its own, 40% of the run, hence high, while the
// join itself has 50 - 1 - 40 = 9 ms. At 999 loops the share is almost the same, so the count
// alone silences the rule. In the bitmap case 30 ms pass in the inner side, but 25 of them are in
// the index scan beneath it. The title says 30%, yet the rating rests on the remaining 5 ms and
// ends at medium.
TEST(NestedLoopHighLoopCount, FiresWhenTheRepeatedInnerSideDominates) {
  expect_findings(
      "nested-loop-high-loop-count",
      {
          {"1000 loops at 40% of the run, rated by the inner side", nested_loop_plan(1000),
           R"(nested-loop-high-loop-count high likely node=0
title: Nested loop ran its inner side 1000 times, costing 40% of the query
detail: `Index Scan using customers_pkey on customers` reports 0.040ms per loop, which looks cheap — but across 1000 loops it accounts for 40% of execution. Per-loop numbers are why this is easy to miss in raw EXPLAIN output.
evidence: loops = 1000
evidence: time per loop = 0.040ms
evidence: total inner time = 40.00ms
evidence: share of execution = 40.0%
action: Check the outer side's row estimate — a nested loop this hot is normally the planner expecting far fewer outer rows. Correcting the estimate usually makes it choose a hash join without any hint. Forcing the join type (`set enable_nestloop = off`) is a diagnostic, not a fix.
)"},
          {"999 loops", nested_loop_plan(999), ""},
          {"the inner side's own time rates it, not the time below it",
           R"(Nested Loop  (cost=0.29..9000.00 rows=1000 width=16) (actual time=0.050..50.000 rows=1000 loops=1)
  ->  Seq Scan on orders o  (cost=0.00..20.00 rows=1000 width=8) (actual time=0.010..1.000 rows=1000 loops=1)
  ->  Bitmap Heap Scan on customers c  (cost=4.30..8.31 rows=1 width=8) (actual time=0.025..0.030 rows=1 loops=1000)
        Recheck Cond: (id = o.customer_id)
        Heap Blocks: exact=1000
        ->  Bitmap Index Scan on customers_pkey  (cost=0.00..4.30 rows=1 width=0) (actual time=0.025..0.025 rows=1 loops=1000)
              Index Cond: (id = o.customer_id)
Execution Time: 100.000 ms
)",
           R"(nested-loop-high-loop-count medium likely node=0
title: Nested loop ran its inner side 1000 times, costing 30% of the query
detail: `Bitmap Heap Scan on customers` reports 0.030ms per loop, which looks cheap — but across 1000 loops it accounts for 30% of execution. Per-loop numbers are why this is easy to miss in raw EXPLAIN output.
evidence: loops = 1000
evidence: time per loop = 0.030ms
evidence: total inner time = 30.00ms
evidence: share of execution = 30.0%
action: Check the outer side's row estimate — a nested loop this hot is normally the planner expecting far fewer outer rows. Correcting the estimate usually makes it choose a hash join without any hint. Forcing the join type (`set enable_nestloop = off`) is a diagnostic, not a fix.
)"},
          {"without timing there is no share",
           R"(Nested Loop  (cost=0.29..9000.00 rows=1000 width=16) (actual rows=1000 loops=1)
  ->  Seq Scan on orders o  (cost=0.00..20.00 rows=1000 width=8) (actual rows=1000 loops=1)
  ->  Index Scan using customers_pkey on customers c  (cost=0.29..8.30 rows=1 width=8) (actual rows=1 loops=5000)
        Index Cond: (id = o.customer_id)
)",
           ""},
      });
}

// An append over `children` partition scans; `suffix(i)` ends the header of
// the i-th scan.
template <typename Suffix>
std::string append_plan(std::string_view head, int children, Suffix suffix) {
  // The head line is repeated literally in the "subplans removed" case, which cuts it off by its
  // length to put a longer one in its place. A change to the costs or spacing here must be made
  // there as well, or the cut falls at the wrong spot. The costs are constant and do not follow
  // the number of children.
  std::string plan = fmt::format("{}  (cost=0.00..800.00 rows=8000 width=8)\n", head);
  for (int i = 1; i <= children; ++i) {
    // The suffix comes before the newline because it is part of the node's header, where EXPLAIN
    // puts actual figures or "(never executed)". It is given the number of the scan, counted from
    // 1.
    plan += fmt::format("  ->  Seq Scan on events_{}  (cost=0.00..100.00 rows=1000 width=8){}\n", i,
                        suffix(i));
    plan += "        Filter: (day = CURRENT_DATE)\n";
  }
  return plan;
}

// For plans without ANALYZE. It takes the number, unused, so that it can be passed to append_plan
// like the lambda that does look at it.
std::string no_suffix(int) { return ""; }

// Shared by Append and Merge Append, whose finding has the same wording, and written for eight
// children. In these plans nothing was run, so "children executed" counts those not marked as
// never executed. Without timing the severity is the low floor. The finding is speculative because
// the plan does not tell whether the relation is partitioned.
constexpr std::string_view APPEND_FINDING = R"(append-no-partition-pruning low speculative node=0
title: All 8 Append children were scanned
detail: No subplans were removed and all 8 children executed. If this is a partitioned table, no pruning happened and the query read every partition.
evidence: children = 8
evidence: children executed = 8
evidence: subplans removed = 0
action: If this is a partitioned table, check that the WHERE clause constrains the partition key directly — a function call or a cast around it (or a value supplied only at execution time) stops the planner pruning. Supply a schema snapshot and trob can confirm whether this is a partitioned table at all.
)";

// Eight children are enough and seven are not. Two signs of pruning silence the rule even with
// eight children listed: a child that never executed, which is pruning at run time, and a Subplans
// Removed line, which means that some were dropped before the rest were started. In the second
// case the line has to stand right under the Append's header to belong to that node, hence the new
// head in front of the remaining text.
TEST(AppendNoPartitionPruning, FiresWhenEveryOneOfManyChildrenRan) {
  expect_findings(
      "append-no-partition-pruning",
      {
          {"eight children of a plan without ANALYZE", append_plan("Append", 8, no_suffix),
           std::string(APPEND_FINDING)},
          {"a merge append is worded as an append", append_plan("Merge Append", 8, no_suffix),
           std::string(APPEND_FINDING)},
          {"seven children", append_plan("Append", 7, no_suffix), ""},
          {"one child never executed",
           append_plan("Append", 8,
                       [](int i) {
                         // Child 8 is the one that was skipped. The other seven need actual
                         // figures, so that the plan reads as one that was run and the missing
                         // execution is the sole difference. The conversion to std::string gives
                         // the lambda the same return type as no_suffix.
                         return std::string(i == 8 ? " (never executed)"
                                                   : " (actual time=0.010..1.000 rows=10 loops=1)");
                       }),
           ""},
          {"subplans removed",
           "Append  (cost=0.00..800.00 rows=8000 width=8)\n  Subplans Removed: 2\n" +
               append_plan("Append", 8, no_suffix)
                   .substr(
                       std::string_view("Append  (cost=0.00..800.00 rows=8000 width=8)\n").size()),
           ""},
      });
}

std::string gather_plan(std::string_view workers_lines) {
  // The worker lines are inserted before the child and must carry a two-space indent and a newline
  // each. They belong to the Gather, node 0. Leaving one out gives a plan in which that count is
  // unknown, which is not the same as a count of 0.
  return fmt::format(
      R"(Gather  (cost=1000.00..5000.00 rows=1 width=8) (actual time=5.000..10.000 rows=1 loops=1)
{}  ->  Parallel Seq Scan on orders  (cost=0.00..4000.00 rows=1 width=8) (actual time=0.010..9.000 rows=1 loops=1)
        Filter: (id = 1)
        Rows Removed by Filter: 999
)",
      workers_lines);
}

// The same for both findings, as the cause lies in the server's shared pool of workers and does
// not depend on how many were missing.
constexpr std::string_view WORKERS_ACTION =
    "action: The cluster ran out of worker slots. Check `max_parallel_workers` and "
    "`max_worker_processes` against how many sessions run parallel queries at once — the pool is "
    "shared, so this is a concurrency symptom and may not reproduce on an idle system.\n";

// The severity follows how many workers were missing: none of 4 is high, 2 of 4 is medium. The
// Gather's own time is the same 10 - 9 = 1 ms in both, too little to reach high by time. With all
// 4 launched there is nothing to report. With no Workers Launched line the rule stays silent too,
// because reading the absent count as 0 would produce the gravest finding from a plan that never
// gave the number.
TEST(ParallelWorkersNotLaunched, FiresWhenFewerWorkersStartedThanPlanned) {
  expect_findings(
      "parallel-workers-not-launched",
      {
          {"none launched", gather_plan("  Workers Planned: 4\n  Workers Launched: 0\n"),
           std::string(R"(parallel-workers-not-launched high certain node=0
title: Only 0 of 4 planned parallel workers launched
detail: The plan was costed for 4 worker(s) and got 0. The same work was divided among fewer processes, so this ran slower than planned — and at 0 worker(s) a different plan might have been cheaper.
evidence: workers planned = 4
evidence: workers launched = 0
)") + std::string(WORKERS_ACTION)},
          {"half launched", gather_plan("  Workers Planned: 4\n  Workers Launched: 2\n"),
           std::string(R"(parallel-workers-not-launched medium certain node=0
title: Only 2 of 4 planned parallel workers launched
detail: The plan was costed for 4 worker(s) and got 2. The same work was divided among fewer processes, so this ran slower than planned — and at 2 worker(s) a different plan might have been cheaper.
evidence: workers planned = 4
evidence: workers launched = 2
)") + std::string(WORKERS_ACTION)},
          {"all launched", gather_plan("  Workers Planned: 4\n  Workers Launched: 4\n"), ""},
          {"launched unknown", gather_plan("  Workers Planned: 4\n"), ""},
      });
}

std::string timed_plan(std::string_view planning, std::string_view execution) {
  // The single Result node takes a microsecond, so nothing in the tree matters and the outcome
  // rests on the two times at the end. They are passed as text to keep the three decimals that
  // EXPLAIN prints.
  return fmt::format(
      "Result  (cost=0.00..0.01 rows=1 width=4) (actual time=0.001..0.001 rows=1 loops=1)\n"
      "Planning Time: {} ms\nExecution Time: {} ms\n",
      planning, execution);
}

constexpr std::string_view PLANNING_ACTION =
    "action: Use a prepared statement to amortize planning across executions. If planning is slow "
    "in absolute terms, look for a table with very many partitions or indexes — the planner "
    "considers each one.\n";

// Builds the expected text for the cases that have a ratio. The times are passed with two
// decimals, as the finding shows them, and each is used twice, in the title and in the evidence.
// The ratio comes in two spellings because the detail keeps one decimal while the evidence drops
// it from 10 on: 25.0 in the one and 25x in the other.
std::string planning_finding(std::string_view severity, std::string_view planning,
                             std::string_view execution, std::string_view ratio,
                             std::string_view ratio_evidence) {
  return fmt::format(
             "planning-time-exceeds-execution {} certain node=-\n"
             "title: Planning took {}ms, execution {}ms\n"
             "detail: Planning is {}x execution. For a query run occasionally this is irrelevant; "
             "for one run frequently, planning is the cost to attack rather than the plan.\n"
             "evidence: planning time = {}ms\nevidence: execution time = {}ms\n"
             "evidence: ratio = {}\n",
             severity, planning, execution, ratio, planning, execution, ratio_evidence) +
         std::string(PLANNING_ACTION);
}

// Two conditions must hold: enough planning time, and more of it than execution. The first case is
// 4.9 times execution but under 5 ms; the second has 5 ms but is no longer than execution. The
// severity changes just above a ratio of 4: 8 / 2 is exactly 4 and stays low, 6 / 1 is medium.
// With an execution time of 0 there is no quotient to form, so the detail has a sentence of its
// own, the ratio evidence is left out and the rating is medium. It does not go through
// planning_finding for that reason.
TEST(PlanningTimeExceedsExecution, FiresWhenPlanningOutlastsExecution) {
  expect_findings(
      "planning-time-exceeds-execution",
      {
          {"under 5 ms of planning", timed_plan("4.900", "1.000"), ""},
          {"planning equal to execution", timed_plan("5.000", "5.000"), ""},
          {"six times execution", timed_plan("6.000", "1.000"),
           planning_finding("medium", "6.00", "1.00", "6.0", "6.0x")},
          {"exactly four times is not more than four times", timed_plan("8.000", "2.000"),
           planning_finding("low", "8.00", "2.00", "4.0", "4.0x")},
          {"a ratio from 10 loses its decimal in the evidence", timed_plan("50.000", "2.000"),
           planning_finding("medium", "50.00", "2.00", "25.0", "25x")},
          {"no execution time at all: no ratio", timed_plan("6.000", "0.000"),
           "planning-time-exceeds-execution medium certain node=-\n"
           "title: Planning took 6.00ms, execution 0.00ms\n"
           "detail: Execution took no measurable time. For a query run occasionally this is "
           "irrelevant; for one run frequently, planning is the cost to attack rather than the "
           "plan.\n"
           "evidence: planning time = 6.00ms\nevidence: execution time = 0.00ms\n" +
               std::string(PLANNING_ACTION)},
      });
}

std::string trigger_plan(std::string_view execution) {
  // Both triggers take 3 ms, so the total is fixed at 6 ms and the execution time alone sets the
  // share. The equal times are deliberate input: they make the choice of the costliest trigger a
  // tie.
  return fmt::format(
      R"(Insert on orders  (cost=0.00..0.01 rows=0 width=0) (actual time=0.500..0.500 rows=0 loops=1)
  ->  Result  (cost=0.00..0.01 rows=1 width=40) (actual time=0.010..0.010 rows=1 loops=1)
Planning Time: 0.050 ms
Trigger trg_a: time=3.000 calls=1
Trigger trg_b: time=3.000 calls=1
Execution Time: {} ms
)",
      execution);
}

// Follows the evidence of both findings. There is no SQL after it, as the plan does not show which
// column would need an index.
constexpr std::string_view TRIGGER_ACTION =
    "action: If these are foreign-key constraint triggers, check that every referencing column has "
    "an index — an unindexed foreign key turns each check into a full scan. For application "
    "triggers, the work inside them is the target.\n";

// The trigger times are added up and set against the execution time: 6 / 20 is 30% and medium, 6 /
// 10 is 60% and high. On equal times the later trigger is named, trg_b, in the same way as ties
// between nodes go to the later one. Triggers run outside the plan tree, so the finding carries no
// node. A trigger listed with its calls but without a time gives no total, and the rule stays
// silent rather than count it as 0 ms.
TEST(TriggerTimeDominates, FiresWhenTriggersTakeAQuarterOfExecution) {
  expect_findings(
      "trigger-time-dominates",
      {
          {"30% names the later of two equal triggers", trigger_plan("20.000"),
           std::string(R"(trigger-time-dominates medium certain node=-
title: Triggers took 6.00ms — 30% of execution
detail: 2 trigger(s) fired, the costliest being `trg_b`. This time is outside the plan tree, so tuning the plan will not touch it.
evidence: trigger time = 6.00ms
evidence: execution time = 20.00ms
evidence: share = 30.0%
evidence: triggers fired = 2
)") + std::string(TRIGGER_ACTION)},
          {"60% is high", trigger_plan("10.000"),
           std::string(R"(trigger-time-dominates high certain node=-
title: Triggers took 6.00ms — 60% of execution
detail: 2 trigger(s) fired, the costliest being `trg_b`. This time is outside the plan tree, so tuning the plan will not touch it.
evidence: trigger time = 6.00ms
evidence: execution time = 10.00ms
evidence: share = 60.0%
evidence: triggers fired = 2
)") + std::string(TRIGGER_ACTION)},
          {"triggers without times",
           R"plan([{"Plan": {"Node Type": "Result", "Startup Cost": 0.0, "Total Cost": 0.01,
  "Plan Rows": 1, "Plan Width": 4, "Actual Startup Time": 0.001, "Actual Total Time": 0.001,
  "Actual Rows": 1, "Actual Loops": 1},
  "Triggers": [{"Trigger Name": "trg_a", "Relation": "orders", "Calls": 1}],
  "Execution Time": 1.0}])plan",
           "", Form::json},
      });
}

std::string jit_plan(std::string_view functions_line, std::string_view execution) {
  // The JIT total is fixed at 5 ms, the sum of 2 + 1 + 1 + 1 in the Timing line, and the execution
  // time sets the share. The functions line is inserted in front of Options, so it needs its own
  // indent and newline, and an empty text removes it without leaving a gap in the JIT block.
  return fmt::format(
      R"(Aggregate  (cost=20000.00..20000.01 rows=1 width=8) (actual time=1.000..1.000 rows=1 loops=1)
  ->  Seq Scan on orders  (cost=0.00..18000.00 rows=800000 width=0) (actual time=0.010..0.900 rows=1000 loops=1)
Planning Time: 0.100 ms
JIT:
{}  Options: Inlining false, Optimization false, Expressions true, Deforming true
  Timing: Generation 2.000 ms, Inlining 1.000 ms, Optimization 1.000 ms, Emission 1.000 ms, Total 5.000 ms
Execution Time: {} ms
)",
      functions_line, execution);
}

// Complete with its SQL, unlike the action texts above that leave the statement to the case,
// because nothing in it depends on the plan. The second way is kept inside SQL comments, so that
// running the text changes the session and not the cluster.
constexpr std::string_view JIT_REMEDY =
    R"(action: Check the row estimates first — an overestimate is what pushed the cost past `jit_above_cost`. If the estimates are right and JIT still does not pay for this workload, raise the threshold or turn JIT off for the session.
sql:
set jit = off;
-- or, cluster-wide, raise the threshold:
-- alter system set jit_above_cost = 500000;
)";

// A quarter is included: 5 / 20 is 25% and fires, 5 / 21 is 23.8% and does not. The last case
// takes 5 / 8 = 62.5% and is rated high. Its title says 62% because the exact half rounds to the
// even digit, while the evidence keeps one decimal and shows 62.5%. A missing functions line is
// reported as 0 functions and does not silence the rule, since the decision needs just the two
// times. As with triggers, the finding belongs to the run and has no node.
TEST(JitTimeDominates, FiresWhenCompilationTakesAQuarterOfExecution) {
  expect_findings("jit-time-dominates",
                  {
                      {"exactly a quarter", jit_plan("  Functions: 3\n", "20.000"),
                       std::string(R"(jit-time-dominates medium certain node=-
title: JIT compilation took 5.00ms — 25% of execution
detail: 3 function(s) were compiled. PostgreSQL decides to JIT from the *estimated* cost, so this usually means the estimate was high enough to cross `jit_above_cost` for a query that then ran quickly.
evidence: jit time = 5.00ms
evidence: execution time = 20.00ms
evidence: share = 25.0%
evidence: functions compiled = 3
)") + std::string(JIT_REMEDY)},
                      {"just under a quarter", jit_plan("  Functions: 3\n", "21.000"), ""},
                      {"no functions line", jit_plan("", "8.000"),
                       std::string(R"(jit-time-dominates high certain node=-
title: JIT compilation took 5.00ms — 62% of execution
detail: 0 function(s) were compiled. PostgreSQL decides to JIT from the *estimated* cost, so this usually means the estimate was high enough to cross `jit_above_cost` for a query that then ran quickly.
evidence: jit time = 5.00ms
evidence: execution time = 8.00ms
evidence: share = 62.5%
evidence: functions compiled = 0
)") + std::string(JIT_REMEDY)},
                  });
}

}  // namespace
}  // namespace trob::advise
