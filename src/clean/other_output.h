#pragma once

// Inputs that are not a plan but something often pasted in its place (the
// query itself, an error, another database's EXPLAIN, a plan in a format
// psql or a tool can also write): recognised so a refusal says what to do.

#include <optional>
#include <string_view>

#include "model/plan_input_error.h"

namespace trob::clean {

// Why the input, which gave no plan, is something else that trob does not
// read, and what to give it instead; absent when it shows no such thing.
std::optional<model::PlanInputError> recognise_other_output(std::string_view input);

}  // namespace trob::clean
