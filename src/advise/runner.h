#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "advise/finding.h"
#include "correlate/correlation.h"
#include "derive/metrics.h"
#include "model/plan.h"
#include "schema/schema.h"

namespace trob::advise {

// Runs every rule whose inputs are present and whose statistics the schema
// has; a finding of a rule that the context supersedes is kept unless a rule
// of that context made a finding on the same node. Returns the findings by
// severity, confidence, rule id and node. With texts_when_written, a rule
// may leave a finding's texts to be made as it is written (with_texts).
std::vector<Finding> run_rules(const model::Plan& plan, const derive::DerivedMetrics& derived,
                               const std::optional<correlate::Correlation>& correlation,
                               const std::optional<schema::Schema>& schema, RuleContext context,
                               bool texts_when_written = false);

// Orders findings as every output shows them: severity, then confidence
// (highest first), rule id (bytewise), whole-plan findings before node
// findings and nodes ascending; equal findings keep their order.
void sort_findings(std::vector<Finding>& findings);

// Drops the findings of the given rules; the rest keep their order.
void apply_suppressions(std::vector<Finding>& findings, const std::set<std::string>& suppressed);

}  // namespace trob::advise
