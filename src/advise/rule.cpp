#include "advise/rule.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "util/number.h"

namespace trob::advise {

namespace {

// The ranking key of hottest_node: a share that cannot be computed (or is not
// a number) ranks as nothing.
double share_key(const RuleInput& input, model::NodeId node) {
  const std::optional<double> share = time_share(input, node);
  return share && !std::isnan(*share) ? *share : 0.0;
}

}  // namespace

std::optional<double> plan_total_ms(const RuleInput& input) {
  if (input.plan.execution_time_ms) return input.plan.execution_time_ms;
  return input.derived.total_exclusive_ms;
}

std::optional<double> time_share(const RuleInput& input, model::NodeId node) {
  const std::optional<double> total = plan_total_ms(input);
  if (!total || !(*total > 0)) return std::nullopt;
  if (node >= input.derived.nodes.size()) return std::nullopt;
  const std::optional<double> exclusive = input.derived.nodes[node].exclusive_ms;
  if (!exclusive) return std::nullopt;
  return *exclusive / *total;
}

Severity severity_for_time_share(const RuleInput& input, model::NodeId node, Severity floor) {
  Severity scale = Severity::low;
  if (const std::optional<double> share = time_share(input, node)) {
    if (*share >= 0.5) {
      scale = Severity::critical;
    } else if (*share >= 0.25) {
      scale = Severity::high;
    } else if (*share >= 0.1) {
      scale = Severity::medium;
    }
  }
  return std::max(scale, floor);
}

model::NodeId hottest_node(model::NodeId first, std::span<const model::NodeId> rest,
                           const RuleInput& input) {
  model::NodeId best = first;
  double best_key = share_key(input, first);
  for (const model::NodeId candidate : rest) {
    const double key = share_key(input, candidate);
    if (key >= best_key) {
      best = candidate;
      best_key = key;
    }
  }
  return best;
}

std::string relation_text(const model::PlanNode& node) {
  if (!node.target || !node.target->name) return "the table";
  if (node.target->schema) return fmt::format("{}.{}", *node.target->schema, *node.target->name);
  return *node.target->name;
}

std::string compact_count(double n) { return util::format_compact_count(n); }

}  // namespace trob::advise
