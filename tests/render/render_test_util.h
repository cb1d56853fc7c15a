#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "captured_plans.h"
#include "clean/plan_input.h"
#include "derive/metrics.h"
#include "render/analysis.h"

namespace trob::render::testing {

// An analysis of a plan without rules or query: the plan as the real readers
// give it and its derived figures. Tests add findings, a correlation or a
// schema by hand where the renderer under test prints them.
inline Analysis bare_analysis(std::string_view plan_text) {
  Analysis analysis;
  auto plan = clean::parse_plan_input(plan_text, clean::InputFormat::auto_);
  if (!plan) {
    ADD_FAILURE() << "plan does not read: " << plan.error().display();
    return analysis;
  }
  analysis.plan = std::move(*plan);
  analysis.derived = derive::derive_metrics(analysis.plan);
  return analysis;
}

}  // namespace trob::render::testing
