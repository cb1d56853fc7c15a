#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/plan.h"

namespace trob::parse_text {

// Whether the key is a node property's text key in the property catalogue:
// such a line is a property when indented under a node, even where it begins
// like a node type ("Sort Key", "Hash Cond").
bool is_text_property_key(std::string_view key);

// The key of a trimmed "Key: value" or "Key:" line, or absent.
std::optional<std::string_view> property_key(std::string_view line);

// Records one trimmed property line in the node; unknown keys and lines
// without a key land in the node's extra map.
void apply_property_line(model::PlanNode& node, std::string_view line);
// The same for a line whose key property_key has already found.
void apply_property_line(model::PlanNode& node, std::string_view line,
                         std::optional<std::string_view> key);

// Keeps a line the node has no field for in its extra map, under "line {n}".
void keep_unkeyed_line(model::PlanNode& node, std::string_view line);

// Value readers of the property lines.
std::vector<std::string> parse_key_list(std::string_view text);
std::optional<std::uint64_t> parse_kb_quantity(std::string_view text);
model::HashInfo parse_buckets_line(std::string_view text);
void parse_sort_space(std::string_view text, model::SortInfo& sort);
model::IoTiming parse_io_timings(std::string_view text);
model::Buffers parse_buffers_line(std::string_view text);
model::Wal parse_wal_line(std::string_view text);
model::MemoizeInfo parse_hits_line(std::string_view text);
std::optional<std::pair<std::string_view, std::string_view>> split_two_spaces(
    std::string_view text);
std::string unquote_setting_value(std::string_view value);

// One line of the section after the plan tree: its 1-based line number and
// its trimmed text.
struct SummaryLine {
  std::uint64_t number = 0;
  std::string_view text;
};

// What the section after the plan tree adds to the plan.
struct Summary {
  std::optional<double> planning_time_ms;
  std::optional<double> execution_time_ms;
  std::vector<model::Trigger> triggers;
  std::optional<model::Jit> jit;
  std::optional<model::Planning> planning;
  std::optional<model::Serialization> serialization;
  model::TextMap settings;
  model::TextMap extra;
};

Summary read_summary_lines(std::span<const SummaryLine> lines);

}  // namespace trob::parse_text
