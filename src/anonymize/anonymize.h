#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/plan.h"

namespace trob::anonymize {

// A plan text made fit to share, with how many distinct texts were replaced.
struct AnonymizedPlan {
  std::string text;
  std::uint64_t value_count = 0;
  // 0 when names were left alone.
  std::uint64_t identifier_count = 0;
  // The query text that came with the plan, rewritten with the same
  // placeholders; absent when none came.
  std::optional<std::string> query_text;
  // Lines of the paste that were no part of the plan, and comments of its
  // query texts, left out rather than passed on.
  std::uint64_t dropped_lines = 0;
  std::uint64_t dropped_comments = 0;
  // Names the plan carries that no replacement can place (one holding a
  // double quote, a backslash or a control character, or no letter or digit
  // at all): a text with any of them is not fit to share.
  std::vector<std::string> unplaced_names;
  bool operator==(const AnonymizedPlan&) const = default;
};

enum class WithIdentifiers { no, yes };

// Numbered stand-ins for one kind of text ("value1", "ident1", ...), numbered
// in the order the texts first ask for one.
struct PlaceholderMap {
  std::string prefix;
  std::map<std::string, std::string, std::less<>> map;
};

// The placeholder the text already has, or the next one.
std::string assign_placeholder(PlaceholderMap& placeholders, std::string_view text);

// The non-empty string constants of one plan expression, in the order the
// parse-tree walk meets them. An expression PostgreSQL cannot parse gives none.
std::vector<std::string> expression_string_literals(std::string_view expression);

// Every name part of every column reference in one plan expression ("o.id"
// gives "o" and "id"), as the parser returns them.
std::vector<std::string> expression_identifiers(std::string_view expression);

// Rewrites the supplied text in place, so that its form, layout and paste
// noise survive; `plan` must have been read from exactly this text, since it
// tells which literals and names the text holds. Numbers are never touched,
// but one the plan prints in quotes ('500'::numeric) is a string constant.
// A query text that goes with the plan is rewritten with the same
// placeholders, every literal of it replaced, so that it still matches the
// plan and gives nothing away.
AnonymizedPlan anonymize_plan(std::string_view text, const model::Plan& plan,
                              WithIdentifiers identifiers,
                              std::optional<std::string_view> query = std::nullopt);

// The same, letting the plan go as soon as it has been read, which takes
// what it holds off the peak of a big plan's rewriting.
AnonymizedPlan anonymize_plan(std::string_view text, model::Plan&& plan,
                              WithIdentifiers identifiers,
                              std::optional<std::string_view> query = std::nullopt);

}  // namespace trob::anonymize
