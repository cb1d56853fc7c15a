/*
 * Supplies the plan model's working parts: words for its enums, allocation of its records,
 * creation of nodes, labels for display, and a walk over the tree. Nodes sit in one vector and
 * refer to their children by index, so the walk needs the whole Plan. A new node gets its kind
 * from node_kind_from_type, while labels are built from the raw type text and the optional target.
 */
#include "model/plan.h"

#include <array>

#include "model/node_kind.h"
#include "util/block_pool.h"

namespace trob::model {

namespace {

// Indexed by the enumerator's value, so the words must follow the order in which NodeKind declares
// its members. Too few words would still compile and leave empty ones at the end.
constexpr std::array<std::string_view, 39> NODE_KIND_WORDS = {
    "seq_scan",
    "index_scan",
    "index_only_scan",
    "bitmap_index_scan",
    "bitmap_heap_scan",
    "tid_scan",
    "subquery_scan",
    "function_scan",
    "table_function_scan",
    "values_scan",
    "cte_scan",
    "named_tuplestore_scan",
    "work_table_scan",
    "foreign_scan",
    "custom_scan",
    "nested_loop",
    "merge_join",
    "hash_join",
    "hash",
    "materialize",
    "memoize",
    "sort",
    "incremental_sort",
    "group",
    "aggregate",
    "window_agg",
    "unique",
    "set_op",
    "lock_rows",
    "limit",
    "append",
    "merge_append",
    "recursive_union",
    "result",
    "project_set",
    "gather",
    "gather_merge",
    "modify_table",
    "other",
};

constexpr std::array<std::string_view, 9> RELATIONSHIP_WORDS = {
    "root", "outer", "inner", "member", "subquery", "init_plan", "sub_plan", "cte", "other",
};

constexpr std::array<std::string_view, 4> SOURCE_FORMAT_WORDS = {"text", "json", "yaml", "xml"};

}  // namespace

// Each operator pair must name the same type in both calls, so that a block goes back where it was
// taken from. Array new and make_shared do not come through these operators.
void* Actual::operator new(std::size_t size) { return util::take_block<Actual>(size); }
void Actual::operator delete(void* block, std::size_t size) noexcept {
  util::give_back_block<Actual>(block, size);
}
void* Buffers::operator new(std::size_t size) { return util::take_block<Buffers>(size); }
void Buffers::operator delete(void* block, std::size_t size) noexcept {
  util::give_back_block<Buffers>(block, size);
}
void* IoTiming::operator new(std::size_t size) { return util::take_block<IoTiming>(size); }
void IoTiming::operator delete(void* block, std::size_t size) noexcept {
  util::give_back_block<IoTiming>(block, size);
}
void* Target::operator new(std::size_t size) { return util::take_block<Target>(size); }
void Target::operator delete(void* block, std::size_t size) noexcept {
  util::give_back_block<Target>(block, size);
}
void* NodeDetail::operator new(std::size_t size) { return util::take_block<NodeDetail>(size); }
void NodeDetail::operator delete(void* block, std::size_t size) noexcept {
  util::give_back_block<NodeDetail>(block, size);
}

std::string_view word(NodeKind kind) { return NODE_KIND_WORDS[static_cast<std::size_t>(kind)]; }

std::string_view word(RelationshipKind kind) {
  return RELATIONSHIP_WORDS[static_cast<std::size_t>(kind)];
}

std::string_view word(SourceFormat format) {
  return SOURCE_FORMAT_WORDS[static_cast<std::size_t>(format)];
}

PlanNode new_plan_node(NodeId id, std::string_view node_type) {
  PlanNode node;
  node.id = id;
  node.raw_type = node_type;
  node.kind = node_kind_from_type(node_type);
  return node;
}

std::string node_target_label(const PlanNode& node) {
  std::string label;
  append_node_target_label(label, node);
  return label;
}

// Appends without clearing out, giving for instance "Index Scan using i on s.t". With an index but
// no name it stops after the index, and a schema without a name is not printed.
void append_node_target_label(std::string& out, const PlanNode& node) {
  out += *node.raw_type;
  if (!node.target) return;
  const Target& t = *node.target;
  if (t.index) {
    out += " using ";
    out += *t.index;
    if (!t.name) return;
  } else if (!t.name) {
    return;
  }
  out += " on ";
  if (t.schema) {
    out += *t.schema;
    out += '.';
  }
  out += *t.name;
}

// A recorded constraint wins over the name. The result views the trigger's own text, so the
// trigger must outlive it.
std::optional<std::string_view> trigger_constraint(const Trigger& trigger) {
  if (trigger.constraint) return std::string_view(*trigger.constraint);
  constexpr std::string_view MARK = "for constraint ";
  const std::string_view name = trigger.name;
  std::size_t start = std::string_view::npos;
  if (name.starts_with(MARK)) {
    start = MARK.size();
  } else if (const std::size_t at = name.find(" for constraint "); at != std::string_view::npos) {
    // The 1 skips the space before the mark: in "tr for constraint c" the match is at 2, so the
    // constraint starts at 2 + 1 + 15 = 18.
    start = at + 1 + MARK.size();
  }
  if (start == std::string_view::npos || start >= name.size()) return std::nullopt;
  return name.substr(start);
}

// The children must form a tree, as visited nodes are not remembered: a shared child would be
// listed twice and a cycle would not end.
std::vector<NodeId> preorder_node_ids(const Plan& plan) {
  std::vector<NodeId> order;
  if (plan.nodes.empty()) return order;
  order.reserve(plan.nodes.size());
  std::vector<NodeId> stack{plan.root};
  while (!stack.empty()) {
    const NodeId id = stack.back();
    stack.pop_back();
    order.push_back(id);
    const auto& children = plan.nodes[id].children;
    // Pushed in reverse so that the first child is popped first: a root 0 with children 1 and 2,
    // where 1 has child 3, gives 0, 1, 3, 2.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return order;
}

}  // namespace trob::model
