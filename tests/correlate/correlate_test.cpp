/*
 * Checks how the conditions and sort keys of a SQL query are tied to the nodes of an EXPLAIN plan.
 * Plan text goes through plan_of into a model, the correlation code takes that model with the
 * query text, and the render helpers flatten the result into lines that are compared as whole
 * strings. Small hand-written plans come first, then captured plans, plans that carry their own
 * query, and a generated text of thousands of statements. The last two tests go below the
 * correlation and check what is read out of a single condition. Apart from constant strings the
 * tests share no state, so they can run in any order.
 */
#include "correlate/correlate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// A missing value prints as "none", so an absent LIMIT or OFFSET cannot be mistaken for one whose
// value is 0.
std::string optional_int(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("{}", *value) : "none";
}

// The list fields print through fmt/ranges, which puts a sequence in square brackets and quotes
// the strings in it, so no wrapped predicate shows as wrapped=[]. The expected texts depend on
// that: another kind of container, or a reordered field in the format, changes the text of nearly
// every case below.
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
  // A query that gave no correlation differs from one that gave an empty one. The second still
  // prints a shape line, as the case of a lone comment shows, so this text must stay distinct.
  if (!c) return "no correlation\n";
  std::string out;
  for (const Clause& clause : c->clauses) {
    // The number after @ is the clause's zero-based byte offset in the query. The columns print in
    // braces because fmt renders a set that way, sorted by name: `c.id = o.customer_id` gives
    // {"customer_id", "id"}.
    out += fmt::format("{} @{} {} `{}`\n", word(clause.kind), clause.start, clause.columns,
                       clause.text);
  }
  // The expected texts list nodes by ascending id, so walking this map has to yield that order. A
  // container without an order would make the comparisons unstable.
  for (const auto& [node, attributions] : c->attributions) {
    // One condition can give several lines, one for each clause it was tied to. They keep the
    // order of the result and are not sorted by clause start: node 5 of the corpus insert plan
    // lists @203, @316 and then @162, following the parts of its Filter.
    for (const Attribution& a : attributions) {
      out += fmt::format("node {} {} `{}` -> @{}\n", node, a.condition_kind, a.condition,
                         a.clause.start);
    }
  }
  return out + render_shape(c->shape);
}

// Turns plan text of any recognised format into a model, so callers can pass text plans and JSON
// files alike. A plan that cannot be read marks the test as failed and gives back an empty plan,
// and the caller carries on with it.
model::Plan plan_of(std::string_view text) {
  auto plan = clean::parse_plan_input(text, clean::InputFormat::auto_);
  if (!plan) {
    // ADD_FAILURE is used because the ASSERT macros return without a value and so do not compile
    // in a function that returns one.
    ADD_FAILURE() << "plan does not read: " << plan.error().display();
    return {};
  }
  // The plan is moved out of the local expected; without the move, naming it through the
  // dereference would copy the whole tree.
  return std::move(*plan);
}

// A plan without conditions, for cases about the query alone.
constexpr std::string_view BARE_PLAN = "Result  (cost=0.00..0.01 rows=1 width=4)\n";

// One query with its full expected rendering. The members are filled by position in the tables
// below, so their order matters, and the plan stands last so that a case about the query alone can
// leave it out.
struct Case {
  std::string name;
  std::string query;
  std::string expected;
  // The conversion is spelled out because a std::string is not made implicitly from a string_view.
  std::string plan = std::string(BARE_PLAN);
};

// Compares the complete rendering and not single fields, so an extra clause or attribution fails a
// case just as a missing one does. The trace adds the case's name to a failure, since the cases
// share one EXPECT.
void expect_correlations(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(correlate_query(plan_of(c.plan), c.query)), c.expected);
  }
}

// In the first case `a = 1` starts at 22, after the 22 bytes of "SELECT * FROM t WHERE ", and `b =
// 2` at 32. The one Filter joins both with AND, so it gives two lines, the lower start first. The
// sort key `c` is listed as a clause but gets no attribution, as the Sort node holds a key and no
// condition. In the second case both clauses use column a, yet the Filter goes to @36 alone
// because operator and constant agree there.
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
      {"a condition goes to the clause that says the same, not to one sharing a column",
       "select x from t where a + b > 1 and a = 2",
       "where @22 {\"a\", \"b\"} `a + b > 1`\n"
       "where @36 {\"a\"} `a = 2`\n"
       "node 0 Filter `(a = 2)` -> @36\n"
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
      {"limited is no stop word", "select 1 from t where limited = 1 and (x)limit 2",
       "where @22 {\"limited\"} `limited = 1`\n"
       "where @39 {\"x\"} `x`\n"
       "shape: star=false distinct=false join=false offset=none limit=2 wrapped=[] "
       "wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
  });
}

// A list of hundreds of constants, each of whose values a plan condition may
// hold: the condition goes to the list that holds its values, wherever in the
// list they stand, and a list in a subquery gives its values to no outer
// clause.
TEST(CorrelateQuery, LongListsOfConstants) {
  // Builds the text of `count` consecutive numbers from `first`, each put through `format` and
  // joined by a comma and a space. The format arrives as an argument, so fmt cannot check it while
  // compiling and needs fmt::runtime. With "'v{}'" the items become quoted strings.
  const auto list = [](int first, int count, std::string_view format) {
    std::vector<std::string> items;
    for (int i = first; i < first + count; ++i)
      items.push_back(fmt::format(fmt::runtime(format), i));
    return fmt::format("{}", fmt::join(items, ", "));
  };
  // The two lists share their column and their length but no value: 1 to 300 here, 1000 to 1299 in
  // the next. The values alone can therefore decide between the branches of the union.
  const std::string low = "a IN (" + list(1, 300, "{}") + ")";
  const std::string high = "a IN (" + list(1000, 300, "{}") + ")";
  const std::string union_query =
      "SELECT * FROM t WHERE " + low + "\nUNION ALL\nSELECT * FROM t WHERE " + high;
  // The same kind of list written as = ANY over an ARRAY. The plan condition holds 'v299', the
  // last item, so a reader that gave up partway through the list would miss it.
  const std::string names = "c = ANY (ARRAY[" + list(0, 300, "'v{}'") + "])";
  // These values stand in the subquery on column y. The plan's `a = 7` matches none of them and
  // still belongs to the outer clause, through column a.
  const std::string inner = "y IN (" + list(1000, 300, "{}") + ")";
  const std::string nested = "SELECT * FROM t WHERE a IN (SELECT x FROM u WHERE " + inner + ")";
  const std::string shape =
      "shape: star=true distinct=false join=false offset=none limit=none wrapped=[] "
      "wildcards=[] not_in=false select_list_subqueries=0 or=false\n";
  const std::string seq_scan = "Seq Scan on t  (cost=0.00..35.50 rows=2550 width=4)\n";
  // The values 1250 and 1251 are in the second list only, so the Filter has to point at the last
  // "a IN", which rfind locates. Doubled braces in the format strings print as single ones. In the
  // subquery case the outer clause also reports the inner columns x and y, and the inner IN is
  // listed again as a clause of its own.
  expect_correlations({
      {"the values of the second list", union_query,
       fmt::format("where @22 {{\"a\"}} `{}`\nwhere @{} {{\"a\"}} `{}`\n"
                   "node 0 Filter `(a = ANY ('{{1250,1251}}'::integer[]))` -> @{}\n",
                   low, union_query.rfind("a IN"), high, union_query.rfind("a IN")) +
           shape,
       seq_scan + "  Filter: (a = ANY ('{1250,1251}'::integer[]))\n"},
      {"a list of strings", "SELECT * FROM t WHERE " + names,
       fmt::format("where @22 {{\"c\"}} `{}`\nnode 0 Filter `(c = 'v299'::text)` -> @22\n", names) +
           shape,
       seq_scan + "  Filter: (c = 'v299'::text)\n"},
      {"a list in a subquery", nested,
       fmt::format("where @22 {{\"a\", \"x\", \"y\"}} `a IN (SELECT x FROM u WHERE {})`\n"
                   "where @{} {{\"y\"}} `{}`\nnode 0 Filter `(a = 7)` -> @22\n",
                   inner, nested.find(inner), inner) +
           shape,
       seq_scan + "  Filter: (a = 7)\n"},
  });
}

// The two kinds of nothing: text the grammar rejects yields no correlation at all, while text that
// parses to no statement yields an empty one with a default shape.
TEST(CorrelateQuery, QueriesThatGiveNothing) {
  expect_correlations({
      {"does not parse", "select from where", "no correlation\n"},
      {"a comment alone", "-- nothing to see",
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[] "
       "wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
  });
}

// Renders the clauses alone, for cases about where a clause begins and ends. BARE_PLAN has no
// conditions, so there are no attributions to leave out, and the shape has its own test.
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

// What a clause should be: its kind, its text, its columns; its start is where
// the text first occurs in the query.
struct ExpectedClause {
  // The kind as word() spells it: where, join_on, having or order_by in the cases below.
  std::string kind;
  std::string text;
  // Written exactly as fmt prints the set: names sorted, without their table, in quotes and
  // braces. Raw strings keep the quotes readable.
  std::string columns;
};

// A clause is one operand of the top-level ANDs, with nested ANDs taken apart too. Parentheses
// around a whole operand are left out, so `(total > 100)` is reported as `total > 100`, whereas
// those inside an expression stay, as in `(c + d) * 2 = e::int`. An OR is kept as one clause, and
// an operand without a column, such as `2 = 2`, gives none.
TEST(CorrelateQuery, ClausesFromTheParseTree) {
  struct ClauseCase {
    std::string name;
    std::string query;
    std::vector<ExpectedClause> expected;
  };
  // The last case guards against counting characters, or positions in a lower-cased copy. Its
  // first condition holds seven letters of two bytes, so `b = 2` starts at byte 51 although it is
  // character 44. The column name is folded to lower case, while the clause text keeps the query's
  // spelling.
  const std::vector<ClauseCase> cases = {
      {"conditions in parentheses, one of them an OR",
       "select id from orders where (total > 100) AND (customer_id = 42 OR customer_id = 43)",
       {{"where", "total > 100", R"({"total"})"},
        {"where", "customer_id = 42 OR customer_id = 43", R"({"customer_id"})"}}},
      {"each join keeps its own condition; GROUP BY stays out of the WHERE",
       "select c.country, p.category, count(*) from orders o\n"
       "join customers c on c.id = o.customer_id\n"
       "join lines l on l.order_id = o.id and l.qty > 1\n"
       "join products p on p.id = l.product_id\n"
       "where o.total > 5 group by c.country, p.category",
       {{"join_on", "c.id = o.customer_id", R"({"customer_id", "id"})"},
        {"join_on", "l.order_id = o.id", R"({"id", "order_id"})"},
        {"join_on", "l.qty > 1", R"({"qty"})"},
        {"join_on", "p.id = l.product_id", R"({"id", "product_id"})"},
        {"where", "o.total > 5", R"({"total"})"}}},
      {"the last condition of a subquery and of a CTE, and the closing bracket of IN",
       "with r as (select a from t where a > 1 and b = 2)\n"
       "select * from u where u.a in (select a from r where c = 3) and u.d = 4",
       {{"where", "a > 1", R"({"a"})"},
        {"where", "b = 2", R"({"b"})"},
        {"where", "u.a in (select a from r where c = 3)", R"({"a", "c"})"},
        {"where", "c = 3", R"({"c"})"},
        {"where", "u.d = 4", R"({"d"})"}}},
      {"a condition before RETURNING",
       "update t set a = 1 where b = 2 returning a",
       {{"where", "b = 2", R"({"b"})"}}},
      {"sort items keep their modifiers",
       "select a from t order  by a desc nulls last, b || c, coalesce(d, 0)",
       {{"order_by", "a desc nulls last", R"({"a"})"},
        {"order_by", "b || c", R"({"b", "c"})"},
        {"order_by", "coalesce(d, 0)", R"({"d"})"}}},
      {"a literal holding a semicolon or a stop word; a call at the start",
       "select 1 from t where note = 'no limit here; really' and coalesce(a,0) = 1;",
       {{"where", "note = 'no limit here; really'", R"({"note"})"},
        {"where", "coalesce(a,0) = 1", R"({"a"})"}}},
      {"a predicate ends at its last token: no ORDER BY, LIMIT, next line's AND or statement",
       "select 1 from t\nwhere a is null\n  and b between 1 and 2\n  and (c + d) * 2 = e::int\n"
       "order by f limit 3; select 2",
       {{"where", "a is null", R"({"a"})"},
        {"where", "b between 1 and 2", R"({"b"})"},
        {"where", "(c + d) * 2 = e::int", R"({"c", "d", "e"})"},
        {"order_by", "f", R"({"f"})"}}},
      {"HAVING and a nested AND",
       "select a from t group by a having count(b) > 1 and (max(c) < 2 and a <> 0)",
       {{"having", "count(b) > 1", R"({"b"})"},
        {"having", "max(c) < 2", R"({"c"})"},
        {"having", "a <> 0", R"({"a"})"}}},
      {"a condition without a column gives no clause",
       "select 1 from t where a = 1 and 2 = 2 and b = 3",
       {{"where", "a = 1", R"({"a"})"}, {"where", "b = 3", R"({"b"})"}}},
      {"offsets are bytes",
       "select 1 from t where \"Ünïcödé\" = 'İİİ' AND b = 2 LIMIT 1",
       {{"where", "\"Ünïcödé\" = 'İİİ'", R"({"ünïcödé"})"}, {"where", "b = 2", R"({"b"})"}}},
  };
  for (const ClauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    // Where the next search begins. The expected clauses must be listed in the order in which they
    // start in the query, because the search moves forward only.
    std::size_t from = 0;
    for (const ExpectedClause& e : c.expected) {
      const std::size_t start = c.query.find(e.text, from);
      // A misspelt expected text has to stop the test here: npos plus one wraps to 0, and the
      // searches after it would begin again at the start of the query.
      ASSERT_NE(start, std::string::npos) << e.text;
      // Moves on by one byte, not past the clause, because a clause may lie inside the one before
      // it: `c = 3` is within `u.a in (select a from r where c = 3)` and would be missed if the
      // search skipped the outer text.
      from = start + 1;
      expected += fmt::format("{} @{} {} `{}`\n", e.kind, start, e.columns, e.text);
    }
    EXPECT_EQ(render_clauses(c.query), expected);
  }
}

// correlate_query_text returns notes beside an optional correlation, and the two are independent:
// a query may give clauses, a note, or both when just one of its statements is refused. Each case
// prints the clauses first and the notes after them, so an unexpected note fails a case about
// clauses as well.
TEST(CorrelateQuery, RefusedQueriesLeaveANote) {
  struct NoteCase {
    std::string name;
    std::string query;
    std::string expected;  // the clauses, then the notes
  };
  // The phrase shared by the notes on newer syntax. It names the grammar's release, so it has to
  // change together with the parser's grammar.
  const std::string newer = "syntax newer than the PostgreSQL 15 grammar this build reads";
  const std::vector<NoteCase> cases = {
      // SQL of a later release than the grammar read here: the note names
      // what is newer and never calls it an error.
      {"a digit separator (16)", "select 1 from t where a > 1_000",
       "note: the query text was not used: it uses the digit separators of 1_000, " + newer +
           " (line 1, column 27)\n"},
      {"a hexadecimal integer (16)", "select 1 from t where a = 0x1F",
       "note: the query text was not used: it uses the non-decimal integer 0x1F, " + newer +
           " (line 1, column 27)\n"},
      {"JSON_OBJECT with a colon (16)", "select json_object('a': id) from t",
       "note: the query text was not used: it uses JSON_OBJECT, " + newer +
           " (line 1, column 23)\n"},
      {"IS JSON (16)", "select 1 from t\nwhere doc is json",
       "note: the query text was not used: it uses IS JSON, " + newer + " (line 2, column 14)\n"},
      {"IS NOT JSON OBJECT (16)", "select 1 from t where doc is not json object",
       "note: the query text was not used: it uses IS JSON, " + newer + " (line 1, column 34)\n"},
      {"JSON_OBJECTAGG with a colon (16)", "select json_objectagg(k : v) from t",
       "note: the query text was not used: it uses JSON_OBJECTAGG, " + newer +
           " (line 1, column 25)\n"},
      {"JSON_TABLE (17)",
       "select jt.a from t, json_table(t.doc, '$[*]' columns (a int path '$')) as jt",
       "note: the query text was not used: it uses JSON_TABLE, " + newer +
           " (line 1, column 46)\n"},
      {"MERGE ... RETURNING (17)",
       "merge into t using u on t.id = u.id when matched then delete returning t.id",
       "note: the query text was not used: it uses MERGE ... RETURNING, " + newer +
           " (line 1, column 62)\n"},
      {"MERGE ... WHEN NOT MATCHED BY SOURCE (17)",
       "merge into t using u on t.id = u.id when not matched by source then delete",
       "note: the query text was not used: it uses MERGE ... WHEN NOT MATCHED BY SOURCE, " + newer +
           " (line 1, column 54)\n"},
      {"RETURNING WITH (OLD AS, NEW AS) (18)",
       "update t set a = 1 where b = 2 returning with (old as o, new as n) o.a, n.a",
       "note: the query text was not used: it uses RETURNING WITH (OLD AS ..., NEW AS ...), " +
           newer + " (line 1, column 42)\n"},
      // PostgreSQL 15's grammar reads these as columns of tables named old and new.
      {"RETURNING old and new (18)", "update t set a = 1 where b = 2 returning old.a, new.a",
       "where @25 {\"b\"} `b = 2`\n"},
      {"a typo is what the grammar says, in its words", "selec 1 from t",
       "note: the query text was not used: the PostgreSQL 15 grammar this build reads reports "
       "syntax error at or near \"selec\" (line 1, column 1)\n"},
      {"a psql variable; the other statement is used",
       "select 1 from t where a = 1;\nselect 2 from u where b > :min;",
       "where @22 {\"a\"} `a = 1`\n"
       "note: statement 2 of the query text was not used: the PostgreSQL 15 grammar this build "
       "reads reports syntax error at or near \":\" (line 2, column 27)\n"},
      {"a byte order mark is no part of the query", "\xEF\xBB\xBFselect 1 from t where a = 1",
       "where @25 {\"a\"} `a = 1`\n"},
      {"not UTF-8", "select 1 from t where a = '\xFF'",
       "note: the query text was not used: it is not valid UTF-8\n"},
      {"too deep", "select 1 from t where a = 1" + std::string(30000, '+') + "1",
       "note: the query text was not used: it nests more deeply than the 20000 levels that are "
       "read safely\n"},
  };
  for (const NoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CorrelationOutcome outcome = correlate_query_text(plan_of(BARE_PLAN), c.query);
    std::string out;
    // No correlation is a normal outcome here, since a query refused as a whole leaves just its
    // note, so it is tested and not asserted.
    if (outcome.correlation) {
      for (const Clause& clause : outcome.correlation->clauses) {
        out += fmt::format("{} @{} {} `{}`\n", word(clause.kind), clause.start, clause.columns,
                           clause.text);
      }
    }
    for (const std::string& note : outcome.notes) out += "note: " + note + "\n";
    EXPECT_EQ(out, c.expected);
  }
}

// Shows the shape alone. A query that does not parse prints "no correlation", so it cannot pass
// for one whose shape is empty.
std::string render_shape_of(std::string_view query) {
  const std::optional<Correlation> c = correlate_query(plan_of(BARE_PLAN), query);
  return c ? render_shape(c->shape) : "no correlation\n";
}

// The shape gathers facts about the whole query, subqueries included, and most cases pair a form
// that counts with a near relative that must not: NOT IN against NOT EXISTS, an explicit JOIN
// against a comma list, a select-list star against RETURNING * or a star under EXISTS.
TEST(CorrelateQuery, QueryShape) {
  struct ShapeCase {
    std::string name;
    std::string query;
    std::string expected;
  };
  // A predicate counts as wrapped when a function or cast covers the column on its left, so `'x' =
  // lower(email)` does not. An offset given as a parameter has no value to report, and the
  // constant 20 from the subquery is taken instead; LIMIT ALL counts as no limit. Three
  // select-list entries hold a subquery in the per-entry case and the count is 2, so holding one
  // somewhere inside is not enough.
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
      {"not exists does not count, nor a star under EXISTS",
       "select 1 from t where not exists (select * from u)",
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[] wildcards=[] "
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
      {"a long wrapped predicate is kept whole",
       "select 1 from t where f(a) = '" + std::string(111, 'x') + "é'",
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[\"f(a) = '" +
           std::string(111, 'x') +
           "é'\"] wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
      {"only a wrapped column counts; a cast wraps too",
       "select 1 from t where created_at > now() - interval '7 days' and ts::date = '2024-01-01' "
       "and cast(id as text) = '5' and lower(name) like '%x' escape '!'",
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[\"ts::date = "
       "'2024-01-01'\", \"cast(id as text) = '5'\", \"lower(name) like '%x' escape '!'\"] "
       "wildcards=[\"%x\"] not_in=false select_list_subqueries=0 or=false\n"},
      {"<> ALL over a subquery", "select 1 from t where id <> all (select t_id from u)",
       "shape: star=false distinct=false join=false offset=none limit=none wrapped=[] wildcards=[] "
       "not_in=true select_list_subqueries=0 or=false\n"},
      {"explicit join, not a comma list", "select t.* from t, u cross join v",
       "shape: star=true distinct=false join=true offset=none limit=none wrapped=[] wildcards=[] "
       "not_in=false select_list_subqueries=0 or=false\n"},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_shape_of(c.query), c.expected);
  }
}

// 1 to 300, as the IN list of corr-in-list has them.
std::string numbers(std::string_view separator) {
  std::string out;
  // The first number takes no separator before it, so ", " gives "1, 2, 3" and so on without a
  // leading or trailing comma. One helper serves two spellings of the list: the query separates
  // with ", " and the plan's array literal with ",".
  for (int i = 1; i <= 300; ++i) out += fmt::format("{}{}", i == 1 ? "" : separator, i);
  return out;
}

// Real plans from a PostgreSQL 15 server, each beside the query it ran, with
// the whole correlation compared.
TEST(CorrelateQuery, CapturedPlans) {
  struct FixtureCase {
    // The name of a fixture directory, not SQL: the query itself is read from query.sql in it.
    std::string query;
    std::string expected;
  };
  // One clause may belong to several nodes and one node to several clauses. In partitioned-update
  // the same two clauses return at nodes 2, 3 and 4, and in corr-and-or the OR is tied to the
  // Recheck Cond at node 0 and to the single arms at nodes 2 and 3. In cte-initplan the plan shows
  // the subquery as $1, and the Filter is tied to both clauses on column total. The in-list case
  // goes through fmt, where `{{{1}}}` prints the list inside one pair of braces.
  const std::vector<FixtureCase> cases = {
      {"index-scan-filter",
       "where @44 {\"customer_id\"} `customer_id = 4242`\nwhere @67 {\"amount\"} `amount > "
       "500`\nnode 0 Filter `(amount > '500'::numeric)` -> @67\nnode 0 Index Cond `(customer_id = "
       "4242)` -> @44\nshape: star=false distinct=false join=false offset=none limit=none "
       "wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
      {"misestimate",
       R"(join_on @54 {"customer_id", "id"} `c.id = o.customer_id`
where @81 {"region"} `o.region = 7`
where @98 {"channel"} `o.channel = 7`
where @116 {"id"} `o.id <= 300000`
node 1 Filter `((region = 7) AND (channel = 7))` -> @81
node 1 Filter `((region = 7) AND (channel = 7))` -> @98
node 1 Index Cond `(id <= 300000)` -> @116
node 2 Index Cond `(id = o.customer_id)` -> @54
shape: star=false distinct=false join=true offset=none limit=none wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 or=false
)"},
      {"cte-initplan",
       R"(where @98 {"id"} `id <= 100000`
join_on @198 {"customer_id", "id"} `c.id = b.customer_id`
where @225 {"total"} `b.total > (SELECT avg(total) * 3 FROM big_customers)`
order_by @287 {"total"} `b.total DESC`
node 2 Index Cond `(id <= 100000)` -> @98
node 6 Hash Cond `(b.customer_id = c.id)` -> @198
node 7 Filter `(total > $1)` -> @225
node 7 Filter `(total > $1)` -> @287
shape: star=false distinct=false join=true offset=none limit=10 wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 or=false
)"},
      {"partitioned-update",
       "where @55 {\"kind\"} `kind = 'purchase'`\nwhere @77 {\"happened_at\"} `happened_at >= "
       "'2024-05-01'`\nnode 2 Filter `(happened_at >= '2024-05-01'::date)` -> @77\nnode 2 Index "
       "Cond `(kind = 'purchase'::text)` -> @55\nnode 3 Filter `(happened_at >= "
       "'2024-05-01'::date)` -> @77\nnode 3 Index Cond `(kind = 'purchase'::text)` -> @55\nnode 4 "
       "Filter `(happened_at >= '2024-05-01'::date)` -> @77\nnode 4 Index Cond `(kind = "
       "'purchase'::text)` -> @55\nshape: star=false distinct=false join=false offset=none "
       "limit=none wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
      {"corr-and-or",
       R"(where @37 {"amount"} `amount > 100`
where @56 {"customer_id"} `customer_id = 42 OR customer_id = 43`
node 0 Filter `(amount > '100'::numeric)` -> @37
node 0 Recheck Cond `((customer_id = 42) OR (customer_id = 43))` -> @56
node 2 Index Cond `(customer_id = 42)` -> @56
node 3 Index Cond `(customer_id = 43)` -> @56
shape: star=false distinct=false join=false offset=none limit=none wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 or=true
)"},
      {"corr-three-joins",
       R"(join_on @69 {"customer_id", "id"} `c.id = o.customer_id`
join_on @112 {"id", "order_id"} `i.order_id = o.id`
join_on @149 {"id", "product_id"} `p.id = i.product_id`
join_on @173 {"price"} `p.price > 100`
where @193 {"id"} `o.id <= 2000`
where @210 {"note"} `coalesce(o.note, '') <> 'no limit here; really'`
order_by @295 {"country"} `c.country DESC NULLS LAST`
node 4 Hash Cond `(i.product_id = p.id)` -> @149
node 6 Filter `(COALESCE(note, ''::text) <> 'no limit here; really'::text)` -> @210
node 6 Index Cond `(id <= 2000)` -> @193
node 7 Index Cond `(order_id = o.id)` -> @112
node 9 Filter `(price > '100'::numeric)` -> @173
node 10 Index Cond `(id = o.customer_id)` -> @69
shape: star=false distinct=false join=true offset=none limit=none wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 or=false
)"},
      {"corr-cte-subquery",
       R"(where @56 {"id"} `id > 999000`
where @72 {"amount"} `amount > 900`
where @124 {"customer_id", "id"} `c.id IN (SELECT customer_id FROM recent WHERE customer_id < 40000)`
where @170 {"customer_id"} `customer_id < 40000`
where @197 {"country"} `c.country = 'DE'`
order_by @223 {"name"} `c.name`
node 3 Filter `((amount > '900'::numeric) AND (customer_id < 40000))` -> @72
node 3 Filter `((amount > '900'::numeric) AND (customer_id < 40000))` -> @170
node 3 Index Cond `(id > 999000)` -> @56
node 4 Filter `(country = 'DE'::text)` -> @197
node 4 Index Cond `(id = orders.customer_id)` -> @124
shape: star=false distinct=false join=false offset=none limit=none wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 or=false
)"},
      {"corr-returning",
       R"(where @40 {"id"} `id = 7`
where @51 {"status"} `status <> 'paid'`
node 1 Filter `(status <> 'paid'::text)` -> @51
node 1 Index Cond `(id = 7)` -> @40
shape: star=false distinct=false join=false offset=none limit=none wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 or=false
)"},
      {"corr-in-list", fmt::format(R"(where @34 {{"customer_id"}} `customer_id IN ({0})`
node 1 Index Cond `(customer_id = ANY ('{{{1}}}'::integer[]))` -> @34
shape: star=false distinct=false join=false offset=none limit=none wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 or=false
)",
                                   numbers(", "), numbers(","))},
      {"seq-scan-discards",
       "where @47 {\"note\"} `note LIKE 'urgent%'`\nnode 0 Filter `(note ~~ 'urgent%'::text)` -> "
       "@47\nshape: star=false distinct=false join=false offset=none limit=none wrapped=[] "
       "wildcards=[] not_in=false select_list_subqueries=0 or=false\n"},
  };
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.query);
    const std::filesystem::path dir = trob::testing::fixtures_dir() / "pg15" / c.query;
    // The captured plans are JSON, which plan_of recognises by itself. If one cannot be read, the
    // empty plan then fails the comparison below as well.
    const model::Plan plan = plan_of(trob::testing::read_file(dir / "plan.json"));
    EXPECT_EQ(render(correlate_query(plan, trob::testing::read_file(dir / "query.sql"))),
              c.expected);
  }
}

// A UNION ALL of a hundred lookups: each index scan's condition goes to its
// own branch's clause and to no other, so the attributions grow with the plan.
TEST(CorrelateQuery, EachBranchOfAUnionGetsItsOwnClause) {
  const std::filesystem::path dir = trob::testing::fixtures_dir() / "pg15" / "corr-union-100";
  const model::Plan plan = plan_of(trob::testing::read_file(dir / "plan.json"));
  // The query text is a temporary that is gone after this statement, while the clauses are used
  // further down, so a correlation has to own its clause texts and cannot point into the query.
  const auto c = correlate_query(plan, trob::testing::read_file(dir / "query.sql"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->clauses.size(), 100u);
  std::size_t scans = 0;
  for (const model::PlanNode& node : plan.nodes) {
    // Nodes without an index condition are passed over; the count of the others is checked after
    // the loop.
    if (!node.detail->index_cond) continue;
    ++scans;
    SCOPED_TRACE(*node.detail->index_cond);
    const auto found = c->attributions.find(node.id);
    // Checked with ASSERT because the iterator is dereferenced right after, as is the first
    // element once the size is known.
    ASSERT_NE(found, c->attributions.end());
    // The hundred clauses are alike but for their constant. If a shared column were enough for a
    // match, each scan would collect a hundred attributions, ten thousand in all, instead of one.
    ASSERT_EQ(found->second.size(), 1u);
    // "(id = 195)" is the plan's spelling of the query's "id = 195".
    EXPECT_EQ("(" + found->second[0].clause.text + ")", *node.detail->index_cond);
  }
  // Without this count the test would pass on a plan in which no node has an index condition, as
  // the loop would then check nothing.
  EXPECT_EQ(scans, 100u);
}

// Public plans that carry the text of their own query, as auto_explain logs it
// or as a plan viewer was given it.
TEST(CorrelateQuery, QueryTextCarriedByCorpusPlans) {
  const std::optional<std::filesystem::path> corpus = trob::testing::corpus_dir();
  // The corpus may be absent from a checkout, in which case the test is reported as skipped and
  // not as passed.
  if (!corpus) GTEST_SKIP() << "no corpus in this checkout";
  struct CorpusCase {
    // Relative to the corpus directory; corpus_file turns it into a full path.
    std::string path;
    std::string expected;
  };
  // These plans differ from the queries in spelling: the plan adds casts and brackets and writes
  // current_date as CURRENT_DATE, and the matches still have to be found. The last case has a bare
  // boolean column, `indisunique`, which is a whole condition without any operator.
  const std::vector<CorpusCase> cases = {
      {"pganalyze-collector/json_memoize.json",
       R"(join_on @69 {"twenty", "unique1"} `t1.unique1 = t2.twenty`
where @98 {"unique1"} `t2.unique1 < 1000`
node 2 Filter `(unique1 < 1000)` -> @98
node 4 Index Cond `(unique1 = t2.twenty)` -> @69
shape: star=false distinct=false join=true offset=none limit=none wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 or=false
)"},
      {"pganalyze-collector/json_insert_into_select.json",
       R"(join_on @88 {"id", "query_id"} `query_analyses.query_id = queries.id`
where @131 {"database_id"} `queries.database_id = 1234`
where @162 {"last_occurred_at"} `last_occurred_at >= current_date - 1`
where @203 {"statement_types"} `statement_types && '{SelectStmt,SELECT,InsertStmt,"INSERT INTO",UpdateStmt,UPDATE,DeleteStmt,"DELETE FROM"}'`
where @316 {"statement_types"} `statement_types <@ '{SelectStmt,SELECT,InsertStmt,"INSERT INTO",UpdateStmt,UPDATE,DeleteStmt,"DELETE FROM"}'`
where @430 {"updated_at"} `query_analyses.updated_at IS NULL OR query_analyses.updated_at < now() - interval '2 days'`
order_by @531 {"updated_at"} `query_analyses.updated_at ASC NULLS FIRST`
node 4 Filter `((query_analyses.updated_at IS NULL) OR (query_analyses.updated_at < (now() - '2 days'::interval)))` -> @430
node 4 Filter `((query_analyses.updated_at IS NULL) OR (query_analyses.updated_at < (now() - '2 days'::interval)))` -> @531
node 5 Filter `((queries.statement_types && '{SelectStmt,SELECT,InsertStmt,"INSERT INTO",UpdateStmt,UPDATE,DeleteStmt,"DELETE FROM"}'::text[]) AND (queries.statement_types <@ '{SelectStmt,SELECT,InsertStmt,"INSERT INTO",UpdateStmt,UPDATE,DeleteStmt,"DELETE FROM"}'::text[]) AND (queries.last_occurred_at >= (CURRENT_DATE - 1)))` -> @203
node 5 Filter `((queries.statement_types && '{SelectStmt,SELECT,InsertStmt,"INSERT INTO",UpdateStmt,UPDATE,DeleteStmt,"DELETE FROM"}'::text[]) AND (queries.statement_types <@ '{SelectStmt,SELECT,InsertStmt,"INSERT INTO",UpdateStmt,UPDATE,DeleteStmt,"DELETE FROM"}'::text[]) AND (queries.last_occurred_at >= (CURRENT_DATE - 1)))` -> @316
node 5 Filter `((queries.statement_types && '{SelectStmt,SELECT,InsertStmt,"INSERT INTO",UpdateStmt,UPDATE,DeleteStmt,"DELETE FROM"}'::text[]) AND (queries.statement_types <@ '{SelectStmt,SELECT,InsertStmt,"INSERT INTO",UpdateStmt,UPDATE,DeleteStmt,"DELETE FROM"}'::text[]) AND (queries.last_occurred_at >= (CURRENT_DATE - 1)))` -> @162
node 5 Recheck Cond `(queries.database_id = 1234)` -> @131
node 6 Index Cond `(queries.database_id = 1234)` -> @131
node 7 Index Cond `(query_analyses.query_id = queries.id)` -> @88
shape: star=false distinct=false join=true offset=none limit=2000 wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 or=true
)"},
      {"13-query-text-L8.txt",
       R"(where @70 {"indrelid", "oid"} `oid = indrelid`
where @89 {"indisunique"} `indisunique`
node 1 Hash Cond `(pg_class.oid = pg_index.indrelid)` -> @70
node 4 Filter `indisunique` -> @89
shape: star=false distinct=false join=false offset=none limit=none wrapped=[] wildcards=[] not_in=false select_list_subqueries=0 or=false
)"},
  };
  for (const CorpusCase& c : cases) {
    SCOPED_TRACE(c.path);
    const model::Plan plan = plan_of(trob::testing::read_file(trob::testing::corpus_file(c.path)));
    // The query comes out of the plan itself, so its presence is asserted before it is
    // dereferenced in the next statement.
    ASSERT_TRUE(plan.query_text);
    EXPECT_EQ(render(correlate_query(plan, *plan.query_text)), c.expected);
  }
}

// A text of thousands of statements, read a part at a time: every clause at
// its place in the whole text, attributions to clauses in late parts, a shape
// made of all statements, and a statement that does not parse named by its
// number in the whole text.
TEST(CorrelateQuery, ALongTextOfManyStatements) {
  // The text is generated, and the expected offsets are noted while it grows, so that they do not
  // rest on the code under test.
  std::string query;
  std::vector<std::size_t> starts;  // of each statement's "a = i"
  // Records where the clause will stand in the whole text and then appends the statement. The
  // order matters: query.size() is the offset of the new statement only until the statement has
  // been added.
  const auto add = [&](const std::string& statement, std::string_view clause) {
    starts.push_back(query.size() + statement.find(clause));
    query += statement;
  };
  // Built once by a lambda called on the spot. It uses column b, so it cannot compete with the `a
  // = i` clauses for the plan's condition.
  const std::string list = [] {
    std::vector<std::string> items;
    for (int i = 5000; i < 5300; ++i) items.push_back(std::to_string(i));
    return fmt::format("b IN ({})", fmt::join(items, ", "));
  }();
  // Large enough to pass the size asserted below. A plain statement takes 28 bytes and the digits
  // of its number, which makes about 583,000 bytes in all against the 524,288 required.
  constexpr int count = 18000;
  std::size_t list_start = 0;
  for (int i = 0; i < count; ++i) {
    const std::string clause = fmt::format("a = {}", i);
    // Statement 9000 differs from its neighbours and is followed by one extra statement, so the
    // text holds 18001 statements. From here on a statement's number in the text is i + 2 and no
    // longer i + 1.
    if (i == 9000) {
      // Late in the text: a join, a limit, a list folded for the parser
      // and a column wrapped in a function.
      add(fmt::format("select t.x from t join u on u.k = t.k where {} and lower(t.c) = 'x' limit "
                      "7;\n",
                      clause),
          clause);
      // Taken after the join statement was added and before the list's own is, so that
      // query.size() is where the list's statement begins.
      list_start = query.size() + std::string_view("select x from t where ").size();
      query += "select x from t where " + list + ";\n";
    } else {
      add(fmt::format("select x from t where {};\n", clause), clause);
    }
  }
  // Keeps the test honest about its subject: a shorter text would no longer show that reading in
  // parts gives the same result.
  ASSERT_GT(query.size(), std::size_t{512} << 10);
  // The condition belongs to the last statement, so its attribution shows that clauses of the late
  // parts are matched too, and with offsets in the whole text.
  const std::string plan =
      "Seq Scan on t  (cost=0.00..35.50 rows=2550 width=4)\n  Filter: (a = 17999)\n";
  const std::optional<Correlation> c = correlate_query(plan_of(plan), query);
  ASSERT_TRUE(c);
  // The clauses of each statement in order; the join's adds its ON, its
  // lower(t.c) and the list.
  ASSERT_EQ(c->clauses.size(), static_cast<std::size_t>(count) + 3);
  // Walks the clauses alongside the numbers. The inner loop steps over the three that are not of
  // the form `a = i`: the join's ON before `a = 9000`, then lower(t.c) and the list before `a =
  // 9001`. This works because the clauses come in text order.
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    while (c->clauses[at].text != fmt::format("a = {}", i)) ++at;
    EXPECT_EQ(c->clauses[at].start, starts[static_cast<std::size_t>(i)]) << i;
    // Cuts the text out of the query at the reported start, which shows that offset and text agree
    // with each other and not just with the noted start.
    EXPECT_EQ(query.substr(c->clauses[at].start, c->clauses[at].text.size()), c->clauses[at].text);
  }
  // Compares the clause's text with the full list, so a list that was shortened for parsing must
  // be reported in its original form.
  const auto listed = std::ranges::find(c->clauses, list, &Clause::text);
  ASSERT_NE(listed, c->clauses.end());
  EXPECT_EQ(listed->start, list_start);
  ASSERT_EQ(c->attributions.size(), 1u);
  // There is one node with one condition, and 18000 clauses share its column a. Just the clause
  // with the constant 17999 may be attributed.
  const auto& attributed = c->attributions.begin()->second;
  ASSERT_EQ(attributed.size(), 1u);
  EXPECT_EQ(attributed[0].clause.start, starts.back());
  // The join, the limit and the wrapped predicate occur in one statement in the middle of the
  // text, so the shape has to be merged over the parts and not taken from the first or last.
  EXPECT_EQ(render_shape(c->shape),
            "shape: star=false distinct=false join=true offset=none limit=7 "
            "wrapped=[\"lower(t.c) = 'x'\"] wildcards=[] not_in=false select_list_subqueries=0 "
            "or=false\n");

  // One statement that does not parse, far into the text.
  const std::size_t bad = query.find("select x from t where a = 12000;");
  std::string broken = query;
  // Six bytes replace six, so the text keeps its length and the other statements keep their
  // places.
  broken.replace(bad, 6, "selec ");
  const CorrelationOutcome outcome = correlate_query_text(plan_of(plan), broken);
  ASSERT_TRUE(outcome.correlation);
  // The statement that fails loses its one clause and the others stay: 18003 minus 1 is 18002.
  EXPECT_EQ(outcome.correlation->clauses.size(), static_cast<std::size_t>(count) + 2);
  ASSERT_EQ(outcome.notes.size(), 1u);
  // For i = 12000 the number is 12002: one because counting starts at 1, and one for the extra
  // list statement after i = 9000. A number counted within a part of the text would be smaller.
  EXPECT_TRUE(outcome.notes[0].starts_with("statement 12002 of the query text was not used"))
      << outcome.notes[0];
}

// Column names come back without their table, folded to lower case and sorted, so
// "Mixed"."CamelCase" gives camelcase. A condition that names no column gives no value rather than
// an empty set, and a whole-row reference such as t.* does not count as a column.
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

// Different spellings of one condition have to yield the same facts, since that is what lets a
// plan's condition meet the query's clause. `id IN (1, 2, 3)` and `id = ANY
// ('{1,2,"3"}'::integer[])` both give "= any" with three constants, and LIKE gives the ~~ that
// plans print.
TEST(QueryNodes, WhatAConditionSays) {
  struct NodeCase {
    std::string condition;
    std::string expected;  // operator, columns, constants, whether it holds a subquery
  };
  // The operator is the outermost one, so `a + f(b, c::int) > 3` gives > and not +. Casts leave no
  // trace in the constants, and a parameter such as $2 is not among them. In `(select 1) + a = 2`
  // the 1 is left out, as it belongs to the subquery, whose presence is reported separately.
  const std::vector<NodeCase> cases = {
      {"a + f(b, c::int) > 3", "> {\"a\", \"b\", \"c\"} {\"3\"} false"},
      {"id IN (1, 2, 3)", "= any {\"id\"} {\"1\", \"2\", \"3\"} false"},
      {"(id = ANY ('{1,2,\"3\"}'::integer[]))", "= any {\"id\"} {\"1\", \"2\", \"3\"} false"},
      {"id NOT IN (4)", "<> all {\"id\"} {\"4\"} false"},
      {"(amount > '500'::numeric)", "> {\"amount\"} {\"500\"} false"},
      {"name LIKE 'x%'", "~~ {\"name\"} {\"x%\"} false"},
      {"((name)::text ~~ 'x%'::text)", "~~ {\"name\"} {\"x%\"} false"},
      {"a = 1 OR b = $2", "or {\"a\", \"b\"} {\"1\"} false"},
      {"a IS NULL", "is null {\"a\"} {} false"},
      {"(select 1) + a = 2", "= {\"a\"} {\"2\"} true"},
  };
  for (const NodeCase& c : cases) {
    SCOPED_TRACE(c.condition);
    // A condition is no statement by itself, so it is parsed as the single entry of a select list
    // and taken out of the tree again.
    const auto parsed = pgquery::parse_sql("select " + c.condition);
    ASSERT_TRUE(parsed);
    // The references lead into the tree that `parsed` holds, so it has to stay alive until the
    // comparison is done.
    const pg_query::Node& target = parsed->result().stmts(0).stmt().select_stmt().target_list(0);
    // The select-list entry wraps the expression. The operator and the facts are read from the
    // bare expression, while the search for a subquery starts at the wrapper.
    const pg_query::Node& value = target.res_target().val();
    const ExpressionFacts facts = expression_facts(value);
    EXPECT_EQ(fmt::format("{} {} {} {}", condition_operator(value), facts.columns, facts.constants,
                          expression_has_sublink(target)),
              c.expected);
  }
}

}  // namespace
}  // namespace trob::correlate
