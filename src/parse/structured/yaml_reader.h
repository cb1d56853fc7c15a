#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "model/plan.h"
#include "model/plan_input_error.h"
#include "parse/structured/value.h"

namespace trob::parse_structured {

// How deep flow collections ([...] and {...}) may nest. EXPLAIN writes none,
// and the YAML scanner's work for each token grows with their depth: nested
// thousands deep they would cost minutes before any bound on the document's
// values is reached.
inline constexpr std::size_t MAX_YAML_FLOW_DEPTH = 32;

// The one document of a YAML stream as a value. Plain scalars take the
// kinds the YAML 1.2 core schema gives them; quoted, block and tagged
// scalars stay text. Aliases are refused.
std::expected<Value, model::PlanInputError> parse_yaml_value(std::string_view text);

// Reads a YAML EXPLAIN document.
std::expected<model::Plan, model::PlanInputError> parse_yaml_plan(std::string_view text);

}  // namespace trob::parse_structured
