#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "model/plan.h"
#include "model/plan_input_error.h"
#include "parse/structured/structured_plan.h"
#include "parse/structured/value.h"

namespace trob::parse_structured {

// How many elements may be open at once. Each node level of a plan takes two
// (a "Plan" inside a "Plans"), below the document's own "explain" and "Query"
// and above a node's properties, some of which nest a few levels themselves
// ("Workers" > "Worker" > a figure): the room for the plan's own bound of
// MAX_PLAN_DEPTH node levels, and a little more.
inline constexpr std::size_t MAX_XML_DEPTH = 2 * MAX_PLAN_DEPTH + 24;

namespace xml_keys {

// A key whose element name cannot be turned back into it by the general rule
// (a "-" for a space): one with a character other than a letter, a digit or
// a space ("One-Time Filter", "I/O Read Time").
constexpr bool is_tag_exception(std::string_view key) {
  return !key.empty() && std::ranges::any_of(key, [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == ' ');
  });
}

constexpr bool has_tag_exception(const model::NodeProperty& p) {
  return is_tag_exception(p.structured_key);
}

}  // namespace xml_keys

// The node property keys whose element names the general rule cannot turn
// back into them.
inline constexpr auto TAG_EXCEPTION_KEYS = [] {
  std::array<std::string_view, model::property_tables::count_rows(xml_keys::has_tag_exception)>
      keys{};
  std::size_t at = 0;
  for (const model::NodeProperty& p : model::NODE_PROPERTIES) {
    if (xml_keys::has_tag_exception(p)) keys[at++] = p.structured_key;
  }
  return keys;
}();

// The element name EXPLAIN gives a key: every character that is not a letter
// or a digit becomes "-".
std::string xml_tag_of_key(std::string_view key);

// The value of the first root element: every leaf a text, repeated child
// keys gathered into arrays, runs of "Item" elements as arrays.
std::expected<Value, model::PlanInputError> read_xml_value(std::string_view text);

// Reads an XML EXPLAIN document; errors carry no line, only byte positions.
std::expected<model::Plan, model::PlanInputError> read_xml_plan(std::string_view text);

}  // namespace trob::parse_structured
