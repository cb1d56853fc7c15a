#include "parse/structured/json_reader.h"

#include <gtest/gtest.h>

#include "plan_sketch.h"

namespace trob::parse_structured {
namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReader, BadInputIsAnErrorAtALine) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty text", "", "error: line 1: invalid JSON: the document is empty"},
      {"missing comma on the third line", "{\"Plan\": {\n\"Node Type\": \"Result\"\n\"x\": 1}}",
       "error: line 3: invalid JSON: missing a comma or '}' after an object member"},
      {"cut off", "[{\"Plan\": {\"Node Type\": \"Res",
       "error: line 1: invalid JSON: missing a closing quotation mark in string"},
      {"trailing text", "{\"Plan\": {}}\n\nx",
       "error: line 3: invalid JSON: the document root must not be followed by other values"},
      {"text after a NUL byte", std::string("{\"Plan\": {}}\0{}", 15),
       "error: line 1: invalid JSON: the document root must not be followed by other values"},
      {"invalid UTF-8 in a string", "{\"Plan\": {\"Node Type\": \"\xC3\x28\"}}",
       "error: line 1: invalid JSON: invalid encoding in string"},
      {"a number beyond the reals", "{\"Plan\": {\"Plan Rows\": 1e400}}",
       "error: line 1: invalid JSON: number too big to be stored in double"},
      {"NaN is no JSON", "{\"Plan\": {\"Plan Rows\": NaN}}",
       "error: line 1: invalid JSON: invalid value"},
      {"a million nested arrays", nested_arrays(1'000'000),
       "error: line 1: the JSON document nests more than 10000 levels deep; no EXPLAIN plan is "
       "shaped like this"},
      {"a million nested arrays under a node key",
       R"({"Plan": {"Node Type": "Result", "Filter": )" + nested_arrays(1'000'000) + "}}",
       "error: line 1: the JSON document nests more than 10000 levels deep; no EXPLAIN plan is "
       "shaped like this"},
      {"nesting within the limit reads",
       R"({"Plan": {"Node Type": "Result", "Filter": )" + nested_arrays(9'000) + "}}",
       R"({"root":0,"source_format":"json"}
{"detail":{"filter":")" +
           nested_arrays(9'000) +
           R"("},"id":0,"kind":"result","raw_type":"Result","relationship":"root"})"},
      {"full precision reals and 64-bit integers",
       R"({"Plan": {"Node Type": "Result", "Total Cost": 0.1,
           "Plan Width": 18446744073709551615, "Startup Cost": 18446744073709551616}})",
       R"({"root":0,"source_format":"json"}
{"estimate":{"startup_cost":1.8446744073709552e+19,"total_cost":0.1,"width":18446744073709551615},"id":0,"kind":"result","raw_type":"Result","relationship":"root"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sketch(parse_json_plan(c.input)), c.expected);
  }
}

}  // namespace
}  // namespace trob::parse_structured
