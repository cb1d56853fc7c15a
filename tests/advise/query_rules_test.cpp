/*
 * Pins down what the query rules report when a plan is read together with the SQL that produced
 * it. Small text plans, written here with row counts on either side of a threshold, go through
 * metric derivation and query correlation into one rule at a time, and the rendered findings are
 * compared in full. Captured plans from the fixtures directory then run through the whole set of
 * query rules, and the SQL those rules suggest is parsed again. The last tests cover the two ends
 * of a run: no correlation at all, and query rules working beside the plan rules. The plan is
 * parsed first in each path, because both the metrics and the correlation are built from it.
 */
#include "advise/query_rules.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "advise/runner.h"
#include "advise_test_util.h"
#include "clean/plan_input.h"
#include "correlate/correlate.h"
#include "pgquery/parse.h"
#include "support/test_support.h"

namespace trob::advise {
namespace {

using testing::render_findings;
using testing::text_plan;

// One row of a rule's table. The expected text is compared exactly, so wording, evidence order and
// the final newline all matter, and an empty string means that the rule must stay silent.
struct Case {
  std::string name;
  std::string query;
  std::string plan;
  std::string expected;
};

// The rule's findings for a query correlated with a text plan, as a run with
// the query sees them.
void expect_findings(std::string_view rule_id, const std::vector<Case>& cases) {
  // A wrong id ends the helper here, before the null pointer is used. ASSERT macros return from
  // the enclosing function, which therefore has to return void, and they leave only this helper:
  // the calling test goes on after it.
  const Rule* rule = find_rule(rule_id);
  ASSERT_NE(rule, nullptr) << rule_id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Plan plan = text_plan(c.plan);
    const derive::DerivedMetrics derived = derive::derive_metrics(plan);
    // The correlation stays in a named local because the rule input takes a pointer to it, which
    // has to remain valid while the rule runs.
    const std::optional<correlate::Correlation> correlation =
        correlate::correlate_query(plan, c.query);
    // This has to be fatal, since the next statement dereferences the correlation. A query that
    // does not parse also ends the remaining cases of the table.
    ASSERT_TRUE(correlation) << "query does not parse: " << c.query;
    // No schema is passed, so the expected texts are the ones given without index knowledge. That
    // is why some of the actions ask the user to supply a schema snapshot.
    EXPECT_EQ(render_findings(rule->evaluate(RuleInput{.plan = plan,
                                                       .derived = derived,
                                                       .correlation = &*correlation,
                                                       .schema = nullptr,
                                                       .context = RuleContext::with_query})),
              c.expected);
  }
}

// The base case for a costly scan: 1000 rows returned plus 99000 removed by the filter make 100000
// rows read. The literal casts, as in 'x'::text, are PostgreSQL's own spelling, which the rules
// have to match against a query that writes plain 'x'.
constexpr std::string_view SEQ_SCAN_PLAN =
    R"(Seq Scan on users  (cost=0.00..2041.00 rows=500 width=40) (actual time=0.010..12.000 rows=1000 loops=1)
  Filter: (lower(email) = 'x'::text)
  Rows Removed by Filter: 99000
Planning Time: 0.100 ms
Execution Time: 12.500 ms
)";

// The same scan as a plain EXPLAIN prints it, with neither actual rows nor removed rows. A rule
// can judge it only by the planner's estimates.
constexpr std::string_view ESTIMATED_SEQ_SCAN_PLAN =
    R"(Seq Scan on users  (cost=0.00..2041.00 rows=500 width=40)
  Filter: (lower(email) = 'x'::text)
)";

// Returns 999 rows, one below a thousand, but still reads 999 + 99001 = 100000. It tells a rule
// that counts rows read from one that counts rows returned.
constexpr std::string_view SMALL_SEQ_SCAN_PLAN =
    R"(Seq Scan on users  (cost=0.00..2041.00 rows=500 width=40) (actual time=0.010..12.000 rows=999 loops=1)
  Filter: (lower(email) = 'x'::text)
  Rows Removed by Filter: 99001
)";

// Reads only 10 + 489 = 499 rows, so the scan is too small to be worth a finding even though the
// filter is the same.
constexpr std::string_view SMALL_READ_SEQ_SCAN_PLAN =
    R"(Seq Scan on users  (cost=0.00..20.00 rows=5 width=40) (actual time=0.010..0.100 rows=10 loops=1)
  Filter: (lower(email) = 'x'::text)
  Rows Removed by Filter: 489
)";

// One filter with three patterns, in the operator spelling of plans: ~~ stands for LIKE and ~~*
// for ILIKE. Several tests use it, each with a query that names some of these conditions, so
// changing one condition affects the wildcard, the wrapped-function and the combined tests.
constexpr std::string_view LIKE_SCAN_PLAN =
    R"(Seq Scan on users  (cost=0.00..2041.00 rows=500 width=40) (actual time=0.010..12.000 rows=10 loops=1)
  Filter: ((name ~~ '%son'::text) AND (email ~~* '_x%'::text) AND (lower(email) ~~ 'x%'::text))
  Rows Removed by Filter: 99990
)";

// A plan without a sequential scan. It serves as the silent case for rules that need such a scan,
// and as a neutral plan for rules that look mainly at the query.
constexpr std::string_view INDEX_SCAN_PLAN =
    R"(Index Scan using users_email_idx on public.users  (cost=0.42..8.44 rows=1 width=40) (actual time=0.020..0.021 rows=1 loops=1)
  Index Cond: (email = 'x'::text)
Planning Time: 0.100 ms
Execution Time: 0.050 ms
)";

// The finding has no node (node=-) because it rests on the query text: the plan here is a plain
// scan of users that shows no subquery at all. The two silent cases keep the rule from firing on
// NOT EXISTS, and on NOT IN over a list of constants, which has no subquery to yield a NULL.
TEST(NotInSubquery, FiresOnNotInOverASubquery) {
  expect_findings(
      "not-in-subquery",
      {
          {"not in over a subquery",
           "select * from users where id not in (select user_id from bans)",
           std::string(SEQ_SCAN_PLAN),
           R"(not-in-subquery high certain node=-
title: `NOT IN (subquery)` returns nothing if the subquery yields a NULL
detail: If the subquery returns even one NULL, the predicate is NULL for every row and the query returns no rows at all — correct per SQL's three-valued logic, and a bug that stays hidden until a NULL appears. It also blocks the anti-join the planner would otherwise use, leaving a per-row subplan.
evidence: construct = NOT IN (subquery)
action: Rewrite as NOT EXISTS, which has no NULL trap and is planned as an anti-join. The correlation moves into the subquery, so a multi-column NOT IN needs the condition written out.
sql:
-- from: where x not in (select y from t)
-- to:   where not exists (select 1 from t where t.y = x)
)"},
          {"not exists is no trap",
           "select * from users u where not exists (select 1 from bans b where "
           "b.user_id = u.id)",
           std::string(SEQ_SCAN_PLAN), ""},
          {"not in over a list is no subquery", "select * from users where id not in (1, 2)",
           std::string(SEQ_SCAN_PLAN), ""},
      });
}

// The cases sit on the thresholds: 999 gives nothing, 1000 is medium and 10000 is high. The plan
// is the same each time and returns a single row, so the offset written in the query decides the
// result. With $1 there is no number to compare, and the rule stays silent instead of assuming
// one.
TEST(DeepOffsetPagination, FiresFromAThousandRowsSkipped) {
  const std::string plan(INDEX_SCAN_PLAN);
  expect_findings(
      "deep-offset-pagination",
      {
          {"999 is not deep", "select * from users order by id limit 20 offset 999", plan, ""},
          {"1000 is medium", "select * from users order by id limit 20 offset 1000", plan,
           R"(deep-offset-pagination medium certain node=-
title: OFFSET 1000 produces and discards 1000 rows
detail: OFFSET does not skip cheaply — the executor builds the first 1000 rows in full before discarding them, so this page costs proportionally more than the first one and the cost grows with the page number.
evidence: offset = 1000
evidence: limit = 20
action: Use keyset pagination: carry the last row's sort key and seek past it, so every page costs the same. The trade is that it pages forwards and backwards rather than jumping to an arbitrary page number.
sql:
-- from: order by created_at desc limit 20 offset 50000
-- to:   where (created_at, id) < ($1, $2)
--       order by created_at desc, id desc limit 20
)"},
          {"10000 is high, and no limit reads none", "select * from users order by id offset 10000",
           plan,
           R"(deep-offset-pagination high certain node=-
title: OFFSET 10000 produces and discards 10000 rows
detail: OFFSET does not skip cheaply — the executor builds the first 10000 rows in full before discarding them, so this page costs proportionally more than the first one and the cost grows with the page number.
evidence: offset = 10000
evidence: limit = none
action: Use keyset pagination: carry the last row's sort key and seek past it, so every page costs the same. The trade is that it pages forwards and backwards rather than jumping to an arbitrary page number.
sql:
-- from: order by created_at desc limit 20 offset 50000
-- to:   where (created_at, id) < ($1, $2)
--       order by created_at desc, id desc limit 20
)"},
          {"a parameter is no constant", "select * from users order by id limit 20 offset $1", plan,
           ""},
      });
}

// Nodes are numbered from 0 in the order the plan prints them, so in the second case the join is 0
// and the index scans are 1 and 2. Both would qualify, but a single finding is expected, on node
// 1. In the first case the nodes under the join are an index-only scan, which already avoids the
// problem, and a bitmap scan, which the rule leaves out.
TEST(SelectStarBlocksIndexOnlyScan, NamesTheFirstIndexScan) {
  expect_findings(
      "select-star-blocks-index-only-scan",
      {
          {"an index-only scan and a bitmap heap scan do not count",
           "select * from users u join orders o on o.user_id = u.id where u.id < 10",
           R"(Nested Loop  (cost=4.50..60.00 rows=10 width=80) (actual time=0.050..0.300 rows=10 loops=1)
  ->  Index Only Scan using users_pkey on users u  (cost=0.29..4.50 rows=10 width=4) (actual time=0.010..0.020 rows=10 loops=1)
        Index Cond: (id < 10)
        Heap Fetches: 0
  ->  Bitmap Heap Scan on orders o  (cost=4.30..12.00 rows=1 width=76) (actual time=0.020..0.025 rows=1 loops=10)
        Recheck Cond: (user_id = u.id)
        ->  Bitmap Index Scan on orders_user_id_idx  (cost=0.00..4.30 rows=1 width=0) (actual time=0.010..0.010 rows=1 loops=10)
              Index Cond: (user_id = u.id)
)",
           ""},
          {"the index scan with the smaller id",
           "select * from users u join orders o on o.user_id = u.id where u.id < 10",
           R"(Nested Loop  (cost=0.71..60.00 rows=10 width=80) (actual time=0.050..0.300 rows=10 loops=1)
  ->  Index Scan using users_pkey on users u  (cost=0.29..4.50 rows=10 width=40) (actual time=0.010..0.020 rows=10 loops=1)
        Index Cond: (id < 10)
  ->  Index Scan using orders_user_id_idx on orders o  (cost=0.42..5.00 rows=1 width=40) (actual time=0.020..0.025 rows=1 loops=10)
        Index Cond: (user_id = u.id)
)",
           R"(select-star-blocks-index-only-scan low speculative node=1
title: `select *` rules out an index-only scan
detail: `Index Scan using users_pkey on users` has to visit the table for every row because the query asks for every column. Selecting only the columns needed can make this index-only, removing a heap visit per row.
evidence: select list = *
evidence: node = Index Scan using users_pkey on users
action: Name the columns the query actually uses. Supply a schema snapshot and trob can say whether an existing index already covers them, or whether an INCLUDE clause would make it.
)"},
          {"named columns", "select email from users where email = 'x'",
           std::string(INDEX_SCAN_PLAN), ""},
      });
}

// Builds a plan whose subplan runs once for each row of the outer scan, which is why the loop
// count also fills in the outer row count. PostgreSQL prints actual time per loop, so the
// subplan's total is the product of the arguments: 1000 loops at 0.035 ms come to 35 ms of the 50
// ms execution time.
std::string subplan_plan(int loops, double ms_per_loop = 0.035) {
  return fmt::format(
      R"(Seq Scan on orders o  (cost=0.00..8500.00 rows=1000 width=12) (actual time=0.010..40.000 rows={0} loops=1)
  SubPlan 1
    ->  Aggregate  (cost=8.30..8.31 rows=1 width=8) (actual time={1:.3f}..{1:.3f} rows=1 loops={0})
          ->  Index Only Scan using lines_order_id_idx on lines l  (cost=0.29..8.30 rows=3 width=0) (actual time=0.010..0.030 rows=3 loops={0})
                Index Cond: (order_id = o.id)
                Heap Fetches: 0
Planning Time: 0.100 ms
Execution Time: 50.000 ms
)",
      loops, ms_per_loop);
}

// The first case stays under the loop threshold and also keeps the share of time low: 999 loops at
// 0.010 ms are 9.99 ms of 50 ms, about 20%. With the default time the share would be about 70%,
// and the case would no longer test the loop count alone. In the third case the first subplan has
// loops=1, so the finding must move on to node 2 while still counting two select-list subqueries.
// The last case shows that a repeated subplan is not enough when the query has its subquery in
// WHERE.
TEST(CorrelatedSelectListSubquery, FiresOnASubPlanRunPerRow) {
  const std::string query =
      "select o.id, (select count(*) from lines l where l.order_id = o.id) from orders o";
  expect_findings(
      "correlated-select-list-subquery",
      {
          {"999 loops that take a fifth of the time are too few", query, subplan_plan(999, 0.010),
           ""},
          {"1000 loops", query, subplan_plan(1000),
           R"(correlated-select-list-subquery medium likely node=1
title: A select-list subquery ran 1000 times — once per output row
detail: A scalar subquery in the select list is evaluated per output row, and the planner cannot fold it into the main plan, so each run's cost is paid once per row.
evidence: subplan loops = 1000
evidence: select-list subqueries = 1
action: Make each run cheap: an index on the column the subquery looks its rows up by lets it seek instead of scan (supply the schema and trob checks for one). A LATERAL join alone is still run once per row; a join against a grouped subquery runs once. Use a LEFT JOIN to preserve the NULL a scalar subquery returns when it matches nothing — an inner join would drop the row instead.
sql:
-- from: select o.id, (select count(*) from lines l where l.order_id = o.id) …
-- to:   select o.id, coalesce(l.n, 0) from orders o
--       left join (select order_id, count(*) n from lines
--                  group by order_id) l on l.order_id = o.id
)"},
          {"a hashed subplan ran once; the next one per row",
           "select o.id, o.id in (select order_id from lines), (select count(*) "
           "from lines l where l.order_id = o.id) from orders o",
           R"(Seq Scan on orders o  (cost=0.00..8650.00 rows=1000 width=13) (actual time=0.500..40.000 rows=1000 loops=1)
  SubPlan 1
    ->  Seq Scan on lines  (cost=0.00..150.00 rows=3000 width=4) (actual time=0.005..0.400 rows=3000 loops=1)
  SubPlan 2
    ->  Aggregate  (cost=8.30..8.31 rows=1 width=8) (actual time=0.035..0.035 rows=1 loops=1000)
          ->  Index Only Scan using lines_order_id_idx on lines l  (cost=0.29..8.30 rows=3 width=0) (actual time=0.010..0.030 rows=3 loops=1000)
                Index Cond: (order_id = o.id)
                Heap Fetches: 0
Planning Time: 0.100 ms
Execution Time: 50.000 ms
)",
           R"(correlated-select-list-subquery medium likely node=2
title: A select-list subquery ran 1000 times — once per output row
detail: A scalar subquery in the select list is evaluated per output row, and the planner cannot fold it into the main plan, so each run's cost is paid once per row.
evidence: subplan loops = 1000
evidence: select-list subqueries = 2
action: Make each run cheap: an index on the column the subquery looks its rows up by lets it seek instead of scan (supply the schema and trob checks for one). A LATERAL join alone is still run once per row; a join against a grouped subquery runs once. Use a LEFT JOIN to preserve the NULL a scalar subquery returns when it matches nothing — an inner join would drop the row instead.
sql:
-- from: select o.id, (select count(*) from lines l where l.order_id = o.id) …
-- to:   select o.id, coalesce(l.n, 0) from orders o
--       left join (select order_id, count(*) n from lines
--                  group by order_id) l on l.order_id = o.id
)"},
          {"a subplan in WHERE, not the select list",
           "select o.id from orders o where o.total > (select avg(total) from orders)",
           subplan_plan(1000), ""},
      });
}

// Builds an aggregate over a join, where rows_in leaves the join and rows_out leaves the
// aggregate. The rule has to compare these two nodes; the 500 rows of the hashed side stay fixed
// and play no part in the ratio.
std::string distinct_plan(int rows_in, int rows_out) {
  return fmt::format(
      R"(HashAggregate  (cost=300.00..310.00 rows=500 width=8) (actual time=5.000..5.500 rows={1} loops=1)
  Group Key: o.id
  ->  Hash Join  (cost=30.00..290.00 rows=1000 width=8) (actual time=0.500..4.000 rows={0} loops=1)
        Hash Cond: (l.order_id = o.id)
        ->  Seq Scan on lines l  (cost=0.00..200.00 rows=1000 width=4) (actual time=0.010..1.000 rows={0} loops=1)
        ->  Hash  (cost=20.00..20.00 rows=500 width=4) (actual time=0.300..0.300 rows=500 loops=1)
              Buckets: 1024  Batches: 1  Memory Usage: 26kB
              ->  Seq Scan on orders o  (cost=0.00..20.00 rows=500 width=4) (actual time=0.010..0.100 rows=500 loops=1)
Planning Time: 0.200 ms
Execution Time: 20.000 ms
)",
      rows_in, rows_out);
}

// Both limits are tested from each side. Keeping 500 of 1000 rows discards exactly 50% and fires,
// while keeping 501 discards 49.9% and does not. Going from 999 to 100 discards about 90%, but the
// input is one row short of a thousand. For 3000 to 1000 the share is 66.7% in the evidence and is
// rounded to 67% in the title. The last case reuses the firing plan with a comma join, so the
// query's explicit JOIN is what makes the difference.
TEST(DistinctOverJoin, FiresWhenHalfOfManyJoinedRowsAreDropped) {
  const std::string query = "select distinct o.id from orders o join lines l on l.order_id = o.id";
  expect_findings("distinct-over-join",
                  {
                      {"half of a thousand", query, distinct_plan(1000, 500),
                       R"(distinct-over-join medium likely node=0
title: DISTINCT discarded 50% of the rows the join produced
detail: The join produced 1000 rows and DISTINCT collapsed them to 500. Building duplicates and then removing them is work the query may not need — a join used only to test existence can say so with EXISTS instead.
evidence: rows into distinct = 1000
evidence: rows out = 500
evidence: discarded = 50.0%
action: If the join only tests whether a related row exists, EXISTS expresses that without producing duplicates. If it aggregates, aggregate in a subquery before joining rather than after the fan-out.
sql:
-- from: select distinct o.* from orders o join lines l on l.order_id = o.id
-- to:   select o.* from orders o
--       where exists (select 1 from lines l where l.order_id = o.id)
)"},
                      {"501 kept is less than half dropped", query, distinct_plan(1000, 501), ""},
                      {"999 rows in are too few", query, distinct_plan(999, 100), ""},
                      {"three rows in for every one kept", query, distinct_plan(3000, 1000),
                       R"(distinct-over-join medium likely node=0
title: DISTINCT discarded 67% of the rows the join produced
detail: The join produced 3000 rows and DISTINCT collapsed them to 1000. Building duplicates and then removing them is work the query may not need — a join used only to test existence can say so with EXISTS instead.
evidence: rows into distinct = 3000
evidence: rows out = 1000
evidence: discarded = 66.7%
action: If the join only tests whether a related row exists, EXISTS expresses that without producing duplicates. If it aggregates, aggregate in a subquery before joining rather than after the fan-out.
sql:
-- from: select distinct o.* from orders o join lines l on l.order_id = o.id
-- to:   select o.* from orders o
--       where exists (select 1 from lines l where l.order_id = o.id)
)"},
                      {"no explicit join",
                       "select distinct o.id from orders o, lines l where l.order_id = o.id",
                       distinct_plan(1000, 500), ""},
                  });
}

TEST(FunctionWrappedPredicate, FiresBesideACostlySequentialScan) {
  // The second condition leaves its column bare, so it must not lead to a finding of its own.
  const std::string query = "select * from users where lower(email) = 'x' and id > 3";
  // The text holds no row counts or times, so one string serves the analyzed plans and the
  // estimated one alike. The predicate is quoted as the query spells it, without the plan's ::text
  // cast. The doubled parentheses in the index statement are what PostgreSQL's syntax asks for
  // around an expression such as a cast.
  const std::string finding = R"(function-wrapped-predicate medium likely node=0
title: Predicate `lower(email) = 'x'` wraps a column in a function
detail: A b-tree index stores the column's values, not the function's result, so an index on the bare column cannot answer this predicate — which is why the plan is scanning sequentially.
evidence: predicate = lower(email) = 'x'
action: Either index the expression exactly as written, or rewrite the predicate to leave the column bare — a range comparison usually beats an expression index because an ordinary index can serve it.
sql:
-- index the expression as written:
create index on users ((lower(email)));
-- or rewrite, e.g. date(ts) = '2026-01-01'
-- becomes: ts >= '2026-01-01' and ts < '2026-01-02'
)";
  // The scan must be large by rows read and must filter on the wrapped predicate itself. Returning
  // 999 rows after reading 100000 still fires, whereas reading 499 does not. A sequential scan
  // elsewhere that filters on something else gives no reason to blame this predicate. In the last
  // case the query says like and the plan says ~~, and the two still have to be matched.
  expect_findings(
      "function-wrapped-predicate",
      {
          {"a sequential scan of many rows", query, std::string(SEQ_SCAN_PLAN), finding},
          {"a plan without ANALYZE", query, std::string(ESTIMATED_SEQ_SCAN_PLAN), finding},
          {"a scan that returned under a thousand rows but read a hundred thousand", query,
           std::string(SMALL_SEQ_SCAN_PLAN), finding},
          {"a scan that read under a thousand rows", query, std::string(SMALL_READ_SEQ_SCAN_PLAN),
           ""},
          {"only index scans", query, std::string(INDEX_SCAN_PLAN), ""},
          {"a sequential scan whose filter is another condition", query,
           trob::testing::read_file(trob::testing::fixtures_dir() / "pg15" / "parallel-count" /
                                    "plan.txt"),
           ""},
          {"no comparison character: the wrapped operand is indexed",
           "select * from users where lower(email) like 'x%'", std::string(LIKE_SCAN_PLAN),
           R"(function-wrapped-predicate medium likely node=0
title: Predicate `lower(email) like 'x%'` wraps a column in a function
detail: A b-tree index stores the column's values, not the function's result, so an index on the bare column cannot answer this predicate — which is why the plan is scanning sequentially.
evidence: predicate = lower(email) like 'x%'
action: Either index the expression exactly as written, or rewrite the predicate to leave the column bare — a range comparison usually beats an expression index because an ordinary index can serve it.
sql:
-- index the expression as written:
create index on users ((lower(email)));
-- or rewrite, e.g. date(ts) = '2026-01-01'
-- becomes: ts >= '2026-01-01' and ts < '2026-01-02'
)"},
      });
}

TEST(LeadingWildcardLike, OneFindingPerPattern) {
  // The template is filled in by fmt, so any literal brace added to it must be doubled. The
  // pattern appears twice and the column once, in the index statement.
  const std::string finding_template = R"(leading-wildcard-like medium likely node=0
title: Pattern `{0}` starts with a wildcard
detail: A b-tree index is ordered by the whole value, so a pattern with no fixed prefix gives it no place to start — the scan has to read every row.
evidence: pattern = {0}
action: A trigram index supports leading wildcards. It is considerably larger than a b-tree, so weigh it against how often this query runs. For a pure suffix match, an index on reverse(column) is cheaper.
sql:
create extension if not exists pg_trgm;
create index on users using gin ({1} gin_trgm_ops);
)";
  // The format string is known only at run time, and fmt::runtime is what lets fmt accept it
  // without its compile-time check.
  const auto finding = [&](std::string_view pattern, std::string_view column) {
    return fmt::format(fmt::runtime(finding_template), pattern, column);
  };
  // An underscore matches exactly one character, so _x% has no fixed prefix either and counts as a
  // leading wildcard. The first case joins two findings in the order the query writes them. Its
  // scan also filters on lower(email) ~~ 'x%', which has a prefix and is absent from the query. In
  // the second case the pattern is the same, but the plan's only filter is on email, so nothing
  // ties the pattern to a costly scan.
  expect_findings(
      "leading-wildcard-like",
      {
          {"two patterns in query order",
           "select * from users where name like '%son' and email ilike '_x%'",
           std::string(LIKE_SCAN_PLAN), finding("%son", "name") + finding("_x%", "email")},
          {"a pattern that no scan filters on", "select * from users where name like '%son'",
           std::string(SEQ_SCAN_PLAN), ""},
          {"a prefix pattern", "select * from users where name like 'son%'",
           std::string(LIKE_SCAN_PLAN), ""},
          {"only index scans", "select * from users where name like '%son'",
           std::string(INDEX_SCAN_PLAN), ""},
      });
}

// Every query rule's findings on a plan and its query, one line each: rule,
// node, title, then the remedy SQL's lines.
std::vector<Finding> query_rule_findings(const model::Plan& plan, std::string_view query) {
  std::vector<Finding> findings;
  const derive::DerivedMetrics derived = derive::derive_metrics(plan);
  const std::optional<correlate::Correlation> correlation = correlate::correlate_query(plan, query);
  // A query that does not parse gives an empty list, the same value as when no rule fires.
  if (!correlation) return findings;
  // Findings keep the order of query_rules(), and within one rule the order in which it returns
  // them. Nothing sorts them here, so the expected texts for captured plans depend on that order.
  for (const Rule* rule : query_rules()) {
    for (Finding& f : rule->evaluate(RuleInput{.plan = plan,
                      .derived = derived,
                      .correlation = &*correlation,
                      .schema = nullptr,
                      .context = RuleContext::with_query})) {
      // The loop takes each finding by non-const reference so that it can be moved into the result
      // instead of copied.
      findings.push_back(std::move(f));
    }
  }
  return findings;
}

// Records a failure and returns an empty plan if the file cannot be parsed. An ASSERT cannot be
// used here because the function returns a value, so the caller continues and the message names
// the file at fault.
model::Plan fixture_plan(const std::filesystem::path& file) {
  auto plan = clean::parse_plan_input(trob::testing::read_file(file), clean::InputFormat::auto_);
  if (!plan) {
    ADD_FAILURE() << file << ": " << plan.error().display();
    return {};
  }
  // The dereferenced result is an lvalue, so without the move the whole plan would be copied on
  // return.
  return std::move(*plan);
}

// Real PostgreSQL 15 plans, each beside the query it ran.
TEST(QueryRules, OnCapturedPlans) {
  struct FixtureCase {
    std::string fixture;
    std::string expected;
  };
  // An empty expected text means that no query rule at all may fire, not just the one the fixture
  // is named after. The slow-subplan case reports a subquery that ran 3 times, far below the
  // thousand loops of the written plans, so the loop count is not the only ground for that
  // finding.
  const std::vector<FixtureCase> cases = {
      {"corr-wrapped-lower",
       "function-wrapped-predicate node=0: Predicate `lower(name) = 'customer 4242'` wraps a "
       "column in a function\n"
       "  -- index the expression as written:\n"
       "  create index on customers ((lower(name)));\n"
       "  -- or rewrite, e.g. date(ts) = '2026-01-01'\n"
       "  -- becomes: ts >= '2026-01-01' and ts < '2026-01-02'\n"},
      {"corr-wrapped-cast",
       "function-wrapped-predicate node=1: Predicate `created_at::date = '2023-06-01'` wraps a "
       "column in a function\n"
       // A timestamptz cast to date follows TimeZone: PostgreSQL refuses the
       // index, so the rewrite alone is offered.
       "  -- rewrite: created_at::date = '2023-06-01'\n"
       "  -- as:      created_at >= '2023-06-01' and created_at < '2023-06-02'\n"
       "function-wrapped-predicate node=1: Predicate `CAST(id AS text) <> '7'` wraps a column in "
       "a function\n"
       "  -- index the expression as written:\n"
       "  create index on customers ((CAST(id AS text)));\n"
       "  -- or rewrite, e.g. date(ts) = '2026-01-01'\n"
       "  -- becomes: ts >= '2026-01-01' and ts < '2026-01-02'\n"},
      {"corr-not-wrapped", ""},
      {"corr-leading-wildcard",
       "leading-wildcard-like node=0: Pattern `%!_42` starts with a wildcard\n"
       "  create extension if not exists pg_trgm;\n"
       "  create index on customers using gin (name gin_trgm_ops);\n"
       "leading-wildcard-like node=0: Pattern `%@x` starts with a wildcard\n"
       "  create extension if not exists pg_trgm;\n"
       "  create index on customers using gin (city gin_trgm_ops);\n"},
      // The InitPlan's aggregate comes first; the DISTINCT's input is the join.
      {"corr-distinct-initplan",
       "distinct-over-join node=0: DISTINCT discarded 100% of the rows the join produced\n"
       "  -- from: select distinct o.* from orders o join lines l on l.order_id = o.id\n"
       "  -- to:   select o.* from orders o\n"
       "  --       where exists (select 1 from lines l where l.order_id = o.id)\n"},
      {"corr-exists-star", ""},
      {"corr-star-one-relation",
       "select-star-blocks-index-only-scan node=2: `select *` rules out an index-only scan\n"},
      {"corr-not-all",
       "not-in-subquery node=-: `NOT IN (subquery)` returns nothing if the subquery yields a "
       "NULL\n"
       "  -- from: where x not in (select y from t)\n"
       "  -- to:   where not exists (select 1 from t where t.y = x)\n"},
      {"corr-slow-subplan",
       "correlated-select-list-subquery node=1: A select-list subquery ran 3 times — once per "
       "output row\n"
       "  -- from: select o.id, (select count(*) from lines l where l.order_id = o.id) …\n"
       "  -- to:   select o.id, coalesce(l.n, 0) from orders o\n"
       "  --       left join (select order_id, count(*) n from lines\n"
       "  --                  group by order_id) l on l.order_id = o.id\n"},
  };
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::filesystem::path dir = trob::testing::fixtures_dir() / "pg15" / c.fixture;
    std::string out;
    for (const Finding& f : query_rule_findings(fixture_plan(dir / "plan.json"),
                                                trob::testing::read_file(dir / "query.sql"))) {
      // The node is optional: a finding drawn from the query alone prints a dash, as the NOT IN
      // case expects.
      out += fmt::format("{} node={}: {}\n", f.rule_id, f.node ? fmt::format("{}", *f.node) : "-",
                         f.texts->title);
      // A finding may come without SQL. The select-star case is one, and its expected text is the
      // title line alone.
      if (f.remedy && f.remedy->sql) {
        std::string_view sql = *f.remedy->sql;
        // Prints the SQL line by line with an indent, by shrinking a view while the text itself
        // stays unchanged. A final newline adds no blank line, because the view is then already
        // empty.
        while (!sql.empty()) {
          // When no newline is left, find returns npos, and the minimum turns that into the end of
          // the text. For "a\nb" the first pass takes a and drops two characters; the second takes
          // b with end = 1.
          const std::size_t end = std::min(sql.find('\n'), sql.size());
          out += fmt::format("  {}\n", sql.substr(0, end));
          // Dropping more characters than the view holds is undefined, and end + 1 goes one past
          // the size on a last line without a newline, hence the limit.
          sql.remove_prefix(std::min(end + 1, sql.size()));
        }
      }
    }
    EXPECT_EQ(out, c.expected);
  }
}

// Every remedy SQL of every query-rule finding over the captured plans and the
// corpus plans that carry their query is SQL that PostgreSQL reads.
TEST(QueryRules, EveryRemedySqlParses) {
  // Each pair owns its plan and its query, so they outlive the loops that read them from disk.
  std::vector<std::pair<model::Plan, std::string>> inputs;
  for (const auto& entry :
       std::filesystem::directory_iterator(trob::testing::fixtures_dir() / "pg15")) {
    if (!std::filesystem::exists(entry.path() / "query.sql")) continue;
    // Both forms of the same plan are used, so a remedy built from text output is checked as well
    // as one built from JSON.
    for (const std::string_view form : {"plan.json", "plan.txt"}) {
      inputs.emplace_back(fixture_plan(entry.path() / form),
                          trob::testing::read_file(entry.path() / "query.sql"));
    }
  }
  for (const trob::testing::CorpusEntry& entry : trob::testing::corpus_manifest()) {
    auto plan =
        clean::parse_plan_input(trob::testing::read_file(trob::testing::corpus_file(entry.path)),
                                clean::InputFormat::auto_);
    // Corpus entries that fail to parse or carry no query are passed over without a failure,
    // unlike the fixtures, which fixture_plan reports.
    if (!plan || !plan->query_text) continue;
    // The query text lives inside the plan, so it has to be copied out before the plan is moved
    // into the list.
    std::string query = *plan->query_text;
    inputs.emplace_back(std::move(*plan), std::move(query));
  }
  // Counted so that the test cannot pass without having checked anything, for instance when no
  // input yields a remedy.
  std::size_t remedies = 0;
  for (const auto& [plan, query] : inputs) {
    for (const Finding& f : query_rule_findings(plan, query)) {
      if (!f.remedy || !f.remedy->sql) continue;
      ++remedies;
      // Parsing checks the syntax, not whether the tables or the extension exist. Some remedies,
      // such as the one for NOT IN, consist of comment lines only, and these have to be accepted
      // too.
      const auto parsed = pgquery::parse_query(*f.remedy->sql);
      EXPECT_TRUE(parsed) << f.rule_id << ": " << *f.remedy->sql << "\n"
                          << (parsed ? "" : parsed.error().message);
    }
  }
  // The captured plans alone hold remedies of four rules.
  EXPECT_GT(remedies, 0u);
}

// Without a query the correlation pointer is null, and each of these rules must return nothing
// instead of reading through it. The plan is one that does fire the wrapped-function rule when its
// query is given, so the silence comes from the missing correlation.
TEST(QueryRules, FindNothingWithoutACorrelation) {
  const model::Plan plan = text_plan(SEQ_SCAN_PLAN);
  const derive::DerivedMetrics derived = derive::derive_metrics(plan);
  // The ids are written out here, so a new query rule is covered by this test only once its id is
  // added. The tests on captured plans walk query_rules() instead.
  for (const std::string_view id :
       {"correlated-select-list-subquery", "deep-offset-pagination", "distinct-over-join",
        "function-wrapped-predicate", "leading-wildcard-like", "not-in-subquery",
        "select-star-blocks-index-only-scan"}) {
    SCOPED_TRACE(id);
    const Rule* rule = find_rule(id);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(render_findings(rule->evaluate(RuleInput{.plan = plan,
                                                       .derived = derived,
                                                       .correlation = nullptr,
                                                       .schema = nullptr,
                                                       .context = RuleContext::plan_only})),
              "");
  }
}

// Once the query parses, the run's context is with_query; the query rules run
// beside every plan rule, none of which gives way to the query.
TEST(QueryRules, RunBesideThePlanRulesOnceTheQueryParses) {
  const model::Plan plan = text_plan(LIKE_SCAN_PLAN);
  const derive::DerivedMetrics derived = derive::derive_metrics(plan);
  // The query names two of the plan's three filter conditions. The ILIKE on email is left out, so
  // only one wildcard finding is expected.
  const std::optional<correlate::Correlation> correlation = correlate::correlate_query(
      plan, "select * from users where lower(email) like 'x%' and name like '%son'");
  ASSERT_TRUE(correlation);
  std::string lines;
  // This goes through the full run, not through single rules, so plan rules report as well. The
  // scan keeps 10 of 100000 rows, which is what the first expected line is about. The comparison
  // covers the complete list in order, so any rule that newly fires on this plan changes the
  // result.
  for (const Finding& f :
       run_rules(plan, derived, correlation, std::nullopt, RuleContext::with_query)) {
    lines += fmt::format("{} {}\n", word(f.severity), f.rule_id);
  }
  EXPECT_EQ(lines,
            // A guess from the plan alone is never critical.
            "high seq-scan-discards-most-rows\n"
            "medium function-wrapped-predicate\n"
            "medium leading-wildcard-like\n");
}

}  // namespace
}  // namespace trob::advise
