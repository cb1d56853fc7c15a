#include "render/json_document.h"

#include <fmt/format.h>

#include <exception>

#include "model/plan_json.h"

namespace trob::render {

void serialize_analysis(util::JsonWriter& out, const Analysis& analysis) {
  out.begin_object();
  out.key("plan");
  model::write_plan_json(out, analysis.plan);
  out.key("derived");
  derive::serialize_derived_metrics(out, analysis.plan, analysis.derived);
  out.key("correlation");
  if (analysis.correlation) {
    correlate::serialize_correlation(out, *analysis.correlation);
  } else {
    out.null();
  }
  out.key("query_notes").value(analysis.query_notes);
  out.key("schema");
  if (analysis.schema) {
    schema::serialize_schema(out, *analysis.schema);
  } else {
    out.null();
  }
  out.key("findings");
  out.begin_array();
  advise::Finding scratch;
  for (const advise::Finding& finding : analysis.findings) {
    advise::write_finding_json(out, with_texts(finding, analysis, scratch));
  }
  out.end_array();
  out.key("context");
  advise::write_rule_context_json(out, analysis.context);
  out.key("schema_dump");
  suggest::serialize_schema_dump_hint(out, analysis.plan, analysis.schema_dump);
  out.end_object();
}

std::string render_json(const Analysis& analysis) {
  // The writer itself cannot fail; what can is running out of memory on a
  // huge plan, and then the document degrades to one line naming the cause.
  try {
    util::JsonWriter out;
    // The derived metrics and findings of a node take about half the room of
    // the node itself.
    out.reserve(model::plan_json_size_hint(analysis.plan) * 2);
    serialize_analysis(out, analysis);
    return std::move(out).finish();
  } catch (const std::exception& e) {
    return fmt::format("{{\"error\": \"could not serialize the analysis: {}\"}}", e.what());
  }
}

void stream_json(const Analysis& analysis, const util::JsonWriter::Sink& sink) {
  // Pieces of this size stay in the cache between being written and sent.
  constexpr std::size_t piece = std::size_t{1} << 18;
  util::JsonWriter out(sink, piece);
  serialize_analysis(out, analysis);
  std::move(out).finish();
  sink("\n");
}

}  // namespace trob::render
