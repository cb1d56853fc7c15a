#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "model/node_properties.h"
#include "model/plan.h"
#include "model/plan_input_error.h"
#include "parse/structured/value.h"

namespace trob::parse_structured {

// How many node levels a plan may nest.
inline constexpr std::size_t MAX_PLAN_DEPTH = 500;

// The refusal of a plan nested deeper than MAX_PLAN_DEPTH.
model::PlanInputError plan_too_deep();

// The node keys that read_structured_node handles itself; every other key of
// a node object is kept in the node's `extra`.
inline constexpr const auto& KNOWN_NODE_KEYS = model::STRUCTURED_NODE_KEYS;

// The structured keys of a record's fields, in catalogue order: the N parts
// the catalogue gives the record.
template <std::size_t N>
consteval std::array<std::string_view, N> part_keys(model::PropertyPlace place) {
  std::array<std::string_view, N> keys{};
  std::size_t at = 0;
  for (const model::NodeProperty& p : model::NODE_PROPERTIES) {
    if (p.kind != model::PropertyKind::part || p.place != place) continue;
    if (at == N) throw "the record has more parts";
    keys[at++] = p.structured_key;
  }
  if (at != N) throw "the record has fewer parts";
  return keys;
}

// The block counters and the I/O timings, each in the order of its record's
// fields ("I/O Read Time" and "I/O Write Time" are PostgreSQL 14's names of
// the shared ones); KNOWN_NODE_KEYS holds each list as one run.
inline constexpr auto BLOCK_KEYS = part_keys<10>(model::PropertyPlace::buffers);
inline constexpr auto IO_TIMING_KEYS = part_keys<8>(model::PropertyPlace::io_timing);

// Whether `run` stands in `keys` as one run of consecutive entries.
template <std::size_t N, std::size_t M>
consteval bool holds_run(const std::array<std::string_view, N>& keys,
                         const std::array<std::string_view, M>& run) {
  for (std::size_t at = 0; at + M <= N; ++at) {
    if (keys[at] != run[0]) continue;
    for (std::size_t i = 0; i < M; ++i) {
      if (keys[at + i] != run[i]) return false;
    }
    return true;
  }
  return false;
}
static_assert(holds_run(KNOWN_NODE_KEYS, BLOCK_KEYS));
static_assert(holds_run(KNOWN_NODE_KEYS, IO_TIMING_KEYS));

// The place of a key in KNOWN_NODE_KEYS, absent for any other key.
std::optional<std::size_t> known_node_key(std::string_view key);

// The members of one node object as the node is read from them: each known
// key's value by its place in KNOWN_NODE_KEYS (null where absent), and the
// other members in the order given, where of a key given twice the last
// counts.
struct NodeFields {
  std::array<const Value*, KNOWN_NODE_KEYS.size()> known{};
  // Whether any key, known or not, ends in " Blocks".
  bool has_blocks_key = false;
  std::vector<std::pair<std::string_view, const Value*>> unknown;

  const Value* operator[](std::size_t index) const { return known[index]; }
};

// The fields of a node object (of nothing when `node` is no object).
NodeFields fields_of(const Value& node);

// Whether a key counts a node's blocks.
inline bool is_blocks_key(std::string_view key) { return key.ends_with(" Blocks"); }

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
void read_node_fields(const NodeFields& fields, model::PlanNode& node);

// The relationship that a child node object names for itself.
model::Relationship relationship_of(const Value& child);
model::Relationship relationship_of(const NodeFields& child);

// Reads the plan-wide items of the plan document (timings, triggers, JIT,
// settings, query text, the rest into `extra`); the nodes are not touched.
void read_plan_wide_items(const Value& document, model::Plan& plan);

// One trigger per element of a "Triggers" array, in order.
std::vector<model::Trigger> read_triggers(const Value& triggers);

}  // namespace trob::parse_structured
