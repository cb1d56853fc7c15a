#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/plan.h"
#include "model/plan_input_error.h"

namespace trob::parse_text {

// How deep a text plan may nest before it is refused.
inline constexpr std::size_t MAX_NESTING_LEVELS = 500;

// What a node header line says; the texts borrow from the line.
struct NodeHeader {
  std::string_view node_type;  // "Parallel " and "Async " prefixes included
  std::string_view detail;     // what the target is read from
  std::optional<double> startup_cost;
  std::optional<double> total_cost;
  std::optional<double> rows;
  std::optional<std::uint64_t> width;
  std::optional<model::Actual> actual;
};

// Reads one trimmed line as a node header, or absent when it is none.
std::optional<NodeHeader> parse_node_header(std::string_view line);

// The relationship and label that a trimmed CTE, InitPlan or SubPlan line
// gives the node that follows it.
std::optional<std::pair<model::Relationship, std::string>> parse_subplan_header(
    std::string_view line);

// The text split at its first white-space character, which begins the rest.
std::pair<std::string_view, std::string_view> split_first_word(std::string_view text);

// What a node reads, from the detail of its header.
std::optional<model::Target> read_node_target(std::string_view detail, model::NodeKind kind);

// The text form of EXPLAIN output, already cleaned of psql frames and noise.
std::expected<model::Plan, model::PlanInputError> parse_text_plan(std::string_view text);

}  // namespace trob::parse_text
