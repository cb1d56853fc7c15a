#include "advise/runner.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "advise/registry.h"
#include "advise/rule.h"
#include "util/permute.h"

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

// Whether the run's context holds a rule that may take over this one's
// findings.
bool may_be_superseded(const Rule& rule, const RuleInput& input) {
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
  // A rule that a richer context supersedes still runs: its finding on a
  // node gives way only to a finding that a rule of that context made on the
  // same node. A schema rule that reads only part of what the plan-only rule
  // reads (equality and range columns, say) must not silence it where it
  // found nothing to say.
  std::vector<Finding> findings;
  std::vector<std::vector<Finding>> by_rule;
  std::vector<std::pair<Finding, RuleContext>> yielding;
  std::set<std::pair<RuleContext, model::NodeId>> taken;
  for (const Rule* rule : rule_registry()) {
    if (!admitted(*rule, input)) continue;
    std::vector<Finding> made = rule->evaluate(input);
    const bool yields = may_be_superseded(*rule, input);
    // What stays is moved up in place and kept as the rule made it: a rule
    // may make a finding for each of a hundred thousand nodes.
    std::size_t kept = 0;
    for (Finding& finding : made) {
      // A guess from the plan alone is worth a look, not an alarm: it may
      // rest on an index that exists or a table that is not partitioned.
      if (finding.confidence == Confidence::speculative) {
        finding.severity = std::min(finding.severity, SPECULATIVE_SEVERITY_CAP);
      }
      if (finding.node) {
        for (int c = 0; c <= static_cast<int>(rule->required_context()); ++c) {
          taken.emplace(static_cast<RuleContext>(c), *finding.node);
        }
      }
      if (yields && finding.node) {
        yielding.emplace_back(std::move(finding), *rule->superseded_in());
      } else {
        if (&made[kept] != &finding) made[kept] = std::move(finding);
        ++kept;
      }
    }
    made.erase(made.begin() + static_cast<std::ptrdiff_t>(kept), made.end());
    if (!made.empty()) by_rule.push_back(std::move(made));
  }
  // Gathered into the largest list when it has the room, else into one of
  // the size they come to. The order they are gathered in is lost to the
  // sort below: findings that rank alike are of one rule, whose own order
  // is kept.
  std::size_t total = yielding.size();
  for (const auto& made : by_rule) total += made.size();
  const auto largest = std::ranges::max_element(by_rule, {}, &std::vector<Finding>::size);
  if (largest != by_rule.end() && largest->capacity() >= total) findings = std::move(*largest);
  findings.reserve(total);
  for (auto& made : by_rule) std::ranges::move(made, std::back_inserter(findings));
  by_rule.clear();
  for (auto& [finding, superseded_in] : yielding) {
    if (!taken.contains({superseded_in, *finding.node})) findings.push_back(std::move(finding));
  }
  sort_findings(findings);
  return findings;
}

void sort_findings(std::vector<Finding>& findings) {
  // The order is found on positions, and each finding is then moved once or
  // twice into its place: sorting the findings themselves moves each of them
  // as many times as the list halves, through a buffer as large as the list.
  std::vector<std::size_t> order(findings.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(
      order, [&](std::size_t a, std::size_t b) { return ranks_before(findings[a], findings[b]); });
  util::apply_order(findings, order);
}

void apply_suppressions(std::vector<Finding>& findings, const std::set<std::string>& suppressed) {
  if (suppressed.empty()) return;
  std::erase_if(findings,
                [&](const Finding& finding) { return suppressed.contains(finding.rule_id); });
}

}  // namespace trob::advise
