#pragma once

#include <string_view>

// Plans captured from PostgreSQL 15 with EXPLAIN (ANALYZE, BUFFERS), kept here
// without their buffer, I/O timing and settings lines, which the renderers
// under test do not print. The fixtures may be captured afresh; these stay put.
namespace trob::render::testing {

// A sort that went to disk (10008kB) although its row estimate was close, 299411 against 300000.
// The sort's own share of the time is what remains after its child: 388.488 - 94.775 = 293.713 ms.
inline constexpr std::string_view kSpilledSort = R"plan(
Sort  (cost=43831.09..44579.62 rows=299411 width=22) (actual time=305.121..388.488 rows=300000 loops=1)
  Sort Key: amount, created_at
  Sort Method: external merge  Disk: 10008kB
  ->  Index Scan using orders_pkey on orders  (cost=0.42..9401.52 rows=299411 width=22) (actual time=0.041..94.775 rows=300000 loops=1)
        Index Cond: (id <= 300000)
Planning Time: 0.800 ms
Execution Time: 403.933 ms
)plan";

// "Batches" appears under two node types here: the HashAggregate stayed in one batch, while the
// Hash was split into 8. The figure has to be kept with its own node. Conditions name the tables
// by the aliases o and c.
inline constexpr std::string_view kBatchedHashJoin = R"plan(
HashAggregate  (cost=11429.06..11429.16 rows=10 width=11) (actual time=167.124..167.132 rows=10 loops=1)
  Group Key: c.country
  Batches: 1  Memory Usage: 24kB
  ->  Hash Join  (cost=1804.03..10422.77 rows=201257 width=3) (actual time=17.731..135.717 rows=200000 loops=1)
        Hash Cond: (o.customer_id = c.id)
        ->  Index Scan using orders_pkey on orders o  (cost=0.42..6319.82 rows=201257 width=4) (actual time=0.034..45.702 rows=200000 loops=1)
              Index Cond: (id <= 200000)
        ->  Hash  (cost=976.27..976.27 rows=50427 width=7) (actual time=16.095..16.097 rows=50000 loops=1)
              Buckets: 16384  Batches: 8  Memory Usage: 375kB
              ->  Seq Scan on customers c  (cost=0.00..976.27 rows=50427 width=7) (actual time=0.012..7.079 rows=50000 loops=1)
Planning Time: 1.371 ms
Execution Time: 167.299 ms
)plan";

// Row counts below the Gather are averages per loop, and loops=5 is four workers plus the leader.
// The scan therefore kept about 150031 * 5 = 750155 rows and removed 49969 * 5 = 249845, which
// together make 1000000.
inline constexpr std::string_view kParallelCount = R"plan(
Finalize Aggregate  (cost=14945.08..14945.09 rows=1 width=40) (actual time=70.289..80.694 rows=1 loops=1)
  ->  Gather  (cost=14945.03..14945.05 rows=4 width=40) (actual time=69.944..80.650 rows=5 loops=1)
        Workers Planned: 4
        Workers Launched: 4
        ->  Partial Aggregate  (cost=14935.03..14935.04 rows=1 width=40) (actual time=61.670..61.673 rows=1 loops=5)
              ->  Parallel Seq Scan on orders  (cost=0.00..13997.00 rows=187606 width=6) (actual time=0.060..41.640 rows=150031 loops=5)
                    Filter: (amount > '250'::numeric)
                    Rows Removed by Filter: 49969
Planning Time: 0.920 ms
Execution Time: 80.771 ms
)plan";

// The outer scan returns 3000 rows where 31 were expected, about 97 times too few, and the join
// inherits the error because the inner scan finds one row per loop. That inner scan's 0.005 ms is
// per loop too, so 3000 loops come to about 15 ms. The suppression test needs this plan to give at
// least one finding.
inline constexpr std::string_view kMisestimate = R"plan(
Nested Loop  (cost=0.71..10973.01 rows=31 width=22) (actual time=0.079..77.384 rows=3000 loops=1)
  ->  Index Scan using orders_pkey on orders o  (cost=0.42..10898.57 rows=31 width=12) (actual time=0.053..61.579 rows=3000 loops=1)
        Index Cond: (id <= 300000)
        Filter: ((region = 7) AND (channel = 7))
        Rows Removed by Filter: 297000
  ->  Index Scan using customers_pkey on customers c  (cost=0.29..2.40 rows=1 width=18) (actual time=0.005..0.005 rows=1 loops=3000)
        Index Cond: (id = o.customer_id)
Planning Time: 1.257 ms
Execution Time: 77.631 ms
)plan";

// The CTE and the InitPlan hang under the Limit by heading lines of their own, ahead of its
// ordinary child. The CTE is read twice: once to compute $1, and once filtered by it, where 430
// rows kept and 42870 removed add up to the 43300 it produced. Its HashAggregate also spilled,
// with 664kB on disk.
inline constexpr std::string_view kCteInitplan = R"plan(
Limit  (cost=8170.92..8170.94 rows=10 width=46) (actual time=202.518..202.531 rows=10 loops=1)
  CTE big_customers
    ->  HashAggregate  (cost=3713.67..4257.03 rows=43469 width=36) (actual time=117.935..157.933 rows=43300 loops=1)
          Group Key: orders.customer_id
          Batches: 5  Memory Usage: 16433kB  Disk Usage: 664kB
          ->  Index Scan using orders_pkey on orders  (cost=0.42..3203.66 rows=102002 width=10) (actual time=0.043..26.703 rows=100000 loops=1)
                Index Cond: (id <= 100000)
  InitPlan 2 (returns $1)
    ->  Aggregate  (cost=978.06..978.07 rows=1 width=32) (actual time=56.560..56.562 rows=1 loops=1)
          ->  CTE Scan on big_customers  (cost=0.00..869.38 rows=43469 width=32) (actual time=0.001..51.212 rows=43300 loops=1)
  ->  Sort  (cost=2935.82..2972.04 rows=14490 width=46) (actual time=202.514..202.519 rows=10 loops=1)
        Sort Key: b.total DESC
        Sort Method: top-N heapsort  Memory: 26kB
        ->  Hash Join  (cost=1606.61..2622.70 rows=14490 width=46) (actual time=196.193..202.352 rows=430 loops=1)
              Hash Cond: (b.customer_id = c.id)
              ->  CTE Scan on big_customers b  (cost=0.00..978.05 rows=14490 width=36) (actual time=174.526..180.303 rows=430 loops=1)
                    Filter: (total > $1)
                    Rows Removed by Filter: 42870
              ->  Hash  (cost=976.27..976.27 rows=50427 width=18) (actual time=21.364..21.365 rows=50000 loops=1)
                    Buckets: 65536  Batches: 1  Memory Usage: 3051kB
                    ->  Seq Scan on customers c  (cost=0.00..976.27 rows=50427 width=18) (actual time=0.071..8.998 rows=50000 loops=1)
Planning Time: 1.350 ms
Execution Time: 204.857 ms
)plan";

// PostgreSQL doesn't count rows for BitmapAnd and BitmapOr, so their actual rows=0 is no result
// and must not be read as a misestimate against 1420 or 8157. The heap scan above them shows the
// real outcome, 1403 rows against 1417 expected. One index is scanned twice under the BitmapOr.
inline constexpr std::string_view kBitmapAndOr = R"plan(
Aggregate  (cost=3744.46..3744.47 rows=1 width=8) (actual time=12.326..12.330 rows=1 loops=1)
  ->  Bitmap Heap Scan on orders  (cost=2292.88..3740.92 rows=1417 width=0) (actual time=10.265..12.234 rows=1403 loops=1)
        Recheck Cond: (((customer_id < 200) OR (customer_id > 49800)) AND (created_at >= '2024-03-01 00:00:00+00'::timestamp with time zone) AND (created_at < '2024-05-01 00:00:00+00'::timestamp with time zone))
        ->  BitmapAnd  (cost=2292.88..2292.88 rows=1420 width=0) (actual time=10.086..10.089 rows=0 loops=1)
              ->  BitmapOr  (cost=72.64..72.64 rows=8157 width=0) (actual time=1.238..1.240 rows=0 loops=1)
                    ->  Bitmap Index Scan on orders_customer_id_idx  (cost=0.00..33.32 rows=3799 width=0) (actual time=0.607..0.607 rows=3998 loops=1)
                          Index Cond: (customer_id < 200)
                    ->  Bitmap Index Scan on orders_customer_id_idx  (cost=0.00..38.62 rows=4359 width=0) (actual time=0.630..0.630 rows=4041 loops=1)
                          Index Cond: (customer_id > 49800)
              ->  Bitmap Index Scan on orders_created_at_idx  (cost=0.00..2219.64 rows=174181 width=0) (actual time=8.506..8.506 rows=175680 loops=1)
                    Index Cond: ((created_at >= '2024-03-01 00:00:00+00'::timestamp with time zone) AND (created_at < '2024-05-01 00:00:00+00'::timestamp with time zone))
Planning Time: 0.860 ms
Execution Time: 12.487 ms
)plan";

// Three partitions under an Append, each with a numbered alias. Their rows add up to the parent's:
// 32820 + 49760 + 25116 = 107696. The middle scan has a Filter but no "Rows Removed" line, since
// it removed nothing. The footer test expects the partition names in this order.
inline constexpr std::string_view kPartitionPruning = R"plan(
HashAggregate  (cost=5248.43..5248.47 rows=4 width=14) (actual time=64.111..64.118 rows=4 loops=1)
  Group Key: events.kind
  Batches: 1  Memory Usage: 24kB
  ->  Append  (cost=0.00..4625.33 rows=124621 width=6) (actual time=0.031..46.365 rows=107696 loops=1)
        ->  Seq Scan on events_2024q1 events_1  (cost=0.00..1144.64 rows=32776 width=6) (actual time=0.029..10.239 rows=32820 loops=1)
              Filter: ((happened_at >= '2024-02-01'::date) AND (happened_at <= '2024-08-15'::date))
              Rows Removed by Filter: 16956
        ->  Seq Scan on events_2024q2 events_2  (cost=0.00..1365.80 rows=59387 width=6) (actual time=0.061..14.477 rows=49760 loops=1)
              Filter: ((happened_at >= '2024-02-01'::date) AND (happened_at <= '2024-08-15'::date))
        ->  Seq Scan on events_2024q3 events_3  (cost=0.00..1491.78 rows=32458 width=6) (actual time=0.046..13.679 rows=25116 loops=1)
              Filter: ((happened_at >= '2024-02-01'::date) AND (happened_at <= '2024-08-15'::date))
              Rows Removed by Filter: 25116
Planning Time: 1.246 ms
Execution Time: 64.219 ms
)plan";

// A single node with both an index condition and a filter. The index delivered 13 + 14 = 27 rows
// and the filter threw away 14 of them, about 52%.
inline constexpr std::string_view kIndexScanFilter = R"plan(
Index Scan using orders_customer_id_idx on orders  (cost=0.42..23.92 rows=10 width=21) (actual time=0.075..0.269 rows=13 loops=1)
  Index Cond: (customer_id = 4242)
  Filter: (amount > '500'::numeric)
  Rows Removed by Filter: 14
Planning Time: 0.663 ms
Execution Time: 0.300 ms
)plan";

// The indented lines under "JIT:" are properties of the whole query, not plan nodes. The four
// phases add up to the stated total of 173.654 ms, about a third of the execution time.
inline constexpr std::string_view kJitAggregate = R"plan(
HashAggregate  (cost=23964.37..23964.44 rows=5 width=71) (actual time=500.803..500.809 rows=5 loops=1)
  Group Key: status
  Batches: 1  Memory Usage: 24kB
  ->  Index Scan using orders_created_at_idx on orders  (cost=0.42..19563.29 rows=440108 width=13) (actual time=0.067..166.503 rows=437759 loops=1)
        Index Cond: (created_at < '2024-06-01 00:00:00+00'::timestamp with time zone)
Planning Time: 0.737 ms
JIT:
  Functions: 8
  Options: Inlining true, Optimization true, Expressions true, Deforming true
  Timing: Generation 0.709 ms, Inlining 75.043 ms, Optimization 58.961 ms, Emission 38.941 ms, Total 173.654 ms
Execution Time: 527.628 ms
)plan";

// The Update reports no rows because it returns none, while its child found 500. Trigger lines
// come in two forms, with and without "for constraint", and stand outside the node tree; their
// times add up to 22.527 ms of the 35.777 ms execution.
inline constexpr std::string_view kTriggerUpdate = R"plan(
Update on orders  (cost=0.42..19.62 rows=0 width=0) (actual time=13.056..13.058 rows=0 loops=1)
  ->  Index Scan using orders_pkey on orders  (cost=0.42..19.62 rows=484 width=10) (actual time=0.031..0.254 rows=500 loops=1)
        Index Cond: (id <= 500)
Planning Time: 0.715 ms
Trigger for constraint orders_customer_id_fkey: time=10.232 calls=500
Trigger orders_audit: time=12.295 calls=500
Execution Time: 35.777 ms
)plan";

// The scan read 20 + 999980 = 1000000 rows to keep 20, so 99.998% were discarded. The one relation
// carries no schema name, which is why the footer's pattern for it is '*.orders'.
inline constexpr std::string_view kSeqScanDiscards = R"plan(
Seq Scan on orders  (cost=0.00..23384.90 rows=100 width=24) (actual time=9.043..108.777 rows=20 loops=1)
  Filter: (note ~~ 'urgent%'::text)
  Rows Removed by Filter: 999980
Planning Time: 0.845 ms
Execution Time: 108.851 ms
)plan";

}  // namespace trob::render::testing
