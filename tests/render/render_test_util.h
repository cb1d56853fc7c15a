#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "captured_plans.h"
#include "clean/plan_input.h"
#include "derive/metrics.h"
#include "render/analysis.h"

namespace trob::render::testing {

// A JSON plan with what a text capture always prints left out: a disk sort
// without its method or space, triggers without times, no planning time. The
// sort is off by 1.9x, the scan under it by 2.0x.
inline constexpr std::string_view kSparseDiskSort =
    R"j([{"Plan": {"Node Type": "Sort",)j"
    R"j( "Sort Space Type": "Disk", "Startup Cost": 1, "Total Cost": 2, "Plan Rows": 10,)j"
    R"j( "Plan Width": 4, "Actual Startup Time": 1.0, "Actual Total Time": 1.5,)j"
    R"j( "Actual Rows": 19, "Actual Loops": 1, "Plans": [{"Node Type": "Seq Scan",)j"
    R"j( "Relation Name": "t", "Parent Relationship": "Outer", "Startup Cost": 0,)j"
    R"j( "Total Cost": 1, "Plan Rows": 10, "Plan Width": 4, "Actual Startup Time": 0.1,)j"
    R"j( "Actual Total Time": 0.5, "Actual Rows": 20, "Actual Loops": 1}]},)j"
    R"j( "Execution Time": 1.5, "Triggers": [{"Trigger Name": "a"}, {"Trigger Name": "b"}]}])j";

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
