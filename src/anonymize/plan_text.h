#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "anonymize/anonymize.h"
#include "clean/plan_input.h"

namespace trob::anonymize {

// Reads the plan text and rewrites it, and the query text that goes with it
// if there is one; the error is the display text of why the plan cannot be
// read.
std::expected<AnonymizedPlan, std::string> anonymize_plan_text(
    std::string_view text, clean::InputFormat format, WithIdentifiers identifiers,
    std::optional<std::string_view> query = std::nullopt);

}  // namespace trob::anonymize
