#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/plan.h"
#include "util/compact_text.h"
#include "util/json_writer.h"
#include "util/made_on_use.h"
#include "util/optional_real.h"

namespace trob::derive {

// Which side of the planner's row estimate the actual rows fell on.
enum class MisestimateDirection : std::uint8_t { overestimated, underestimated };

// The JSON word, which is also how people see it.
std::string_view word(MisestimateDirection direction);

// Why a node's exclusive time had to be clamped.
enum class ClampCause : std::uint8_t {
  // Workers' times are summed over processes that ran at once.
  parallel,
  // Asynchronous foreign scans wait on their servers at the same time.
  asynchronous,
  // Within what rounding the per-loop figures to 0.001 ms can add up to.
  rounding,
  // Neither: the plan's times do not add up.
  unexplained,
};
std::string_view word(ClampCause cause);

// Figures of one plan node over all its loops. Every optional is absent when
// the plan does not carry what it is computed from. A plan of a million nodes
// holds a million of these, so the reals come first and the small fields
// share one word after them; the buffer counters are kept beside the nodes,
// in DerivedMetrics.
struct NodeMetrics {
  // Times are in the query's own clock. A node under a Gather or a Gather
  // Merge was run by several processes at once, and the plan adds their times
  // up; its times here are their average (the sum over the processes that ran
  // the Gather's child), or less where the Gather itself took less than that
  // average: what the query waited for.
  util::OptionalReal inclusive_ms;
  util::OptionalReal exclusive_ms;
  // A fraction of the plan's total exclusive time, not a percentage.
  util::OptionalReal exclusive_share;
  // Under a Gather: the inclusive time added up over the leader and the
  // workers that ran the node (time per loop times loops), the work the
  // processes did together; absent for a node one process ran.
  util::OptionalReal summed_process_ms;
  // The rows per loop times the loops, brought within what the plan proves
  // (see actual_rows_bounds) where the rounding of the rows per loop leaves
  // it outside.
  util::OptionalReal actual_rows_total;
  util::OptionalReal estimated_rows_total;
  // At least 1: the larger of actual and estimated totals over the smaller.
  // Where the plan proves only a range of actual rows (see
  // actual_rows_bounds), the smallest factor the range allows: the estimate
  // against the nearer end, or 1 when the estimate lies within it.
  util::OptionalReal misestimate_factor;
  // The children's time added up to more than the node's own inclusive time.
  bool exclusive_ms_clamped = false;
  // Present exactly when the time was clamped.
  std::optional<ClampCause> clamp_cause;
  std::optional<MisestimateDirection> misestimate_direction;
  // Its consumer may have stopped asking for rows before it ran out: a Limit
  // above it, the inner side of a semi or anti join, a merge join that ended
  // on the other side, a subplan that needed only its first rows. Fewer rows
  // than planned are then no evidence of a misestimate, so none is recorded.
  bool stopped_early = false;
  // The rounding of the rows per loop leaves the actual total uncertain by
  // more than a tenth, so a misestimate of it is no certainty.
  bool actual_rows_rounded = false;
  bool operator==(const NodeMetrics&) const = default;
};

// What the plan proves about the rows a node returned over all its loops.
struct RowsBounds {
  double low = 0;
  double high = 0;
  bool operator==(const RowsBounds&) const = default;
};

// What a rollup groups a node under: a text of the node itself, or one
// written into `scratch` when the node holds it in pieces. Absent leaves the
// node out.
using RollupKey = std::optional<std::string_view> (*)(const model::PlanNode& node,
                                                      std::string& scratch);

// Totals of the nodes that share one relation, index or node type.
struct RollupRow {
  // The row's key (`rollup_key`) is a text its first node holds, seen here,
  // or one joined from two of them ("schema.name"), kept here.
  std::string_view node_key;
  util::CompactText joined_key;
  std::uint32_t nodes = 0;
  util::OptionalReal exclusive_ms;
  double actual_rows = 0;
  // The node whose exclusive buffer counters are the row's, where one node
  // of the row has counters: they are read from it, not copied. Where two or
  // more have, their sum is made here.
  model::NodeId buffers_node = NO_NODE;
  util::MadeOnUse<model::Buffers> summed_buffers;
  bool operator==(const RollupRow&) const = default;

  static constexpr model::NodeId NO_NODE = std::numeric_limits<model::NodeId>::max();
};

// The figures of every node, indexed by node id. A plan that carries no
// figure at all (EXPLAIN without ANALYZE and with COSTS OFF, as a plan of
// many partitions often is) keeps none: each of its nodes reads as a record
// with nothing in it, and a plan of a million nodes holds no million records.
class NodeMetricsList {
 public:
  NodeMetricsList() = default;
  // Keeps `all` where some record in it holds something.
  explicit NodeMetricsList(std::vector<NodeMetrics> all);

  std::size_t size() const { return size_; }
  const NodeMetrics& operator[](std::size_t id) const { return kept_.empty() ? NONE : kept_[id]; }

  class Iterator {
   public:
    using value_type = NodeMetrics;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const NodeMetricsList* list, std::size_t at) : list_(list), at_(at) {}
    const NodeMetrics& operator*() const { return (*list_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) { return {list_, at_++}; }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const NodeMetricsList* list_ = nullptr;
    std::size_t at_ = 0;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size_}; }

  friend bool operator==(const NodeMetricsList& a, const NodeMetricsList& b);

 private:
  static const NodeMetrics NONE;
  std::vector<NodeMetrics> kept_;
  std::size_t size_ = 0;
};

struct DerivedMetrics {
  NodeMetricsList nodes;
  // From the root down, always into the child with the largest inclusive time.
  std::vector<model::NodeId> hot_path;
  std::optional<double> total_exclusive_ms;
  // The fraction of the time accounted for that went into serializing the
  // result (EXPLAIN's SERIALIZE): time outside every node, so the nodes'
  // shares are of their exclusive times and this time together.
  util::OptionalReal serialization_share;
  // Each sorted by exclusive time descending, then key ascending.
  std::vector<RollupRow> by_relation;
  std::vector<RollupRow> by_index;
  std::vector<RollupRow> by_node_kind;
  // The exclusive buffer counters of the nodes with children that have
  // counters, and where each node's are in that list (by node id; empty when
  // no such node has them). A node's inclusive counters, and a leaf's
  // exclusive ones, are the plan's own and are not kept again.
  static constexpr std::uint32_t NO_RECORD = 0xFFFF'FFFF;
  // Whether any node has counters: a plan without them is not looked at
  // node by node for them.
  bool has_buffers = false;
  std::vector<std::uint32_t> exclusive_places;
  std::vector<model::Buffers> exclusive_records;
  // The most decimals any node's time was written with (PostgreSQL writes 3):
  // the JSON document gives derived times at that precision, so that
  // 0.012 - 0.008 reads 0.004 rather than the difference of the two reals.
  int time_decimals = 0;

  // Half a unit of the rows per loop as the plan prints them: 0.5 for the
  // whole numbers of PostgreSQL 17 and older, 0.005 for the two decimals of
  // 18, told apart by a row count with a fraction anywhere in the plan.
  double rows_rounding = 0.5;
  bool operator==(const DerivedMetrics&) const = default;

  // Of a node of the plan these figures were derived from; null where the
  // node has no counters.
  const model::Buffers* inclusive_buffers(const model::Plan& plan, model::NodeId id) const {
    if (!has_buffers || id >= plan.nodes.size() || id >= nodes.size() || !plan.nodes[id].buffers) {
      return nullptr;
    }
    return &*plan.nodes[id].buffers;
  }
  const model::Buffers* exclusive_buffers(const model::Plan& plan, model::NodeId id) const {
    const model::Buffers* inclusive = inclusive_buffers(plan, id);
    if (inclusive == nullptr || id >= exclusive_places.size() ||
        exclusive_places[id] == NO_RECORD) {
      return inclusive;
    }
    return &exclusive_records[exclusive_places[id]];
  }
};

// A row's key. The plan its figures were derived from holds it, and is
// named so that it is at hand: the key is read from it, not copied.
inline std::string_view rollup_key(const model::Plan& /*plan*/, const RollupRow& row) {
  return row.joined_key ? std::string_view(*row.joined_key) : row.node_key;
}

// A row's buffer counters, all zero where no node of it has any.
inline const model::Buffers& rollup_buffers(const model::Plan& plan, const DerivedMetrics& derived,
                                            const RollupRow& row) {
  if (row.buffers_node != RollupRow::NO_NODE) {
    if (const model::Buffers* own = derived.exclusive_buffers(plan, row.buffers_node)) return *own;
  }
  return *row.summed_buffers;
}

// Never fails; linear in the size of the plan.
DerivedMetrics derive_metrics(const model::Plan& plan);

// The actual rows of a node over all its loops. PostgreSQL prints the rows
// per loop rounded, so over many loops the total lies within the rounding
// times the loops (rows=0 over 2377 loops is fewer than 1188.5 rows, not
// none); the inner side of an inner or semi nested loop returned at least as
// many rows as the join did. Exact for a node that ran once; empty bounds for
// one without actual figures.
RowsBounds actual_rows_bounds(const model::Plan& plan, const DerivedMetrics& derived,
                              model::NodeId id);

// A misestimate over fewer rows than this, on either side, is noise.
inline constexpr double MISESTIMATE_ROW_FLOOR = 1000;
// From this factor on a misestimate is worth a finding and the summary line.
inline constexpr double NOTABLE_MISESTIMATE_FACTOR = 10;
// From this factor on the tree and the table mark a misestimate.
inline constexpr double MARKED_MISESTIMATE_FACTOR = 2;

// The one gate of every report of a misestimate: the node has a finite factor
// and a direction, and planned or returned at least the row floor.
bool misestimate_counts(const NodeMetrics& m);
// Counts and is off by at least the notable factor.
bool misestimate_notable(const NodeMetrics& m);
// The child carries the parent's error: both count, in the same direction,
// and the parent is at most twice as far off as the child.
bool carries_misestimate(const NodeMetrics& child, const NodeMetrics& parent);
// Some child of the node carries its error up to it.
bool misestimate_from_below(const model::Plan& plan, const DerivedMetrics& derived,
                            model::NodeId id);
// The notable misestimate that did not come from below with the largest
// factor (the later node on a tie); absent when there is none.
std::optional<model::NodeId> worst_misestimate(const model::Plan& plan,
                                               const DerivedMetrics& derived);

// Whether any node runs in parallel workers.
bool has_parallel_nodes(const model::Plan& plan);
// Whether any node runs asynchronously, its time overlapping its siblings'.
bool has_asynchronous_nodes(const model::Plan& plan);

// "schema.name", or the bare name without a schema; absent without a name.
std::optional<std::string_view> rollup_key_relation(const model::PlanNode& node,
                                                    std::string& scratch);
std::optional<std::string_view> rollup_key_index(const model::PlanNode& node, std::string& scratch);
// The raw type text, so a parallel scan and the plain one stay apart.
std::optional<std::string_view> rollup_key_node_kind(const model::PlanNode& node,
                                                     std::string& scratch);

// `derived` holds the figures of the plan's nodes, indexed like them.
std::vector<RollupRow> build_rollup(const model::Plan& plan, const DerivedMetrics& derived,
                                    RollupKey key);

// `plan` is the plan the figures were derived from.
void serialize_derived_metrics(util::JsonWriter& out, const model::Plan& plan,
                               const DerivedMetrics& metrics);
void serialize_rollup_row(util::JsonWriter& out, const model::Plan& plan,
                          const DerivedMetrics& derived, const RollupRow& row);

}  // namespace trob::derive
