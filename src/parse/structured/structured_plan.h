#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "model/plan.h"
#include "model/plan_input_error.h"
#include "parse/structured/value.h"

namespace trob::parse_structured {

// How many node levels a plan may nest.
inline constexpr std::size_t MAX_PLAN_DEPTH = 500;

// The node keys that read_structured_node handles itself; every other key of
// a node object is kept in the node's `extra`.
extern const std::array<std::string_view, 76> KNOWN_NODE_KEYS;

// Reads a keyed plan document (JSON, YAML or XML turned into a value tree)
// into a plan. The node tree is walked with an explicit stack.
std::expected<model::Plan, model::PlanInputError> read_structured_plan(Value document,
                                                                       model::SourceFormat format);

// Reads one node object, appends it to `nodes` and returns its id. The
// parent's `children` is left to the caller.
model::NodeId read_structured_node(const Value& node, std::optional<model::NodeId> parent,
                                   model::Relationship relationship,
                                   std::vector<model::PlanNode>& nodes);

// Fills every field of `node` that the node object gives; id, parent,
// relationship and children are the caller's.
void read_node_fields(const Value& node_object, model::PlanNode& node);

// The relationship that a child node object names for itself.
model::Relationship relationship_of(const Value& child);

// Reads the plan-wide items of the plan document (timings, triggers, JIT,
// settings, query text, the rest into `extra`); the nodes are not touched.
void read_plan_wide_items(const Value& document, model::Plan& plan);

// One trigger per element of a "Triggers" array, in order.
std::vector<model::Trigger> read_triggers(const Value& triggers);

}  // namespace trob::parse_structured
