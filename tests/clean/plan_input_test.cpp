#include "clean/plan_input.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace trob::clean {
namespace {

std::string render(const std::expected<model::Plan, model::PlanInputError>& plan) {
  if (!plan) return "error: " + plan.error().display();
  std::string out(model::word(plan->source_format));
  out += ":";
  for (const auto& node : plan->nodes)
    out += (node.id == 0 ? " " : ", ") + std::string(*node.raw_type);
  if (plan->query_text) out += "\nquery: " + *plan->query_text;
  return out;
}

constexpr std::string_view UNRECOGNISED =
    "error: input doesn't look like EXPLAIN output in any format (text, JSON, YAML, or XML)";

TEST(InputFormat, Words) {
  struct Case {
    std::string text;
    std::optional<InputFormat> format;
  };
  const std::vector<Case> cases = {
      {"auto", InputFormat::auto_}, {"text", InputFormat::text}, {"json", InputFormat::json},
      {"yaml", InputFormat::yaml},  {"xml", InputFormat::xml},   {"Auto", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_input_format(c.text), c.format);
    if (c.format) {
      EXPECT_EQ(word(*c.format), c.text);
    }
  }
}

TEST(ParsePlanInput, ChoosesTheReader) {
  struct Case {
    std::string name;
    std::string input;
    InputFormat format;
    std::string expected;
  };
  const std::string text_plan =
      "Seq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n  Filter: (a = 1)\n";
  const std::string json_plan = "[\n  {\n    \"Plan\": {\"Node Type\": \"Result\"}\n  }\n]\n";
  const std::vector<Case> cases = {
      {"detected text", text_plan, InputFormat::auto_, "text: Seq Scan"},
      {"named text on json input", json_plan, InputFormat::text, "error: no plan nodes found"},
      {"named json on text input", text_plan, InputFormat::json,
       "error: line 1, column 1: invalid JSON: invalid value"},
      {"named form on input of no form", "hello\n", InputFormat::json, std::string(UNRECOGNISED)},
      {"white space", " \n \n", InputFormat::auto_, std::string(UNRECOGNISED)},
      {"blank query text is no query text",
       "[{\"Query Text\": \"  \\n \", \"Plan\": {\"Node Type\": \"Result\"}}]", InputFormat::auto_,
       "json: Result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(parse_plan_input(c.input, c.format)), c.expected);
  }
}

// auto_explain writes the statement above the tree of its text entries.
TEST(ParsePlanInput, QueryTextOfLoggedTextPlans) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"statement over several lines",
       "2024-05-01 10:00:00 UTC [42] LOG:  duration: 0.612 ms  plan:\n"
       "\tQuery Text: select *\n"
       "\t  from t\n"
       "\t where a = 1;\n"
       "\tSeq Scan on t  (cost=0.00..35.50 rows=13 width=4)\n"
       "\t  Filter: (a = 1)\n",
       "text: Seq Scan\nquery: select *\n  from t\n where a = 1;"},
      {"blank statement", "Query Text: \nResult  (cost=0.00..0.01 rows=1 width=4)", "text: Result"},
      {"query text after the tree is summary",
       "Result  (cost=0.00..0.01 rows=1 width=4)\nQuery Text: x", "text: Result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(parse_plan_input(c.input, InputFormat::auto_)), c.expected);
  }
}

TEST(ParsePlanInput, ReaderErrorsCountLinesOfTheInput) {
  std::string text = "Query Text: select\n  1\n";
  for (int level = 0; level < 501; ++level) {
    text += std::string(static_cast<std::size_t>(level) * 2, ' ') +
            "Result  (cost=0.00..0.01 rows=1 width=4)\n";
  }
  EXPECT_EQ(render(parse_plan_input(text, InputFormat::auto_)),
            "error: line 503: the plan nests more than 500 levels deep; no EXPLAIN plan is "
            "shaped like this");
}

// A reader's error names the line (and, for JSON, the column) of the input as
// the user gave it, whatever the cleaning took off around the plan.
TEST(ParsePlanInput, ErrorPositionsAreTheUsers) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"psql-framed JSON",
       "                QUERY PLAN\n"
       "-----------------------------\n"
       " [                          +\n"
       "   {                        +\n"
       "     \"Plan\": {              +\n"
       "       \"Node Type\": \"Result\"+\n"
       "       \"Bad\"                +\n"
       "     }                      +\n"
       "   }                        +\n"
       " ]\n"
       "(1 row)\n",
       "error: line 7, column 8: invalid JSON: missing a comma or '}' after an object member"},
      {"JSON in a server log",
       "2024-05-01 10:00:00 UTC [42] LOG:  duration: 0.612 ms  plan:\n"
       "\t{\n"
       "\t  \"Plan\": x\n"
       "\t}\n",
       "error: line 3, column 12: invalid JSON: invalid value"},
      {"minified JSON", "[{\"Plan\": {\"Node Type\": \"Result\", \"Plan Rows\": 1,}}]",
       "error: line 1, column 50: invalid JSON: missing a name for object member"},
      {"JSON column counts characters",
       "[{\"Plan\": {\"Node Type\": \"Seq Scan\", \"Relation Name\": \"таблица\" x}}]",
       "error: line 1, column 64: invalid JSON: missing a comma or '}' after an object member"},
      {"a text plan under a log line",
       "2024-05-01 10:00:00 UTC [42] LOG:  duration: 0.612 ms  plan:\n"
       "\tQuery Text: select 1\n"
       "\tResult  (cost=0.00..0.01 rows=1 width=4)\n"
       "\tPlanning Time: 0.1 ms\n"
       "\tSeq Scan on t  (cost=0.00..1.00 rows=1 width=4)\n",
       "error: line 5: a second plan begins here; trob reads one plan at a time, so paste each on "
       "its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(parse_plan_input(c.input, InputFormat::auto_)), c.expected);
  }
}

// A byte-order mark that an editor put at the start is no part of the plan,
// in whichever form.
TEST(ParsePlanInput, ByteOrderMarkIsRemovedFirst) {
  const std::string mark = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"text", "Result  (cost=0.00..0.01 rows=1 width=4)\n", "text: Result"},
      {"JSON", "[{\"Plan\": {\"Node Type\": \"Result\"}}]", "json: Result"},
      {"YAML", "- Plan:\n    Node Type: \"Result\"\n", "yaml: Result"},
      {"XML",
       "<explain xmlns=\"http://www.postgresql.org/2009/explain\"><Query><Plan>"
       "<Node-Type>Result</Node-Type></Plan></Query></explain>",
       "xml: Result"},
      {"psql frame",
       "                QUERY PLAN\n"
       "-------------------------------------------\n"
       " Result  (cost=0.00..0.01 rows=1 width=4)\n"
       "(1 row)\n",
       "text: Result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(parse_plan_input(mark + c.input, InputFormat::auto_)), c.expected);
  }
}

// What stands above the tree and is no part of it is passed over.
TEST(ParsePlanInput, LinesAboveTheTree) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the statement", "EXPLAIN ANALYZE SELECT 1;\nResult  (cost=0.00..0.01 rows=1 width=4)\n",
       "text: Result"},
      {"a prompt and a column header",
       "postgres=# EXPLAIN SELECT 1;\n"
       "                QUERY PLAN\n"
       "------------------------------------------\n"
       " Result  (cost=0.00..0.01 rows=1 width=4)\n"
       "(1 row)\n"
       "\n"
       "postgres=#\n",
       "text: Result"},
      {"a note and no plan", "EXPLAIN ANALYZE SELECT 1;\nnothing more\n",
       std::string(UNRECOGNISED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(parse_plan_input(c.input, InputFormat::auto_)), c.expected);
  }
}

struct ReadCase {
  std::string name;
  std::string input;
  std::string expected;
};

void expect_read_as(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(parse_plan_input(c.input, InputFormat::auto_)), c.expected);
  }
}

// A plan's first node and the tree under it, with what the reader makes of
// the two together.
const std::string SORT_ROOT = "Sort  (cost=2.27..2.28 rows=5 width=8)\n  Sort Key: a.id\n";
const std::string HASH_JOIN_TREE =
    "  ->  Hash Join  (cost=1.09..2.21 rows=5 width=8)\n"
    "        Hash Cond: (a.id = b.id)\n"
    "        ->  Seq Scan on a  (cost=0.00..1.05 rows=5 width=4)\n"
    "              Filter: (x = 'ab'::text)\n"
    "        ->  Hash  (cost=1.04..1.04 rows=4 width=4)\n"
    "              ->  Seq Scan on b  (cost=0.00..1.04 rows=4 width=4)\n";
const std::string SORT_AND_TREE_READ = "text: Sort, Hash Join, Seq Scan, Hash, Seq Scan";

// A stray byte in front of the first node, or its start cut off, never lets
// its child stand in for the root: the node is read behind what stands before
// it, or the plan is refused at its line.
TEST(ParsePlanInput, TheFirstNodeIsNeverPassedOver) {
  const std::string& root = SORT_ROOT;
  const std::string& tree = HASH_JOIN_TREE;
  const std::string& read = SORT_AND_TREE_READ;
  const auto refused_at = [](int line) {
    return fmt::format(
        "error: line {}: this line holds the figures of a plan node, but what stands before them "
        "is no node type trob knows (a line cut short, a stray character in front of it), so the "
        "plan's first node cannot be read; paste the plan again from the start of its first line, "
        "as EXPLAIN printed it",
        line);
  };
  const auto missing_at = [](int line) {
    return fmt::format(
        "error: line {}: the plan's beginning seems to be missing: this line belongs to a node "
        "whose own lines are not there; copy the plan from its first line",
        line);
  };
  expect_read_as({
      {"a NUL", std::string(1, '\0') + root + tree, read},
      {"a colour reset", "\x1b[0m" + root + tree, read},
      {"a colour and a space", "\x1b[1;31m \x01" + root + tree, read},
      {"a start of heading", "\x01" + root + tree, read},
      {"a backspace", "\b" + root + tree, read},
      {"a delete", "\x7f" + root + tree, read},
      {"under the statement", "EXPLAIN SELECT 1;\n\x1b[0m" + root + tree, read},
      {"cut short", root.substr(3) + tree, refused_at(1)},
      {"cut into the cost part", root.substr(20) + tree, refused_at(1)},
      {"cut short under the statement", "EXPLAIN SELECT 1;\n" + root.substr(2) + tree,
       refused_at(2)},
      {"a control byte inside the node type", "So\x01rt" + root.substr(4) + tree, refused_at(1)},
      {"an actual part without a node type", "rt  (actual time=0.1..0.2 rows=5 loops=1)\n" + tree,
       refused_at(1)},
      {"a subtree pasted alone", tree, "text: Hash Join, Seq Scan, Hash, Seq Scan"},
      // Without costs, only the lines under a cut first line show that it was
      // a node.
      {"cut short without costs, over its property",
       "sh Join\n  Hash Cond: (a.id = b.id)\n  ->  Seq Scan on a\n  ->  Hash\n"
       "        ->  Seq Scan on b\n",
       missing_at(2)},
      {"cut short without costs, over its children",
       "sh Join\n  ->  Seq Scan on a\n  ->  Hash\n        ->  Seq Scan on b\n", missing_at(2)},
      {"a subtree without costs pasted alone", "->  Hash\n      ->  Seq Scan on b\n",
       "text: Hash, Seq Scan"},
  });
}

// Lines that end in a carriage return alone, as old Mac editors and some
// clipboards write them, are lines like any others.
TEST(ParsePlanInput, CarriageReturnsEndLines) {
  const std::string plan = SORT_ROOT + HASH_JOIN_TREE + "Planning Time: 0.1 ms\n";
  const auto ended_by = [&](std::string_view end) {
    std::string out;
    for (std::size_t at = 0; at < plan.size();) {
      const std::size_t feed = plan.find('\n', at);
      out += plan.substr(at, feed - at);
      out += end;
      at = feed + 1;
    }
    return out;
  };
  const std::string& read = SORT_AND_TREE_READ;
  expect_read_as({
      {"line feeds", plan, read},
      {"line feeds, a carriage return inside a line",
       std::string(plan).replace(plan.find("ab'"), 2, "a\rb"), read},
      {"carriage returns and line feeds", ended_by("\r\n"), read},
      {"carriage returns", ended_by("\r"), read},
      {"carriage returns and a final line feed", ended_by("\r") + "\n", read},
      {"carriage returns in a psql frame",
       "                QUERY PLAN\r-------------------------------------------\r"
       " Result  (cost=0.00..0.01 rows=1 width=4)\r(1 row)\r",
       "text: Result"},
      {"a JSON plan", "[\r{\"Plan\": {\"Node Type\": \"Result\"}}\r]\r", "json: Result"},
      {"an error names the line", "[\r{\"Plan\": {\"Node Type\": \"Result\",}}\r]\r",
       "error: line 2, column 33: invalid JSON: missing a name for object member"},
  });
}

// Input that gives no plan for a known reason is refused with that reason,
// the line it shows at and what to do instead.
TEST(ParsePlanInput, RefusalsSayWhy) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a prompt before JSON",
       "[14003](2038152)postgres@db=# EXPLAIN (FORMAT JSON) SELECT 1;\n"
       "[{\"Plan\": {\"Node Type\": \"Result\"}}]\n",
       "error: line 1: \"[14003](2038152)postgres@db=#\" is a psql prompt, not part of a plan; "
       "paste only what EXPLAIN printed"},
      {"a column header other than QUERY PLAN",
       " explain_filter\n"
       "----------------\n"
       " [{\"Plan\": {\"Node Type\": \"Result\"}}]\n"
       "(1 row)\n",
       "error: line 1: psql's column header reads \"explain_filter\", not QUERY PLAN, so this is "
       "the result of a query rather than of EXPLAIN; paste what EXPLAIN itself printed"},
      {"a JSON log line",
       "{\"timestamp\":\"2024-05-01 10:00:00.000 UTC\",\"pid\":42,\"error_severity\":\"LOG\","
       "\"message\":\"duration: 0.612 ms  plan:\\n{\\n  \\\"Plan\\\": {}\\n}\"}\n",
       "error: line 1: this is a JSON log entry with the plan inside its \"message\" text; copy "
       "the plan out of that field, or take it from a log written with log_destination = "
       "'stderr'"},
      {"an ordinary invalid JSON document stays as it was", "[{\"Plan\": x}]\n",
       "error: line 1, column 11: invalid JSON: invalid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(parse_plan_input(c.input, InputFormat::auto_)), c.expected);
  }
}

// Plans pasted the ways people paste them, captured from a real server.
TEST(ParsePlanInput, PastedPlans) {
  const auto dir = testing::fixtures_dir() / "pg15" / "pasted";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no pasted plans in this checkout";
  const std::string query =
      "SELECT c.country, count(*) FROM orders o JOIN customers c ON c.id = o.customer_id WHERE "
      "o.id <= 20000 GROUP BY c.country ORDER BY count(*) DESC;";
  struct Case {
    std::string file;
    std::string expected;
  };
  const std::string text_tree = "Sort, HashAggregate, Hash Join, Index Scan, Hash, Seq Scan";
  const std::string structured_tree = "Sort, Aggregate, Hash Join, Index Scan, Hash, Seq Scan";
  const std::vector<Case> cases = {
      {"expanded-text.txt", "text: " + text_tree},
      {"wrapped-json.txt", "json: " + structured_tree},
      {"wrapped-yaml.txt", "yaml: " + structured_tree},
      {"auto-explain-text.log", "text: " + text_tree + "\nquery: " + query},
      {"auto-explain-json.log", "json: " + structured_tree + "\nquery: " + query},
      {"auto-explain-yaml.log", "yaml: " + structured_tree + "\nquery: " + query},
      // The first of several entries; the next one's log line ends it.
      {"auto-explain-nested.log",
       "text: LockRows, Index Scan\nquery: SELECT 1 FROM ONLY \"public\".\"customers\" x "
       "WHERE \"id\" OPERATOR(pg_catalog.=) $1 FOR KEY SHARE OF x"},
      // psql's Unicode line style is not taken apart: the refusal says what to do.
      {"bordered-unicode-text.txt",
       "error: line 1: this is psql's Unicode line style, whose box-drawing frame trob does not "
       "take apart; run \\pset linestyle ascii in psql and copy the plan again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(render(parse_plan_input(testing::read_file(dir / c.file), InputFormat::auto_)),
              c.expected);
  }
}

// psql's wrapped format, saved with psql -o: its '.' markers cut lines where
// no reading can tell a wrap from the plan's own text, so the refusal names
// the display that keeps lines whole, at the first line it wrapped.
TEST(ParsePlanInput, PsqlWrappedFormatIsRefusedNamingTheAlignedOne) {
  const std::string refusal =
      "this is psql's wrapped format, whose '.' markers split the plan's long lines where the "
      "table reached its width; run \\pset format aligned in psql and save the plan again";
  struct Case {
    std::filesystem::path file;
    std::string expected;
  };
  const auto dir = testing::fixtures_dir();
  const std::vector<Case> cases = {
      {dir / "pg15" / "psql-output" / "wrapped-text.txt", "error: line 3: " + refusal},
      {dir / "pg15" / "psql-output" / "wrapped-json.txt", "error: line 17: " + refusal},
      {dir / "pg18" / "pasted" / "format-wrapped-text.txt", "error: line 3: " + refusal},
      // A JSON plan narrow enough that psql wrapped none of its lines.
      {dir / "pg18" / "pasted" / "format-wrapped-json.txt",
       "json: Sort, Aggregate, Hash Join, Index Scan, Hash, Seq Scan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    EXPECT_EQ(render(parse_plan_input(testing::read_file(c.file), InputFormat::auto_)), c.expected);
  }
}

// psql pads the lines of a multi-line cell by display width; a CJK or emoji
// character in the widest line moves its '+' against the other lines'.
TEST(ParsePlanInput, WideCharactersInPsqlDisplays) {
  const auto dir = testing::fixtures_dir() / "pg15" / "pasted-wide";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no pasted plans in this checkout";
  for (const char* wide : {"cjk", "emoji"}) {
    const auto reference = parse_plan_input(
        testing::read_file(dir / (std::string(wide) + "-plan.json")), InputFormat::auto_);
    ASSERT_TRUE(reference) << reference.error().display();
    for (const char* display : {"json-aligned", "json-border0", "json-border2", "json-expanded",
                                "yaml-border2", "text-border2"}) {
      const std::string file = std::string(wide) + "-" + display + ".txt";
      SCOPED_TRACE(file);
      const auto plan = parse_plan_input(testing::read_file(dir / file), InputFormat::auto_);
      ASSERT_TRUE(plan) << plan.error().display();
      ASSERT_EQ(plan->nodes.size(), 1U);
      EXPECT_EQ(plan->nodes[0].detail->filter, reference->nodes[0].detail->filter);
      EXPECT_EQ(plan->nodes[0].target, reference->nodes[0].target);
    }
  }
}

// A psql display whose end was not copied: the header is there, but not the
// row count and the timing lines. The figures are read as far as they go.
std::string first_lines(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) at = text.find('\n', at) + 1;
  return text.substr(0, at);
}

TEST(ReadingNotice, SaysWhenAPasteLooksCutShort) {
  const auto pasted = testing::fixtures_dir() / "pg15" / "pasted";
  const std::string aligned = testing::read_file(pasted / "aligned-text.txt");
  const std::string bordered = testing::read_file(pasted / "bordered-ascii-text.txt");
  const std::string cut =
      "trob: the paste looks incomplete: psql's header is there, but neither its row count nor "
      "the plan's timing lines; it seems to end at line 20, and nodes cut off there leave their "
      "time to the nodes above them\n";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"aligned, cut", first_lines(aligned, 20), cut},
      {"bordered, cut", first_lines(bordered, 20), cut},
      {"aligned, whole", aligned, ""},
      {"bordered, whole", bordered, ""},
      {"expanded, which has no footer", testing::read_file(pasted / "expanded-text.txt"), ""},
      {"a plan without psql's header", first_lines(aligned, 20).substr(aligned.find(" Sort")), ""},
  };
  // The header is found in any letter case.
  for (const std::string_view header : {"query plan", "Query Plan"}) {
    std::string text = first_lines(aligned, 20);
    text.replace(text.find("QUERY PLAN"), header.size(), header);
    cases.push_back({std::string(header) + ", cut", text, cut});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reading_notice(c.text), c.expected);
    EXPECT_TRUE(parse_plan_input(c.text, InputFormat::auto_));
  }
}

// A plan copied without its last lines and without psql's header: a node on
// the way to the last line lacks an input its kind always has, and its own
// time holds what was cut off.
TEST(CutTreeNotice, NamesTheNodeThatLostItsInputs) {
  const std::string parallel =
      testing::read_file(testing::fixtures_dir() / "pg15" / "parallel-hash-join" / "plan.txt");
  const std::string estimated =
      testing::read_file(testing::fixtures_dir() / "pg15" / "no-analyze" / "plan.txt");
  const auto notice = [](std::size_t line, std::string_view node) {
    return fmt::format(
        "trob: the plan looks incomplete: it seems to end at line {}, where {} lacks an input it "
        "always has; the time of what was cut off is counted in that node's own\n",
        line, node);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a join with its outer side alone", first_lines(parallel, 34),
       notice(34, "Parallel Hash Join")},
      {"a hash without what it hashes", first_lines(parallel, 37), notice(37, "Parallel Hash")},
      {"a sort without its input", first_lines(parallel, 12), notice(12, "Sort")},
      {"a plan without ANALYZE", first_lines(estimated, 8), notice(8, "Hash Join")},
      {"the plan whole", parallel, ""},
      {"the plan without ANALYZE whole", estimated, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = parse_plan_input(c.text, InputFormat::auto_);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(cut_tree_notice(*plan, c.text), c.expected);
  }
}

// Where a paste ends is its last line that holds anything, counted as the
// readers count lines: ended by a line feed, a carriage return and a line
// feed, or a carriage return alone.
TEST(CutTreeNotice, CountsLinesAsTheReadersDo) {
  struct Case {
    std::string text;
    std::uint64_t line;
  };
  const std::vector<Case> cases = {
      {"", 0},           {" \n\t\n", 0},  {"a", 1},        {"a\nb\n\n  \n", 2},
      {"a\r\nb\r\n", 2}, {"a\rb\r\r", 2}, {"\n\na \n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(last_filled_line(c.text), c.line);
  }
}

// No whole plan is taken for a cut one: every captured text plan, and every
// text plan of the corpus that psql did not cut, has each input its nodes'
// kinds always have, or is a lone node line.
TEST(CutTreeNotice, NoWholePlanSeemsCut) {
  std::vector<std::filesystem::path> files;
  for (const char* version : {"pg14", "pg15", "pg16", "pg17", "pg18"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(testing::fixtures_dir() / version)) {
      if (std::filesystem::exists(entry.path() / "plan.txt"))
        files.push_back(entry.path() / "plan.txt");
    }
  }
  if (const auto dir = testing::corpus_dir()) {
    for (const auto& e : testing::corpus_manifest()) {
      // Its lines indented by tabs and spaces mixed are nested under the CTE
      // above them, which leaves the root's hash join without its inputs.
      if (e.form == "text" && !e.path.ends_with("11-mix-tabs-spaces-L12.txt")) {
        files.push_back(*dir / e.path);
      }
    }
  }
  std::size_t read = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    const std::string text = testing::read_file(path);
    const auto plan = parse_plan_input(text, InputFormat::auto_);
    if (!plan || !reading_notice(text).empty()) continue;
    EXPECT_EQ(cut_tree_notice(*plan, text), "");
    ++read;
  }
  EXPECT_GT(read, 100u);
}

// A server log of several statements is read for its first plan, and the
// reader says so.
TEST(ReadingNotice, SaysWhenALogHoldsSeveralPlans) {
  const auto wide = testing::fixtures_dir() / "pg15" / "pasted-wide";
  const auto pasted = testing::fixtures_dir() / "pg15" / "pasted";
  struct Case {
    std::filesystem::path file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {wide / "auto-explain-several-text.log", "trob: the log holds 3 plans; the first was read\n"},
      {wide / "auto-explain-several-json.log", "trob: the log holds 3 plans; the first was read\n"},
      {pasted / "auto-explain-text.log", ""},
      {pasted / "aligned-text.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const std::string text = testing::read_file(c.file);
    EXPECT_EQ(reading_notice(text), c.expected);
    const auto plan = parse_plan_input(text, InputFormat::auto_);
    ASSERT_TRUE(plan) << plan.error().display();
  }
  const auto first = parse_plan_input(testing::read_file(wide / "auto-explain-several-text.log"),
                                      InputFormat::auto_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->query_text, "SELECT count(*) FROM таблица WHERE id < 100;");
}

}  // namespace
}  // namespace trob::clean
