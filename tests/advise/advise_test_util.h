#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "advise/finding.h"
#include "advise/registry.h"
#include "advise/rule.h"
#include "derive/metrics.h"
#include "model/plan.h"
#include "parse/structured/json_reader.h"
#include "parse/text/text_reader.h"

namespace trob::advise::testing {

// A plan as the text reader gives it; an empty plan (and a test failure)
// when it does not read.
inline model::Plan text_plan(std::string_view text) {
  auto plan = parse_text::parse_text_plan(text);
  if (!plan) {
    ADD_FAILURE() << "text plan does not read: " << plan.error().display() << "\n" << text;
    return {};
  }
  return std::move(*plan);
}

inline model::Plan json_plan(std::string_view text) {
  auto plan = parse_structured::parse_json_plan(text);
  if (!plan) {
    ADD_FAILURE() << "JSON plan does not read: " << plan.error().display() << "\n" << text;
    return {};
  }
  return std::move(*plan);
}

// One finding as a block of lines, every field shown, so that a changed word
// anywhere shows up in the diff.
inline std::string render_finding(const Finding& f) {
  std::string out = fmt::format("{} {} {} node={}\n", f.rule_id, word(f.severity),
                                word(f.confidence), f.node ? fmt::format("{}", *f.node) : "-");
  out += fmt::format("title: {}\ndetail: {}\n", f.title, f.detail);
  for (const Evidence& e : f.evidence) out += fmt::format("evidence: {} = {}\n", e.label, e.value);
  if (f.remedy) {
    out += fmt::format("action: {}\n", f.remedy->action);
    if (f.remedy->sql) out += fmt::format("sql:\n{}\n", *f.remedy->sql);
  } else {
    out += "no remedy\n";
  }
  return out;
}

inline std::string render_findings(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) out += render_finding(f);
  return out;
}

// The findings of one registered rule over a plan alone.
inline std::vector<Finding> evaluate_rule(std::string_view rule_id, const model::Plan& plan) {
  const Rule* rule = find_rule(rule_id);
  if (rule == nullptr || plan.nodes.empty()) {
    ADD_FAILURE() << "no rule " << rule_id << " or an empty plan";
    return {};
  }
  const derive::DerivedMetrics derived = derive::derive_metrics(plan);
  return rule->evaluate(RuleInput{.plan = plan,
                                  .derived = derived,
                                  .correlation = nullptr,
                                  .schema = nullptr,
                                  .context = RuleContext::plan_only});
}

}  // namespace trob::advise::testing
