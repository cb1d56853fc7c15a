// The whole analysis and every output the command can print. The input is a
// plan, then optionally a NUL byte and a query, then optionally a NUL byte
// and SQL read as the schema. Every output must be UTF-8, and the JSON
// document must parse as one object with all its keys.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "render/analysis.h"
#include "render/json_document.h"
#include "render/report.h"
#include "render/rollups.h"
#include "render/table.h"
#include "render/tree.h"
#include "schema/ddl/ddl.h"

namespace {

void check_output(const std::string& output, std::string_view mode) {
  trob::fuzz::require(trob::fuzz::readable_text(output), "an output is UTF-8", mode);
}

void check_json_document(const std::string& json) {
  check_output(json, "json");
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
  trob::fuzz::require(!document.HasParseError(), "the JSON output parses",
                      rapidjson::GetParseError_En(document.GetParseError()));
  trob::fuzz::require(document.IsObject(), "the JSON output is an object");
  for (const char* key :
       {"plan", "derived", "correlation", "schema", "findings", "context", "schema_dump"}) {
    trob::fuzz::require(document.HasMember(key), "the JSON output has every key", key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trob;
  const auto text = fuzz::as_text(data, size);
  if (!fuzz::readable_text(text)) return 0;
  const auto pieces = fuzz::split_at_nul(text, 3);
  render::AnalysisOptions options;
  options.texts_when_written = true;
  if (pieces.size() > 1) options.query_text = std::string(pieces[1]);
  if (pieces.size() > 2) {
    schema::Schema schema;
    schema.source.kind = schema::SourceKind::dump_file;
    schema.source.description = "fuzz.sql";
    ddl::read_ddl(schema, pieces[2]);
    options.schema = std::move(schema);
  }
  auto analysis = render::analyze_plan(pieces[0], std::move(options));
  if (!analysis) return 0;
  fuzz::check_plan_shape(analysis->plan);
  check_output(render::render_report(*analysis, advise::Severity::info), "report");
  check_output(render::render_findings(*analysis, advise::Severity::info), "findings");
  check_output(render::render_tree(*analysis), "tree");
  check_output(render::render_table(*analysis), "table");
  check_output(render::render_rollups(analysis->plan, analysis->derived), "rollups");
  check_json_document(render::render_json(*analysis));
  return 0;
}
