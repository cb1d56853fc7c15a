/*
 * Tests the reader of EXPLAIN's text form from single lines up to whole plans: node headers, the
 * target inside a header's detail, subplan lines, the word splitter, then trees built from
 * literals, generated text and captured files. Most tests are tables whose rows run in one loop,
 * with the row's name or input as the trace. Results are compared as strings made by show_header,
 * parse_and_render and the helpers of render_plan.h, so a change of format there changes the
 * expected strings here. Captured files are read at run time and have to be in place for the tests
 * that use them.
 */
#include "parse/text/text_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/node_kind.h"
#include "parse/text/render_plan.h"
#include "support/test_support.h"

namespace trob::parse_text {
namespace {

using testing::render_plan;
using testing::render_shape;

// Puts a parsed header on one line, or "none" where the parser saw no header, so that a table row
// can expect either.
std::string show_header(const std::optional<NodeHeader>& h) {
  if (!h) return "none";
  // The header's four figures are put into an Estimate only to share show_estimate. The braces
  // fill it by position, so their order has to follow the members of Estimate.
  model::Estimate e{h->startup_cost, h->total_cost, h->rows, h->width};
  return fmt::format("type=<{}> detail=<{}> est={} act={}", h->node_type, h->detail,
                     testing::show_estimate(e), testing::show_actual(h->actual));
}

// Gives success and failure the same form, a string, so one table can hold trees and refusals side
// by side. The "error: " prefix keeps a message from passing for a rendered plan.
std::string parse_and_render(std::string_view text) {
  const auto plan = parse_text_plan(text);
  if (!plan) return "error: " + plan.error().display();
  return render_plan(*plan);
}

// A header splits into type, detail, estimate and actual part, each of which may be missing
// without harm to the others. With costs switched off the detail ends at "(actual" or "(never
// executed)" instead, even after a single space. A line that is no header, such as a summary line
// or a bare arrow, must give nothing at all, since the tree builder would otherwise gain a node.
TEST(NodeHeader, ReadsTypeDetailEstimateAndActual) {
  struct Case {
    std::string name;
    std::string line;
    std::string expected;
  };
  // One unreadable figure leaves only its own slot unset: "1.2.3..4.0" loses the startup cost and
  // keeps the total of 4, and a width of twenty nines, above the 64-bit limit of
  // 18446744073709551615, prints as "-" beside good costs. "(never executed)" overrides an actual
  // part on the same line, so "time=1.0..2.0 rows=5 loops=1" comes out as "-..- rows=0 loops=0
  // never".
  const std::vector<Case> cases = {
      {"index scan with arrow",
       "->  Index Scan using orders_pkey on public.orders o  (cost=0.29..8.31 rows=1 width=97) "
       "(actual time=0.010..0.011 rows=1 loops=3)",
       "type=<Index Scan> detail=<using orders_pkey on public.orders o> "
       "est=0.29..8.31 rows=1 width=97 act=0.01..0.011 rows=1 loops=3"},
      {"join without target", "Hash Join  (cost=1.00..2.50 rows=10 width=8)",
       "type=<Hash Join> detail=<> est=1..2.5 rows=10 width=8 act=none"},
      {"parallel prefix kept", "->  Parallel Seq Scan on big  (cost=0.00..1.00 rows=1e+06 width=4)",
       "type=<Parallel Seq Scan> detail=<on big> est=0..1 rows=1000000 width=4 act=none"},
      {"no cost part", "Seq Scan on t",
       "type=<Seq Scan> detail=<on t> est=-..- rows=- width=- act=none"},
      {"actual without time",
       "Seq Scan on t  (cost=0.00..1.00 rows=5 width=4) (actual rows=5 loops=2)",
       "type=<Seq Scan> detail=<on t> est=0..1 rows=5 width=4 act=-..- rows=5 loops=2"},
      {"never executed wins over an actual part",
       "->  Seq Scan on t  (cost=0.00..1.00 rows=5 width=4) (actual time=1.0..2.0 rows=5 loops=1) "
       "(never executed)",
       "type=<Seq Scan> detail=<on t> est=0..1 rows=5 width=4 act=-..- rows=0 loops=0 never"},
      {"width beyond 64 bits", "Result  (cost=0.00..0.01 rows=1 width=99999999999999999999)",
       "type=<Result> detail=<> est=0..0.01 rows=1 width=- act=none"},
      {"cost that does not read", "Result  (cost=1.2.3..4.0 rows=5 width=6)",
       "type=<Result> detail=<> est=-..4 rows=5 width=6 act=none"},
      {"a single space before the costs ends the detail too",
       "Seq Scan on t (cost=0.00..1.00 rows=1 width=4)",
       "type=<Seq Scan> detail=<on t> est=0..1 rows=1 width=4 act=none"},
      {"costs off with analyze",
       "->  Seq Scan on customers c (actual time=0.074..6.523 rows=14484 loops=1)",
       "type=<Seq Scan> detail=<on customers c> est=-..- rows=- width=- "
       "act=0.074..6.523 rows=14484 loops=1"},
      {"costs off never executed", "->  Index Scan using i on t (never executed)",
       "type=<Index Scan> detail=<using i on t> est=-..- rows=- width=- act=-..- rows=0 loops=0 "
       "never"},
      {"costs off without a target", "HashAggregate (actual time=9.167..9.171 rows=10 loops=1)",
       "type=<HashAggregate> detail=<> est=-..- rows=- width=- act=9.167..9.171 rows=10 loops=1"},
      {"sample scan", "->  Sample Scan on orders  (cost=0.00..10978.06 rows=10006 width=7)",
       "type=<Sample Scan> detail=<on orders> est=0..10978.06 rows=10006 width=7 act=none"},
      {"summary line", "Planning Time: 0.123 ms", "none"},
      {"arrow alone", "->", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(show_header(parse_node_header(c.line)), c.expected);
  }
}

// The cost and actual parts are read only when whole: each figure a run of
// the characters a number can be written with (read as a number or not at
// all), the range split at its last ".." that leaves both ends non-empty, the
// words and single spaces between them exactly as EXPLAIN prints them. A part
// that is not whole leaves the next one of its kind to be tried.
TEST(NodeHeader, ReadsCostAndActualPartsOnlyWhenWhole) {
  // There is no name field here; the line itself serves as the trace, since the rows differ by a
  // few characters each.
  struct Case {
    std::string line;
    std::string expected;
  };
  // The split at the last ".." explains the odd ranges. "1...2" divides into "1." and "2" and
  // reads as 1..2; "1....2" divides into "1.." and "2", so the startup cost is unset; "1..2..3"
  // leaves "1..2" on the left, unset, and 3 on the right. "1.." and "..1" have an empty end, so
  // the whole part is dropped, rows and width included. A width takes plain digits only: "+4"
  // drops the part, while "rows=+3" in an actual part reads as 3.
  const std::vector<Case> cases = {
      {"Result  (cost=e..e rows=e width=4)",
       "type=<Result> detail=<> est=-..- rows=- width=4 act=none"},
      {"Result  (cost=+1..-2 rows=1e5 width=4)",
       "type=<Result> detail=<> est=1..-2 rows=100000 width=4 act=none"},
      {"Result  (cost=1...2 rows=1 width=1)",
       "type=<Result> detail=<> est=1..2 rows=1 width=1 act=none"},
      {"Result  (cost=1....2 rows=1 width=1)",
       "type=<Result> detail=<> est=-..2 rows=1 width=1 act=none"},
      {"Result  (cost=1..2..3 rows=1 width=1)",
       "type=<Result> detail=<> est=-..3 rows=1 width=1 act=none"},
      {"Result  (cost=1.. rows=1 width=1)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=none"},
      {"Result  (cost=..1 rows=1 width=1)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=none"},
      {"Result  (cost=1..2 rows=3 width=)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=none"},
      {"Result  (cost=1..2 rows=3 width=4 )",
       "type=<Result> detail=<> est=-..- rows=- width=- act=none"},
      {"Result  (cost=1..2  rows=3 width=4)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=none"},
      {"Result  (cost=1..2 rows= width=4)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=none"},
      {"Result  (cost=1..2 rows=3 width=+4)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=none"},
      {"Result  (cost=1..2 rows=3 width=4",
       "type=<Result> detail=<> est=-..- rows=- width=- act=none"},
      {"Result  (cost=x) (cost=1..2 rows=3 width=4)",
       "type=<Result> detail=<> est=1..2 rows=3 width=4 act=none"},
      {"Result  (cost=(cost=1..2 rows=3 width=4)",
       "type=<Result> detail=<> est=1..2 rows=3 width=4 act=none"},
      {"Result  (cost=1..2 rows=3 width=4) (cost=5..6 rows=7 width=8)",
       "type=<Result> detail=<> est=1..2 rows=3 width=4 act=none"},
      {"Seq Scan on \"a  (cost=1..2 rows=3 width=4)\" x  (cost=5..6 rows=7 width=8)",
       "type=<Seq Scan> detail=<on \"a  (cost=1..2 rows=3 width=4)\" x> est=1..2 rows=3 width=4 "
       "act=none"},
      {"Seq Scan on \"open  (cost=1..2 rows=3 width=4)",
       "type=<Seq Scan> detail=<on \"open  (cost=1..2 rows=3 width=4)> est=1..2 rows=3 width=4 "
       "act=none"},
      {"Result  (cost=0.000000000000001..123456789012345 rows=1234567890.12345 width=4)",
       "type=<Result> detail=<> est=0.000000000000001..123456789012345 rows=1234567890.12345 "
       "width=4 act=none"},
      {"Result  (cost=1234567890123456..0.1234567890123456 rows=007.50 width=4)",
       "type=<Result> detail=<> est=1234567890123456..0.1234567890123456 rows=7.5 width=4 "
       "act=none"},
      {"Result  (cost=.5..5. rows=1e-400 width=4)",
       "type=<Result> detail=<> est=0.5..5 rows=0 width=4 act=none"},
      {"Result  (cost=0.1..0.3 rows=0.7 width=4) (actual time=2.675..9.999 rows=1.333 loops=3)",
       "type=<Result> detail=<> est=0.1..0.3 rows=0.7 width=4 act=2.675..9.999 rows=1.333 "
       "loops=3"},
      {"Result (actual time=e..e rows=e loops=e)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=-..- rows=0 loops=1"},
      {"Result (actual time=1...2 rows=3 loops=4)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=1..2 rows=3 loops=4"},
      {"Result (actual time=1..2..3 rows=3 loops=4)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=-..3 rows=3 loops=4"},
      {"Result (actual time=a..b rows=3 loops=4)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=none"},
      {"Result (actual time=1..2 rows=3 loops=4",
       "type=<Result> detail=<> est=-..- rows=- width=- act=none"},
      {"Result (actual time=1..2  rows=3 loops=4)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=none"},
      {"Result (actual time=1..2 rows=3 loops=)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=none"},
      {"Result (actual  rows=3 loops=4)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=none"},
      {"Result (actual time=1..2 rows=3 loops=4)(actual rows=7 loops=1)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=1..2 rows=3 loops=4"},
      {"Result (actual bogus) (actual rows=7 loops=1)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=-..- rows=7 loops=1"},
      {"Result (actual time=1..2 rows=+3 loops=-1e1)",
       "type=<Result> detail=<> est=-..- rows=- width=- act=1..2 rows=3 loops=-10"},
      {"Result (actual rows=3 loops=4) (never executed",
       "type=<Result> detail=<> est=-..- rows=- width=- act=-..- rows=3 loops=4"},
      {"Seq Scan on \"(never executed)\"",
       "type=<Seq Scan> detail=<on \"(never executed)\"> est=-..- rows=- width=- act=-..- rows=0 "
       "loops=0 never"},
      {"Seq Scan on t(cost=1..2 rows=3 width=4)",
       "type=<Seq Scan> detail=<on t(cost=1..2 rows=3 width=4)> est=1..2 rows=3 width=4 act=none"},
      {"Seq Scan on t\t(actual rows=1 loops=1)",
       "type=<Seq Scan> detail=<on t\t(actual rows=1 loops=1)> est=-..- rows=- width=- act=-..- "
       "rows=1 loops=1"},
  };
  // In an actual part rows and loops have no unset state, so unreadable figures fall back: "rows=e
  // loops=e" is expected as rows=0 loops=1, while the times become "-". Characters that no number
  // can hold, as in "time=a..b", make the part not whole, and the result is act=none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(show_header(parse_node_header(c.line)), c.expected);
  }
}

// Header lines as PostgreSQL 15 prints them (most from the captures under
// tests/fixtures/pg15); the expected targets are what the JSON form of the
// same plan gives as Schema, Relation Name, Alias and Index Name.
TEST(NodeTarget, ReadsIdentifiersAsTheStructuredFormsGiveThem) {
  // Each row gives a full header line and the four target fields expected from it, or "none" for a
  // node that names no target.
  struct Case {
    std::string line;
    std::string expected;
  };
  // What the word after "on" means depends on the node type: a relation for most scans, the index
  // for a Bitmap Index Scan, only an alias for a Subquery Scan or Values Scan. Where no alias is
  // printed the name is repeated as the alias, so "Seq Scan on orders" gives orders twice. Quotes
  // are removed and a doubled quote becomes one, and a dot inside quotes does not split off a
  // schema: "a.b" stays one name. A quote that never closes is kept as an ordinary character, and
  // the name ends at the next space.
  const std::vector<Case> cases = {
      {"->  Index Scan using orders_pkey on public.orders o  (cost=0.29..8.31 rows=1 width=97)",
       "schema=public name=orders alias=o index=orders_pkey"},
      {"Seq Scan on orders", "schema=- name=orders alias=orders index=-"},
      {"->  Index Scan using \"a.b_pkey\" on \"Sch.X\".\"a.b\" x  (cost=0.29..2.06 rows=1 "
       "width=15)",
       "schema=Sch.X name=a.b alias=x index=a.b_pkey"},
      {"->  Index Scan using \"a.b_pkey\" on \"a.b\" x  (cost=0.29..2.06 rows=1 width=15)",
       "schema=- name=a.b alias=x index=a.b_pkey"},
      {"->  Bitmap Heap Scan on public.\"My Table\" \"Big T\"  (cost=1.70..37.70 rows=40 width=11)",
       "schema=public name=My Table alias=Big T index=-"},
      {"->  Bitmap Index Scan on \"My Index\"  (cost=0.00..1.69 rows=40 width=0)",
       "schema=- name=- alias=- index=My Index"},
      {"->  Bitmap Index Scan on \"idx.note\"  (cost=0.00..5.45 rows=541 width=0)",
       "schema=- name=- alias=- index=idx.note"},
      {"->  Seq Scan on public.\"say \"\"hi\"\"\" s  (cost=0.00..54.50 rows=2 width=4)",
       "schema=public name=say \"hi\" alias=s index=-"},
      {"->  Seq Scan on public.\"таблица\" a  (cost=0.00..90.50 rows=5 width=4)",
       "schema=public name=таблица alias=a index=-"},
      {"->  Index Only Scan using \"таблица_pkey\" on \"таблица\"  (cost=0.28..22.68 rows=800 "
       "width=4)",
       "schema=- name=таблица alias=таблица index=таблица_pkey"},
      {"->  Subquery Scan on \"*SELECT* 1\"  (cost=0.00..509.00 rows=20000 width=8)",
       "schema=- name=- alias=*SELECT* 1 index=-"},
      {"Values Scan on \"*VALUES*\"  (cost=0.00..0.04 rows=3 width=4)",
       "schema=- name=- alias=*VALUES* index=-"},
      {"->  CTE Scan on c c_1  (cost=0.00..41.16 rows=2058 width=4)",
       "schema=- name=c alias=c_1 index=-"},
      {"HashSetOp Except  (cost=0.00..824.50 rows=500 width=8)", "none"},
      {"SetOp Intersect All  (cost=277.99..291.99 rows=800 width=8)", "none"},
      {"Hash Join  (cost=1.00..2.50 rows=10 width=8)", "none"},
      {"Custom Scan (Columnar) on t", "schema=- name=t alias=t index=-"},
      {"Seq Scan on t (cost=0.00..1.00 rows=1 width=4)", "schema=- name=t alias=t index=-"},
      {"Seq Scan on \"t (cost=1\" x  (cost=0.00..1.00 rows=1 width=4)",
       "schema=- name=t (cost=1 alias=x index=-"},
      {"Index Scan Backward using i on s.t", "schema=s name=t alias=t index=i"},
      {"Update on \"My Table\" t  (cost=0.00..1.00 rows=0 width=0)",
       "schema=- name=My Table alias=t index=-"},
      {"->  Function Scan on pg_catalog.generate_series i  (cost=0.00..0.10 rows=10 width=4)",
       "schema=pg_catalog name=generate_series alias=i index=-"},
      {"Seq Scan on \"unclosed x", "schema=- name=\"unclosed alias=x index=-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto header = parse_node_header(c.line);
    // ASSERT, because the next statement dereferences the header.
    ASSERT_TRUE(header);
    // Reading a target takes two steps: the header yields type text and detail, then the type is
    // turned into a kind that tells read_node_target how to take the detail. A wrong kind would
    // put a name into the wrong field, so this checks both steps together.
    EXPECT_EQ(testing::show_target(
                  read_node_target(header->detail, model::node_kind_from_type(header->node_type))),
              c.expected);
  }
}

// These lines are no nodes themselves; they give the relationship and the label for the node that
// follows. The label is the whole line, "(returns $0)" included. "Subquery Scan on x" has to stay
// a node header although it starts much like "SubPlan", and "initplan 1" shows that upper and
// lower case matter.
TEST(SubplanHeader, NamesTheNextNode) {
  struct Case {
    std::string line;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"CTE totals", "init_plan: CTE totals"},
      {"InitPlan 1 (returns $0)", "init_plan: InitPlan 1 (returns $0)"},
      {"SubPlan 2", "sub_plan: SubPlan 2"},
      {"Subquery Scan on x", "none"},
      {"initplan 1", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = parse_subplan_header(c.line);
    // No node is passed to show_relationship, which is enough here because only the kind `other`
    // takes its word from one.
    EXPECT_EQ(got ? testing::show_relationship(got->first) + ": " + got->second : "none",
              c.expected);
  }
}

// The white space that ends the word stays at the head of the rest, so word and rest put together
// give the input again. The no-break space takes two bytes in UTF-8, and the split has to fall
// before the first of them, or the rest would begin in the middle of a character. Text without
// white space leaves an empty rest, and empty text leaves both empty.
TEST(SplitFirstWord, SplitsAtUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string word;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"abc def", "abc", " def"},
      {"abc", "abc", ""},
      {"a\u00a0b", "a", "\u00a0b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [word, rest] = split_first_word(c.text);
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(rest, c.rest);
  }
}

// The indent decides who is whose child, and the parent's type and the child's place decide the
// relationship. Under a join the first child is outer and the second inner; under an Append each
// is a member; under a Subquery Scan it is the subquery. A child announced by a subplan line takes
// init_plan or sub_plan and uses up no place: in the row with "CTE totals" the CTE Scan comes
// third and is still outer. Where two subplan lines follow each other, the node takes the later
// one.
TEST(TextPlan, BuildsTheTreeByIndentation) {
  struct Case {
    std::string name;
    // The leading spaces and line ends are part of what is tested: moving a line by a column or
    // two can give it another parent, or turn it from a continuation into a property of its own.
    std::string text;
    // Either the tree as render_plan prints it or "error: " and the message. Lines in a message
    // count from 1, in the text as given.
    std::string expected;
  };
  // A deeper line after a property joins its value with one space: "((a = 1) AND" and "(b = 2))"
  // become one filter. A blank line or a node header ends the joining. A line that has no key is
  // kept under extra as "line N", and nothing joins on to it. A modify target printed without an
  // arrow under its own modify node is kept in the same way, while under a Limit the same text
  // makes a node. Repeated Hash Key lines flow into group_key one after another, and extra keeps
  // the sets apart as "status, region; status".
  const std::vector<Case> cases = {
      {"siblings are outer then inner",
       "Hash Join  (cost=1.00..2.00 rows=1 width=8)\n"
       "  Hash Cond: (a.id = b.id)\n"
       "  ->  Seq Scan on a  (cost=0.00..1.00 rows=1 width=4)\n"
       "  ->  Hash  (cost=1.00..1.00 rows=1 width=4)\n"
       "        ->  Seq Scan on b  (cost=0.00..1.00 rows=1 width=4)\n",
       "0 Hash Join (root) hash_cond=<(a.id = b.id)>\n"
       "  1 Seq Scan (outer) {schema=- name=a alias=a index=-}\n"
       "  2 Hash (inner)\n"
       "    3 Seq Scan (outer) {schema=- name=b alias=b index=-}\n"},
      {"headers nest without arrows and blank lines close nothing",
       "Limit\n"
       "\n"
       "  Sort\n"
       "\n"
       "    Sort Key: x\n"
       "    Seq Scan on t\n",
       "0 Limit (root)\n"
       "  1 Sort (outer) sort_key=[x]\n"
       "    2 Seq Scan (outer) {schema=- name=t alias=t index=-}\n"},
      {"a less indented header without an arrow begins a second plan",
       "  Result\n"
       "    ->  Result\n"
       "Result\n",
       "error: line 3: a second plan begins here; trob reads one plan at a time, so paste each on "
       "its own"},
      {"subplan lines label the next node; only the later of two counts",
       "Limit\n"
       "  CTE totals\n"
       "    ->  Seq Scan on a\n"
       "  InitPlan 1 (returns $0)\n"
       "  SubPlan 2\n"
       "    ->  Result\n"
       "  ->  CTE Scan on totals\n",
       "0 Limit (root)\n"
       "  1 Seq Scan (init_plan: CTE totals) {schema=- name=a alias=a index=-}\n"
       "  2 Result (sub_plan: SubPlan 2)\n"
       "  3 CTE Scan (outer) {schema=- name=totals alias=totals index=-}\n"},
      {"a first line pasted right of its children's arrows heads them all",
       "       Delete on t  (cost=224.85..38989.92 rows=5000 width=34)\n"
       "          Buffers: shared hit=25\n"
       "       ->  Nested Loop  (cost=224.85..38989.92 rows=5000 width=34)\n"
       "             ->  Seq Scan on a  (cost=0.00..1.00 rows=1 width=4)\n"
       "             ->  Index Scan using i on t  (cost=0.43..7.73 rows=1 width=10)\n"
       "     Planning time: 2.482 ms\n",
       "0 Delete (root) {schema=- name=t alias=t index=-} buffers=<shared 25/0/0/0 local 0/0/0/0 "
       "temp 0/0>\n"
       "  1 Nested Loop (outer)\n"
       "    2 Seq Scan (outer) {schema=- name=a alias=a index=-}\n"
       "    3 Index Scan (inner) {schema=- name=t alias=t index=i}\n"
       "planning 2.482\n"},
      {"a second plan after the first is refused where it begins",
       "Result  (cost=0.00..0.01 rows=1 width=4)\n"
       "  ->  Result  (cost=0.00..0.01 rows=1 width=4)\n"
       "Result  (cost=0.00..0.01 rows=1 width=4)\n",
       "error: line 3: a second plan begins here; trob reads one plan at a time, so paste each on "
       "its own"},
      {"the children of an append are members, of a subquery scan its subquery",
       "Append\n"
       "  ->  Subquery Scan on \"*SELECT* 1\"\n"
       "        ->  Seq Scan on a\n"
       "  ->  Seq Scan on b\n",
       "0 Append (root)\n"
       "  1 Subquery Scan (member) {schema=- name=- alias=*SELECT* 1 index=-}\n"
       "    2 Seq Scan (subquery) {schema=- name=a alias=a index=-}\n"
       "  3 Seq Scan (member) {schema=- name=b alias=b index=-}\n"},
      {"a statement line above the plan is passed over",
       "EXPLAIN ANALYZE SELECT 1;\n"
       "Result  (cost=0.00..0.01 rows=1 width=4)\n",
       "0 Result (root)\n"},
      {"a subplan line closes the sibling that ended above it",
       "Hash Left Join\n"
       "  ->  Seq Scan on a\n"
       "  ->  Hash\n"
       "        ->  Seq Scan on b\n"
       "  SubPlan 1\n"
       "    ->  Aggregate\n",
       "0 Hash Left Join (root)\n"
       "  1 Seq Scan (outer) {schema=- name=a alias=a index=-}\n"
       "  2 Hash (inner)\n"
       "    3 Seq Scan (outer) {schema=- name=b alias=b index=-}\n"
       "  4 Aggregate (sub_plan: SubPlan 1)\n"},
      {"a subplan line before the top node leaves it the root",
       "InitPlan 1 (returns $0)\n"
       "  ->  Result\n"
       "        ->  Result\n",
       "0 Result (root)\n"
       "  1 Result (outer)\n"},
      {"wrapped property value is joined; a line after a keyless line is not",
       "Seq Scan on t\n"
       "  Filter: ((a = 1) AND\n"
       "      (b = 2))\n"
       "  (stray text)\n"
       "      more text\n",
       "0 Seq Scan (root) {schema=- name=t alias=t index=-} filter=<((a = 1) AND (b = 2))> "
       "extra[line 0]=<(stray text)> extra[line 1]=<more text>\n"},
      {"a joined line keeps what trails its first line; a header ends the joining",
       "Seq Scan on t\n"
       "  Filter: (a = 1 \t\n"
       "      OR b = 2)\n"
       "  Index Cond: (x\r\n"
       "      = y)\r\n"
       "      ->  Seq Scan on u",
       "0 Seq Scan (root) {schema=- name=t alias=t index=-} filter=<(a = 1 \t OR b = 2)> "
       "index_cond=<(x = y)>\n"
       "  1 Seq Scan (outer) {schema=- name=u alias=u index=-}\n"},
      {"a key ending its line takes the next deeper line, a blank line ends it",
       "Seq Scan on t\n"
       "  Filter:\n"
       "    (a = 1)\n"
       "\n"
       "      (b = 2)\n",
       "0 Seq Scan (root) {schema=- name=t alias=t index=-} filter=<(a = 1)> "
       "extra[line 0]=<(b = 2)>\n"},
      {"wrapped summary lines are read once the whole summary is there",
       "Result\n"
       "Settings: work_mem = '64MB',\n"
       "  random_page_cost = '1.1'\n"
       "JIT:\n"
       "  Functions: 3\n"
       "Execution Time: 1.5\n"
       "  ms\n",
       "0 Result (root)\n"
       "execution 1.5\n"
       "jit 3 - - - -\n"
       "setting <random_page_cost> = <1.1>\n"
       "setting <work_mem> = <64MB>\n"},
      {"a known key not deeper than its node is tried as a header, and a second root refused",
       "Sort\n"
       "Sort Key: x\n",
       "error: line 2: a second plan begins here; trob reads one plan at a time, so paste each on "
       "its own"},
      {"a header after the summary begins a second plan",
       "Result\n"
       "Planning Time: 0.2 ms\n"
       "Seq Scan on t  (cost=0.00..1.00 rows=1 width=4)\n"
       "Execution Time: 1.5 ms\n",
       "error: line 3: a second plan begins here; trob reads one plan at a time, so paste each on "
       "its own"},
      {"grouping sets print one hash key per hashed set",
       "MixedAggregate  (cost=0.42..10854.43 rows=506 width=51)\n"
       "  Hash Key: status, region\n"
       "  Hash Key: status\n"
       "  Group Key: ()\n"
       "  ->  Index Scan using orders_pkey on orders  (cost=0.42..6319.82 rows=201257 width=17)\n",
       "0 MixedAggregate (root) group_key=[status|region|status|()] extra[Hash Key]=<status, "
       "region; status>\n"
       "  1 Index Scan (outer) {schema=- name=orders alias=orders index=orders_pkey}\n"},
      {"modify targets under their node are properties; with an arrow a foreign update is a node",
       "Update on pt  (cost=100.00..300.00 rows=0 width=0)\n"
       "  Update on pt_local pt_1\n"
       "  Foreign Update on ft_1 pt_2\n"
       "  ->  Append  (cost=100.00..300.00 rows=20 width=14)\n"
       "        ->  Seq Scan on pt_local pt_1  (cost=0.00..1.00 rows=10 width=14)\n"
       "        ->  Foreign Update on ft_1 pt_2  (cost=100.00..200.00 rows=10 width=14)\n",
       "0 Update (root) {schema=- name=pt alias=pt index=-} extra[line 0]=<Update on "
       "pt_local pt_1> extra[line 1]=<Foreign Update on ft_1 pt_2>\n"
       "  1 Append (outer)\n"
       "    2 Seq Scan (member) {schema=- name=pt_local alias=pt_1 index=-}\n"
       "    3 Foreign Update (member) {schema=- name=ft_1 alias=pt_2 index=-}\n"},
      {"a result cache keeps its children and its own figures",
       "Nested Loop  (cost=0.30..38.69 rows=1000 width=8) (actual time=0.030..1.200 rows=1000 "
       "loops=1)\n"
       "  Buffers: shared hit=90\n"
       "  ->  Seq Scan on t1  (cost=0.00..15.00 rows=1000 width=4) (actual time=0.010..0.200 "
       "rows=1000 loops=1)\n"
       "        Buffers: shared hit=5\n"
       "  ->  Result Cache  (cost=0.30..0.31 rows=1 width=4) (actual time=0.001..0.001 rows=1 "
       "loops=1000)\n"
       "        Cache Key: t1.x\n"
       "        Hits: 980  Misses: 20  Evictions: 0  Overflows: 0  Memory Usage: 3kB\n"
       "        Buffers: shared hit=85\n"
       "        ->  Index Scan using t2_pkey on t2  (cost=0.29..0.30 rows=1 width=4) (actual "
       "time=0.002..0.002 rows=1 loops=20)\n"
       "              Index Cond: (id = t1.x)\n"
       "              Buffers: shared hit=60\n",
       "0 Nested Loop (root) buffers=<shared 90/0/0/0 local 0/0/0/0 temp 0/0>\n"
       "  1 Seq Scan (outer) {schema=- name=t1 alias=t1 index=-} buffers=<shared 5/0/0/0 local "
       "0/0/0/0 temp 0/0>\n"
       "  2 Result Cache (inner) cache_key=<t1.x> memoize=980/20/0/0/3 buffers=<shared 85/0/0/0 "
       "local 0/0/0/0 temp 0/0>\n"
       "    3 Index Scan (outer) {schema=- name=t2 alias=t2 index=t2_pkey} index_cond=<(id = "
       "t1.x)> "
       "buffers=<shared 60/0/0/0 local 0/0/0/0 temp 0/0>\n"},
      {"a modify header under another node stays a node",
       "Limit\n"
       "  Update on t\n",
       "0 Limit (root)\n"
       "  1 Update (outer) {schema=- name=t alias=t index=-}\n"},
  };
  // A tree and a refusal go through the same comparison, so a row expecting a tree also fails,
  // with the message shown, when the text is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_and_render(c.text), c.expected);
  }
}

TEST(TextPlan, WorkerFiguresLeaveTheNodeTotals) {
  struct Case {
    std::string name;
    std::string corpus_file;  // file name of a corpus plan, read instead of text when set
    std::string text;
    // Position in plan->nodes, with the root at 0. Only this node's properties are compared, not
    // the tree around it.
    std::size_t node;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"per-worker buffers of a parallel scan", "05-parallel-child-without-worker-L8.txt", "", 4,
       " recheck_cond=<(tenk1.hundred > 1)> buffers=<shared 3711/29/0/0 local 0/0/0/0 temp 0/0> "
       "extra[Heap Blocks]=<exact=1160> extra[Worker 0]=<actual time=0.032..0.390 rows=913 "
       "loops=10> extra[Worker 1]=<actual time=0.033..0.174 rows=470 loops=10> extra[Worker "
       "2]=<actual time=0.040..0.815 rows=2374 loops=10> extra[Worker 3]=<actual time=0.046..0.904 "
       "rows=2741 loops=10> extra[line 2]=<Buffers: shared hit=322> extra[line 4]=<Buffers: shared "
       "hit=166> extra[line 6]=<Buffers: shared hit=837> extra[line 8]=<Buffers: shared hit=965>"},
      {"a line back at the node's indent is the node's again", "",
       "Sort  (cost=1.00..2.00 rows=10 width=4) (actual time=1.0..1.1 rows=10 loops=3)\n"
       "  Sort Key: a\n"
       "  Worker 0:  Sort Method: quicksort  Memory: 25kB\n"
       "    Buffers: shared hit=2\n"
       "  Buffers: shared hit=7\n",
       0,
       " sort_key=[a] buffers=<shared 7/0/0/0 local 0/0/0/0 temp 0/0> extra[Worker 0]=<Sort "
       "Method: quicksort  Memory: 25kB> extra[line 1]=<Buffers: shared hit=2>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    if (!c.corpus_file.empty()) {
      const auto dir = testing::corpus_dir();
      // Without a corpus only this row is passed over; the rows that carry their own text still
      // run.
      if (!dir) continue;
      for (const auto& entry : testing::corpus_manifest()) {
        // The slash in front makes the whole file name match, so a longer name with the same
        // ending is not taken by mistake.
        if (entry.path.ends_with("/" + c.corpus_file)) text = testing::read_file(*dir / entry.path);
      }
      // A name the manifest does not list leaves the text empty, and stopping here says so instead
      // of reporting a plan that could not be read.
      ASSERT_FALSE(text.empty()) << "the corpus has no " << c.corpus_file;
    }
    const auto plan = parse_text_plan(text);
    ASSERT_TRUE(plan) << plan.error().display();
    // Guards the index below: a tree with fewer nodes than expected fails here and is not read
    // past its end.
    ASSERT_LT(c.node, plan->nodes.size());
    EXPECT_EQ(testing::show_properties(plan->nodes[c.node]), c.expected);
  }
}

// Builds a chain in which each Result is the only child of the one above, so the number of levels,
// lines and nodes is the same. Three levels give indents of 0, 2 and 4 columns, with an arrow on
// all but the first line. A level of 0 gives empty text.
std::string nested_results(std::size_t levels) {
  std::string text;
  for (std::size_t level = 0; level < levels; ++level) {
    // The indent has to grow at each level; equal indents would make siblings and leave the
    // nesting limit untested.
    text += std::string(level * 2, ' ') + (level == 0 ? "" : "->  ") +
            "Result  (cost=0.00..0.01 rows=1 width=4)\n";
  }
  return text;
}

// Broken, huge or overflowing input has to end in an error or a plan, never in a crash or an
// endless run. The rows look only at the message or the number of nodes, so they say nothing about
// what an overflowing figure becomes. Text with no header in it, whether empty, blank or made of
// other words, gives the same message throughout.
TEST(TextPlan, BadInputGivesAnErrorOrAPlan) {
  const std::string header = "Seq Scan on t  (cost=0.00..1.00 rows=1 width=4)\n";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // "error: ..." or "nodes N"
  };
  const std::vector<Case> cases = {
      {"empty", "", "error: no plan nodes found"},
      {"blank lines only", "\n  \n\t\n", "error: no plan nodes found"},
      {"no node header", "QUERY PLAN\nhello: world\n", "error: no plan nodes found"},
      {"500 levels", nested_results(500), "nodes 500"},
      {"501 levels", nested_results(501),
       "error: line 501: the plan nests more than 500 levels deep; no EXPLAIN plan is shaped like "
       "this"},
      {"several megabytes on one header line",
       "Seq Scan on t " + std::string(4 << 20, 'x') + "  (cost=0.00..1.00 rows=1 width=4)\n",
       "nodes 1"},
      {"several megabytes of cost openings",
       "Result  " +
           [] {
             std::string s;
             // Nine characters 300000 times make 2700000 bytes in which no cost part is ever
             // whole. Each opening sends the reader on to the next, so a reader that scanned to
             // the end of the line from every opening would need quadratic time.
             for (int i = 0; i < 300000; ++i) s += "(cost=1..";
             return s;
           }() +
           "\n",
       "nodes 1"},
      {"several megabytes in a property",
       header + "  Filter: (" + std::string(3 << 20, 'a') + ")\n", "nodes 1"},
      {"overflowing numbers",
       "Result  (cost=1e999..99999999999999999999999 rows=184467440737095516160 "
       "width=184467440737095516160) (actual time=1..2 rows=1e400 loops=99999999999999999999)\n"
       "  Buffers: shared hit=99999999999999999999999\n"
       "  Heap Fetches: 18446744073709551616\n",
       "nodes 1"},
      {"invalid UTF-8 inside a line",
       "Seq Scan on t\xff\xfe x  (cost=0.00..1.00 rows=1 width=4)\n  Filter: (a = '\xc3')\n",
       "nodes 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = parse_text_plan(c.text);
    // Only the count is compared, since a rendering of the larger rows would flood the output with
    // megabytes on a mismatch.
    EXPECT_EQ(
        plan ? fmt::format("nodes {}", plan->nodes.size()) : "error: " + plan.error().display(),
        c.expected);
  }
}

// A captured plan whose first lines were not copied: it begins with a node's
// property lines, or with a node drawn under an arrow.
TEST(TextPlan, APlanWithoutItsBeginningIsRefused) {
  const std::string whole =
      testing::read_file(testing::fixtures_dir() / "pg15" / "cte-initplan" / "plan.txt");
  // Returns the text from the given line on, counting from 1: each round steps past one line end,
  // so from_line(1) is the whole text and from_line(3) drops two lines. The number must not exceed
  // the lines there are, because a failed find gives npos, and npos + 1 wraps to 0 and starts
  // again at the top.
  const auto from_line = [&](std::size_t first) {
    std::size_t at = 0;
    for (std::size_t line = 1; line < first; ++line) at = whole.find('\n', at) + 1;
    return whole.substr(at);
  };
  // One message serves all the rows; only the line number before it differs.
  const std::string refusal =
      "the plan's beginning seems to be missing: this line belongs to a node whose own lines are "
      "not there; copy the plan from its first line";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the root's property lines", from_line(2), "line 1: " + refusal},
      {"a child under an arrow", from_line(5), "line 1: " + refusal},
      {"a child's property lines", from_line(8), "line 1: " + refusal},
      {"a prompt, then property lines", "=> explain analyze select 1;\n" + from_line(3),
       "line 2: " + refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = parse_text_plan(c.text);
    EXPECT_EQ(plan ? "a plan" : plan.error().display(), c.expected);
  }
  // The uncut capture has to be read, which shows that the refusals above come from the missing
  // lines and not from the capture itself.
  EXPECT_TRUE(parse_text_plan(whole));
}

// Text copied from a Windows terminal or file ends its lines in "\r\n". The two plans must be
// equal in full, so a carriage return left at the end of a filter, a name or a figure would show.
TEST(TextPlan, CarriageReturnLineEndsReadAsLineFeeds) {
  const std::string unix_text =
      "Nested Loop  (cost=0.00..2.00 rows=1 width=8) (actual time=0.1..0.2 rows=1 loops=1)\n"
      "  Join Filter: (a.x = b.x)\n"
      "  ->  Seq Scan on a  (cost=0.00..1.00 rows=1 width=4) (actual time=0.1..0.1 rows=1 "
      "loops=1)\n"
      "  ->  Seq Scan on b  (cost=0.00..1.00 rows=1 width=4) (never executed)\n"
      "Planning Time: 0.050 ms\n"
      "Execution Time: 0.300 ms\n";
  std::string dos_text;
  // Puts a carriage return before each line feed and copies everything else, so the two texts
  // differ in their line ends alone.
  for (char c : unix_text) {
    if (c == '\n') dos_text += '\r';
    dos_text += c;
  }
  const auto unix_plan = parse_text_plan(unix_text);
  const auto dos_plan = parse_text_plan(dos_text);
  // Both plans are dereferenced below, so the test has to stop here if either was refused.
  ASSERT_TRUE(unix_plan && dos_plan);
  EXPECT_EQ(*dos_plan, *unix_plan);
  // Equality alone would also hold if both texts were misread in the same way. The last line's
  // 0.300 ms, with a carriage return right behind it in this text, pins down one real value.
  EXPECT_EQ(dos_plan->execution_time_ms, 0.3);
}

// Plans captured from PostgreSQL 15: the shape of the tree and which node
// holds which property (figures change between captures).
TEST(TextPlan, ReadsCapturedPlans) {
  // Each row names a directory under the pg15 fixtures, whose plan.txt is read, and the shape
  // expected of it. Values are left out, so a new capture passes as long as nodes, property names
  // and summary items stay the same.
  struct Case {
    std::string dir;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bitmap-and-or",
       "Aggregate (root): buffers io\n"
       "  Bitmap Heap Scan on orders (outer): recheck_cond buffers io extra[Heap Blocks]\n"
       "    BitmapAnd (outer): buffers io\n"
       "      BitmapOr (member): buffers io\n"
       "        Bitmap Index Scan using orders_customer_id_idx (member): index_cond buffers io\n"
       "        Bitmap Index Scan using orders_customer_id_idx (member): index_cond buffers io\n"
       "      Bitmap Index Scan using orders_created_at_idx (member): index_cond buffers io\n"
       "planning=true execution=true jit=false\n"
       "setting <effective_cache_size>\n"
       "setting <enable_indexscan>\n"
       "setting <enable_seqscan>\n"
       "setting <jit>\n"
       "setting <max_parallel_workers_per_gather>\n"
       "setting <random_page_cost>\n"
       "setting <work_mem>\n"},
      {"costs-off",
       "Sort (root): sort_key sort buffers\n"
       "  HashAggregate (outer): group_key hash memoize buffers extra[HashAgg Batches]\n"
       "    Seq Scan on customers (outer): filter rows_removed_by_filter buffers\n"
       "planning=true execution=true jit=false\n"
       "setting <effective_cache_size>\n"
       "setting <jit>\n"
       "setting <max_parallel_workers_per_gather>\n"
       "setting <random_page_cost>\n"
       "setting <work_mem>\n"},
      {"grouping-sets",
       "MixedAggregate (root): group_key hash memoize buffers extra[Hash Key] extra[HashAgg "
       "Batches]\n"
       "  Index Scan using orders_pkey on orders (outer): index_cond buffers\n"
       "planning=true execution=true jit=false\n"
       "setting <effective_cache_size>\n"
       "setting <jit>\n"
       "setting <max_parallel_workers_per_gather>\n"
       "setting <random_page_cost>\n"
       "setting <work_mem>\n"},
      {"tablesample",
       "HashAggregate (root): group_key hash memoize buffers io extra[HashAgg Batches]\n"
       "  Sample Scan on orders (outer): buffers io extra[Sampling]\n"
       "planning=true execution=true jit=false\n"
       "setting <effective_cache_size>\n"
       "setting <jit>\n"
       "setting <max_parallel_workers_per_gather>\n"
       "setting <random_page_cost>\n"
       "setting <work_mem>\n"},
      {"union-subqueries",
       "Append (root): buffers io\n"
       "  Limit (member): buffers io\n"
       "    Sort (outer): sort_key sort buffers io\n"
       "      Seq Scan on orders (outer): buffers io\n"
       "  Subquery Scan (member): buffers\n"
       "    HashAggregate (subquery): group_key hash memoize buffers extra[HashAgg Batches]\n"
       "      HashAggregate (outer): group_key hash memoize buffers extra[HashAgg Batches]\n"
       "        Index Scan using orders_pkey on orders (outer): index_cond buffers\n"
       "planning=true execution=true jit=false\n"
       "setting <effective_cache_size>\n"
       "setting <jit>\n"
       "setting <max_parallel_workers_per_gather>\n"
       "setting <random_page_cost>\n"
       "setting <work_mem>\n"},
      {"partitioned-update",
       "Update on events (root): buffers io extra[line 0] extra[line 1] extra[line 2]\n"
       "  Append (outer): buffers io\n"
       "    Index Scan using events_2024q2_kind_idx on events_2024q2 (member): filter index_cond "
       "rows_removed_by_filter buffers io\n"
       "    Index Scan using events_2024q3_kind_idx on events_2024q3 (member): filter index_cond "
       "buffers io\n"
       "    Index Scan using events_2024q4_kind_idx on events_2024q4 (member): filter index_cond "
       "buffers io\n"
       "planning=true execution=true jit=false\n"
       "setting <effective_cache_size>\n"
       "setting <jit>\n"
       "setting <max_parallel_workers_per_gather>\n"
       "setting <random_page_cost>\n"
       "setting <work_mem>\n"},
      {"cte-initplan",
       "Limit (root): buffers io\n"
       "  HashAggregate (init_plan: CTE big_customers): group_key hash memoize buffers io "
       "extra[Disk Usage] extra[HashAgg Batches]\n"
       "    Index Scan using orders_pkey on orders (outer): index_cond buffers io\n"
       "  Aggregate (init_plan: InitPlan 2 (returns $1)): buffers io\n"
       "    CTE Scan on big_customers (outer): buffers io\n"
       "  Sort (outer): sort_key sort buffers io\n"
       "    Hash Join (outer): hash_cond buffers io\n"
       "      CTE Scan on big_customers (outer): filter rows_removed_by_filter buffers io\n"
       "      Hash (inner): hash buffers io\n"
       "        Seq Scan on customers (outer): buffers io\n"
       "planning=true execution=true jit=false\n"
       "setting <effective_cache_size>\n"
       "setting <jit>\n"
       "setting <max_parallel_workers_per_gather>\n"
       "setting <random_page_cost>\n"
       "setting <work_mem>\n"},
      {"insert-trigger",
       "Insert on orders (root): buffers io\n"
       "  Function Scan on generate_series (outer):\n"
       "planning=true execution=true jit=false\n"
       "trigger <for constraint orders_customer_id_fkey>\n"
       "trigger <orders_audit>\n"
       "setting <effective_cache_size>\n"
       "setting <jit>\n"
       "setting <max_parallel_workers_per_gather>\n"
       "setting <random_page_cost>\n"
       "setting <work_mem>\n"},
      {"jit-aggregate",
       "HashAggregate (root): group_key hash memoize buffers io extra[HashAgg Batches]\n"
       "  Index Scan using orders_created_at_idx on orders (outer): index_cond buffers io\n"
       "planning=true execution=true jit=true\n"
       "setting <effective_cache_size>\n"
       "setting <jit_above_cost>\n"
       "setting <jit_inline_above_cost>\n"
       "setting <jit_optimize_above_cost>\n"
       "setting <max_parallel_workers_per_gather>\n"
       "setting <random_page_cost>\n"
       "setting <work_mem>\n"
       "extra <Options>\n"},
  };
  const auto dir = testing::fixtures_dir() / "pg15";
  // Without the whole directory the test is skipped, but once it exists each capture in the table
  // has to be there.
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no captured plans in " << dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const auto path = dir / c.dir / "plan.txt";
    if (!std::filesystem::exists(path)) {
      // A missing capture is recorded as a failure and the loop goes on, so one run reports all
      // the missing files and still checks the others.
      ADD_FAILURE() << "missing " << path;
      continue;
    }
    const auto plan = parse_text_plan(testing::read_file(path));
    // Unlike a missing file, a refused plan ends the test at once, because the plan is
    // dereferenced in the next statement.
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(render_shape(*plan), c.expected);
  }
}

}  // namespace
}  // namespace trob::parse_text
