#pragma once

#include <cstddef>
#include <string>

#include "model/plan.h"
#include "util/json_writer.h"

namespace trob::model {

// The plan as one JSON object, every key of every record always written.
void write_plan_json(util::JsonWriter& out, const Plan& plan);
void write_buffers_json(util::JsonWriter& out, const Buffers& buffers);

// About how many bytes write_plan_json writes for the plan, erring high, so
// that a writer can take its room once instead of growing by copies.
std::size_t plan_json_size_hint(const Plan& plan);

// Shorthand for tests and tools: the plan as a JSON text.
std::string plan_to_json(const Plan& plan);

}  // namespace trob::model
