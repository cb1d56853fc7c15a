/*
 * Rates plan nodes by their share of the run time and fills in a finding's texts, at once or when
 * it is written. plan_total_ms gives the denominator, time_share divides by it, and both
 * severity_for_time_share and hottest_node build on that one share, so a change to it moves
 * ratings and rankings together. Texts put off by texts_now_or_later carry a pointer to their
 * rule, which with_texts later follows back to make_texts.
 */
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

// Strings are cleared rather than replaced, since the finding may be a reused scratch that still
// holds another finding's texts.
void Rule::make_texts(const RuleInput&, Finding& finding) const {
  finding.texts->title.clear();
  finding.texts->detail.clear();
  finding.texts->evidence.clear();
  finding.remedy.reset();
}

void Rule::texts_now_or_later(const RuleInput& input, Finding& finding) const {
  if (input.texts_when_written) {
    // A set texts_from is the mark with_texts looks for; in the other branch it stays as it was
    // and the texts are complete on return.
    finding.texts_from = this;
  } else {
    make_texts(input, finding);
  }
}

// The result refers to either argument, so both must outlive its use, and a later call with the
// same scratch overwrites what an earlier one returned.
const Finding& with_texts(const Finding& finding, const RuleInput& input, Finding& scratch) {
  if (finding.texts_from == nullptr) return finding;
  scratch.rule_id = finding.rule_id;
  scratch.severity = finding.severity;
  scratch.confidence = finding.confidence;
  scratch.node = finding.node;
  // The scratch gets its texts right below, so it must not look like a finding still waiting for
  // them.
  scratch.texts_from = nullptr;
  // The texts of the finding made before are left for their room.
  finding.texts_from->make_texts(input, scratch);
  return scratch;
}

std::optional<double> plan_total_ms(const RuleInput& input) {
  if (input.plan.execution_time_ms) return input.plan.execution_time_ms;
  return input.derived.total_exclusive_ms;
}

std::optional<double> time_share(const RuleInput& input, model::NodeId node) {
  const std::optional<double> total = plan_total_ms(input);
  // Written as a negated comparison so that a NaN total is turned away along with zero and
  // negative ones.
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
    // Half of a plan that takes no time is no emergency: the scale is held
    // to what the node's own time could give back.
    const double own_ms = input.derived.nodes[node].exclusive_ms.value_or(0);
    // The steps run from the highest severity down, so one pass can lower the scale several times.
    // A share of 0.6 with 8 ms starts critical, drops to high for want of 100 ms, then to medium
    // for want of 10 ms, and stays there since 8 is at least 1.
    for (const SeverityTimeFloor& step : SEVERITY_TIME_FLOORS) {
      if (scale >= step.severity && !(own_ms >= step.min_ms)) scale = step.below;
    }
  }
  // The floor is applied last, so a short own time cannot pull the result below it.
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

std::string severity_scale_text() {
  // The percentages are literals that must be changed together with the thresholds in
  // severity_for_time_share, while the times are read from SEVERITY_TIME_FLOORS by position and
  // rely on its order.
  return fmt::format(
      "Findings on a plan node are mostly rated by the node's share of the execution time: "
      "critical from 50%, high from 25%, medium from 10%, else low. The node's own time holds "
      "that down, since a share of a plan that takes no time is no emergency: critical needs at "
      "least {} ms of it, high at least {} ms and medium at least {} ms, so a "
      "sub-millisecond plan has nothing above low but what a rule's own floor sets. A "
      "speculative finding, read from the plan alone, is at most {}.",
      util::format_figure(SEVERITY_TIME_FLOORS[0].min_ms, 0),
      util::format_figure(SEVERITY_TIME_FLOORS[1].min_ms, 0),
      util::format_figure(SEVERITY_TIME_FLOORS[2].min_ms, 0), word(SPECULATIVE_SEVERITY_CAP));
}

std::string compact_count(double n) { return util::format_compact_count(n); }

}  // namespace trob::advise
