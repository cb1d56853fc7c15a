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
// The same, appended to `out`.
void append_count(std::string& out, double rows);

// "12x under", "3.5x over": the factor without decimals from 10 on.
std::string misestimate_text(double factor, derive::MisestimateDirection direction);
// The same, appended to `out`.
void append_misestimate_text(std::string& out, double factor,
                             derive::MisestimateDirection direction);

// The tree's and the table's mark of a node's misestimate ("12x over"); absent
// where the misestimate does not count or is too small to mark.
std::optional<std::string> misestimate_mark(const derive::NodeMetrics& m);
// Whether the node has that mark, and the mark appended to `out` where it has.
bool has_misestimate_mark(const derive::NodeMetrics& m);
void append_misestimate_mark(std::string& out, const derive::NodeMetrics& m);

// The node's label as the text outputs show it: whatever control characters
// the plan's names hold are escaped (util/control_chars.h), so that a name
// cannot move the cursor or start a line of its own.
void append_node_label(std::string& out, const model::PlanNode& node);
std::string node_label(const model::PlanNode& node);

// Whether the plan says the node never ran.
bool never_executed(const model::PlanNode& node);

// Why a clamped exclusive time is only a hint, as the report says it.
std::string_view clamp_reason(derive::ClampCause cause);

// Room for `bytes` more in `out`, taken once and, for a large output, in
// huge pages: a report of megabytes is otherwise regrown and copied, and
// touched 4 KB at a time.
void reserve_output(std::string& out, std::size_t bytes);

// The characters (Unicode scalar values) of a text, which is what columns are
// aligned by.
std::size_t display_width(std::string_view text);

// Pads a text on the left to `width` characters (Unicode scalar values).
std::string pad_left(std::string_view text, std::size_t width);
// The same, appended to `out`.
void append_padded_left(std::string& out, std::string_view text, std::size_t width);

}  // namespace trob::render
