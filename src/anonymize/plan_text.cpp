#include "anonymize/plan_text.h"

#include <utility>

namespace trob::anonymize {

std::expected<AnonymizedPlan, std::string> anonymize_plan_text(
    std::string_view text, clean::InputFormat format, WithIdentifiers identifiers,
    std::optional<std::string_view> query) {
  auto plan = clean::parse_plan_input(text, format);
  if (!plan) return std::unexpected(plan.error().display());
  return anonymize_plan(text, std::move(*plan), identifiers, query);
}

}  // namespace trob::anonymize
