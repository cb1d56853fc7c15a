#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "advise/finding.h"
#include "advise/registry.h"
#include "advise/rule.h"
#include "advise/runner.h"
#include "derive/metrics.h"
#include "model/plan.h"
#include "parse/structured/json_reader.h"
#include "parse/text/text_reader.h"
#include "schema/schema.h"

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
  out += fmt::format("title: {}\ndetail: {}\n", f.texts->title, f.texts->detail);
  for (const Evidence& e : f.texts->evidence)
    out += fmt::format("evidence: {} = {}\n", e.label, e.value);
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

// The plan-only findings that a run with the schema lost: each must be there
// as it was, or have given way to a finding that a rule of the superseding
// context made on its node.
inline std::string lost_findings(const model::Plan& plan, const schema::Schema& schema) {
  const derive::DerivedMetrics derived = derive::derive_metrics(plan);
  const std::vector<Finding> alone =
      run_rules(plan, derived, std::nullopt, std::nullopt, RuleContext::plan_only);
  const std::vector<Finding> with_schema =
      run_rules(plan, derived, std::nullopt, schema, RuleContext::with_schema);
  std::string lost;
  for (const Finding& f : alone) {
    const bool kept = std::ranges::any_of(with_schema, [&](const Finding& g) {
      return g.rule_id == f.rule_id && g.node == f.node && g.texts->title == f.texts->title;
    });
    if (kept) continue;
    const Rule* rule = find_rule(f.rule_id);
    const bool replaced = rule != nullptr && rule->superseded_in() && f.node &&
                          std::ranges::any_of(with_schema, [&](const Finding& g) {
                            const Rule* by = find_rule(g.rule_id);
                            return by != nullptr && g.node == f.node &&
                                   by->required_context() >= *rule->superseded_in();
                          });
    if (!replaced) {
      lost += fmt::format("{} node={}: {}\n", f.rule_id, f.node ? std::to_string(*f.node) : "-",
                          f.texts->title);
    }
  }
  return lost;
}

// What the three sources must agree on: every finding of a rule that needs no
// statistics, by rule, node, title and statement (the detail names the source).
inline std::string findings_shape(const std::vector<Finding>& findings) {
  std::vector<std::string> lines;
  for (const Finding& f : findings) {
    const Rule* rule = find_rule(f.rule_id);
    if (rule != nullptr && rule->needs_statistics()) continue;
    lines.push_back(fmt::format("{} node={} {} | {}", f.rule_id,
                                f.node ? std::to_string(*f.node) : "-", f.texts->title,
                                f.remedy && f.remedy->sql ? *f.remedy->sql : ""));
  }
  std::ranges::sort(lines);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace trob::advise::testing
