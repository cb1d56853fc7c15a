#include "correlate/correlate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "clean/plan_input.h"
#include "correlate/query_nodes.h"
#include "model/plan.h"
#include "pgquery/parse.h"
#include "support/test_support.h"

namespace trob::correlate {
namespace {

std::string optional_int(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("{}", *value) : "none";
}

std::string render_shape(const QueryShape& s) {
  return fmt::format(
      "shape: star={} distinct={} join={} offset={} limit={} wrapped={} wildcards={} not_in={} "
      "select_list_subqueries={} or={}\n",
      s.selects_star, s.has_distinct, s.has_join, optional_int(s.offset), optional_int(s.limit),
      s.function_wrapped_predicates, s.leading_wildcard_patterns, s.has_not_in_subquery,
      s.select_list_subqueries, s.has_top_level_or);
}

// Clauses, then attributions, then the shape: one line each.
std::string render(const std::optional<Correlation>& c) {
  if (!c) return "no correlation\n";
  std::string out;
  for (const Clause& clause : c->clauses) {
    out += fmt::format("{} @{} {} `{}`\n", word(clause.kind), clause.start, clause.columns,
                       clause.text);
  }
  for (const auto& [node, attributions] : c->attributions) {
    for (const Attribution& a : attributions) {
      out += fmt::format("node {} {} `{}` -> @{}\n", node, a.condition_kind, a.condition,
                         a.clause.start);
    }
  }
  return out + render_shape(c->shape);
}

model::Plan plan_of(std::string_view text) {
  auto plan = clean::parse_plan_input(text, clean::InputFormat::auto_);
  if (!plan) {
    ADD_FAILURE() << "plan does not read: " << plan.error().display();
    return {};
  }
  return std::move(*plan);
}

// A plan without conditions, for cases about the query alone.
constexpr std::string_view BARE_PLAN = "Result  (cost=0.00..0.01 rows=1 width=4)\n";

struct Case {
  std::string name;
  std::string query;
  std::string expected;
  std::string plan = std::string(BARE_PLAN);
};

void expect_correlations(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(correlate_query(plan_of(c.plan), c.query)), c.expected);
  }
}

TEST(CorrelateQuery, ClausesAndTheirAttribution) {
  expect_correlations({
      {"where conditions and a sort key, attributed by start on a tie",
       "SELECT * FROM t WHERE a = 1 AND b = 2 ORDER BY c LIMIT 5",
       "where @22 {\"a\"} `a = 1`\n"
       "where @32 {\"b\"} `b = 2`\n"
       "order_by @47 {\"c\"} `c`\n"
       "node 2 Filter `((a = 1) AND (b = 2))` -> @22\n"
       "node 2 Filter `((a = 1) AND (b = 2))` -> @32\n"
       "shape: star=true distinct=false join=false offset=none limit=5 wrapped=[] wildcards=[] "
       "not_in=false select_list_subqueries=0 or=false\n",
       "Limit  (cost=1.00..1.01 rows=5 width=12)\n"
       "  ->  Sort  (cost=1.00..1.01 rows=5 width=12)\n"
       "        Sort Key: c\n"
       "        ->  Seq Scan on t  (cost=0.00..1.00 rows=5 width=12)\n"
       "              Filter: ((a = 1) AND (b = 2))\n"},
      {"the clause with fewer columns ranks first", "select x from t where a + b > 1 and a = 2",
       "where @22 {\"a\", \"b\"} `a + b > 1`\n"
       "where @36 {\"a\"} `a = 2`\n"
       "node 0 Filter `(a = 2)` -> @36\n"
       "node 0 Filter `(a = 2)` -> @22\n"
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[] "
       "wildcards=[] not_in=false select_list_subqueries=0 or=false\n",
       "Seq Scan on t  (cost=0.00..1.00 rows=5 width=12)\n"
       "  Filter: (a = 2)\n"},
      {"trailing ORDER BY dropped; LIMIT in any case cuts",
       "select 1 from t where x = 1 order by y Limit 3",
       "where @22 {\"x\"} `x = 1`\n"
       "order_by @37 {\"y\"} `y`\n"
       "shape: star=false distinct=false join=false offset=none limit=3 wrapped=[] "
       "wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
      {"limited and x)limit are no stop words", "select 1 from t where limited = 1 and (x)limit 2",
       "where @22 {\"limited\", \"x\"} `limited = 1 and (x)limit 2`\n"
       "shape: star=false distinct=false join=false offset=none limit=2 wrapped=[] "
       "wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
  });
}

TEST(CorrelateQuery, QueriesThatGiveNothing) {
  expect_correlations({
      {"does not parse", "select from where", "no correlation\n"},
      {"a comment alone", "-- nothing to see",
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[] "
       "wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
  });
}

std::string render_clauses(std::string_view query) {
  const std::optional<Correlation> c = correlate_query(plan_of(BARE_PLAN), query);
  if (!c) return "no correlation\n";
  std::string out;
  for (const Clause& clause : c->clauses) {
    out += fmt::format("{} @{} {} `{}`\n", word(clause.kind), clause.start, clause.columns,
                       clause.text);
  }
  return out;
}

TEST(CorrelateQuery, ClauseTextsAreCutFromTheQuery) {
  struct ClauseCase {
    std::string name;
    std::string query;
    std::string expected;
  };
  const std::vector<ClauseCase> cases = {
      {"a JOIN ... ON before the next join condition loses only its ON, so the clause drops",
       "select * from a left join b on a.id = b.a_id left join c on c.id = b.c_id where a.x > 0",
       "join_on @60 {\"c_id\", \"id\"} `c.id = b.c_id`\nwhere @80 {\"x\"} `a.x > 0`\n"},
      {"sort keys: CASE and COALESCE give none, an operator starts at the operator",
       "select * from t order by case when a then 1 end, coalesce(b, 0), a || b, c::text desc",
       "order_by @67 {\"b\", \"c\"} `|| b, c`\n"},
      {"semicolon and set operations end a clause",
       "select a from t where a = 1 union select b from u where b = 2; select 3",
       "where @22 {\"a\"} `a = 1`\nwhere @56 {\"b\"} `b = 2`\n"},
      {"a GROUP BY after the last condition stays in its text",
       "select a, count(*) from t where a > 1 group by a having count(*) > 1",
       "where @32 {\"a\"} `a > 1 group by a having count(*) > 1`\n"},
      {"sort items lose their trailing comma", "select a from t order by a, b desc",
       "order_by @25 {\"a\"} `a`\norder_by @28 {\"b\"} `b desc`\n"},
      {"a clause that names no column is dropped but still bounds the one before",
       "select 1 from t where a = 1 and 2 = 2 and b = 3",
       "where @22 {\"a\"} `a = 1`\nwhere @42 {\"b\"} `b = 3`\n"},
      {"offsets are bytes; lower-casing of other letters moves no cut",
       "select 1 from t where \"Ünïcödé\" = 'İİİ' AND b = 2 LIMIT 1",
       "where @22 {\"ünïcödé\"} `\"Ünïcödé\" = 'İİİ'`\nwhere @51 {\"b\"} `b = 2`\n"},
      {"the last condition of a subquery keeps its closing parenthesis and is dropped",
       "select * from t where exists (select 1 from u where u.t_id = t.id and u.k = 'x')",
       "where @52 {\"id\", \"t_id\"} `u.t_id = t.id`\n"},
  };
  for (const ClauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_clauses(c.query), c.expected);
  }
}

std::string render_shape_of(std::string_view query) {
  const std::optional<Correlation> c = correlate_query(plan_of(BARE_PLAN), query);
  return c ? render_shape(c->shape) : "no correlation\n";
}

TEST(CorrelateQuery, QueryShape) {
  struct ShapeCase {
    std::string name;
    std::string query;
    std::string expected;
  };
  const std::vector<ShapeCase> cases = {
      {"function-wrapped predicate up to the next and",
       "select id from users where lower(email) = 'x' AND id > 3",
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[\"lower(email) "
       "= 'x'\"] wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
      {"constant on the left is not wrapped", "select id from users where 'x' = lower(email)",
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[] wildcards=[] "
       "not_in=false select_list_subqueries=0 or=false\n"},
      {"leading wildcards, through casts",
       "select 1 from p where name like '%son' or name ilike '_a%'::text",
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[] "
       "wildcards=[\"%son\", \"_a%\"] not_in=false select_list_subqueries=0 or=true\n"},
      {"not like and prefix patterns add nothing",
       "select 1 from p where name not like '%son' and name like 'abc%'",
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[] wildcards=[] "
       "not_in=false select_list_subqueries=0 or=false\n"},
      {"not in over a subquery", "select 1 from t where id not in (select t_id from u)",
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[] wildcards=[] "
       "not_in=true select_list_subqueries=0 or=false\n"},
      {"not exists does not count", "select 1 from t where not exists (select * from u)",
       "shape: star=true distinct=false join=false offset=none limit=none wrapped=[] wildcards=[] "
       "not_in=false select_list_subqueries=0 or=false\n"},
      {"offset parameter then a later constant",
       "select * from (select a from t offset 20) s offset $1 limit all",
       "shape: star=true distinct=false join=false offset=20 limit=none wrapped=[] wildcards=[] "
       "not_in=false select_list_subqueries=0 or=false\n"},
      {"distinct on and fetch first", "select distinct on (a) a from t fetch first 3 rows only",
       "shape: star=false distinct=true join=false offset=none limit=3 wrapped=[] wildcards=[] "
       "not_in=false select_list_subqueries=0 or=false\n"},
      {"select-list subqueries counted per entry",
       "select (select 1), (select 2)::int + 1, coalesce((select 3), 0) from t",
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[] wildcards=[] "
       "not_in=false select_list_subqueries=2 or=false\n"},
      {"returning star is not a select list", "delete from t where a = 1 returning *",
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[] wildcards=[] "
       "not_in=false select_list_subqueries=0 or=false\n"},
      {"a long wrapped predicate is cut at 120 bytes on a character boundary",
       "select 1 from t where f(a) = '" + std::string(111, 'x') + "é'",
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[\"f(a) = "
       "'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxx\"] wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
      {"explicit join, not a comma list", "select t.* from t, u cross join v",
       "shape: star=true distinct=false join=true offset=none limit=none wrapped=[] wildcards=[] "
       "not_in=false select_list_subqueries=0 or=false\n"},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_shape_of(c.query), c.expected);
  }
}

// Real plans from a PostgreSQL 15 server, each beside the query it ran.
TEST(CorrelateQuery, CapturedPlans) {
  struct FixtureCase {
    std::string query;
    std::string expected;
  };
  const std::vector<FixtureCase> cases = {
      {"index-scan-filter",
       "where @44 {\"customer_id\"} `customer_id = 4242`\nwhere @67 {\"amount\"} `amount > "
       "500`\nnode 0 Filter `(amount > '500'::numeric)` -> @67\nnode 0 Index Cond `(customer_id = "
       "4242)` -> @44\nshape: star=false distinct=false join=false offset=none limit=none "
       "wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
      {"misestimate",
       "join_on @54 {\"customer_id\", \"id\"} `c.id = o.customer_id`\nwhere @81 {\"region\"} "
       "`o.region = 7`\nwhere @98 {\"channel\"} `o.channel = 7`\nwhere @116 {\"id\"} `o.id <= "
       "300000`\nnode 1 Filter `((region = 7) AND (channel = 7))` -> @81\nnode 1 Filter `((region "
       "= 7) AND (channel = 7))` -> @98\nnode 1 Index Cond `(id <= 300000)` -> @116\nnode 1 Index "
       "Cond `(id <= 300000)` -> @54\nnode 2 Index Cond `(id = o.customer_id)` -> @54\nnode 2 "
       "Index Cond `(id = o.customer_id)` -> @116\nshape: star=false distinct=false join=true "
       "offset=none limit=none wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 "
       "or=false\n"},
      {"cte-initplan",
       "join_on @198 {\"customer_id\", \"id\"} `c.id = b.customer_id`\nwhere @225 {\"total\"} "
       "`b.total > (SELECT avg(total) * 3 FROM big_customers)`\norder_by @287 {\"total\"} `b.total "
       "DESC`\nnode 2 Index Cond `(id <= 100000)` -> @198\nnode 6 Hash Cond `(b.customer_id = "
       "c.id)` -> @198\nnode 7 Filter `(total > $1)` -> @225\nnode 7 Filter `(total > $1)` -> "
       "@287\nshape: star=false distinct=false join=true offset=none limit=10 wrapped=[] "
       "wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
      {"partitioned-update",
       "where @55 {\"kind\"} `kind = 'purchase'`\nwhere @77 {\"happened_at\"} `happened_at >= "
       "'2024-05-01'`\nnode 2 Filter `(happened_at >= '2024-05-01'::date)` -> @77\nnode 2 Index "
       "Cond `(kind = 'purchase'::text)` -> @55\nnode 3 Filter `(happened_at >= "
       "'2024-05-01'::date)` -> @77\nnode 3 Index Cond `(kind = 'purchase'::text)` -> @55\nnode 4 "
       "Filter `(happened_at >= '2024-05-01'::date)` -> @77\nnode 4 Index Cond `(kind = "
       "'purchase'::text)` -> @55\nshape: star=false distinct=false join=false offset=none "
       "limit=none wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
      {"seq-scan-discards",
       "where @47 {\"note\"} `note LIKE 'urgent%'`\nnode 0 Filter `(note ~~ 'urgent%'::text)` -> "
       "@47\nshape: star=false distinct=false join=false offset=none limit=none wrapped=[] "
       "wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
  };
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.query);
    const std::filesystem::path dir = trob::testing::fixtures_dir() / "pg15" / c.query;
    const model::Plan plan = plan_of(trob::testing::read_file(dir / "plan.json"));
    EXPECT_EQ(render(correlate_query(plan, trob::testing::read_file(dir / "query.sql"))),
              c.expected);
  }
}

// Public plans that carry the text of their own query, as auto_explain logs it
// or as a plan viewer was given it.
TEST(CorrelateQuery, QueryTextCarriedByCorpusPlans) {
  const std::optional<std::filesystem::path> corpus = trob::testing::corpus_dir();
  if (!corpus) GTEST_SKIP() << "no corpus in this checkout";
  struct CorpusCase {
    std::string path;
    std::string expected;
  };
  const std::vector<CorpusCase> cases = {
      {"pganalyze-collector/json_memoize.json",
       "join_on @69 {\"twenty\", \"unique1\"} `t1.unique1 = t2.twenty`\n"
       "where @98 {\"unique1\"} `t2.unique1 < 1000 /* query from memoize regression test, "
       "slightly modified output to model auto_explain */`\n"
       "node 2 Filter `(unique1 < 1000)` -> @98\n"
       "node 2 Filter `(unique1 < 1000)` -> @69\n"
       "node 4 Index Cond `(unique1 = t2.twenty)` -> @69\n"
       "node 4 Index Cond `(unique1 = t2.twenty)` -> @98\n"
       "shape: star=false distinct=false join=true offset=none limit=none wrapped=[] "
       "wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
      {"pganalyze-collector/json_insert_into_select.json",
       "join_on @88 {\"id\", \"query_id\"} `query_analyses.query_id = queries.id`\n"
       "where @131 {\"database_id\"} `queries.database_id = 1234`\n"
       "where @162 {\"last_occurred_at\"} `last_occurred_at >= current_date`\n"
       "where @203 {\"statement_types\"} `statement_types && "
       "'{SelectStmt,SELECT,InsertStmt,\"INSERT INTO\",UpdateStmt,UPDATE,DeleteStmt,\"DELETE "
       "FROM\"}'`\n"
       "node 5 Filter `((queries.statement_types && "
       "'{SelectStmt,SELECT,InsertStmt,\"INSERT INTO\",UpdateStmt,UPDATE,DeleteStmt,\"DELETE "
       "FROM\"}'::text[]) AND (queries.statement_types <@ "
       "'{SelectStmt,SELECT,InsertStmt,\"INSERT INTO\",UpdateStmt,UPDATE,DeleteStmt,\"DELETE "
       "FROM\"}'::text[]) AND (queries.last_occurred_at >= (CURRENT_DATE - 1)))` -> @162\n"
       "node 5 Filter `((queries.statement_types && "
       "'{SelectStmt,SELECT,InsertStmt,\"INSERT INTO\",UpdateStmt,UPDATE,DeleteStmt,\"DELETE "
       "FROM\"}'::text[]) AND (queries.statement_types <@ "
       "'{SelectStmt,SELECT,InsertStmt,\"INSERT INTO\",UpdateStmt,UPDATE,DeleteStmt,\"DELETE "
       "FROM\"}'::text[]) AND (queries.last_occurred_at >= (CURRENT_DATE - 1)))` -> @203\n"
       "node 5 Recheck Cond `(queries.database_id = 1234)` -> @131\n"
       "node 6 Index Cond `(queries.database_id = 1234)` -> @131\n"
       "node 7 Index Cond `(query_analyses.query_id = queries.id)` -> @88\n"
       "shape: star=false distinct=false join=true offset=none limit=2000 wrapped=[\"now() - "
       "interval '2 days') ORDER BY query_analyses.updated_at ASC NULLS FIRST LIMIT 2000\"] "
       "wildcards=[] not_in=false select_list_subqueries=0 or=true\n"},
      {"13-query-text-L8.txt",
       "where @70 {\"indisunique\", \"indrelid\", \"oid\"} `oid = indrelid AND indisunique`\n"
       "node 1 Hash Cond `(pg_class.oid = pg_index.indrelid)` -> @70\n"
       "node 4 Filter `indisunique` -> @70\n"
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[] "
       "wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
  };
  for (const CorpusCase& c : cases) {
    SCOPED_TRACE(c.path);
    const model::Plan plan = plan_of(trob::testing::read_file(trob::testing::corpus_file(c.path)));
    ASSERT_TRUE(plan.query_text);
    EXPECT_EQ(render(correlate_query(plan, *plan.query_text)), c.expected);
  }
}

TEST(ConditionColumns, ReadsPlanConditions) {
  struct ColumnCase {
    std::string condition;
    std::string expected;
  };
  const std::vector<ColumnCase> cases = {
      {"((o.customer_id = 4242) AND (amount > '500'::numeric))", "{\"amount\", \"customer_id\"}"},
      {"(\"Mixed\".\"CamelCase\" = ANY ('{1,2}'::integer[]))", "{\"camelcase\"}"},
      {"(hashed SubPlan 1)", "none"},
      {"(1 = 1)", "none"},
      {"(t.* IS NOT NULL)", "none"},
  };
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.condition);
    const auto columns = condition_columns(c.condition);
    EXPECT_EQ(columns ? fmt::format("{}", *columns) : "none", c.expected);
  }
}

TEST(QueryNodes, LocationsAndSublinks) {
  struct NodeCase {
    std::string expression;
    std::string expected;  // min location, then whether it holds a subquery
  };
  const std::vector<NodeCase> cases = {
      {"a + f(b, c::int)", "7 false"},
      {"(select 1) + 1", "7 true"},
      {"case when a then 1 end", "none false"},
      {"coalesce((select 1), 2)", "none false"},
      {"-(select 1)", "7 true"},
  };
  for (const NodeCase& c : cases) {
    SCOPED_TRACE(c.expression);
    const auto parsed = pgquery::parse_sql("select " + c.expression);
    ASSERT_TRUE(parsed);
    const pg_query::Node& target = parsed->result().stmts(0).stmt().select_stmt().target_list(0);
    const pg_query::Node& value = target.res_target().val();
    const auto location = min_node_location(value);
    EXPECT_EQ(fmt::format("{} {}", location ? fmt::format("{}", *location) : "none",
                          expression_has_sublink(target)),
              c.expected);
  }
}

}  // namespace
}  // namespace trob::correlate
