#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "advise/finding.h"
#include "advise/rule.h"
#include "clean/plan_input.h"
#include "correlate/correlation.h"
#include "derive/metrics.h"
#include "model/plan.h"
#include "model/plan_input_error.h"
#include "schema/schema.h"
#include "suggest/schema_dump_hint.h"

namespace trob::render {

// What the pipeline needs beside the plan text.
struct AnalysisOptions {
  std::optional<schema::Schema> schema;
  // The contents of the --query file, as read.
  std::optional<std::string> query_text;
  // Rule ids whose findings are dropped.
  std::set<std::string> suppress;
  // auto_: the detected form picks the reader.
  clean::InputFormat format = clean::InputFormat::auto_;
  // Lets a rule leave its findings' texts to be made as they are written,
  // for a run that only writes them: whoever reads a finding's texts from
  // the analysis itself takes them through with_texts.
  bool texts_when_written = false;
};

// The outcome of one analysis; the renderers only read it. The field order is
// the key order of its JSON document.
struct Analysis {
  model::Plan plan;
  derive::DerivedMetrics derived;
  std::optional<correlate::Correlation> correlation;
  // One line for every part of the query text that was not used, and why.
  std::vector<std::string> query_notes;
  std::optional<schema::Schema> schema;
  std::vector<advise::Finding> findings;
  advise::RuleContext context{};
  std::optional<suggest::SchemaDumpHint> schema_dump;
};

// The finding with its texts, made from what the rules read in this analysis
// (advise::with_texts).
const advise::Finding& with_texts(const advise::Finding& finding, const Analysis& analysis,
                                  advise::Finding& scratch);

// Reads the plan, derives its figures, runs the rules and drops the findings
// of suppressed rules. Only an unreadable plan fails the pipeline.
std::expected<Analysis, model::PlanInputError> analyze_plan(std::string_view plan_text,
                                                            AnalysisOptions options);
// The same, calling `once_read` with the plan once it is read from the text,
// which may let the text go then: nothing after it reads the text.
std::expected<Analysis, model::PlanInputError> analyze_plan(
    std::string_view plan_text, AnalysisOptions options,
    const std::function<void(const model::Plan&)>& once_read);

}  // namespace trob::render
