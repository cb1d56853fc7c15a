/*
 * Feeds YAML text to parse_yaml_value and parse_yaml_plan and compares the outcome, rendered to
 * one string, with the exact text expected. Values are rendered by value_to_json and plans by
 * sketch, and a failure becomes a string that starts with "error: ", so good and bad input share
 * one table and one comparison. Small builders make the inputs that are too deep to write by hand;
 * they probe two separate bounds, 32 levels of flow collections and 10000 levels of nesting.
 */
#include "parse/structured/yaml_reader.h"

#include <gtest/gtest.h>

#include "plan_sketch.h"

namespace trob::parse_structured {
namespace {

// The name only labels a failing case. The expected text is the whole rendering or the whole error
// message, so rewording a message breaks the test.
struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(YamlReader, ScalarsResolveByTheCoreSchema) {
  // The edge integers decide between integer and double: -9223372036854775808 fits a signed 64-bit
  // integer and stays exact, while one less becomes -9.223372036854776e+18. 007 is decimal 7, but
  // 0o17 is octal 15. In the key case q occurs twice and the later value, e, wins. The refused
  // second document is itself unclosed, yet the error names the extra document.
  const std::vector<Case> cases = {
      {"plain scalars",
       "- ~\n- null\n-\n- True\n- FALSE\n- 0o17\n- 0x1F\n- -5\n- +5\n- 007\n- 1.50\n- .5\n"
       "- 1.\n- 1e3\n- 0.00\n- 18446744073709551616\n- -9223372036854775808\n"
       "- -9223372036854775809\n- yes\n- 12 ms\n- 0x\n",
       R"([null,null,null,true,false,15,31,-5,5,7,1.5,0.5,1.0,1000.0,0.0,1.8446744073709552e+19,-9223372036854775808,-9.223372036854776e+18,"yes","12 ms","0x"])"},
      {"quoted, block and tagged scalars stay text",
       "- \"1\"\n- '2'\n- !!str 3\n- !!int 4\n- |\n  5\n- \"true\"\n- \"\"\n",
       R"(["1","2","3","4","5\n","true",""])"},
      {"keys keep their text", "1.50: a\nnull: b\n\"q\": c\n? [x, 2]\n: d\nq: e\n",
       R"({"1.50":"a","[\"x\",2]":"d","null":"b","q":"e"})"},
      {"a document with its end marker", "--- [1]\n...\n", "[1]"},
      {"a second document is refused", "--- [1]\n--- [\n",
       "error: line 2: invalid YAML: the text holds more than one document"},
      {"an empty stream is null", "", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_yaml_value(c.input);
    EXPECT_EQ(value ? value_to_json(*value) : "error: " + value.error().display(), c.expected);
  }
}

std::string nested_flow(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Flow mappings and sequences in turn: {a: [{a: [...]}]}.
std::string nested_flow_mixed(std::size_t depth) {
  std::string open;
  std::string close;
  for (std::size_t i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "{a: " : "[";
    // Closers go in at the front so that the last bracket opened closes first: depth 3 gives {a:
    // [{a: x}]}.
    close.insert(0, i % 2 == 0 ? "}" : "]");
  }
  return open + "x" + close;
}

// A node whose `keys` unknown keys each hold sequences nested `depth` deep.
std::string many_deep_flows(std::size_t keys, std::size_t depth) {
  std::string out = "Plan:\n  Node Type: Result\n";
  for (std::size_t i = 0; i < keys; ++i) {
    out += "  Odd " + std::to_string(i) + ": " + nested_flow(depth) + "\n";
  }
  return out;
}

// Block sequences nested on one line: "- - - x".
std::string block_sequences(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "- ";
  return out + "x\n";
}

TEST(YamlReader, FlowCollectionsWithinTheBoundAreRead) {
  // 32 is the deepest nesting accepted; the table below refuses 33. The two block mappings around
  // the value do not count towards it. The second flow value shows that the depth falls again once
  // brackets close, since a running total would pass 32 there.
  const std::string plan =
      "Plan:\n  Node Type: Result\n  Odd: " + nested_flow_mixed(32) + "\n  Even: [1, {b: 2}]\n";
  const auto read = parse_yaml_plan(plan);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->nodes.size(), 1u);
  EXPECT_EQ(read->nodes[0].extra->count("Odd"), 1u);
}

TEST(YamlReader, PlansAndBadInput) {
  // In the first plan the quoted width "8" still reads as the number 8, while keys without a field
  // keep text: plain 0.10 was a number and becomes "0.1", quoted "0.10" stays as written, and null
  // becomes an empty string.
  const std::vector<Case> cases = {
      {"a plan as EXPLAIN writes it",
       "- Plan: \n"
       "    Node Type: \"Seq Scan\"\n"
       "    Parallel Aware: true\n"
       "    Relation Name: \"orders\"\n"
       "    Plan Rows: 1000\n"
       "    Plan Width: \"8\"\n"
       "    Actual Loops: 1\n"
       "    Output: \n"
       "      - \"id\"\n"
       "    Odd Plain: 0.10\n"
       "    Odd Quoted: \"0.10\"\n"
       "    Odd Word: yes\n"
       "    Odd Null: ~\n"
       "  Planning Time: 0.081\n"
       "  Triggers: \n"
       "  Execution Time: 1.5\n",
       R"({"execution_time_ms":1.5,"planning_time_ms":0.081,"root":0,"source_format":"yaml"}
{"actual":{"loops":1.0,"rows":0.0},"detail":{"output":["id"]},"estimate":{"rows":1000.0,"width":8},"extra":{"Odd Null":"","Odd Plain":"0.1","Odd Quoted":"0.10","Odd Word":"yes"},"id":0,"kind":"seq_scan","raw_type":"Parallel Seq Scan","relationship":"root","target":{"name":"orders"}})"},
      {"bad indentation", "- Plan:\n    Node Type: \"Result\"\n   Plans: x\n",
       "error: line 3: invalid YAML: did not find expected key while parsing a block mapping"},
      {"unclosed quote", "- Plan:\n    Node Type: \"Result\n",
       "error: line 3: invalid YAML: found unexpected end of stream while scanning a quoted "
       "scalar"},
      {"invalid UTF-8", "- Plan:\n    Node Type: \"\xC3\x28\"\n",
       "error: line 2: invalid YAML: invalid trailing UTF-8 octet"},
      {"aliases are refused", "- Plan: &p\n    Node Type: Result\n  Other: *p\n",
       "error: line 3: invalid YAML: aliases are not supported"},
      {"not a mapping", "just text\n",
       "error: expected an object or a one-element array at the top level"},
      {"a million nested sequences", nested_flow(1'000'000),
       "error: line 1: the YAML document nests flow collections ([...] and {...}) more than 32 "
       "levels deep; no EXPLAIN plan is shaped like this"},
      {"a million nested sequences under a node key",
       "Plan:\n  Node Type: Result\n  Output: " + nested_flow(1'000'000) + "\n",
       "error: line 3: the YAML document nests flow collections ([...] and {...}) more than 32 "
       "levels deep; no EXPLAIN plan is shaped like this"},
      {"33 nested flow mappings and sequences under a node key",
       "Plan:\n  Node Type: Result\n  Odd:\n    " + nested_flow_mixed(33) + "\n",
       "error: line 4: the YAML document nests flow collections ([...] and {...}) more than 32 "
       "levels deep; no EXPLAIN plan is shaped like this"},
      {"many keys each with deep flow sequences", many_deep_flows(10, 9990),
       "error: line 3: the YAML document nests flow collections ([...] and {...}) more than 32 "
       "levels deep; no EXPLAIN plan is shaped like this"},
      {"block sequences nested more than 10000 levels", block_sequences(10'001),
       "error: line 1: the YAML document nests more than 10000 levels deep; no EXPLAIN plan is "
       "shaped like this"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sketch(parse_yaml_plan(c.input)), c.expected);
  }
}

}  // namespace
}  // namespace trob::parse_structured
