/*
 * Holds the plan readers parse_json_plan and parse_yaml_plan to a reference reading. The reference
 * parses the same text into one value tree and hands that tree to read_structured_plan. Both
 * results become strings, so plans must agree in their full JSON and failures in their message. No
 * expected plan is written down here, so a change that alters both ways alike goes unnoticed by
 * these tests. The first test uses small texts with awkward shapes, the second captured plans from
 * disk.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model/plan_json.h"
#include "parse/structured/json_reader.h"
#include "parse/structured/structured_plan.h"
#include "parse/structured/yaml_reader.h"
#include "support/test_support.h"

namespace trob::parse_structured {
namespace {

using Reading = std::expected<model::Plan, model::PlanInputError>;

// Turns either outcome into one string, so a plan on one side and an error on the other is a
// mismatch as well. Unlike a sketch, nothing is pruned: fields that are false or null in the plan
// JSON take part in the comparison.
std::string shown(const Reading& reading) {
  return reading ? model::plan_to_json(*reading) : "error: " + reading.error().display();
}

// The reading of the whole document as one value tree, which the plan
// readers must match however they get there.
Reading whole_json(std::string_view text) {
  // The text must parse to its end before a plan is looked at, so a syntax error after a good plan
  // wins over the plan. The plan reader has to report the same error, although it may have met the
  // plan first.
  auto document = parse_json_value(text);
  if (!document) return std::unexpected(document.error());
  return read_structured_plan(std::move(*document), model::SourceFormat::json);
}

// The same reference for YAML. The source format is part of the plan JSON, so passing the wrong
// one here would make every successful comparison fail.
Reading whole_yaml(std::string_view text) {
  auto document = parse_yaml_value(text);
  if (!document) return std::unexpected(document.error());
  return read_structured_plan(std::move(*document), model::SourceFormat::yaml);
}

// Builds `levels` Limit nodes around one Result leaf, so the plan is levels + 1 nodes deep:
// nested(2) gives Limit, Limit, Result. That is why MAX_PLAN_DEPTH - 1 stands for a plan exactly
// at the limit. As values, each level nests twice, once for the node object and once for its Plans
// array.
std::string nested(std::size_t levels) {
  std::string out = R"~({"Plan": )~";
  for (std::size_t i = 0; i < levels; ++i) out += R"~({"Node Type": "Limit", "Plans": [)~";
  out += R"~({"Node Type": "Result"})~";
  for (std::size_t i = 0; i < levels; ++i) out += "]}";
  return out + "}";
}

TEST(PlanReaders, ReadEveryShapeAsTheWholeDocumentDoes) {
  // The raw strings use the ~ delimiter because conditions such as "(a.id = b.id)" hold a
  // parenthesis followed by a quote, which would end a plain raw string. The text that is not
  // UTF-8 is an ordinary literal, since \xff has no meaning inside a raw one.
  const std::vector<std::pair<std::string, std::string>> json_cases = {
      {"keys after the children, children in order",
       R"~([{"Plan": {"Node Type": "Hash Join", "Plans": [
             {"Node Type": "Seq Scan", "Parent Relationship": "Outer", "Relation Name": "a",
              "Plans": [{"Node Type": "Result", "Parent Relationship": "SubPlan",
                         "Subplan Name": "SubPlan 1"}]},
             {"Node Type": "Hash", "Parent Relationship": "Inner", "Plans": [
               {"Node Type": "Seq Scan", "Relation Name": "b"}]}],
           "Hash Cond": "(a.id = b.id)", "Output": ["a.id", 1, null], "Custom": {"z": [1]}},
         "Planning Time": 0.1, "Triggers": [{"Trigger Name": "t", "Calls": 2}],
         "Settings": {"work_mem": "64MB"}, "Query Text": "select 1", "Other": [true]},
        {"Plan": {"Node Type": "Result"}}])~"},
      {"a key given twice keeps the last", R"~({"Plan": {"Node Type": "Sort", "Node Type":
         "Limit", "Plan Rows": 1, "Plan Rows": 2}, "Execution Time": 1, "Execution Time": 2})~"},
      {"keys given twice within sibling nodes, each node with its own keys",
       R"~({"Plan": {"Node Type": "Append", "Filter": "(a > 1)", "Filter": null,
         "Strategy": "Plain", "Strategy": "Hashed", "Plans": [
           {"Node Type": "Result", "Custom": 1, "Foo Blocks": 3, "Parent Relationship": "Member"},
           {"Node Type": "Result", "Relation Name": "t", "CTE Name": "c"},
           {"Node Type": "Result", "Node Type": null, "Actual Loops": 0}]}})~"},
      {"known keys with values of other kinds",
       R"~({"Plan": {"Node Type": ["Seq", "Scan"], "Filter": {"b": 1, "a": [2]}, "Sort Key": "a",
         "Output": [{"x": null}], "Actual Loops": "3", "Plan Width": -2.5,
         "Parallel Aware": "true", "Parent Relationship": 7}})~"},
      {"the plan given twice",
       R"~({"Plan": {"Node Type": "Sort"}, "Plan": {"Node Type": "Limit"}})~"},
      {"children given twice", R"~({"Plan": {"Node Type": "Sort", "Plans": [{"Node Type": "A"}],
         "Plans": [{"Node Type": "B"}]}})~"},
      {"children not an array",
       R"~({"Plan": {"Node Type": "Sort", "Plans": {"Node Type": "A"}}})~"},
      {"children that are not objects", R"~({"Plan": {"Node Type": "Sort", "Plans": [1, []]}})~"},
      {"a plan that is not an object", R"~({"Plan": [{"Node Type": "Sort"}]})~"},
      {"a plan that is a number", R"~({"Plan": 3})~"},
      {"no plan", R"~({"Query Text": "select 1"})~"},
      {"an empty array", "[]"},
      {"an array of arrays", R"~([[{"Plan": {"Node Type": "Result"}}]])~"},
      {"a number", "12"},
      {"numbers at the edges", R"~({"Plan": {"Node Type": "Result", "Plan Rows": 0e400,
         "Startup Cost": -0, "Total Cost": 1e400, "Plan Width": 1e400, "Actual Loops": -1e400}})~"},
      {"nesting at the node limit", nested(MAX_PLAN_DEPTH - 1)},
      {"nesting beyond the node limit", nested(MAX_PLAN_DEPTH)},
      {"nesting beyond the value limit", nested(MAX_VALUE_DEPTH)},
      {"a member nested deeper than a plan at the node limit",
       R"~({"Plan": {"Node Type": "Result", "Custom": )~" + std::string(2 * MAX_PLAN_DEPTH, '[') +
           std::string(2 * MAX_PLAN_DEPTH, ']') + "}}"},
      {"a syntax error within a node",
       R"~({"Plan": {"Node Type": "Limit", "Plans": [{"Node Type": "Result", "Plan Rows": }]}})~"},
      {"a document cut short within a node",
       R"~({"Plan": {"Node Type": "Limit", "Plans": [{"Node Type": "Result"})~"},
      {"a text that is not UTF-8 within a node", "{\"Plan\": {\"Node Type\": \"Res\xff\"}}"},
      {"a second document after the plan", R"~({"Plan": {"Node Type": "Result"}} {})~"},
      {"a syntax error after the plan", R"~({"Plan": {"Node Type": "Result"}, "x": })~"},
      {"a syntax error after a give-up", R"~({"Plan": 1, "x": })~"},
  };
  // EXPECT rather than ASSERT, so one differing case does not hide those after it; the trace names
  // the case that failed.
  for (const auto& [name, text] : json_cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shown(parse_json_plan(text)), shown(whole_json(text)));
  }

  // YAML allows what JSON cannot: "? " introduces a key that may itself be a mapping or a list. A
  // list holding the text Node Type is not the key Node Type, and both ways must agree on that.
  // They must also agree on a repeated key, on a second document after "---" and on an alias.
  const std::vector<std::pair<std::string, std::string>> yaml_cases = {
      {"children and keys after them",
       "- Plan:\n    Node Type: Limit\n    Plans:\n"
       "      - Node Type: Seq Scan\n"
       "        Parent Relationship: Outer\n"
       "    Plan Rows: 5\n  Planning Time: 0.2\n"},
      {"a key that is a mapping",
       "- Plan:\n    Node Type: Result\n    ? {a: 1}\n    : x\n    ? Plans\n    : []\n"},
      {"a second document", "- Plan:\n    Node Type: Result\n---\n- x\n"},
      {"keys that are not texts naming known keys",
       "- Plan:\n    ? [Node Type]\n    : Sort\n    ? 7\n    : x\n    Node Type: Limit\n"
       "    Shared Hit Blocks: 2\n    ? Shared Hit Blocks\n    : 3\n"},
      {"an alias after the plan", "- Plan:\n    Node Type: Result\n  X: &a 1\n  Y: *a\n"},
  };
  for (const auto& [name, text] : yaml_cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shown(parse_yaml_plan(text)), shown(whole_yaml(text)));
  }
}

TEST(PlanReaders, ReadRealPlansAsTheWholeDocumentDoes) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(testing::fixtures_dir() / "pg15")) {
    files.push_back(entry.path());
  }
  // The corpus is optional: without it only the fixtures are read.
  if (const auto corpus = testing::corpus_dir()) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*corpus)) {
      files.push_back(entry.path());
    }
  }
  // Counts the files really compared, not the paths found.
  std::size_t read = 0;
  for (const auto& path : files) {
    const std::string extension = path.extension().string();
    // The iterators also yield directories and files of other kinds; only these two extensions, in
    // lower case, go on to be read.
    if (extension != ".json" && extension != ".yaml") continue;
    SCOPED_TRACE(path.string());
    const std::string text = testing::read_file(path);
    if (extension == ".json") {
      EXPECT_EQ(shown(parse_json_plan(text)), shown(whole_json(text)));
    } else {
      EXPECT_EQ(shown(parse_yaml_plan(text)), shown(whole_yaml(text)));
    }
    ++read;
  }
  // Without this the test would pass having compared nothing, for instance if the fixtures moved
  // or changed their extensions. At least 31 files must have been read.
  EXPECT_GT(read, 30u);
}

}  // namespace
}  // namespace trob::parse_structured
