#include "clean/plan_input.h"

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
  for (const auto& node : plan->nodes) out += (node.id == 0 ? " " : ", ") + node.raw_type;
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
       "error: line 1: invalid JSON: invalid value"},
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

TEST(ParsePlanInput, ReaderErrorsCountLinesOfTheCleanedText) {
  std::string text = "Query Text: select\n  1\n";
  for (int level = 0; level < 501; ++level) {
    text += std::string(static_cast<std::size_t>(level) * 2, ' ') +
            "Result  (cost=0.00..0.01 rows=1 width=4)\n";
  }
  EXPECT_EQ(render(parse_plan_input(text, InputFormat::auto_)),
            "error: line 503: the plan nests more than 500 levels deep; no EXPLAIN plan is "
            "shaped like this");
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
      // psql's Unicode line style is not taken apart: its sides hide the tree.
      {"bordered-unicode-text.txt", "error: no plan nodes found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(render(parse_plan_input(testing::read_file(dir / c.file), InputFormat::auto_)),
              c.expected);
  }
}

}  // namespace
}  // namespace trob::clean
