#include "advise/runner.h"

#include <algorithm>
#include <iterator>

#include "advise/registry.h"
#include "advise/rule.h"

namespace trob::advise {

namespace {

bool has_required_input(const Rule& rule, const RuleInput& input) {
  switch (rule.required_context()) {
    case RuleContext::plan_only:
      return true;
    case RuleContext::with_query:
      return input.correlation != nullptr;
    case RuleContext::with_schema:
      return input.schema != nullptr;
  }
  return false;
}

bool is_superseded(const Rule& rule, const RuleInput& input) {
  const std::optional<RuleContext> superseded_in = rule.superseded_in();
  return superseded_in && input.context >= *superseded_in;
}

// Statistics exist only in a schema read from a snapshot or a live database.
bool has_statistics(const RuleInput& input) {
  if (input.schema == nullptr) return false;
  const schema::SourceKind kind = input.schema->source.kind;
  return kind == schema::SourceKind::snapshot || kind == schema::SourceKind::live;
}

bool admitted(const Rule& rule, const RuleInput& input) {
  if (!has_required_input(rule, input)) return false;
  if (is_superseded(rule, input)) return false;
  if (rule.needs_statistics() && !has_statistics(input)) return false;
  return true;
}

// Highest severity and confidence first, then rule id, then whole-plan
// findings before node findings and nodes ascending.
bool ranks_before(const Finding& a, const Finding& b) {
  if (a.severity != b.severity) return a.severity > b.severity;
  if (a.confidence != b.confidence) return a.confidence > b.confidence;
  if (a.rule_id != b.rule_id) return a.rule_id < b.rule_id;
  if (a.node.has_value() != b.node.has_value()) return !a.node.has_value();
  return a.node.value_or(0) < b.node.value_or(0);
}

}  // namespace

std::vector<Finding> run_rules(const model::Plan& plan, const derive::DerivedMetrics& derived,
                               const std::optional<correlate::Correlation>& correlation,
                               const std::optional<schema::Schema>& schema, RuleContext context) {
  const RuleInput input{
      .plan = plan,
      .derived = derived,
      .correlation = correlation ? &*correlation : nullptr,
      .schema = schema ? &*schema : nullptr,
      .context = context,
  };
  std::vector<Finding> findings;
  for (const Rule* rule : rule_registry()) {
    if (!admitted(*rule, input)) continue;
    std::vector<Finding> made = rule->evaluate(input);
    findings.insert(findings.end(), std::make_move_iterator(made.begin()),
                    std::make_move_iterator(made.end()));
  }
  sort_findings(findings);
  return findings;
}

void sort_findings(std::vector<Finding>& findings) {
  std::ranges::stable_sort(findings, ranks_before);
}

void apply_suppressions(std::vector<Finding>& findings, const std::set<std::string>& suppressed) {
  if (suppressed.empty()) return;
  std::erase_if(findings,
                [&](const Finding& finding) { return suppressed.contains(finding.rule_id); });
}

}  // namespace trob::advise
