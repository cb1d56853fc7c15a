/*
 * Checks that query plans pasted from psql, server logs, mail or numbered listings are reduced to
 * the bare plan text, and that its format is recognised. Most tests are tables of input and
 * expected text: the result is rendered as one string, with the format's word on the first line,
 * so a single comparison covers format, text and the absent result. One test instead runs the
 * cleaning entry points against each other over handwritten inputs and files on disk. The last
 * tests call the building blocks directly: format sniffing, the signs of a text plan, the line
 * number gutter and the maps applied to one line.
 */
#include "clean/clean.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace trob::clean {
namespace {

// Puts the format's word on a line of its own before the text, so a wrong format fails the same
// comparison as wrong text. A missing result gives "absent" with no second line, which keeps it
// distinct from a result whose text is empty: that would still have the format and a line break.
std::string render(const std::optional<CleanedInput>& cleaned) {
  if (!cleaned) return "absent";
  return std::string(model::word(cleaned->format)) + "\n" + cleaned->text;
}

// The cleaned text with the map of its lines back to the input.
template <typename Cleaned>
std::string render_with_starts(const std::optional<Cleaned>& cleaned) {
  // Must come before any use of the value, since reading an empty optional is undefined. Two
  // missing results therefore compare equal.
  if (!cleaned) return "absent";
  // The copy into a string lets the template take result types that hold their text in different
  // ways, as long as a string can be built from it.
  std::string out = std::string(model::word(cleaned->format)) + "\n" + std::string(cleaned->text);
  out += "\nstarts:";
  // Each start is written after a space, so starts 0 and 12 end the result with the line "starts:
  // 0 12". A differing count of lines shows up as well as a differing offset.
  for (const std::size_t start : cleaned->line_starts) out += " " + std::to_string(start);
  return out;
}

// Overload for a bare format, without any text, picked by the argument's type; the sniffing test
// uses it.
std::string render(std::optional<model::SourceFormat> format) {
  return format ? std::string(model::word(*format)) : "absent";
}

// One row of a table; expected is in the form render gives, so it starts with the format's word
// and a line break, or is just "absent".
struct CleanCase {
  std::string name;
  std::string input;
  std::string expected;
};

// Runs the whole table even when a row fails, because EXPECT_EQ does not stop the test; the trace
// adds the row's name to the failure message.
void expect_cleaned(const std::vector<CleanCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(clean_input(c.input)), c.expected);
  }
}

// Header, rules, borders and footer go, but the plan's own indentation has to survive: in the
// aligned case the lines start with one and three spaces and come out with none and two. The YAML
// row guards the rule detection, as its line "- |-" consists only of characters that rules and
// borders are also made of. When nothing is left after the frame is removed, the result is absent,
// not an empty text.
TEST(CleanInput, PsqlFrames) {
  expect_cleaned({
      {"aligned result with header, rule and footer",
       "                         QUERY PLAN\n"
       "------------------------------------------------------------\n"
       " Seq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n"
       "   Filter: (a = 1)\n"
       "(2 rows)\n",
       "text\n"
       "Seq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n"
       "  Filter: (a = 1)"},
      {"borders on both sides keep the inner indentation",
       "+-----------------------------------------------------------+\n"
       "|                        QUERY PLAN                         |\n"
       "+-----------------------------------------------------------+\n"
       "| Limit  (cost=0.00..0.04 rows=1 width=4)                   |\n"
       "|   ->  Seq Scan on t  (cost=0.00..35.50 rows=2550 width=4) |\n"
       "+-----------------------------------------------------------+\n"
       "(2 rows)\n",
       "text\n"
       "Limit  (cost=0.00..0.04 rows=1 width=4)\n"
       "  ->  Seq Scan on t  (cost=0.00..35.50 rows=2550 width=4)"},
      {"unaligned header and footer",
       "QUERY PLAN\nResult  (cost=0.00..0.01 rows=1 width=4)\n(1 row)\n",
       "text\nResult  (cost=0.00..0.01 rows=1 width=4)"},
      {"header in lower case is still the header",
       "  query plan  \nResult  (cost=0.00..0.01 rows=1 width=4)",
       "text\nResult  (cost=0.00..0.01 rows=1 width=4)"},
      {"only the first non-blank line can be the header",
       "Result  (cost=0.00..0.01 rows=1 width=4)\nQUERY PLAN",
       "text\nResult  (cost=0.00..0.01 rows=1 width=4)\nQUERY PLAN"},
      {"a longer header is not the header", "QUERY PLANS\nResult  (cost=0.00..0.01 rows=1 width=4)",
       "text\nQUERY PLANS\nResult  (cost=0.00..0.01 rows=1 width=4)"},
      {"a YAML list item that opens a block scalar is no rule",
       "- Plan:\n"
       "    Node Type: Sort\n"
       "    Sort Key:\n"
       "    - |-\n"
       "      c.country DESC\n"
       "    - x\n",
       "yaml\n"
       "- Plan:\n"
       "    Node Type: Sort\n"
       "    Sort Key:\n"
       "    - |-\n"
       "      c.country DESC\n"
       "    - x"},
      {"header and footer alone", "      QUERY PLAN\n-----------------\n(0 rows)\n", "absent"},
      {"white space alone", " \n\t\n   ", "absent"},
      {"empty", "", "absent"},
  });
}

// Footers are taken from the end upwards, past blank lines, so two in a row both go, while one
// with other text below it stays. The near misses fix the exact form: a count, a space and the
// English unit are needed, and a timing line needs its "ms".
TEST(CleanInput, RowCountFooters) {
  const std::string plan = "Result  (cost=0.00..0.01 rows=1 width=4)";
  expect_cleaned({
      {"one row", plan + "\n(1 row)", "text\n" + plan},
      {"padded count", plan + "\n( 12 rows )", "text\n" + plan},
      {"two footers with a blank line between", plan + "\n(1 row)\n\n(3 rows)\n\n",
       "text\n" + plan},
      {"no space before the unit", plan + "\n(12rows)", "text\n" + plan + "\n(12rows)"},
      {"no count", plan + "\n(rows)", "text\n" + plan + "\n(rows)"},
      {"other language", plan + "\n(1 ligne)", "text\n" + plan + "\n(1 ligne)"},
      {"footer above the last line stays", plan + "\n(1 row)\nnote: 0.3 ms",
       "text\n" + plan + "\n(1 row)\nnote: 0.3 ms"},
      // psql's \timing line, under a second also spelt out.
      {"timing after the footer", plan + "\n(1 row)\n\nTime: 0.3 ms", "text\n" + plan},
      {"long timing", plan + "\n(1 row)\n\nTime: 1234.567 ms (00:01.235)", "text\n" + plan},
      {"timing of a JSON plan", "[{\"Plan\": {}}]\n(1 row)\n\nTime: 6.861 ms",
       "json\n[{\"Plan\": {}}]"},
      {"a time without its unit stays", plan + "\nTime: 0.3", "text\n" + plan + "\nTime: 0.3"},
  });
}

// psql pads every line of a multi-line cell to the cell's width and puts its
// '+' in the column after it, so the widest lines end directly in '+'.
TEST(CleanInput, WrapMarkers) {
  // In the first case each marker stands after 41 characters, and the Filter line fills all 41, so
  // no space precedes its '+'. In the second, two markers share the column after 42 characters and
  // go, while the '+' after "(1 " stands elsewhere and stays. The last two cases show that one
  // marked line is not enough evidence, and that a line blank before its '+' does not count as the
  // second.
  expect_cleaned({
      {"json cell with its widest lines ending directly in the marker",
       "                QUERY PLAN\n"
       "------------------------------------------\n"
       " [                                       +\n"
       "   {                                     +\n"
       "     \"Plan\": {                           +\n"
       "       \"Node Type\": \"Index Scan\",        +\n"
       "       \"Index Cond\": \"(id = 42)\",        +\n"
       "       \"Filter\": \"((a = 1) AND (b <> 2))\"+\n"
       "     }                                   +\n"
       "   }                                     +\n"
       " ]\n"
       "(1 row)\n",
       "json\n"
       "[\n"
       "  {\n"
       "    \"Plan\": {\n"
       "      \"Node Type\": \"Index Scan\",\n"
       "      \"Index Cond\": \"(id = 42)\",\n"
       "      \"Filter\": \"((a = 1) AND (b <> 2))\"\n"
       "    }\n"
       "  }\n"
       "]"},
      {"a '+' in another column is text",
       "Result  (cost=0.00..0.01 rows=1 width=4)  +\n"
       "  Output: (1 +\n"
       "  One-Time Filter: true                   +",
       "text\n"
       "Result  (cost=0.00..0.01 rows=1 width=4)\n"
       "  Output: (1 +\n"
       "  One-Time Filter: true"},
      {"a single marked line keeps its '+'",
       "Seq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n  Filter: (a = 1)  +",
       "text\nSeq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n  Filter: (a = 1)  +"},
      {"a blank line before the '+' is not counted",
       "Result  (cost=0.00..0.01 rows=1 width=4)  +\n   +",
       "text\nResult  (cost=0.00..0.01 rows=1 width=4)  +\n   +"},
  });
}

// The column name is removed only when record headers are present. Without them the same words
// could be part of the text, so the last case expects the line back unchanged.
TEST(CleanInput, ExpandedDisplay) {
  expect_cleaned({
      {"record headers and the column name go",
       "-[ RECORD 1 ]----------------------------------------------------\n"
       "QUERY PLAN | Seq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n"
       "-[ RECORD 2 ]----------------------------------------------------\n"
       "QUERY PLAN |   Filter: (a = 1)\n",
       "text\nSeq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n  Filter: (a = 1)"},
      {"column name in any letter case",
       "-[ RECORD 1 ]-----\nquery plan | Result  (cost=0.00..0.01 rows=1 width=4)\n",
       "text\nResult  (cost=0.00..0.01 rows=1 width=4)"},
      {"without record headers the column name stays",
       "QUERY PLAN | Result  (cost=0.00..0.01 rows=1 width=4)\n",
       "text\nQUERY PLAN | Result  (cost=0.00..0.01 rows=1 width=4)"},
  });
}

// Where the plan ends depends on its lines. With tab continuation the next entry's log line ends
// it, but a blank line in between does not; without tabs only the STATEMENT line does, so "next
// line" is kept and "after" is dropped. The opening line has to carry the log wording too: a plain
// "Query plan:" is kept as text.
TEST(CleanInput, LogWrapper) {
  expect_cleaned({
      {"tab-continued entry cut at its statement",
       "2024-05-01 10:00:00 UTC [42] LOG:  duration: 1.234 ms  plan:\n"
       "\tSeq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n"
       "\t  Filter: (a = 1)\n"
       "2024-05-01 10:00:00 UTC [42] STATEMENT:  select * from t where a = 1;\n",
       "text\nSeq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n  Filter: (a = 1)"},
      {"lines without tabs are cut only at the statement",
       "LOG:  duration: 1.234 ms  plan: \n"
       "Seq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n"
       "  Filter: (a = 1)\n"
       "next line\n"
       "STATEMENT:  select 1\n"
       "after\n",
       "text\nSeq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n  Filter: (a = 1)\nnext line"},
      {"the next entry's log line ends a tab-continued plan",
       "2024-05-01 10:00:00.001 UTC [42] LOG:  duration: 0.050 ms  plan:\n"
       "\tQuery Text: select 1\n"
       "\tResult  (cost=0.00..0.01 rows=1 width=4)\n"
       "\n"
       "\t  Output: 1\n"
       "2024-05-01 10:00:00.002 UTC [42] LOG:  duration: 0.070 ms  plan:\n"
       "\tQuery Text: select 2\n"
       "\tResult  (cost=0.00..0.01 rows=1 width=4)\n",
       "text\nQuery Text: select 1\nResult  (cost=0.00..0.01 rows=1 width=4)\n\n  Output: 1"},
      {"a line ending in plan: without LOG or duration is kept",
       "Query plan:\nResult  (cost=0.00..0.01 rows=1 width=4)",
       "text\nQuery plan:\nResult  (cost=0.00..0.01 rows=1 width=4)"},
  });
}

// Both kinds of prefix are all or nothing: one unquoted line, or one non-blank line without a
// number, leaves the whole input as it was. Gutter numbers must rise strictly but may skip, so 9,
// 10, 12 is a gutter while 1, 3, 2 and 1, 1 are not. Quoting goes before the gutter is looked for:
// "> 1 | Result" becomes "1 | Result" and then "Result".
TEST(CleanInput, MailQuotingAndGutters) {
  expect_cleaned({
      {"every line quoted",
       "> Seq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n>\n  >   Filter: (a = 1)",
       "text\nSeq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n\n  Filter: (a = 1)"},
      {"one line not quoted",
       "> Seq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n  Filter: (a = 1)",
       "text\n> Seq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n  Filter: (a = 1)"},
      {"only one level of quoting goes", ">> Result  (cost=0.00..0.01 rows=1 width=4)",
       "text\n> Result  (cost=0.00..0.01 rows=1 width=4)"},
      {"rising gutter numbers",
       " 9 | Seq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n10 |   Filter: (a = 1)\n\n12 |",
       "text\nSeq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n  Filter: (a = 1)"},
      {"numbers out of order", "1 | Result  (cost=0.00..0.01 rows=1 width=4)\n3 | a\n2 | b",
       "text\n1 | Result  (cost=0.00..0.01 rows=1 width=4)\n3 | a\n2 | b"},
      {"repeated number", "1 | Result  (cost=0.00..0.01 rows=1 width=4)\n1 | a",
       "text\n1 | Result  (cost=0.00..0.01 rows=1 width=4)\n1 | a"},
      {"one line without a gutter", "1 | Result  (cost=0.00..0.01 rows=1 width=4)\nb",
       "text\n1 | Result  (cost=0.00..0.01 rows=1 width=4)\nb"},
      {"quoted gutter", "> 1 | Result  (cost=0.00..0.01 rows=1 width=4)\n> 2 |   Output: 1",
       "text\nResult  (cost=0.00..0.01 rows=1 width=4)\n  Output: 1"},
  });
}

// Blank lines do not count towards the common indentation. In the first case the plan lines have
// four and six spaces and the line between them has two, yet four are removed, leaving none and
// two. Tabs are never taken as common indentation, even when every line starts with one.
TEST(CleanInput, IndentationAndBlankEdges) {
  expect_cleaned({
      {"common spaces go",
       "\n\n    Result  (cost=0.00..0.01 rows=1 width=4)\n  \n      Output: 1\n\n",
       "text\nResult  (cost=0.00..0.01 rows=1 width=4)\n\n  Output: 1"},
      {"tabs are text", "\tResult  (cost=0.00..0.01 rows=1 width=4)\n\t  Output: 1",
       "text\n\tResult  (cost=0.00..0.01 rows=1 width=4)\n\t  Output: 1"},
      {"crlf line ends", "  Result  (cost=0.00..0.01 rows=1 width=4)\r\n    Output: 1\r\n",
       "text\nResult  (cost=0.00..0.01 rows=1 width=4)\n  Output: 1"},
      {"not a plan", "hello\nworld", "absent"},
  });
}

// Text that no step would change is taken without the line work; whatever
// the input, the result is that of the steps.
TEST(CleanInput, SkipsTheStepsOnlyWhereTheyChangeNothing) {
  // No expected texts are given: the results are only compared with each other, so an input can be
  // added without working out its outcome. Many entries sit at the edge of what a shortcut might
  // miss, such as a lone carriage return, trailing blank lines, bytes outside ASCII at a line end,
  // or rule and border shapes inside JSON and XML.
  std::vector<std::string> inputs = {
      "",
      "\n",
      "x",
      "Result  (cost=0.00..0.01 rows=1 width=4)\n  Output: 1\n\n   \n",
      "Result  (cost=0.00..0.01 rows=1 width=4)\n\n   \n  Output: 1   ",
      "Result  (cost=0.00..0.01 rows=1 width=4)\n(1 row)\n",
      "Result  (cost=0.00..0.01 rows=1 width=4)\r\n  Output: 1",
      "Result  (cost=0.00..0.01 rows=1 width=4)\n  \r\n  Output: 1",
      "Result  (cost=0.00..0.01 rows=1 width=4)\r",
      "QUERY PLAN\nResult  (cost=0.00..0.01 rows=1 width=4)",
      "1 | Result  (cost=0.00..0.01 rows=1 width=4)\n2 |   Output: 1",
      "Result  (cost=0.00..0.01 rows=1 width=4)\n -[ RECORD 1 ]\n",
      "Result  (cost=0.00..0.01 rows=1 width=4)\xe3\x80\x80\n  Output: 1",
      "Result  (cost=0.00..0.01 rows=1 width=4)\n\xc2\xa0\n",
      "Result  (cost=0.00..0.01 rows=1 width=4)\n  ->  Seq Scan on t  (cost=0.00..1.00 rows=1 "
      "width=4)",
      "{\"Plan\": {\"Node Type\": \"Result\"}} +\n{}",
      "[1,\n-2]\n",
      "{\n---\n}",
      "[\n  +--+\n]",
      "{\n|x|\n}",
      "<explain>\n  LOG:  duration: 1 ms  plan:\n</explain>",
      "<explain>\n  LOG:  duration: 1 ms  plan:\xc2\xa0\n</explain>",
      "- Plan:\n    Node Type: \"Result\"\n",
      "- Plan:\n    Node Type: \"Result\"\n    Output:\n      - \"a +\"\n",
      "> Result  (cost=0.00..0.01 rows=1 width=4)",
      "\xef\xbb\xbf{\"Plan\": {\"Node Type\": \"Result\"}}",
  };
  // Directories are skipped, since only regular files can be read. The iterator's constructor
  // throws when the directory does not exist, so missing fixtures fail the test instead of quietly
  // shrinking the input.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testing::fixtures_dir())) {
    if (entry.is_regular_file()) inputs.push_back(testing::read_file(entry.path()));
  }
  // The corpus is optional: without one the test still runs on the handwritten inputs and the
  // fixtures.
  if (const auto corpus = testing::corpus_dir()) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*corpus)) {
      if (entry.is_regular_file()) inputs.push_back(testing::read_file(entry.path()));
    }
  }
  for (const auto& input : inputs) {
    // Only the first 200 bytes are shown on failure, as the files can be long; a shorter input is
    // shown whole.
    SCOPED_TRACE(input.substr(0, 200));
    const auto cleaned = clean_input(input);
    // Compares format and text with the result of the line steps; the line starts are left to the
    // comparison below.
    EXPECT_EQ(render(cleaned), render(clean_input_by_lines(input)));
    // Declared inside the loop and before the view, so each input starts with empty storage, which
    // is still alive when the view is rendered.
    std::optional<CleanedInput> storage;
    const auto view = clean_input_view(input, storage);
    // Here the line starts count as well: the view has to map its lines back to the same places in
    // the input as the owning result does.
    EXPECT_EQ(render_with_starts(view), render_with_starts(cleaned));
  }
}

// Leading white space is skipped, but a first character alone does not decide: "<plan>" is not
// XML. For YAML, "Plan:" must end its line apart from trailing spaces, so "Plan: Node Type:
// Result" is absent. "Query Text:" fits two formats, and what follows it decides between YAML and
// text.
TEST(SniffFormat, DetectsEachForm) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "absent"},
      {" \n\t", "absent"},
      {"\n  [{\"Plan\": {}}]", "json"},
      {"{\"Plan\": {}}", "json"},
      {"<?xml version=\"1.0\"?>", "xml"},
      {"<explain xmlns=\"http://www.postgresql.org/2009/explain\">", "xml"},
      {"<plan>", "absent"},
      {"  - Plan: \n    Node Type: \"Result\"", "yaml"},
      {"Query Text: \"select 1\"\nPlan: \n  Node Type: \"Result\"", "yaml"},
      {"Plan:\n  Node Type: \"Result\"", "yaml"},
      {"Plan: Node Type: Result", "absent"},
      {"Query Text: select 1\nResult  (cost=0.00..0.01 rows=1 width=4)", "text"},
      {"Node Type: Result\nNode Type: Result", "absent"},
      {"Hash Join", "text"},
      {"Result  (cost=0.00..0.01 rows=1 width=4)", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(render(sniff_format(c.input)), c.expected);
  }
}

// One sign is enough, and it may stand below an unknown first line. The exception is a bare node
// name, which counts only on the first line and only as a whole: "Hash Join" over "foo" passes,
// the reverse order and "Hashing" do not. Either case is accepted for the T in "Planning Time",
// but not a small p.
TEST(LooksLikeTextPlan, Signs) {
  struct Case {
    std::string input;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"x (cost=1..2 rows=1 width=1)", true},
      {"x (actual rows=1 loops=1)", true},
      {"x (actualrows=1)", false},
      {"foo\n   ->  bar", true},
      {"foo\n - > bar", false},
      {"foo\nPlanning Time: 0.1 ms", true},
      {"foo\nPlanning time: 0.1 ms", true},
      {"foo\nplanning time: 0.1 ms", false},
      {"foo\nExecution Time: 0.1 ms", true},
      {"foo\nTotal runtime: 0.1 ms", true},
      {"Hash Join\nfoo", true},
      {"foo\nHash Join", false},
      {"Hashing", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(looks_like_text_plan(c.input), c.expected);
  }
}

// A space is required before the bar and at most one is dropped after it, so "  7 |   y" gives 7
// and a rest that keeps two spaces of indentation.
TEST(SplitLineNumberGutter, NumberAndRest) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The brackets make leading spaces and an empty rest visible: "3 |" shows as "3 []", unlike
  // "absent" for a line without a gutter.
  const auto show = [](std::string_view line) {
    const auto gutter = split_line_number_gutter(line);
    return gutter ? std::to_string(gutter->number) + " [" + std::string(gutter->rest) + "]"
                  : std::string("absent");
  };
  // The two long numbers are the largest value of an unsigned 64-bit integer and the one after it.
  // A number that does not fit means there is no gutter; it neither wraps nor is cut. Signs and
  // digits outside ASCII are refused as well.
  const std::vector<Case> cases = {
      {"12 | x", "12 [x]"},
      {"  7 |   y", "7 [  y]"},
      {"3 |x", "3 [x]"},
      {"3 |", "3 []"},
      {"18446744073709551615 | x", "18446744073709551615 [x]"},
      {"18446744073709551616 | x", "absent"},
      {"7| x", "absent"},
      {"7 x", "absent"},
      {"| x", "absent"},
      {"+7 | x", "absent"},
      {"\u0663 | x", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(show(c.input), c.expected);
  }
}

TEST(LineMaps, EachMap) {
  // One row pairs a function with its input. The std::function member lets plain functions and the
  // lambda below share a table.
  struct Case {
    std::string name;
    std::function<std::string_view(std::string_view)> map;
    std::string input;
    std::string expected;
  };
  // Fixes the width at two bytes, because the table's function type takes only the line.
  const auto dedent2 = [](std::string_view line) { return dedent_line(line, 2); };
  // A line that lacks the marker comes back unchanged, except from leading_digits, which then
  // gives an empty text. The dedent rows show that bytes are removed, not columns: a tab and a
  // space are two. A blank line is emptied altogether, so the three bytes of " \t " leave nothing,
  // not one space.
  const std::vector<Case> cases = {
      {"quote with space", strip_quote_marker, "> a", "a"},
      {"quote without space", strip_quote_marker, ">a", "a"},
      {"indented quote keeps the second space", strip_quote_marker, "  >  a", " a"},
      {"nested quote", strip_quote_marker, ">> a", "> a"},
      {"not quoted", strip_quote_marker, "a > b", "a > b"},
      {"gutter", strip_gutter_line, "4 | x", "x"},
      {"no gutter", strip_gutter_line, "x | 4", "x | 4"},
      {"padded marker", strip_psql_wrap_marker, "abc   +", "abc"},
      {"marker right after the text", strip_psql_wrap_marker, "abc+", "abc"},
      {"no marker", strip_psql_wrap_marker, "a + ", "a + "},
      {"dedent", dedent2, "    a", "  a"},
      {"dedent counts bytes", dedent2, "\t a", "a"},
      {"dedent empties a blank line", dedent2, " \t ", ""},
      {"digits", leading_digits, "123abc", "123"},
      {"no digits", leading_digits, "abc1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A returned view may point into c.input, which stays valid here because the table outlives
    // the comparison.
    EXPECT_EQ(c.map(c.input), c.expected);
  }
}

}  // namespace
}  // namespace trob::clean
