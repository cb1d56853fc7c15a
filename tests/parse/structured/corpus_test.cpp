#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "model/plan_json.h"
#include "parse/structured/json_reader.h"
#include "parse/structured/xml_reader.h"
#include "parse/structured/yaml_reader.h"
#include "plan_sketch.h"
#include "support/test_support.h"

namespace trob::parse_structured {
namespace {

using Reader = std::function<std::expected<model::Plan, model::PlanInputError>(std::string_view)>;

const Reader* reader_for(std::string_view form) {
  static const Reader json = parse_json_plan;
  static const Reader yaml = parse_yaml_plan;
  static const Reader xml = read_xml_plan;
  if (form == "json") return &json;
  if (form == "yaml") return &yaml;
  if (form == "xml") return &xml;
  return nullptr;
}

// The manifest counts every "Node Type" key of a file. Nodes under a key that
// is not "Plans" (a Citus "Distributed Query") are kept as extra text.
std::size_t node_types_in_extra(const model::Plan& plan) {
  std::size_t count = 0;
  auto count_in = [&](const model::TextMap& extra) {
    for (const auto& [key, value] : extra) {
      for (auto pos = value.find("\"Node Type\""); pos != std::string::npos;
           pos = value.find("\"Node Type\"", pos + 1)) {
        ++count;
      }
    }
  };
  count_in(plan.extra);
  for (const auto& node : plan.nodes) count_in(*node.extra);
  return count;
}

TEST(StructuredCorpus, CleanPlansReadWithTheirNodeCounts) {
  const auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "no plan corpus in this checkout";
  std::size_t read = 0;
  for (const auto& entry : testing::corpus_manifest()) {
    const Reader* reader = reader_for(entry.form);
    // The manifest writes "none" for a plan with nothing around it; a file
    // named after its form also reads as it is, whatever its noise.
    const bool clean = entry.noise.empty() || entry.noise == "none" ||
                       std::filesystem::path(entry.path).extension() == "." + entry.form;
    if (reader == nullptr || !clean) continue;
    SCOPED_TRACE(entry.path);
    const auto plan = (*reader)(testing::read_file(*dir / entry.path));
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    if (entry.nodes) {
      EXPECT_EQ(plan->nodes.size() + node_types_in_extra(*plan), *entry.nodes);
    }
    ++read;
  }
  EXPECT_GT(read, 0u);
}

// What a query's plan must share across its forms: everything but the
// measurements, which differ from one run of the query to the next.
std::string shape(const model::Plan& plan) {
  std::string out;
  for (const auto& [key, value] : plan.settings) out += fmt::format("setting {}={}\n", key, value);
  for (const auto& t : plan.triggers) {
    out += fmt::format("trigger {} on {} calls {}\n", t.name, t.relation.value_or("-"),
                       t.calls ? std::to_string(*t.calls) : "-");
  }
  out += fmt::format("jit {}\n", plan.jit ? std::to_string(plan.jit->functions.value_or(0)) : "-");
  for (const auto& [key, value] : plan.extra) out += fmt::format("plan extra {}\n", key);
  for (model::PlanNode node : plan.nodes) {
    node.actual.reset();
    node.buffers.reset();
    if (node.detail.made()) node.detail->io_timing.reset();
    node.detail->rows_removed_by_filter.reset();
    node.detail->heap_fetches.reset();
    // What a parallel plan's processes spill and hold differs between runs.
    if (node.detail->rare->hash) node.detail->rare->hash->peak_memory_kb.reset();
    if (node.detail->rare->memoize) node.detail->rare->memoize->peak_memory_kb.reset();
    if (node.extra.made()) node.extra->erase("Disk Usage");
    // XML leaves are texts and its wrapper elements stay objects, so nested
    // values kept as extra text only agree in their keys.
    for (auto& [key, value] : *node.extra) {
      if (value.starts_with('{') || value.starts_with('[')) value = "(nested)";
    }
    model::Plan one;
    one.nodes.push_back(std::move(node));
    const std::string text = sketch(one);
    out += text.substr(text.find('\n') + 1) + "\n";
  }
  return out;
}

TEST(StructuredCorpus, EachQueryReadsAlikeInEveryForm) {
  const auto dir = testing::fixtures_dir() / "pg15";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no PostgreSQL 15 fixtures";
  std::size_t compared = 0;
  for (const auto& query : std::filesystem::directory_iterator(dir)) {
    if (!std::filesystem::exists(query.path() / "plan.json")) continue;
    SCOPED_TRACE(query.path().filename().string());
    const auto json = parse_json_plan(testing::read_file(query.path() / "plan.json"));
    ASSERT_TRUE(json.has_value()) << json.error().display();
    const std::string expected = shape(*json);
    for (std::string_view form : {"yaml", "xml"}) {
      SCOPED_TRACE(form);
      const auto plan =
          (*reader_for(form))(testing::read_file(query.path() / fmt::format("plan.{}", form)));
      ASSERT_TRUE(plan.has_value()) << plan.error().display();
      EXPECT_EQ(shape(*plan), expected);
    }
    ++compared;
  }
  EXPECT_GT(compared, 0u);
}

}  // namespace
}  // namespace trob::parse_structured
