#pragma once

#include <expected>
#include <string_view>

#include "model/plan.h"
#include "model/plan_input_error.h"
#include "parse/structured/value.h"

namespace trob::parse_structured {

// The whole text as one JSON value; a syntax error is reported at its 1-based line.
std::expected<Value, model::PlanInputError> parse_json_value(std::string_view text);

// Reads a JSON EXPLAIN document; a syntax error is reported at its 1-based line.
std::expected<model::Plan, model::PlanInputError> parse_json_plan(std::string_view text);

}  // namespace trob::parse_structured
