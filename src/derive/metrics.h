#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/plan.h"
#include "util/json_writer.h"

namespace trob::derive {

// Which side of the planner's row estimate the actual rows fell on.
enum class MisestimateDirection { overestimated, underestimated };

// The JSON word, which is also how people see it.
std::string_view word(MisestimateDirection direction);

// Figures of one plan node over all its loops. Every optional is absent when
// the plan does not carry what it is computed from.
struct NodeMetrics {
  std::optional<double> inclusive_ms;
  std::optional<double> exclusive_ms;
  // A fraction of the plan's total exclusive time, not a percentage.
  std::optional<double> exclusive_share;
  // The children's time added up to more than the node's own inclusive time.
  bool exclusive_ms_clamped = false;
  std::optional<double> actual_rows_total;
  std::optional<double> estimated_rows_total;
  // At least 1: the larger of actual and estimated totals over the smaller.
  std::optional<double> misestimate_factor;
  std::optional<MisestimateDirection> misestimate_direction;
  std::optional<model::Buffers> inclusive_buffers;
  std::optional<model::Buffers> exclusive_buffers;
  bool operator==(const NodeMetrics&) const = default;
};

// Totals of the nodes that share one relation, index or node type.
struct RollupRow {
  std::string key;
  std::uint64_t nodes = 0;
  std::optional<double> exclusive_ms;
  double actual_rows = 0;
  model::Buffers buffers;
  bool operator==(const RollupRow&) const = default;
};

struct DerivedMetrics {
  // Indexed by node id.
  std::vector<NodeMetrics> nodes;
  // From the root down, always into the child with the largest inclusive time.
  std::vector<model::NodeId> hot_path;
  std::optional<double> total_exclusive_ms;
  // Each sorted by exclusive time descending, then key ascending.
  std::vector<RollupRow> by_relation;
  std::vector<RollupRow> by_index;
  std::vector<RollupRow> by_node_kind;
  bool operator==(const DerivedMetrics&) const = default;
};

// Never fails; linear in the number of nodes.
DerivedMetrics derive_metrics(const model::Plan& plan);

// What a rollup groups a node under; absent leaves the node out.
using RollupKey = std::optional<std::string> (*)(const model::PlanNode& node);

// "schema.name", or the bare name without a schema; absent without a name.
std::optional<std::string> rollup_key_relation(const model::PlanNode& node);
std::optional<std::string> rollup_key_index(const model::PlanNode& node);
// The raw type text, so a parallel scan and the plain one stay apart.
std::optional<std::string> rollup_key_node_kind(const model::PlanNode& node);

// `metrics` is indexed like `nodes`.
std::vector<RollupRow> build_rollup(const std::vector<model::PlanNode>& nodes,
                                    const std::vector<NodeMetrics>& metrics, RollupKey key);

void serialize_derived_metrics(util::JsonWriter& out, const DerivedMetrics& metrics);
void serialize_rollup_row(util::JsonWriter& out, const RollupRow& row);

}  // namespace trob::derive
