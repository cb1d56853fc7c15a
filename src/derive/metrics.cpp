#include "derive/metrics.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <unordered_map>

#include "model/plan_json.h"

namespace trob::derive {

namespace {

using model::Buffers;
using model::NodeId;
using model::PlanNode;

constexpr std::array<std::string_view, 2> DIRECTION_WORDS = {"overestimated", "underestimated"};

// A key whose signed order is the IEEE-754 total order of the value, so NaN
// and infinities sort deterministically instead of breaking the comparison.
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The ten counters in one place, so the buffer arithmetic below is written once.
constexpr std::array<std::uint64_t Buffers::*, 10> BUFFER_COUNTERS = {
    &Buffers::shared_hit,     &Buffers::shared_read,   &Buffers::shared_dirtied,
    &Buffers::shared_written, &Buffers::local_hit,     &Buffers::local_read,
    &Buffers::local_dirtied,  &Buffers::local_written, &Buffers::temp_read,
    &Buffers::temp_written,
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void add_buffers(Buffers& sum, const Buffers& more) {
  for (auto counter : BUFFER_COUNTERS) sum.*counter = saturating_add(sum.*counter, more.*counter);
}

double at_least_one(double value) { return std::isnan(value) ? 1.0 : std::max(value, 1.0); }

void set_misestimate(NodeMetrics& m) {
  const double a = at_least_one(*m.actual_rows_total);
  const double e = at_least_one(*m.estimated_rows_total);
  if (a > e) {
    m.misestimate_direction = MisestimateDirection::underestimated;
    m.misestimate_factor = a / e;
  } else if (a < e) {
    m.misestimate_direction = MisestimateDirection::overestimated;
    m.misestimate_factor = e / a;
  } else {
    m.misestimate_factor = 1.0;
  }
}

NodeMetrics own_figures(const PlanNode& node) {
  NodeMetrics m;
  m.inclusive_buffers = node.buffers;
  if (!node.actual) {
    m.estimated_rows_total = node.estimate.rows;
    return m;
  }
  const auto& actual = *node.actual;
  const double loops = actual.loops;
  if (actual.total_ms) m.inclusive_ms = *actual.total_ms * loops;
  m.actual_rows_total = actual.rows * loops;
  if (node.estimate.rows) {
    m.estimated_rows_total = *node.estimate.rows * loops;
    if (!actual.never_executed) set_misestimate(m);
  }
  return m;
}

// Children ids outside the plan are ignored rather than trusted.
bool valid_child(const std::vector<NodeMetrics>& metrics, NodeId child) {
  return child < metrics.size();
}

void set_exclusive_time(NodeMetrics& m, const PlanNode& node, const std::vector<NodeMetrics>& all) {
  if (!m.inclusive_ms) return;
  double children_ms = 0;
  for (NodeId child : node.children) {
    if (!valid_child(all, child)) continue;
    const auto& c = all[child].inclusive_ms;
    if (!c) {
      // Without every child's time nothing can be taken away.
      m.exclusive_ms = m.inclusive_ms;
      return;
    }
    children_ms += *c;
  }
  const double x = *m.inclusive_ms - children_ms;
  m.exclusive_ms_clamped = x < 0;
  m.exclusive_ms = x > 0 ? x : 0.0;
}

void set_exclusive_buffers(NodeMetrics& m, const PlanNode& node,
                           const std::vector<NodeMetrics>& all) {
  if (!m.inclusive_buffers) return;
  Buffers own = *m.inclusive_buffers;
  // Subtracting child by child and stopping at zero is the clamped difference
  // without ever forming a sum that could overflow.
  for (NodeId child : node.children) {
    if (!valid_child(all, child) || !all[child].inclusive_buffers) continue;
    const Buffers& c = *all[child].inclusive_buffers;
    for (auto counter : BUFFER_COUNTERS) {
      own.*counter = own.*counter > c.*counter ? own.*counter - c.*counter : 0;
    }
  }
  m.exclusive_buffers = own;
}

std::vector<NodeId> hot_path(const model::Plan& plan, const std::vector<NodeMetrics>& metrics) {
  std::vector<NodeId> path;
  if (plan.root >= plan.nodes.size()) return path;
  path.push_back(plan.root);
  // A well-formed plan is a tree, so the walk ends at a leaf; the length bound
  // only keeps a broken one from looping.
  while (path.size() <= plan.nodes.size()) {
    const auto& children = plan.nodes[path.back()].children;
    std::optional<NodeId> best;
    std::int64_t best_key = 0;
    for (NodeId child : children) {
      if (!valid_child(metrics, child)) continue;
      const std::int64_t key = total_order_key(metrics[child].inclusive_ms.value_or(0.0));
      if (!best || key >= best_key) {
        best = child;
        best_key = key;
      }
    }
    if (!best) break;
    path.push_back(*best);
  }
  return path;
}

void write_optional_buffers(util::JsonWriter& out, const std::optional<Buffers>& buffers) {
  if (buffers) {
    model::write_buffers_json(out, *buffers);
  } else {
    out.null();
  }
}

void serialize_node_metrics(util::JsonWriter& out, const NodeMetrics& m) {
  out.begin_object();
  out.key("inclusive_ms").value(m.inclusive_ms);
  out.key("exclusive_ms").value(m.exclusive_ms);
  out.key("exclusive_share").value(m.exclusive_share);
  out.key("exclusive_ms_clamped").value(m.exclusive_ms_clamped);
  out.key("actual_rows_total").value(m.actual_rows_total);
  out.key("estimated_rows_total").value(m.estimated_rows_total);
  out.key("misestimate_factor").value(m.misestimate_factor);
  out.key("misestimate_direction");
  if (m.misestimate_direction) {
    out.value(word(*m.misestimate_direction));
  } else {
    out.null();
  }
  out.key("inclusive_buffers");
  write_optional_buffers(out, m.inclusive_buffers);
  out.key("exclusive_buffers");
  write_optional_buffers(out, m.exclusive_buffers);
  out.end_object();
}

void serialize_rollup(util::JsonWriter& out, const std::vector<RollupRow>& rows) {
  out.begin_array();
  for (const auto& row : rows) serialize_rollup_row(out, row);
  out.end_array();
}

}  // namespace

std::string_view word(MisestimateDirection direction) {
  return DIRECTION_WORDS[static_cast<std::size_t>(direction)];
}

DerivedMetrics derive_metrics(const model::Plan& plan) {
  DerivedMetrics d;
  d.nodes.reserve(plan.nodes.size());
  for (const auto& node : plan.nodes) d.nodes.push_back(own_figures(node));

  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    set_exclusive_time(d.nodes[i], plan.nodes[i], d.nodes);
    set_exclusive_buffers(d.nodes[i], plan.nodes[i], d.nodes);
  }

  for (const auto& m : d.nodes) {
    if (m.exclusive_ms) d.total_exclusive_ms = d.total_exclusive_ms.value_or(0.0) + *m.exclusive_ms;
  }
  if (d.total_exclusive_ms && *d.total_exclusive_ms > 0) {
    for (auto& m : d.nodes) {
      if (m.exclusive_ms) m.exclusive_share = *m.exclusive_ms / *d.total_exclusive_ms;
    }
  }

  d.hot_path = hot_path(plan, d.nodes);
  d.by_relation = build_rollup(plan.nodes, d.nodes, rollup_key_relation);
  d.by_index = build_rollup(plan.nodes, d.nodes, rollup_key_index);
  d.by_node_kind = build_rollup(plan.nodes, d.nodes, rollup_key_node_kind);
  return d;
}

std::optional<std::string> rollup_key_relation(const PlanNode& node) {
  if (!node.target || !node.target->name) return std::nullopt;
  if (!node.target->schema) return *node.target->name;
  return *node.target->schema + "." + *node.target->name;
}

std::optional<std::string> rollup_key_index(const PlanNode& node) {
  if (!node.target) return std::nullopt;
  return node.target->index;
}

std::optional<std::string> rollup_key_node_kind(const PlanNode& node) { return node.raw_type; }

std::vector<RollupRow> build_rollup(const std::vector<PlanNode>& nodes,
                                    const std::vector<NodeMetrics>& metrics, RollupKey key) {
  std::vector<RollupRow> rows;
  std::unordered_map<std::string, std::size_t> row_of_key;
  const std::size_t n = std::min(nodes.size(), metrics.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto k = key(nodes[i]);
    if (!k) continue;
    auto [it, inserted] = row_of_key.try_emplace(*k, rows.size());
    if (inserted) {
      rows.emplace_back();
      rows.back().key = std::move(*k);
    }
    RollupRow& row = rows[it->second];
    const NodeMetrics& m = metrics[i];
    ++row.nodes;
    if (m.exclusive_ms) row.exclusive_ms = row.exclusive_ms.value_or(0.0) + *m.exclusive_ms;
    if (m.actual_rows_total) row.actual_rows += *m.actual_rows_total;
    if (m.exclusive_buffers) add_buffers(row.buffers, *m.exclusive_buffers);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const RollupRow& a, const RollupRow& b) {
    const auto ka = total_order_key(a.exclusive_ms.value_or(0.0));
    const auto kb = total_order_key(b.exclusive_ms.value_or(0.0));
    if (ka != kb) return ka > kb;
    return a.key < b.key;
  });
  return rows;
}

void serialize_rollup_row(util::JsonWriter& out, const RollupRow& row) {
  out.begin_object();
  out.key("key").value(row.key);
  out.key("nodes").value(row.nodes);
  out.key("exclusive_ms").value(row.exclusive_ms);
  out.key("actual_rows").value(row.actual_rows);
  out.key("buffers");
  model::write_buffers_json(out, row.buffers);
  out.end_object();
}

void serialize_derived_metrics(util::JsonWriter& out, const DerivedMetrics& metrics) {
  out.begin_object();
  out.key("nodes").begin_array();
  for (const auto& m : metrics.nodes) serialize_node_metrics(out, m);
  out.end_array();
  out.key("hot_path").begin_array();
  for (NodeId id : metrics.hot_path) out.value(id);
  out.end_array();
  out.key("total_exclusive_ms").value(metrics.total_exclusive_ms);
  out.key("by_relation");
  serialize_rollup(out, metrics.by_relation);
  out.key("by_index");
  serialize_rollup(out, metrics.by_index);
  out.key("by_node_kind");
  serialize_rollup(out, metrics.by_node_kind);
  out.end_object();
}

}  // namespace trob::derive
