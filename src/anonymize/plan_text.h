#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "anonymize/anonymize.h"
#include "clean/plan_input.h"

namespace trob::anonymize {

// Reads the plan text and rewrites it; the error is the display text of why
// the plan cannot be read.
std::expected<AnonymizedPlan, std::string> anonymize_plan_text(std::string_view text,
                                                               clean::InputFormat format,
                                                               WithIdentifiers identifiers);

}  // namespace trob::anonymize
