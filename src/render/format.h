#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "derive/metrics.h"
#include "model/plan.h"

namespace trob::render {

// A row count as a short text: 2.5M, 12k, 42, 3.50.
std::string format_count(double rows);

// "12x under", "3.5x over": the factor without decimals from 10 on.
std::string misestimate_text(double factor, derive::MisestimateDirection direction);

// The tree's and the table's mark of a node's misestimate ("12x over"); absent
// where the misestimate does not count or is too small to mark.
std::optional<std::string> misestimate_mark(const derive::NodeMetrics& m);

// Whether the plan says the node never ran.
bool never_executed(const model::PlanNode& node);

// Why a clamped exclusive time is only a hint, as the report says it.
std::string_view clamp_reason(derive::ClampCause cause);

// Pads a text on the left to `width` characters (Unicode scalar values).
std::string pad_left(std::string_view text, std::size_t width);
// The same, appended to `out`.
void append_padded_left(std::string& out, std::string_view text, std::size_t width);

}  // namespace trob::render
