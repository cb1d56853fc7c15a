/*
 * Parses the rendered JSON back and checks its top-level keys, their order and the kind of each
 * value, so that a missing part shows as null and not as a missing key. A last test checks the raw
 * text, because parsing would hide the indentation.
 */
#include "render/json_document.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "render_test_util.h"

namespace trob::render {
namespace {

using testing::bare_analysis;

// The document's top-level keys in order, each with the kind of its value.
std::string top_level(const std::string& json) {
  rapidjson::Document document;
  document.Parse(json.c_str(), json.size());
  // This text matches no expected outline, so broken JSON fails the comparison instead of being
  // read further.
  if (document.HasParseError() || !document.IsObject()) return "not a JSON object";
  std::string text;
  for (const auto& member : document.GetObject()) {
    text += member.name.GetString();
    text += ' ';
    const auto& v = member.value;
    if (v.IsNull()) {
      text += "null";
    } else if (v.IsString()) {
      text += std::string("\"") + v.GetString() + "\"";
    } else if (v.IsArray()) {
      text += "array of " + std::to_string(v.Size());
    } else {
      // The fallback for what is neither null, string nor array; a number or a boolean would be
      // labelled the same way.
      text += "object";
    }
    text += '\n';
  }
  return text;
}

TEST(RenderJson, WritesEveryKeyInOrderWithNullForWhatIsAbsent) {
  advise::Finding finding;
  finding.rule_id = "seq-scan-discards-most-rows";
  finding.texts->title = "A title";
  struct Case {
    std::string name;
    Analysis analysis;
    std::string expected;
  };
  Analysis without_analyze = bare_analysis("Seq Scan on t  (cost=0.00..35.50 rows=2550 width=4)\n");
  // The hint is set here and left out of the second analysis, so schema_dump is seen both as an
  // object and as null.
  without_analyze.schema_dump = suggest::build_schema_dump_hint(without_analyze.plan);
  Analysis everything = bare_analysis(std::string(testing::kIndexScanFilter));
  everything.correlation = correlate::Correlation{};
  everything.schema = schema::Schema{};
  everything.findings = {finding, finding};
  everything.context = advise::RuleContext::with_schema;
  const std::vector<Case> cases = {
      {"a plan without ANALYZE and without a query", without_analyze,
       "plan object\nderived object\ncorrelation null\nquery_notes array of 0\nschema "
       "null\nfindings array of 0\n"
       "context \"plan_only\"\nschema_dump object\n"},
      {"every part present", everything,
       "plan object\nderived object\ncorrelation object\nquery_notes array of 0\nschema "
       "object\nfindings array of 2\n"
       "context \"with_schema\"\nschema_dump null\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(top_level(render_json(c.analysis)), c.expected);
  }
}

TEST(RenderJson, IndentsByTwoSpaces) {
  const std::string json = render_json(bare_analysis("Result  (cost=0.00..0.01 rows=1 width=4)\n"));
  // Exactly 25 characters reach the end of "nodes", which takes in the indent of both the first
  // and the second level.
  EXPECT_EQ(json.substr(0, 25), "{\n  \"plan\": {\n    \"nodes\"");
}

}  // namespace
}  // namespace trob::render
