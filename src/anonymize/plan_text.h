#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "anonymize/anonymize.h"
#include "clean/plan_input.h"

namespace trob::anonymize {

// A paste without the lines that are no part of its plan (prose, a psql
// prompt echoing the statement, a log entry that is neither a plan nor a
// statement), and how many went; `text` is left empty when none did.
// `plan` is the plan read from the whole text; the plan the kept lines give
// (the same) comes with them.
struct PlanLines {
  std::string text;
  std::size_t dropped = 0;
  std::optional<model::Plan> plan;
};
PlanLines plan_lines(std::string_view text, const model::Plan& plan, clean::InputFormat format);

// Reads the plan text and rewrites it, and the query text that goes with it
// if there is one; the error is the display text of why the plan cannot be
// read. What the anonymizer does not read as part of the plan is dropped.
std::expected<AnonymizedPlan, std::string> anonymize_plan_text(
    std::string_view text, clean::InputFormat format, WithIdentifiers identifiers,
    std::optional<std::string_view> query = std::nullopt);

// A "trob: " line for standard error that says what the rewriting left out,
// or empty when it left out nothing.
std::string dropped_notice(const AnonymizedPlan& anonymized);

}  // namespace trob::anonymize
