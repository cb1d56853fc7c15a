#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "advise/finding.h"
#include "correlate/correlation.h"
#include "derive/metrics.h"
#include "model/plan.h"
#include "schema/schema.h"

namespace trob::advise {

// Everything a rule may read, borrowed for one evaluation.
struct RuleInput {
  const model::Plan& plan;
  const derive::DerivedMetrics& derived;
  // Null when the query did not parse or there was none.
  const correlate::Correlation* correlation = nullptr;
  // Null when no schema was loaded.
  const schema::Schema* schema = nullptr;
  RuleContext context = RuleContext::plan_only;
  // A rule may leave a finding's texts to be made as it is written (see
  // Finding::texts_from).
  bool texts_when_written = false;
};

// One stateless rule of the catalogue. Evaluation never fails: what a rule
// cannot use, it skips.
class Rule {
 public:
  virtual ~Rule() = default;

  // Lower-case words joined by hyphens.
  virtual std::string_view id() const = 0;
  virtual RuleContext required_context() const = 0;
  // Only when the schema came from a snapshot or a live database.
  virtual bool needs_statistics() const = 0;
  // The rule stays silent in runs whose context is at or above this one.
  virtual std::optional<RuleContext> superseded_in() const = 0;
  // Paragraphs separated by blank lines; the first sentence is the summary.
  virtual std::string_view explanation() const = 0;
  virtual std::vector<Finding> evaluate(const RuleInput& input) const = 0;
  // Makes the texts of a finding this rule left without them, from the same
  // input: its title, detail, evidence and remedy, each set whole. The
  // finding may hold another finding's texts, whose room they may take. A
  // rule that never leaves them has nothing to make, and sets them empty.
  virtual void make_texts(const RuleInput& input, Finding& finding) const;

 protected:
  // Leaves the finding's texts to be made as it is written where the input
  // allows it, else makes them now.
  void texts_now_or_later(const RuleInput& input, Finding& finding) const;
};

// The finding with its texts: the finding itself, or where its rule left them
// to be made, `scratch` made a copy of it with them.
const Finding& with_texts(const Finding& finding, const RuleInput& input, Finding& scratch);

// What a node's time share is measured against: the plan's execution time,
// else the derived total exclusive time. Absent when neither is there.
std::optional<double> plan_total_ms(const RuleInput& input);

// The node's exclusive time over the plan total; absent when the total is
// missing, not above zero or not a number, or the node has no exclusive time.
std::optional<double> time_share(const RuleInput& input, model::NodeId node);

// The least time of its own a node needs for a share to rate it at
// `severity`; with less it rates `below`. Highest first.
struct SeverityTimeFloor {
  Severity severity;
  double min_ms;
  Severity below;
};
inline constexpr SeverityTimeFloor SEVERITY_TIME_FLOORS[] = {
    {Severity::critical, 100, Severity::high},
    {Severity::high, 10, Severity::medium},
    {Severity::medium, 1, Severity::low},
};

// critical from a share of 0.5, high from 0.25, medium from 0.1, else low,
// each held down by SEVERITY_TIME_FLOORS; never below `floor`.
Severity severity_for_time_share(const RuleInput& input, model::NodeId node, Severity floor);

// A finding read from the plan alone, without anything to confirm it, is at
// most this severe.
inline constexpr Severity SPECULATIVE_SEVERITY_CAP = Severity::high;

// The paragraph that tells a reader how findings are rated.
std::string severity_scale_text();

// The candidate with the largest time share; on equal shares (or without any
// timing) the later candidate wins.
model::NodeId hottest_node(model::NodeId first, std::span<const model::NodeId> rest,
                           const RuleInput& input);

// "schema.name", the bare name, or "the table" when the node names none.
std::string relation_text(const model::PlanNode& node);

// A row count as a short text: "2.3M", "46k", "9999".
std::string compact_count(double n);

}  // namespace trob::advise
