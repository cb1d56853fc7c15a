#pragma once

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

// Keys whose element names cannot be turned back into the key by the general
// rule (a "-" for a space).
extern const std::array<std::string_view, 9> TAG_EXCEPTION_KEYS;

// The element name EXPLAIN gives a key: every character that is not a letter
// or a digit becomes "-".
std::string xml_tag_of_key(std::string_view key);

// The value of the first root element: every leaf a text, repeated child
// keys gathered into arrays, runs of "Item" elements as arrays.
std::expected<Value, model::PlanInputError> read_xml_value(std::string_view text);

// Reads an XML EXPLAIN document; errors carry no line, only byte positions.
std::expected<model::Plan, model::PlanInputError> read_xml_plan(std::string_view text);

}  // namespace trob::parse_structured
