/*
 * Exercises the rewriting of PostgreSQL EXPLAIN output in which string constants become value1,
 * value2 and so on and, on request, names become ident1, ident2 and so on. The first tests take
 * single steps: pulling literals and names out of one expression, and handing out placeholders.
 * The table tests then push whole plans through anonymize_plan_text by way of expect_anonymized
 * and compare the complete output. The later ones build long OR and AND chains, read rewritten
 * plans back as outlines, and set the two ways of passing a plan to anonymize_plan against each
 * other. The tests share helpers but no state, so they can run in any order.
 */
#include "anonymize/anonymize.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anonymize/plan_text.h"
#include "clean/plan_input.h"
#include "model/plan.h"

namespace trob::anonymize {
namespace {

// One row of the Expressions table. Both results are folded into one string, so a row states them
// together and a mismatch shows them side by side.
struct ExpressionCase {
  std::string name;
  std::string expression;
  // Has the form "literals: A|B; names: C|D". An empty list leaves nothing after its label, as in
  // "literals: ; names: note". Order counts and so do repeats: the row that compares kind twice
  // expects kind|kind.
  std::string expected;
};

// Literals come out in the order of the walk, names level by level. In "((id = 42) AND (ratio >
// 0.5) AND flag ...)" the bare flag sits one level above id and ratio, so it is listed first. In
// the rows that parse as SQL, types behind a cast and functions such as lower are not listed as
// names.
TEST(Expressions, LiteralsAndColumnNames) {
  // The rows differ in how far the expression can be parsed. Subplan references are not SQL, yet
  // the conditions around them must still give up their constants, while the same words inside a
  // literal belong to that literal. Where no reading works, as in the XMLTABLE row, a looser
  // collection takes over: it lists a keyword such as COLUMNS among the names, but still finds
  // each of the row's three literals.
  const std::vector<ExpressionCase> cases = {
      {"a text constant behind a cast", "((status)::text = 'shipped'::text)",
       "literals: shipped; names: status"},
      {"qualified names give every part", "((o.status)::text = 'x'::text)",
       "literals: x; names: o|status"},
      {"constants in walk order", "((kind = 'purchase'::text) OR (kind = 'refund'::text))",
       "literals: purchase|refund; names: kind|kind"},
      {"numbers, booleans and bit strings are not strings; names breadth first",
       "((id = 42) AND (ratio > 0.5) AND flag AND (bits = B'101'::bit(3)) AND (ok = true))",
       "literals: ; names: flag|id|ratio|bits|ok"},
      {"a quoted number is a string constant", "(amount > '500'::numeric)",
       "literals: 500; names: amount"},
      {"the empty string is left out", "(note <> ''::text)", "literals: ; names: note"},
      {"a doubled quote is one quote", "(name = 'it''s'::text)", "literals: it's; names: name"},
      {"a star names nothing", "o.*", "literals: ; names: o"},
      {"a sort key over a function", "lower((c.name)::text)", "literals: ; names: c|name"},
      {"quoted names keep their case", "(\"Region\" = 'EU'::text)", "literals: EU; names: Region"},
      {"a sort key with its direction reads as a select list", "t.created_at DESC",
       "literals: ; names: t|created_at"},
      {"a hashed subplan stands where a value would",
       "((a = 'x'::text) OR (NOT (hashed SubPlan 1)))", "literals: x; names: a"},
      {"so do a plain subplan and the alternatives of one",
       "((b = 'y'::text) OR (SubPlan 2) OR (alternatives: SubPlan 3 or hashed SubPlan 4))",
       "literals: y; names: b"},
      {"a subplan's name inside a literal is the literal's", "(note = 'see SubPlan 1'::text)",
       "literals: see SubPlan 1; names: note"},
      {"sort keys with NULLS and USING read as an ORDER BY",
       "((people.note || ' marker'::text)) DESC NULLS LAST, people.surname USING ~<~",
       "literals:  marker; names: people|surname|people|note"},
      {"an expression nothing reads still gives up its literals and names",
       "XMLTABLE(('/people/person'::text) PASSING ('<p>Mrs X</p>'::xml) COLUMNS name text "
       "PATH ('name'::text))",
       "literals: /people/person|<p>Mrs X</p>|name; names: COLUMNS|name|text"},
      {"a literal cut short by a line break gives up what it holds", "((note = 'line1",
       "literals: line1; names: note"},
      {"escape strings are read with their escapes",
       "((a)::text = E'tab\\there\\nO\\'Brien'::text)", "literals: tab\there\nO'Brien; names: a"},
  };
  for (const auto& c : cases) {
    // All rows run through the same assertion, so a failure's line number would not tell them
    // apart. The trace adds the row's name to each failure reported while it is in scope.
    SCOPED_TRACE(c.name);
    // fmt::join keeps only a view of the list it is given. Whatever the two calls return has to
    // outlive the formatting, which it does here because everything happens in one full
    // expression. A joined view stored in a variable for later use could be left dangling.
    EXPECT_EQ(fmt::format("literals: {}; names: {}",
                          fmt::join(expression_string_literals(c.expression), "|"),
                          fmt::join(expression_identifiers(c.expression), "|")),
              c.expected);
  }
}

// A text gets its number when it is first seen and keeps it afterwards. That stability is what
// lets a reader of an anonymized plan see that two conditions compare with the same constant.
TEST(Placeholders, SameTextSamePlaceholder) {
  // The first member is the prefix put before each number, the second the texts seen so far, empty
  // at the start. The map is changed by each call below, so the order of the calls decides the
  // numbers.
  PlaceholderMap values{"value", {}};
  std::vector<std::string> given;
  // Three distinct texts in five calls: shipped takes 1 and new takes 2, the second shipped gets 1
  // again, returned takes the next free number 3, and the last new goes back to 2. A repeat must
  // not use up a number, or returned would come out as value4.
  for (const char* text : {"shipped", "new", "shipped", "returned", "new"}) {
    given.push_back(assign_placeholder(values, text));
  }
  EXPECT_EQ(fmt::format("{}", fmt::join(given, " ")), "value1 value2 value1 value3 value2");
}

// One row for expect_anonymized: a whole EXPLAIN output going in and the whole rendered result
// coming out, so text that should stay untouched is checked as strictly as text that should
// change.
struct PlanCase {
  std::string name;
  std::string input;
  // With "no", names stay and the identifier count is 0. With "yes", names are replaced in
  // addition to the values, not instead of them.
  WithIdentifiers identifiers;
  // Begins with the line of counts that render puts before the plan, or with "error: " for an
  // input that is refused.
  std::string expected;
};

// Turns success and failure into one string, so that a table row can expect either without a
// second field. The counts go on a line of their own before the text; they are numbers of distinct
// values and names, not of replacements. One literal standing in two filters gives "1 value(s)".
std::string render(const std::expected<AnonymizedPlan, std::string>& result) {
  // Has to come before any use of the result, since the fields may only be read through the arrow
  // when the expected holds a value.
  if (!result) return "error: " + result.error();
  return fmt::format("{} value(s), {} identifier(s)\n{}", result->value_count,
                     result->identifier_count, result->text);
}

// Shared by the tables for values and identifiers. It uses EXPECT rather than ASSERT, so a failing
// row does not keep the rows after it from running.
void expect_anonymized(const std::vector<PlanCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The format is left to detection on purpose of the tables' mixed content: text plans, server
    // log excerpts, psql frames, JSON, YAML and XML all pass through this one call. A row
    // therefore also fails when its input is taken for another format.
    EXPECT_EQ(render(anonymize_plan_text(c.input, clean::InputFormat::auto_, c.identifiers)),
              c.expected);
  }
}

// Values are numbered from the longest down, and equal lengths in the order met. With 'abc' and
// 'abcd' the longer becomes value1 and the shorter value2; replacing abc first wherever it occurs
// would break abcd apart and leave its d behind. Three lengths show it again: 'not in the text'
// has 15 characters, '(52.52,13.405)' has 14 and 'x' has 1, hence value1, value2 and value3 even
// though the point is printed first.
TEST(AnonymizePlan, Values) {
  // Frames drawn by psql are kept aligned by display columns. Replacing x and yy by six-letter
  // placeholders adds 5 + 4 = 9 columns, so the whole box widens from 60 to 69 dashes. 東京 is two
  // characters but four columns wide, so value1 adds two columns and the padding drops from 17
  // spaces to 15. A 21-character literal that shrinks to 6 gets 15 spaces before its wrap marker.
  // Escaped JSON and XML literals are matched in their decoded form, and the quotes around them
  // come back unescaped.
  expect_anonymized({
      {"one literal in two nodes is one value",
       "Nested Loop  (cost=0.00..2.05 rows=1 width=8)\n"
       "  ->  Seq Scan on orders  (cost=0.00..1.01 rows=1 width=4)\n"
       "        Filter: ((status)::text = 'shipped'::text)\n"
       "  ->  Seq Scan on returns  (cost=0.00..1.01 rows=1 width=4)\n"
       "        Filter: ((status)::text = 'shipped'::text)\n",
       WithIdentifiers::no,
       "1 value(s), 0 identifier(s)\n"
       "Nested Loop  (cost=0.00..2.05 rows=1 width=8)\n"
       "  ->  Seq Scan on orders  (cost=0.00..1.01 rows=1 width=4)\n"
       "        Filter: ((status)::text = 'value1'::text)\n"
       "  ->  Seq Scan on returns  (cost=0.00..1.01 rows=1 width=4)\n"
       "        Filter: ((status)::text = 'value1'::text)\n"},
      {"the longer of two overlapping literals comes first",
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: ((a = 'abc'::text) OR (a = 'abcd'::text))\n",
       WithIdentifiers::no,
       "2 value(s), 0 identifier(s)\n"
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: ((a = 'value2'::text) OR (a = 'value1'::text))\n"},
      {"numbers and empty literals stay",
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4) (actual time=0.010..0.020 rows=1 loops=1)\n"
       "  Filter: ((id = 42) AND (note <> ''::text))\n",
       WithIdentifiers::no,
       "0 value(s), 0 identifier(s)\n"
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4) (actual time=0.010..0.020 rows=1 loops=1)\n"
       "  Filter: ((id = 42) AND (note <> ''::text))\n"},
      {"a literal with a quote in it goes as a whole",
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: (name = 'it''s'::text)\n",
       WithIdentifiers::no,
       "1 value(s), 0 identifier(s)\n"
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: (name = 'value1'::text)\n"},
      {"a number the plan prints in quotes is a string constant",
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: (amount > '500'::numeric)\n",
       WithIdentifiers::no,
       "1 value(s), 0 identifier(s)\n"
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: (amount > 'value1'::numeric)\n"},
      {"a literal that reads like a placeholder keeps its own",
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: ((a = 'value1'::text) OR (a = 'abcdefg'::text))\n",
       WithIdentifiers::no,
       "2 value(s), 0 identifier(s)\n"
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: ((a = 'value2'::text) OR (a = 'value1'::text))\n"},
      {"an apostrophe outside SQL does not hide the literals after it",
       "2026-12-16 05:42:55.438 UTC [12859] LOG:  duration: 0.050 ms  plan:\n"
       "\tQuery Text: select /* don't */ * from orders where status = 'shipped'\n"
       "\tSeq Scan on orders  (cost=0.00..1.01 rows=1 width=4)\n"
       "\t  Filter: (status = 'shipped'::text)\n",
       WithIdentifiers::no,
       "1 value(s), 0 identifier(s)\n"
       "2026-12-16 05:42:55.438 UTC [12859] LOG:  duration: 0.050 ms  plan:\n"
       "\tQuery Text: select /**/ * from orders where status = 'value1'\n"
       "\tSeq Scan on orders  (cost=0.00..1.01 rows=1 width=4)\n"
       "\t  Filter: (status = 'value1'::text)\n"},
      {"a filter with a subplan in it",
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: ((a = 'x'::text) OR (NOT (hashed SubPlan 1)))\n",
       WithIdentifiers::no,
       "1 value(s), 0 identifier(s)\n"
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: ((a = 'value1'::text) OR (NOT (hashed SubPlan 1)))\n"},
      {"a literal in a key the reader keeps aside",
       "Index Scan using people_location_idx on people  (cost=0.28..1876.28 rows=20000 width=20)\n"
       "  Order By: (location <-> '(52.52,13.405)'::point)\n"
       "  Filter: (note <> 'not in the text'::text OR note <> 'x'::text)\n",
       WithIdentifiers::no,
       "3 value(s), 0 identifier(s)\n"
       "Index Scan using people_location_idx on people  (cost=0.28..1876.28 rows=20000 width=20)\n"
       "  Order By: (location <-> 'value2'::point)\n"
       "  Filter: (note <> 'value1'::text OR note <> 'value3'::text)\n"},
      {"JSON written with ASCII escapes",
       R"j([{"Plan": {"Node Type": "Seq Scan", "Relation Name": "people", "Alias": "people", )j"
       R"j("Filter": "(surname = \u0027O\u0027\u0027Brien\u0027::text OR surname = 'M\u00fcller'::text)"}}])j",
       WithIdentifiers::no,
       "2 value(s), 0 identifier(s)\n"
       R"j([{"Plan": {"Node Type": "Seq Scan", "Relation Name": "people", "Alias": "people", )j"
       R"j("Filter": "(surname = 'value1'::text OR surname = 'value2'::text)"}}])j"},
      {"XML written with character references",
       "<explain xmlns=\"http://www.postgresql.org/2009/explain\"><Query><Plan>"
       "<Node-Type>Seq Scan</Node-Type><Relation-Name>people</Relation-Name>"
       "<Filter>(surname = &#39;O&#39;&#39;Brien&#39;::text OR surname = '&#xe9;t&#233;'::text)"
       "</Filter></Plan></Query></explain>",
       WithIdentifiers::no,
       "2 value(s), 0 identifier(s)\n"
       "<explain xmlns=\"http://www.postgresql.org/2009/explain\"><Query><Plan>"
       "<Node-Type>Seq Scan</Node-Type><Relation-Name>people</Relation-Name>"
       "<Filter>(surname = 'value1'::text OR surname = 'value2'::text)"
       "</Filter></Plan></Query></explain>"},
      {"a query text line that ends in an operator keeps its spacing",
       "2026-12-16 05:42:55.438 UTC [12859] LOG:  duration: 0.050 ms  plan:\n"
       "\tQuery Text: select * from orders where status = 'shipped' ||\n"
       "\t  'x'\n"
       "\tSeq Scan on orders  (cost=0.00..1.01 rows=1 width=4)\n"
       "\t  Filter: ((status)::text = ('shipped'::text || 'x'::text))\n",
       WithIdentifiers::no,
       "2 value(s), 0 identifier(s)\n"
       "2026-12-16 05:42:55.438 UTC [12859] LOG:  duration: 0.050 ms  plan:\n"
       "\tQuery Text: select * from orders where status = 'value1' ||\n"
       "\t  'value2'\n"
       "\tSeq Scan on orders  (cost=0.00..1.01 rows=1 width=4)\n"
       "\t  Filter: ((status)::text = ('value1'::text || 'value2'::text))\n"},
      {"psql's borders move out when a line outgrows them",
       "+------------------------------------------------------------+\n"
       "|                         QUERY PLAN                         |\n"
       "+------------------------------------------------------------+\n"
       "| Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)            |\n"
       "|   Filter: ((a = 'x'::text) OR (b = 'yy'::text) OR (c = 1)) |\n"
       "+------------------------------------------------------------+\n"
       "(2 rows)\n",
       WithIdentifiers::no,
       "2 value(s), 0 identifier(s)\n"
       "+---------------------------------------------------------------------+\n"
       "|                         QUERY PLAN                                  |\n"
       "+---------------------------------------------------------------------+\n"
       "| Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)                     |\n"
       "|   Filter: ((a = 'value2'::text) OR (b = 'value1'::text) OR (c = 1)) |\n"
       "+---------------------------------------------------------------------+\n"
       "(2 rows)\n"},
      {"psql's borders stay in their column when a wide character goes",
       "+-------------------------------------------------+\n"
       "|                   QUERY PLAN                    |\n"
       "+-------------------------------------------------+\n"
       "| Seq Scan on t  (cost=0.00..1.01 rows=1 width=4) |\n"
       "|   Filter: (city = '東京'::text)                 |\n"
       "+-------------------------------------------------+\n"
       "(2 rows)\n",
       WithIdentifiers::no,
       "1 value(s), 0 identifier(s)\n"
       "+-------------------------------------------------+\n"
       "|                   QUERY PLAN                    |\n"
       "+-------------------------------------------------+\n"
       "| Seq Scan on t  (cost=0.00..1.01 rows=1 width=4) |\n"
       "|   Filter: (city = 'value1'::text)               |\n"
       "+-------------------------------------------------+\n"
       "(2 rows)\n"},
      {"psql's wrap markers stay in their column when a line shrinks",
       "                        QUERY PLAN                       \n"
       "---------------------------------------------------------\n"
       " [                                                       +\n"
       "   {                                                     +\n"
       "     \"Plan\": {                                           +\n"
       "       \"Node Type\": \"Seq Scan\",                          +\n"
       "       \"Relation Name\": \"t\",                             +\n"
       "       \"Filter\": \"(note = 'a much longer literal'::text)\"+\n"
       "     }                                                   +\n"
       "   }                                                     +\n"
       " ]\n"
       "(1 row)\n",
       WithIdentifiers::no,
       "1 value(s), 0 identifier(s)\n"
       "                        QUERY PLAN                       \n"
       "---------------------------------------------------------\n"
       " [                                                       +\n"
       "   {                                                     +\n"
       "     \"Plan\": {                                           +\n"
       "       \"Node Type\": \"Seq Scan\",                          +\n"
       "       \"Relation Name\": \"t\",                             +\n"
       "       \"Filter\": \"(note = 'value1'::text)\"               +\n"
       "     }                                                   +\n"
       "   }                                                     +\n"
       " ]\n"
       "(1 row)\n"},
      {"JSON holds quotes and backslashes escaped",
       R"j([{"Plan": {"Node Type": "Seq Scan", "Relation Name": "t", "Alias": "t", )j"
       R"j("Filter": "(note ~ '^\\d+\"x'::text)"}}])j",
       WithIdentifiers::no,
       "1 value(s), 0 identifier(s)\n"
       R"j([{"Plan": {"Node Type": "Seq Scan", "Relation Name": "t", "Alias": "t", )j"
       R"j("Filter": "(note ~ 'value1'::text)"}}])j"},
      {"XML holds angle brackets escaped",
       "<explain xmlns=\"http://www.postgresql.org/2009/explain\"><Query><Plan>"
       "<Node-Type>Seq Scan</Node-Type><Relation-Name>t</Relation-Name>"
       "<Filter>(note = '&lt;b&gt;'::text)</Filter></Plan></Query></explain>",
       WithIdentifiers::no,
       "1 value(s), 0 identifier(s)\n"
       "<explain xmlns=\"http://www.postgresql.org/2009/explain\"><Query><Plan>"
       "<Node-Type>Seq Scan</Node-Type><Relation-Name>t</Relation-Name>"
       "<Filter>(note = 'value1'::text)</Filter></Plan></Query></explain>"},
      {"a stray quote in a condition hides no literal after it",
       "Bitmap Heap Scan on golf  (cost=780.29..826.90 rows=1 width=37)\n"
       "  Recheck Cond: ((hotel = tango.hotel) AND (hotel = ANY ('{1,2}'::integer[])))\n"
       "  ->  Bitmap Index Scan on mike_uniform  (cost=0.00..523.24 rows=52187 width=0)\n"
       "        Index Cond: ((hotel ' tango.hotel) AND (hotel = ANY ('{1,2}'::integer[])))\n",
       WithIdentifiers::no,
       "2 value(s), 0 identifier(s)\n"
       "Bitmap Heap Scan on golf  (cost=780.29..826.90 rows=1 width=37)\n"
       "  Recheck Cond: ((hotel = tango.hotel) AND (hotel = ANY ('value2'::integer[])))\n"
       "  ->  Bitmap Index Scan on mike_uniform  (cost=0.00..523.24 rows=52187 width=0)\n"
       "        Index Cond: ((hotel 'value1'value2'::integer[])))\n"},
      {"nor does one in a line the reader could not place",
       "Nested Loop  (cost=0.85..51196.65 rows=1 width=58)\n"
       "  ->  Index Scan using t_idx on t  (cost=0.42..2.65 rows=1 width=20)\n"
       "        Index Cond: (day = '2024-01-01'::date)\n"
       "  ->  Bitmap Heap Scan on golf  (cost=780.29..826.90 rows=1 width=37)\n"
       "        Recheck C2024-01-01'::date) AND (hotel = ANY ('{1,2}'::integer[])))\n"
       "        Filter: (hotel = ANY ('{1,2}'::integer[]))\n",
       WithIdentifiers::no,
       "3 value(s), 0 identifier(s)\n"
       "Nested Loop  (cost=0.85..51196.65 rows=1 width=58)\n"
       "  ->  Index Scan using t_idx on t  (cost=0.42..2.65 rows=1 width=20)\n"
       "        Index Cond: (day = 'value2'::date)\n"
       "  ->  Bitmap Heap Scan on golf  (cost=780.29..826.90 rows=1 width=37)\n"
       "        Recheck C2024-01-01'value1'value3'::integer[])))\n"
       "        Filter: (hotel = ANY ('value3'::integer[]))\n"},
      {"a literal cut at a line break takes no line of the plan with it",
       "Seq Scan on people  (cost=0.00..515.00 rows=21 width=14) "
       "(actual time=4.417..30.765 rows=20 loops=1)\n"
       "  Filter: ((note = 'line1\n"
       "line2::text) OR (note = 'tab here'::text))\n"
       "Settings: work_mem = '8MB'\n"
       "Planning Time: 5.138 ms\n"
       "Execution Time: 30.892 ms '::text\n",
       WithIdentifiers::no,
       "2 value(s), 0 identifier(s)\n"
       "Seq Scan on people  (cost=0.00..515.00 rows=21 width=14) "
       "(actual time=4.417..30.765 rows=20 loops=1)\n"
       "  Filter: ((note = 'value2\n"
       "line2::text) OR (note = 'value1'::text))\n"
       "Settings: work_mem = '8MB'\n"
       "Planning Time: 5.138 ms\n"
       "Execution Time: 30.892 ms '::text\n"},
      {"a text that is no plan", "hello\n", WithIdentifiers::no,
       "error: input doesn't look like EXPLAIN output in any format (text, JSON, YAML, or XML)"},
  });
}

// Names follow the same rule of longest first: orders and status have six letters each, and the
// relation is met first, so they become ident1 and ident2, and the alias o becomes ident3.
// Replacement works on whole names and keeps the quotes the server printed, so "User" turns into
// "ident3" with its quotes. A relation and an alias that are spelled alike share one placeholder
// and count once.
TEST(AnonymizePlan, Identifiers) {
  // Many rows give columns the names of words that EXPLAIN prints itself, such as rows, using,
  // Memory, cost, time or shared. The same word must change inside a condition and stay in a
  // header, a figure or a label. With a relation called 2024, the quoted "2024" is renamed while
  // the bare "Plan Rows": 2024 stays. With an alias e, the header's rows=e stays too. XML tags and
  // YAML keys are held to the same rule.
  expect_anonymized({
      {"relation, alias and column, longest first",
       "Seq Scan on orders o  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: (o.status = 'x'::text)\n",
       WithIdentifiers::yes,
       "1 value(s), 3 identifier(s)\n"
       "Seq Scan on ident1 ident3  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: (ident3.ident2 = 'value1'::text)\n"},
      {"a name only inside longer words stays",
       "Seq Scan on orders_archive o  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: (o.myorders > 1)\n"
       "Trigger for orders: time=0.100 calls=1\n",
       WithIdentifiers::yes,
       "0 value(s), 3 identifier(s)\n"
       "Seq Scan on ident1 ident3  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: (ident3.ident2 > 1)\n"
       "Trigger for orders: time=0.100 calls=1\n"},
      {"names the plan quotes are renamed inside their quotes",
       "Index Scan using \"User_pkey\" on public.\"User\" u  (cost=0.29..8.30 rows=1 width=4)\n"
       "  Index Cond: (u.id = 1)\n",
       WithIdentifiers::yes,
       "0 value(s), 5 identifier(s)\n"
       "Index Scan using \"ident1\" on ident2.\"ident3\" ident5  (cost=0.29..8.30 rows=1 width=4)\n"
       "  Index Cond: (ident5.ident4 = 1)\n"},
      {"a name with a character outside words is replaced where the server quoted it",
       "Seq Scan on \"order-items\" oi  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: (oi.qty > 1)\n",
       WithIdentifiers::yes,
       "0 value(s), 3 identifier(s)\n"
       "Seq Scan on \"ident1\" ident3  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: (ident3.ident2 > 1)\n"},
      {"EXPLAIN's and psql's words stay whatever the columns are called",
       "                      QUERY PLAN\n"
       "---------------------------------------------------------------------------\n"
       " Sort  (cost=8.31..8.32 rows=1 width=36)\n"
       "   Sort Key: external, \"Memory\"\n"
       "   Sort Method: external merge  Memory: 25kB\n"
       "   ->  Index Scan using batches_idx on plan  (cost=0.29..8.30 rows=1 width=36)\n"
       "         Index Cond: (\"using\" = 1)\n"
       "         Filter: (\"on\" AND batches AND \"rows\")\n"
       "(6 rows)\n",
       WithIdentifiers::yes,
       "0 value(s), 8 identifier(s)\n"
       "                      QUERY PLAN\n"
       "---------------------------------------------------------------------------\n"
       " Sort  (cost=8.31..8.32 rows=1 width=36)\n"
       "   Sort Key: ident2, \"ident4\"\n"
       "   Sort Method: external merge  Memory: 25kB\n"
       "   ->  Index Scan using ident1 on ident6  (cost=0.29..8.30 rows=1 width=36)\n"
       "         Index Cond: (\"ident5\" = 1)\n"
       "         Filter: (\"ident8\" AND ident3 AND \"ident7\")\n"
       "(6 rows)\n"},
      {"a node header is no subplan's label, whatever the names",
       "Append  (cost=0.01..0.10 rows=3 width=4)\n"
       "  CTE init\n"
       "    ->  Function Scan on pg_sleep  (cost=0.00..0.01 rows=1 width=4)\n"
       "  ->  CTE Scan on init init_1  (cost=0.00..0.02 rows=1 width=4)\n"
       "  ->  CTE Scan on init Scan  (cost=0.00..0.02 rows=1 width=4)\n",
       WithIdentifiers::yes,
       "0 value(s), 4 identifier(s)\n"
       "Append  (cost=0.01..0.10 rows=3 width=4)\n"
       "  CTE ident3\n"
       "    ->  Function Scan on ident1  (cost=0.00..0.01 rows=1 width=4)\n"
       "  ->  CTE Scan on ident3 ident2  (cost=0.00..0.02 rows=1 width=4)\n"
       "  ->  CTE Scan on ident3 ident4  (cost=0.00..0.02 rows=1 width=4)\n"},
      {"a header's figures stay whatever they hold",
       "Sort  (cost=29.99..30.00 rows=4 width=19) (actual time=0.018..0.018 rows=e loops=5570)\r\n"
       "  Sort Key: status\r\n"
       "  ->  Index Scan using ev_idx on events e  (cost=0.00..29.95 rows=4 width=19) "
       "(actual time=0.006..0.012 rows=6 loops=5570)\r\n"
       "        Index Cond: (e.id = $0)\r\n",
       WithIdentifiers::yes,
       "0 value(s), 5 identifier(s)\n"
       "Sort  (cost=29.99..30.00 rows=4 width=19) (actual time=0.018..0.018 rows=e loops=5570)\r\n"
       "  Sort Key: ident3\r\n"
       "  ->  Index Scan using ident2 on ident1 ident5  (cost=0.00..29.95 rows=4 width=19) "
       "(actual time=0.006..0.012 rows=6 loops=5570)\r\n"
       "        Index Cond: (ident5.ident4 = $0)\r\n"},
      {"a name that is a number is replaced where it is quoted, and the figures stay",
       "[{\"Plan\": {\"Node Type\": \"Seq Scan\", \"Relation Name\": \"2024\", "
       "\"Alias\": \"2024\", \"Total Cost\": 35.50, \"Plan Rows\": 2024, \"Plan Width\": 4}}]",
       WithIdentifiers::yes,
       "0 value(s), 1 identifier(s)\n"
       "[{\"Plan\": {\"Node Type\": \"Seq Scan\", \"Relation Name\": \"ident1\", "
       "\"Alias\": \"ident1\", \"Total Cost\": 35.50, \"Plan Rows\": 2024, \"Plan Width\": 4}}]"},
      {"a header whose name part holds the cost keeps its cost",
       "Seq Scan on cycle_Unique(cost=0.00..507.40 rows=980 width=4)\n", WithIdentifiers::yes,
       "0 value(s), 0 identifier(s)\n"
       "Seq Scan on cycle_Unique(cost=0.00..507.40 rows=980 width=4)\n"},
      {"columns named like figures leave the figures alone",
       "Seq Scan on products  (cost=0.00..20.00 rows=5 width=8) "
       "(actual time=0.010..0.100 rows=3 loops=1)\n"
       "  Filter: ((cost > 10) AND (\"time\" > 5) AND (actual < 3) AND (temp > 1))\n"
       "  Rows Removed by Filter: 2\n"
       "  Buffers: shared hit=3 read=1, temp read=4 written=4\n",
       WithIdentifiers::yes,
       "0 value(s), 5 identifier(s)\n"
       "Seq Scan on ident1  (cost=0.00..20.00 rows=5 width=8) "
       "(actual time=0.010..0.100 rows=3 loops=1)\n"
       "  Filter: ((ident3 > 10) AND (\"ident4\" > 5) AND (ident2 < 3) AND (ident5 > 1))\n"
       "  Rows Removed by Filter: 2\n"
       "  Buffers: shared hit=3 read=1, temp read=4 written=4\n"},
      {"figure keys of older and newer servers stay too",
       "Seq Scan on events  (cost=0.00..20.00 rows=5 width=8) "
       "(actual time=0.010..0.100 rows=3 loops=1)\n"
       "  Filter: (deleted AND shared AND (output > 1))\n"
       "  I/O Timings: shared/local read=0.010\n"
       "Planning Time: 0.050 ms\n"
       "Serialization: time=0.010 ms  output=1kB  format=text\n"
       "Execution Time: 0.200 ms\n",
       WithIdentifiers::yes,
       "0 value(s), 4 identifier(s)\n"
       "Seq Scan on ident2  (cost=0.00..20.00 rows=5 width=8) "
       "(actual time=0.010..0.100 rows=3 loops=1)\n"
       "  Filter: (ident1 AND ident3 AND (ident4 > 1))\n"
       "  I/O Timings: shared/local read=0.010\n"
       "Planning Time: 0.050 ms\n"
       "Serialization: time=0.010 ms  output=1kB  format=text\n"
       "Execution Time: 0.200 ms\n"},
      {"XML markup stays whatever the names",
       "<?xml version=\"1.0\"?>\n"
       "<explain xmlns=\"http://www.postgresql.org/2009/explain\"><Query><Plan>"
       "<Node-Type>Seq Scan</Node-Type><Relation-Name>docs</Relation-Name>"
       "<Filter>((version &gt; 1) AND explain)</Filter></Plan></Query></explain>",
       WithIdentifiers::yes,
       "0 value(s), 3 identifier(s)\n"
       "<?xml version=\"1.0\"?>\n"
       "<explain xmlns=\"http://www.postgresql.org/2009/explain\"><Query><Plan>"
       "<Node-Type>Seq Scan</Node-Type><Relation-Name>ident3</Relation-Name>"
       "<Filter>((ident2 &gt; 1) AND ident1)</Filter></Plan></Query></explain>"},
      {"YAML keys stay, its values are renamed",
       "- Plan: \n"
       "    Node Type: \"Seq Scan\"\n"
       "    Relation Name: \"orders\"\n"
       "    Alias: \"o\"\n"
       "    Filter: \"((o.note)::text = 'a\\\\b'::text)\"\n",
       WithIdentifiers::yes,
       "1 value(s), 3 identifier(s)\n"
       "- Plan: \n"
       "    Node Type: \"Seq Scan\"\n"
       "    Relation Name: \"ident1\"\n"
       "    Alias: \"ident3\"\n"
       "    Filter: \"((ident3.ident2)::text = 'value1'::text)\"\n"},
  });
}

// The plan as read back: its nodes with their types and the keys they carry,
// the names in their targets and conditions, and the summary.
std::string outline(const model::Plan& plan) {
  std::string out;
  // Preorder puts a parent before its children, which is also the order in which a text plan
  // prints its nodes. The ids index plan.nodes. Depth is not printed, so the outline shows nesting
  // only through this order and the relationship word.
  for (const model::NodeId id : model::preorder_node_ids(plan)) {
    const model::PlanNode& node = plan.nodes[id];
    // Gives the node's line its start, for example "Sort (root)" or "Index Scan (outer)". If a
    // placeholder had found its way into a node's type, or a header could no longer be read, it
    // would show here.
    out += fmt::format("{} ({})", std::string_view(*node.raw_type),
                       model::word(node.relationship.kind));
    // Nodes such as Sort act on no relation and have no target, so their line ends after the
    // relationship.
    if (node.target) {
      const model::Target& target = *node.target;
      // The first element spells out std::pair because the list's element type is deduced from it;
      // the braced elements after it are converted to that type. All four views therefore need to
      // have the same type.
      for (const auto& [key, name] : {std::pair{"schema", target.schema.view()},
                                      {"name", target.name.view()},
                                      {"alias", target.alias.view()},
                                      {"index", target.index.view()}}) {
        // Absent parts print nothing, so a relation without a schema starts at name=. An alias
        // equal to the relation's name is still printed: "on items" with no alias in the text
        // gives name=ident3 alias=ident3.
        if (name) out += fmt::format(" {}={}", key, *name);
      }
    }
    // Ends the node's own line. What follows for this node is indented by two spaces whatever its
    // depth in the tree.
    out += '\n';
    const model::NodeDetail& detail = *node.detail;
    // The order is fixed here and does not follow the input. A text plan that prints Index Cond
    // before Filter still gives an outline with Filter first, which lets the JSON, YAML and XML
    // rows share one expected outline. The pairs hold pointers, so no condition text is copied.
    for (const auto& [key, text] : {std::pair{"Filter", &detail.filter},
                                    {"Index Cond", &detail.index_cond},
                                    {"Recheck Cond", &detail.recheck_cond},
                                    {"Hash Cond", &detail.rare->hash_cond}}) {
      // The first star reaches the field and tests whether it holds a text, the second reaches the
      // text. A condition whose label had been renamed by mistake would be missing from its place
      // here.
      if (*text) out += fmt::format("  {}: {}\n", key, **text);
    }
    // Two lists rather than single texts, again in a fixed order: Sort Key comes before Output
    // although a verbose text plan prints Output first. Items are joined by a comma and a space.
    for (const auto& [key, items] :
         {std::pair{"Sort Key", &detail.rare->sort_key}, {"Output", &detail.output}}) {
      if (!(*items)->empty()) out += fmt::format("  {}: {}\n", key, fmt::join(**items, ", "));
    }
    // Only the method is shown, not the memory figure beside it. The line is still printed when
    // the sort details carry no method, with nothing after the colon.
    if (detail.rare->sort)
      out += fmt::format("  Sort Method: {}\n", detail.rare->sort->method.value_or(""));
    // Holds keys that the reader kept without a field of their own, such as Scan Direction in the
    // JSON, YAML and XML rows. Printing them makes a label the reader no longer recognizes
    // visible. Fields that are parsed but not listed in this function, such as the rows removed by
    // a filter, do not appear at all.
    for (const auto& [key, value] : node.extra) out += fmt::format("  extra {}: {}\n", key, value);
  }
  // The plan's own lines follow after the last node. Numbers are printed in their shortest form,
  // so 0.100 in the input is expected as 0.1.
  if (plan.planning_time_ms) out += fmt::format("Planning Time: {}\n", *plan.planning_time_ms);
  // Triggers carry names as well. In the summary row audit_events, with 12 letters the longest
  // name of the plan, becomes ident1, and the relation events becomes ident5 here just as in the
  // node headers.
  for (const model::Trigger& trigger : plan.triggers) {
    out += fmt::format("Trigger {} on {}: {} calls\n", trigger.name, trigger.relation.value_or(""),
                       trigger.calls.value_or(0));
  }
  // Enough to show that the JIT block was still recognized, although the plan has a column called
  // "JIT" that was renamed.
  if (plan.jit) out += fmt::format("JIT: {} functions\n", plan.jit->functions.value_or(0));
  // Settings come back with their own names and values: work_mem = 64MB is expected unchanged,
  // even though it stands in quotes in the input and a column is called "Settings".
  for (const auto& [key, value] : plan.settings)
    out += fmt::format("Setting {} = {}\n", key, value);
  if (plan.execution_time_ms) out += fmt::format("Execution Time: {}\n", *plan.execution_time_ms);
  // The counterpart of the node's extra keys for the plan as a whole. The expected outlines
  // contain no such line, so a summary label that ended up here would fail its row.
  for (const auto& [key, value] : plan.extra) out += fmt::format("extra {}: {}\n", key, value);
  return out;
}

// A long IN list written as ORs: the server prints the chain flat, thousands
// of terms deep, and every one of its literals must still go.
TEST(AnonymizePlan, LongOrChain) {
  std::string filter;
  // Gives "(ssn = 'chain-1'::text) OR (ssn = 'chain-2'::text)" and so on. The first term has no
  // operator before it, and each constant occurs once, which makes the number of distinct values
  // equal to the number of terms.
  for (int i = 1; i <= 7000; ++i) {
    filter += fmt::format("{}(ssn = 'chain-{}'::text)", i == 1 ? "" : " OR ", i);
  }
  // The added parentheses enclose the whole chain, as they would in a printed filter with several
  // terms. The adjacent string literals are joined at compile time, before the first plus is
  // applied.
  const std::string plan =
      "Aggregate  (cost=100.00..100.01 rows=1 width=8)\n"
      "  ->  Seq Scan on people  (cost=0.00..99.00 rows=7000 width=0)\n"
      "        Filter: (" +
      filter + ")\n";
  // Both modes are run because names are collected and replaced in addition to the literals, and
  // that work has to cope with a chain of this length too.
  for (const auto identifiers : {WithIdentifiers::no, WithIdentifiers::yes}) {
    const auto anonymized = anonymize_plan_text(plan, clean::InputFormat::auto_, identifiers);
    // Must be fatal, as the lines below read through the result. The message after it is evaluated
    // only on failure, which matters because error() may not be called on a result that holds a
    // value.
    ASSERT_TRUE(anonymized.has_value()) << anonymized.error();
    EXPECT_EQ(anonymized->value_count, 7000u);
    // The prefix is shared by all 7000 constants, so one search covers them all.
    EXPECT_EQ(anonymized->text.find("chain-"), std::string::npos);
    // Shows that the numbering runs to the end of the chain. Longer texts are numbered first: the
    // 6001 constants with four digits take 1 to 6001, the 900 with three digits end at 6901, the
    // 90 with two end at 6991, and the nine with one digit take 6992 to 7000.
    EXPECT_NE(anonymized->text.find(" = 'value7000'::text)"), std::string::npos);
    if (identifiers == WithIdentifiers::yes) {
      // The two names are the relation people and the column ssn. Counting 7000 uses of ssn as one
      // name is part of what is checked.
      EXPECT_EQ(anonymized->identifier_count, 2u);
      EXPECT_EQ(anonymized->text.find("ssn"), std::string::npos);
    }
  }
}

// A long chain is read term by term, yet the placeholders must come out as
// from one reading of the whole: the same chain inside one more pair of
// parentheses, which the grammar drops and which keeps it from being taken
// apart, is the reference. Every value has the same length, so the numbers
// follow the order in which the values are met, and the terms put them at
// different depths.
TEST(AnonymizePlan, LongChainsReadAsAWhole) {
  // Each pattern is filled with a number padded to six digits, and doubled braces stand for single
  // ones: number 1 gives "((b = 'k000001'::text) AND (c = ANY ('{k1,k2}'::text[])))". Between them
  // the patterns cover a nested AND and OR, an array, a NOT, a quoted name, a cast column, a
  // doubled quote and a plain number, so terms differ in depth and in what they contribute.
  const std::vector<std::string> forms = {
      "(a = 'k{:06}'::text)",
      "((b = 'k{:06}'::text) AND (c = ANY ('{{k1,k2}}'::text[])))",
      "(d ~~ 'k{:06}'::text)",
      "(NOT (x.\"Quoted Col\" = 'k{:06}'::text))",
      "((f)::text = 'k{:06}'::text)",
      "(g = 'it''s k{:06}'::text)",
      "(((h = 'k{:06}'::text) OR (h IS NULL)) AND (i > 5))",
  };
  // Produces an opening parenthesis, the given first term, 3000 further terms joined by the
  // operator, and a closing parenthesis. The first term is a parameter because the third chain
  // needs one that is itself an OR.
  const auto chain = [&](std::string_view op, std::string_view first) {
    std::string out = "(" + std::string(first);
    for (int i = 0; i < 3000; ++i) {
      out += fmt::format(" {} ", op);
      // The patterns are taken in turn, so term 5 is (g = 'it''s k000005'::text) and term 7 starts
      // over with the first pattern. fmt checks format strings at compile time; fmt::runtime is
      // needed because these are picked while the test runs.
      out += fmt::format(fmt::runtime(forms[static_cast<std::size_t>(i) % forms.size()]), i);
    }
    return out + ")";
  };
  // The filter is the last thing in the plan, followed by just a line break. The placing of the
  // closing parenthesis further down relies on that.
  const auto plan_with = [](std::string_view filter) {
    return "Seq Scan on people  (cost=0.00..99.00 rows=7000 width=0)\n  Filter: " +
           std::string(filter) + "\n";
  };
  // The third chain begins "(((y = 'a'::text) OR (y = 'b')) OR ...". Its first term is a chain
  // with the same operator but in parentheses of its own, so taking the outer chain apart must
  // treat it as one term and still number its two values as a whole reading would.
  const std::vector<std::pair<std::string, std::string>> chains = {
      {"an OR chain", chain("OR", "(z = 'first0'::text)")},
      {"an AND chain", chain("AND", "(z = 'first0'::text)")},
      {"an OR chain whose first term is one too", chain("OR", "((y = 'a'::text) OR (y = 'b'))")},
  };
  for (const auto& [name, filter] : chains) {
    for (const auto identifiers : {WithIdentifiers::no, WithIdentifiers::yes}) {
      SCOPED_TRACE(name);
      // The chain as a plan would print it, which is the form that gets read term by term.
      const auto split =
          anonymize_plan_text(plan_with(filter), clean::InputFormat::auto_, identifiers);
      // The same filter with one more pair of parentheses around it. It means the same and holds
      // the same literals and names, so placeholders and counts have to agree with the first run.
      const auto whole = anonymize_plan_text(plan_with("(" + filter + ")"),
                                             clean::InputFormat::auto_, identifiers);
      ASSERT_TRUE(split.has_value()) << split.error();
      ASSERT_TRUE(whole.has_value()) << whole.error();
      // The two inputs differ by a pair of parentheses, so the two outputs must differ by that
      // pair as well. Adding it to the first output gives the text the second run should produce.
      std::string expected = split->text;
      // "Filter: " is eight characters long, so this points at the parenthesis that opens the
      // chain. Replacing zero characters there is an insertion: "Filter: (z" becomes "Filter:
      // ((z".
      expected.replace(expected.find("Filter: (") + 8, 0, "(");
      // Searched from the end, since the header and every term contain closing parentheses too.
      // The last one of the plan closes the chain, and the new one goes right behind it, before
      // the line break.
      expected.insert(expected.rfind(')') + 1, ")");
      EXPECT_EQ(whole->text, expected);
      // Equal texts do not prove equal counts, which are returned as separate fields, so both are
      // compared on their own.
      EXPECT_EQ(whole->value_count, split->value_count);
      EXPECT_EQ(whole->identifier_count, split->identifier_count);
      // Comparing the two runs would not notice a constant that both left in place. This looks for
      // the prefix shared by k000000 to k000999 in the output itself.
      EXPECT_EQ(split->text.find("k000"), std::string::npos);
    }
  }
}

// One row for the round trip through anonymizing and parsing again.
struct ReadBackCase {
  std::string name;
  std::string input;
  // An outline of the plan as read back, not the rewritten text. Layout and figures that outline
  // leaves out are therefore not compared, while a lost label or a misplaced name is.
  std::string expected;
};

// Quoted columns named like EXPLAIN's own words ("Name", "Index", "Sort",
// "Filter", as ORMs create them): the rewritten plan must still read as the
// same plan, with only the names in its targets and conditions renamed.
TEST(AnonymizePlan, ColumnsNamedLikeExplainWords) {
  // The same kind of plan in each input format, with the numbers again going by length. In the
  // JSON, YAML and XML rows items_index takes ident1, Filter ident2, items and Index ident3 and
  // ident4, and Sort and Name ident5 and ident6. So "Filter": "(\"Filter\" AND ...)" must keep its
  // key and rename only the column inside, and a node of type Sort must keep its type next to a
  // sort key called "Sort".
  const std::vector<ReadBackCase> cases = {
      {"text",
       "Sort  (cost=8.31..8.32 rows=1 width=36) (actual time=0.030..0.031 rows=1 loops=1)\n"
       "  Output: items.\"Name\", items.\"Sort\"\n"
       "  Sort Key: items.\"Sort\"\n"
       "  Sort Method: quicksort  Memory: 25kB\n"
       "  ->  Index Scan using items_index on public.items  (cost=0.29..8.30 rows=1 width=36) "
       "(actual time=0.010..0.012 rows=1 loops=1)\n"
       "        Output: items.\"Name\", items.\"Sort\"\n"
       "        Index Cond: (items.\"Index\" = 1)\n"
       "        Filter: (items.\"Filter\" AND (items.\"Name\" <> 'x'::text))\n"
       "        Rows Removed by Filter: 2\n"
       "Planning Time: 0.100 ms\n"
       "Execution Time: 0.050 ms\n",
       "Sort (root)\n"
       "  Sort Key: ident4.\"ident6\"\n"
       "  Output: ident4.\"ident7\", ident4.\"ident6\"\n"
       "  Sort Method: quicksort\n"
       "Index Scan (outer) schema=ident2 name=ident4 alias=ident4 index=ident1\n"
       "  Filter: (ident4.\"ident3\" AND (ident4.\"ident7\" <> 'value1'::text))\n"
       "  Index Cond: (ident4.\"ident5\" = 1)\n"
       "  Output: ident4.\"ident7\", ident4.\"ident6\"\n"
       "Planning Time: 0.1\n"
       "Execution Time: 0.05\n"},
      {"text in psql's borders",
       "+--------------------------------------------------------------------------+\n"
       "|                                QUERY PLAN                                |\n"
       "+--------------------------------------------------------------------------+\n"
       "| Index Scan using items_index on items  (cost=0.29..8.30 rows=1 width=36) |\n"
       "|   Index Cond: (\"Index\" = 1)                                              |\n"
       "|   Filter: \"Filter\"                                                       |\n"
       "+--------------------------------------------------------------------------+\n"
       "(3 rows)\n",
       "Index Scan (root) name=ident3 alias=ident3 index=ident1\n"
       "  Filter: \"ident2\"\n"
       "  Index Cond: (\"ident4\" = 1)\n"},
      {"text summary labels",
       "Update on events  (cost=0.00..1.01 rows=0 width=0) "
       "(actual time=0.040..0.040 rows=0 loops=1)\n"
       "  ->  Seq Scan on events  (cost=0.00..1.01 rows=1 width=10) "
       "(actual time=0.010..0.011 rows=1 loops=1)\n"
       "        Filter: (\"Planning\" AND (\"Time\" > 1) AND (\"Trigger\" = 2) AND "
       "(\"JIT\" = 3) AND (\"Settings\" = 4))\n"
       "Settings: work_mem = '64MB'\n"
       "Planning Time: 0.100 ms\n"
       "Trigger audit_events on events: time=0.020 calls=1\n"
       "JIT:\n"
       "  Functions: 2\n"
       "Execution Time: 0.200 ms\n",
       "Update (root) name=ident5 alias=ident5\n"
       "Seq Scan (outer) name=ident5 alias=ident5\n"
       "  Filter: (\"ident2\" AND (\"ident6\" > 1) AND (\"ident4\" = 2) AND (\"ident7\" = 3) "
       "AND (\"ident3\" = 4))\n"
       "Planning Time: 0.1\n"
       "Trigger ident1 on ident5: 1 calls\n"
       "JIT: 2 functions\n"
       "Setting work_mem = 64MB\n"
       "Execution Time: 0.2\n"},
      {"JSON",
       R"j([
  {
    "Plan": {
      "Node Type": "Sort",
      "Startup Cost": 8.31,
      "Total Cost": 8.32,
      "Plan Rows": 1,
      "Plan Width": 36,
      "Sort Key": ["\"Sort\""],
      "Plans": [
        {
          "Node Type": "Index Scan",
          "Parent Relationship": "Outer",
          "Scan Direction": "Forward",
          "Index Name": "items_index",
          "Relation Name": "items",
          "Alias": "items",
          "Startup Cost": 0.29,
          "Total Cost": 8.30,
          "Plan Rows": 1,
          "Plan Width": 36,
          "Index Cond": "(\"Index\" = 1)",
          "Filter": "(\"Filter\" AND (\"Name\" <> 'x'::text))"
        }
      ]
    },
    "Planning Time": 0.100
  }
])j",
       "Sort (root)\n"
       "  Sort Key: \"ident5\"\n"
       "Index Scan (outer) name=ident3 alias=ident3 index=ident1\n"
       "  Filter: (\"ident2\" AND (\"ident6\" <> 'value1'::text))\n"
       "  Index Cond: (\"ident4\" = 1)\n"
       "  extra Scan Direction: Forward\n"
       "Planning Time: 0.1\n"},
      {"YAML",
       "- Plan: \n"
       "    Node Type: \"Sort\"\n"
       "    Startup Cost: 8.31\n"
       "    Total Cost: 8.32\n"
       "    Plan Rows: 1\n"
       "    Plan Width: 36\n"
       "    Sort Key: \n"
       "      - \"\\\"Sort\\\"\"\n"
       "    Plans: \n"
       "      - Node Type: \"Index Scan\"\n"
       "        Parent Relationship: \"Outer\"\n"
       "        Scan Direction: \"Forward\"\n"
       "        Index Name: \"items_index\"\n"
       "        Relation Name: \"items\"\n"
       "        Alias: \"items\"\n"
       "        Startup Cost: 0.29\n"
       "        Total Cost: 8.30\n"
       "        Plan Rows: 1\n"
       "        Plan Width: 36\n"
       "        Index Cond: \"(\\\"Index\\\" = 1)\"\n"
       "        Filter: \"(\\\"Filter\\\" AND (\\\"Name\\\" <> 'x'::text))\"\n"
       "  Planning Time: 0.100\n",
       "Sort (root)\n"
       "  Sort Key: \"ident5\"\n"
       "Index Scan (outer) name=ident3 alias=ident3 index=ident1\n"
       "  Filter: (\"ident2\" AND (\"ident6\" <> 'value1'::text))\n"
       "  Index Cond: (\"ident4\" = 1)\n"
       "  extra Scan Direction: Forward\n"
       "Planning Time: 0.1\n"},
      {"XML",
       "<explain xmlns=\"http://www.postgresql.org/2009/explain\">\n"
       "  <Query>\n"
       "    <Plan>\n"
       "      <Node-Type>Sort</Node-Type>\n"
       "      <Startup-Cost>8.31</Startup-Cost>\n"
       "      <Total-Cost>8.32</Total-Cost>\n"
       "      <Plan-Rows>1</Plan-Rows>\n"
       "      <Plan-Width>36</Plan-Width>\n"
       "      <Sort-Key>\n"
       "        <Item>\"Sort\"</Item>\n"
       "      </Sort-Key>\n"
       "      <Plans>\n"
       "        <Plan>\n"
       "          <Node-Type>Index Scan</Node-Type>\n"
       "          <Parent-Relationship>Outer</Parent-Relationship>\n"
       "          <Scan-Direction>Forward</Scan-Direction>\n"
       "          <Index-Name>items_index</Index-Name>\n"
       "          <Relation-Name>items</Relation-Name>\n"
       "          <Alias>items</Alias>\n"
       "          <Startup-Cost>0.29</Startup-Cost>\n"
       "          <Total-Cost>8.30</Total-Cost>\n"
       "          <Plan-Rows>1</Plan-Rows>\n"
       "          <Plan-Width>36</Plan-Width>\n"
       "          <Index-Cond>(\"Index\" = 1)</Index-Cond>\n"
       "          <Filter>(\"Filter\" AND (\"Name\" &lt;&gt; 'x'::text))</Filter>\n"
       "        </Plan>\n"
       "      </Plans>\n"
       "    </Plan>\n"
       "    <Planning-Time>0.100</Planning-Time>\n"
       "  </Query>\n"
       "</explain>\n",
       "Sort (root)\n"
       "  Sort Key: \"ident5\"\n"
       "Index Scan (outer) name=ident3 alias=ident3 index=ident1\n"
       "  Filter: (\"ident2\" AND (\"ident6\" <> 'value1'::text))\n"
       "  Index Cond: (\"ident4\" = 1)\n"
       "  extra Scan Direction: Forward\n"
       "Planning Time: 0.1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto anonymized =
        anonymize_plan_text(c.input, clean::InputFormat::auto_, WithIdentifiers::yes);
    // Fatal, so a refused input ends the test here with its message instead of reaching the parser
    // through an empty result.
    ASSERT_TRUE(anonymized.has_value()) << anonymized.error();
    // The format is detected anew, so the rewritten text also has to remain recognizable as a plan
    // in its format, not just keep its labels.
    const auto reread = clean::parse_plan_input(anonymized->text, clean::InputFormat::auto_);
    // A failure to read the text back is turned into a string too and shows up as an ordinary
    // mismatch. The rewritten plan is added to the message because an outline alone would not show
    // which words were changed wrongly.
    EXPECT_EQ(reread ? outline(*reread) : "error: " + reread.error().display(), c.expected)
        << anonymized->text;
  }
}

// The plan given up lets each node go as soon as it has been read, its texts
// taken from the input where they stand there; what comes out must be what
// the kept plan gives, also where a text is not found as the plan holds it.
TEST(AnonymizePlan, GivingUpThePlanChangesNothing) {
  // The first input mixes cases that stress a search in the input: a filter that occurs twice,
  // conditions on sibling nodes, a doubled quote, and the literal x1, which is also the beginning
  // of x1%. Going by length, it's and x1% are numbered before x1 and x2, which the early release
  // of nodes must not alter. In the JSON input the conditions stand inside JSON strings.
  const std::vector<std::string> inputs = {
      // Index Cond printed before Filter, a filter with no constant repeated
      // (parsed once), a verbose plan's lists.
      "Append  (cost=0.00..2.05 rows=2 width=8)\n"
      "  ->  Index Scan using p1_idx on p1 a  (cost=0.00..1.01 rows=1 width=4)\n"
      "        Output: a.id, a.note, lower(a.note)\n"
      "        Index Cond: (a.id = 'x1'::text)\n"
      "        Filter: (a.x > a.y)\n"
      "  ->  Index Scan using p2_idx on p2 a  (cost=0.00..1.01 rows=1 width=4)\n"
      "        Output: a.id, a.note, lower(a.note)\n"
      "        Index Cond: (a.id = 'x2'::text)\n"
      "        Filter: (a.x > a.y)\n"
      "  ->  Sort  (cost=0.00..1.01 rows=1 width=4)\n"
      "        Sort Key: b.note, (lower(b.note)) DESC\n"
      "        ->  Seq Scan on p3 b  (cost=0.00..1.01 rows=1 width=4)\n"
      "              Filter: ((b.note = 'it''s'::text) OR (b.note ~~ 'x1%'::text))\n",
      // A psql frame around the lines.
      "                          QUERY PLAN\n"
      "--------------------------------------------------------------\n"
      " Seq Scan on orders  (cost=0.00..1.01 rows=1 width=4)\n"
      "   Filter: ((status)::text = ANY ('{shipped,returned}'::text[]))\n"
      "(2 rows)\n",
      // No text form: the plan's own copies are read.
      R"json([{"Plan": {"Node Type": "Seq Scan", "Relation Name": "orders", "Alias": "o",)json"
      R"json( "Filter": "((o.status)::text = 'shipped'::text)"}}])json",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    for (const auto identifiers : {WithIdentifiers::no, WithIdentifiers::yes}) {
      // Parsed afresh for each mode, so nothing done to a plan in one pass can reach the other.
      const auto plan = clean::parse_plan_input(input, clean::InputFormat::auto_);
      ASSERT_TRUE(plan.has_value());
      // The copy is made first because the second call below may empty the plan it is given. The
      // original stays whole for the reference run, and both start from equal content.
      model::Plan given_up = *plan;
      // Passes the plan as a const lvalue, so it cannot be consumed; this result is the reference.
      // The input goes along with it and has to be the text the plan was parsed from.
      const AnonymizedPlan kept = anonymize_plan(input, *plan, identifiers);
      // std::move offers the plan for consumption. given_up must not be read after this line; each
      // pass of the loop makes a new one.
      EXPECT_EQ(anonymize_plan(input, std::move(given_up), identifiers), kept);
      // Two results in which nothing was replaced would be equal as well. Each input has at least
      // one string constant, so a count of zero means the comparison above proved nothing.
      EXPECT_GT(kept.value_count, 0u);
    }
  }
}

}  // namespace
}  // namespace trob::anonymize
