#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/compact_text.h"
#include "util/made_on_use.h"
#include "util/optional_real.h"
#include "util/out_of_line.h"

namespace trob::model {

using NodeId = std::uint32_t;
using TextMap = std::map<std::string, std::string>;

enum class NodeKind : std::uint8_t {
  seq_scan,
  index_scan,
  index_only_scan,
  bitmap_index_scan,
  bitmap_heap_scan,
  tid_scan,
  subquery_scan,
  function_scan,
  table_function_scan,
  values_scan,
  cte_scan,
  named_tuplestore_scan,
  work_table_scan,
  foreign_scan,
  custom_scan,
  nested_loop,
  merge_join,
  hash_join,
  hash,
  materialize,
  memoize,
  sort,
  incremental_sort,
  group,
  aggregate,
  window_agg,
  unique,
  set_op,
  lock_rows,
  limit,
  append,
  merge_append,
  recursive_union,
  result,
  project_set,
  gather,
  gather_merge,
  modify_table,
  other,
};

std::string_view word(NodeKind kind);

enum class RelationshipKind : std::uint8_t {
  root,
  outer,
  inner,
  member,
  subquery,
  init_plan,
  sub_plan,
  cte,
  other
};

// A node's place under its parent. For `other`, the input's own word, which
// few plans need, is kept with the node's rare detail
// (`RareDetail::relationship_word`).
struct Relationship {
  RelationshipKind kind = RelationshipKind::root;
  bool operator==(const Relationship&) const = default;
};

// The JSON word of a relationship kind ("other" for `other`).
std::string_view word(RelationshipKind kind);

enum class SourceFormat { text, json, yaml, xml };

std::string_view word(SourceFormat format);

struct Estimate {
  util::OptionalReal startup_cost;
  util::OptionalReal total_cost;
  util::OptionalReal rows;
  std::optional<std::uint64_t> width;
  bool operator==(const Estimate&) const = default;
};

struct Actual {
  util::OptionalReal startup_ms;
  util::OptionalReal total_ms;
  double rows = 0;
  double loops = 0;
  bool never_executed = false;
  bool operator==(const Actual&) const = default;

  // A plan of many nodes holds these in blocks of their size rather than one
  // allocation each.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;
};

struct Buffers {
  std::uint64_t shared_hit = 0;
  std::uint64_t shared_read = 0;
  std::uint64_t shared_dirtied = 0;
  std::uint64_t shared_written = 0;
  std::uint64_t local_hit = 0;
  std::uint64_t local_read = 0;
  std::uint64_t local_dirtied = 0;
  std::uint64_t local_written = 0;
  std::uint64_t temp_read = 0;
  std::uint64_t temp_written = 0;
  bool operator==(const Buffers&) const = default;

  // A plan of many nodes holds these in blocks of their size rather than one
  // allocation each.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;
};

struct IoTiming {
  util::OptionalReal shared_read_ms;
  util::OptionalReal shared_write_ms;
  util::OptionalReal local_read_ms;
  util::OptionalReal local_write_ms;
  util::OptionalReal temp_read_ms;
  util::OptionalReal temp_write_ms;
  bool operator==(const IoTiming&) const = default;

  // A plan of many nodes holds these in blocks of their size rather than one
  // allocation each.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;
};

struct Wal {
  std::uint64_t records = 0;
  std::uint64_t full_page_images = 0;
  std::uint64_t bytes = 0;
  // How often the WAL buffers were full and had to be written out first
  // (PostgreSQL 18 on).
  std::uint64_t buffers_full = 0;
  bool operator==(const Wal&) const = default;
};

struct Workers {
  std::optional<std::uint64_t> planned;
  std::optional<std::uint64_t> launched;
  bool operator==(const Workers&) const = default;
};

struct Target {
  // A name and an alias are nearly always there and short, and kept in the
  // record; a schema or an index, when named, is kept beside it.
  util::CompactText schema;
  util::ShortText name;
  util::ShortText alias;
  util::CompactText index;
  bool operator==(const Target&) const = default;

  // A plan of many nodes holds these in blocks of their size rather than one
  // allocation each.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;
};

struct SortInfo {
  std::optional<std::string> method;
  std::optional<std::string> space_type;
  std::optional<std::uint64_t> space_used_kb;
  bool operator==(const SortInfo&) const = default;
};

struct HashInfo {
  std::optional<std::uint64_t> buckets;
  std::optional<std::uint64_t> original_buckets;
  std::optional<std::uint64_t> batches;
  std::optional<std::uint64_t> original_batches;
  std::optional<std::uint64_t> peak_memory_kb;
  bool operator==(const HashInfo&) const = default;
};

struct MemoizeInfo {
  std::optional<std::uint64_t> hits;
  std::optional<std::uint64_t> misses;
  std::optional<std::uint64_t> evictions;
  std::optional<std::uint64_t> overflows;
  std::optional<std::uint64_t> peak_memory_kb;
  bool operator==(const MemoizeInfo&) const = default;
};

// What only nodes of a few kinds print: joins' conditions, sorts' and
// aggregates' keys, a memoize's key, the records of sorts, hashes and caches,
// a subplan's name, WAL and workers. A scan, of which a large plan has the
// most, makes none of it.
struct RareDetail {
  util::CompactText join_filter;
  util::CompactText hash_cond;
  util::CompactText merge_cond;
  util::CompactText tid_cond;
  util::CompactText one_time_filter;
  util::MadeOnUse<std::vector<std::string>> sort_key;
  util::MadeOnUse<std::vector<std::string>> group_key;
  util::MadeOnUse<std::vector<std::string>> presorted_key;
  util::CompactText cache_key;
  util::OutOfLine<SortInfo> sort;
  util::OutOfLine<HashInfo> hash;
  util::OutOfLine<MemoizeInfo> memoize;
  util::OptionalReal rows_removed_by_join_filter;
  std::optional<std::uint64_t> subplans_removed;
  // A subplan's name ("SubPlan 1", "InitPlan 1 (returns $0)").
  util::OutOfLine<std::string> label;
  util::OutOfLine<Wal> wal;
  util::OutOfLine<Workers> workers;
  // The input's own word for the node's place under its parent, where it is
  // none of EXPLAIN's (`RelationshipKind::other`).
  util::OutOfLine<std::string> relationship_word;
  bool operator==(const RareDetail&) const = default;
};

// The parts of a node that few nodes have are kept out of line, so that a
// plan of many nodes stays small: a condition text a node lacks costs it
// one pointer, and a node with none of them (most members of a large Append)
// costs one pointer for the whole record. What a scan prints is here; what
// only other kinds print is in `rare`, made on use.
struct NodeDetail {
  util::CompactText filter;
  util::CompactText index_cond;
  util::CompactText recheck_cond;
  util::MadeOnUse<std::vector<std::string>> output;
  util::OptionalReal rows_removed_by_filter;
  util::OptionalReal rows_removed_by_index_recheck;
  std::optional<std::uint64_t> heap_fetches;
  util::OutOfLine<IoTiming> io_timing;
  util::MadeOnUse<RareDetail> rare;
  bool operator==(const NodeDetail&) const = default;

  // A plan of many nodes holds these in blocks of their size rather than one
  // allocation each.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;
};

struct PlanNode {
  NodeId id = 0;
  std::optional<NodeId> parent;
  // Here, these take the room the parent leaves before the next word.
  NodeKind kind = NodeKind::other;
  Relationship relationship;
  std::vector<NodeId> children;
  // Never absent: the type as the input wrote it, nearly always short.
  util::ShortText raw_type = std::string_view();
  util::OutOfLine<Target> target;
  Estimate estimate;
  util::OutOfLine<Actual> actual;
  util::OutOfLine<Buffers> buffers;
  util::MadeOnUse<NodeDetail> detail;
  util::MadeOnUse<TextMap> extra;
  bool operator==(const PlanNode&) const = default;
};

struct Trigger {
  std::string name;
  std::optional<std::string> relation;
  // The constraint it enforces, where the plan names one ("Constraint Name").
  std::optional<std::string> constraint;
  std::optional<double> time_ms;
  std::optional<std::uint64_t> calls;
  bool operator==(const Trigger&) const = default;
};

struct Jit {
  std::optional<std::uint64_t> functions;
  std::optional<double> generation_ms;
  std::optional<double> inlining_ms;
  std::optional<double> optimization_ms;
  std::optional<double> emission_ms;
  bool operator==(const Jit&) const = default;
};

// What the planner itself read and used (the plan's "Planning" block): its
// buffers and I/O timings (BUFFERS), and with MEMORY the memory it used and
// allocated. A part the input prints as zeros is absent, as the text form
// leaves it out.
struct Planning {
  std::optional<Buffers> buffers;
  std::optional<IoTiming> io_timing;
  std::optional<std::uint64_t> memory_used_kb;
  std::optional<std::uint64_t> memory_allocated_kb;
  bool operator==(const Planning&) const = default;
};

// Turning the result rows into what the client would be sent (EXPLAIN's
// SERIALIZE): time spent outside every node yet inside the execution time.
struct Serialization {
  std::optional<double> time_ms;
  std::optional<std::uint64_t> output_kb;
  // "text" or "binary", as printed.
  std::optional<std::string> format;
  // Absent where the input prints none or only zeros.
  std::optional<Buffers> buffers;
  std::optional<IoTiming> io_timing;
  bool operator==(const Serialization&) const = default;
};

struct Plan {
  std::vector<PlanNode> nodes;
  NodeId root = 0;
  std::optional<double> planning_time_ms;
  std::optional<double> execution_time_ms;
  std::vector<Trigger> triggers;
  std::optional<Jit> jit;
  std::optional<Planning> planning;
  std::optional<Serialization> serialization;
  TextMap settings;
  SourceFormat source_format = SourceFormat::text;
  std::optional<std::string> query_text;
  TextMap extra;
  bool operator==(const Plan&) const = default;
};

// The node that the text reader starts from: every optional absent, every
// list empty, kind derived from the type text.
PlanNode new_plan_node(NodeId id, std::string_view node_type);

// A node's display title: its type, then "using {index} on {relation}",
// "using {index}" or "on {relation}" as its target allows.
std::string node_target_label(const PlanNode& node);
// The same, appended to `out`.
void append_node_target_label(std::string& out, const PlanNode& node);

// The constraint the trigger enforces: its own field, else what the text
// form writes into the name ("for constraint orders_customer_id_fkey", after
// the trigger's own name under VERBOSE); absent for any other trigger.
std::optional<std::string_view> trigger_constraint(const Trigger& trigger);

// Every node id reachable from the root, in depth-first pre-order.
std::vector<NodeId> preorder_node_ids(const Plan& plan);

}  // namespace trob::model
