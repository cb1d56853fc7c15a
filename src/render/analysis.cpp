#include "render/analysis.h"

#include <utility>

#include "advise/runner.h"
#include "correlate/correlate.h"
#include "util/text.h"

namespace trob::render {

namespace {

// The query text the run works with: the --query file when one was given,
// even beside the plan's own text; a blank text counts as none.
std::optional<std::string> choose_query_text(const AnalysisOptions& options,
                                             const model::Plan& plan) {
  const std::optional<std::string>& chosen =
      options.query_text ? options.query_text : plan.query_text;
  if (!chosen || util::is_blank(*chosen)) return std::nullopt;
  return chosen;
}

advise::RuleContext run_context(const std::optional<schema::Schema>& schema,
                                const std::optional<correlate::Correlation>& correlation) {
  if (schema) return advise::RuleContext::with_schema;
  if (correlation) return advise::RuleContext::with_query;
  return advise::RuleContext::plan_only;
}

// Derives the figures of a plan already read, runs the rules and drops the
// findings of suppressed rules.
Analysis analyze_read_plan(model::Plan plan, AnalysisOptions options) {
  Analysis analysis;
  analysis.plan = std::move(plan);
  const std::optional<std::string> query_text = choose_query_text(options, analysis.plan);
  analysis.derived = derive::derive_metrics(analysis.plan);
  // The correlator takes the text untrimmed: its offsets refer to it as given.
  if (query_text) {
    correlate::CorrelationOutcome outcome =
        correlate::correlate_query_text(analysis.plan, *query_text);
    analysis.correlation = std::move(outcome.correlation);
    analysis.query_notes = std::move(outcome.notes);
  }
  analysis.schema = std::move(options.schema);
  analysis.context = run_context(analysis.schema, analysis.correlation);
  analysis.findings =
      advise::run_rules(analysis.plan, analysis.derived, analysis.correlation, analysis.schema,
                        analysis.context, options.texts_when_written);
  if (!options.suppress.empty()) advise::apply_suppressions(analysis.findings, options.suppress);
  if (!analysis.schema) analysis.schema_dump = suggest::build_schema_dump_hint(analysis.plan);
  return analysis;
}

}  // namespace

const advise::Finding& with_texts(const advise::Finding& finding, const Analysis& analysis,
                                  advise::Finding& scratch) {
  const advise::RuleInput input{
      .plan = analysis.plan,
      .derived = analysis.derived,
      .correlation = analysis.correlation ? &*analysis.correlation : nullptr,
      .schema = analysis.schema ? &*analysis.schema : nullptr,
      .context = analysis.context,
  };
  return advise::with_texts(finding, input, scratch);
}

std::expected<Analysis, model::PlanInputError> analyze_plan(std::string_view plan_text,
                                                            AnalysisOptions options) {
  return analyze_plan(plan_text, std::move(options), [](const model::Plan&) {});
}

std::expected<Analysis, model::PlanInputError> analyze_plan(
    std::string_view plan_text, AnalysisOptions options,
    const std::function<void(const model::Plan&)>& once_read) {
  std::expected<model::Plan, model::PlanInputError> parsed =
      clean::parse_plan_input(plan_text, options.format);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The plan keeps its own copies of what it read: the text's room is taken
  // again by what is derived from the plan, rather than fresh pages for it.
  once_read(*parsed);
  return analyze_read_plan(std::move(*parsed), std::move(options));
}

}  // namespace trob::render
