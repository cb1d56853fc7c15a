#include "parse/structured/structured_plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "model/node_kind.h"
#include "util/huge_pages.h"

namespace trob::parse_structured {

const std::array<std::string_view, 76> KNOWN_NODE_KEYS = {
    "Node Type",
    "Parent Relationship",
    "Subplan Name",
    "Parallel Aware",
    "Async Capable",
    "Relation Name",
    "Schema",
    "Alias",
    "Index Name",
    "CTE Name",
    "Function Name",
    "Table Function Name",
    "Startup Cost",
    "Total Cost",
    "Plan Rows",
    "Plan Width",
    "Actual Startup Time",
    "Actual Total Time",
    "Actual Rows",
    "Actual Loops",
    "Shared Hit Blocks",
    "Shared Read Blocks",
    "Shared Dirtied Blocks",
    "Shared Written Blocks",
    "Local Hit Blocks",
    "Local Read Blocks",
    "Local Dirtied Blocks",
    "Local Written Blocks",
    "Temp Read Blocks",
    "Temp Written Blocks",
    "I/O Read Time",
    "I/O Write Time",
    "Shared I/O Read Time",
    "Shared I/O Write Time",
    "Local I/O Read Time",
    "Local I/O Write Time",
    "Temp I/O Read Time",
    "Temp I/O Write Time",
    "WAL Records",
    "WAL FPI",
    "WAL Bytes",
    "Workers Planned",
    "Workers Launched",
    "Workers",
    "Filter",
    "Index Cond",
    "Recheck Cond",
    "Join Filter",
    "Hash Cond",
    "Merge Cond",
    "TID Cond",
    "One-Time Filter",
    "Cache Key",
    "Sort Key",
    "Group Key",
    "Presorted Key",
    "Output",
    "Sort Method",
    "Sort Space Used",
    "Sort Space Type",
    "Hash Buckets",
    "Original Hash Buckets",
    "Hash Batches",
    "Original Hash Batches",
    "Peak Memory Usage",
    "Cache Mode",
    "Cache Hits",
    "Cache Misses",
    "Cache Evictions",
    "Cache Overflows",
    "Rows Removed by Filter",
    "Rows Removed by Join Filter",
    "Rows Removed by Index Recheck",
    "Heap Fetches",
    "Subplans Removed",
    "Plans",
};

namespace {

using model::NodeId;
using model::Relationship;
using model::RelationshipKind;

constexpr std::array<std::string_view, 8> PLAN_WIDE_KEYS = {
    "Plan",     "JIT",        "Triggers",      "Settings",
    "Planning", "Query Text", "Planning Time", "Execution Time",
};

// The known node keys in bytewise order, to be walked beside a node's sorted members.
const std::vector<std::string_view>& sorted_known_node_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out(KNOWN_NODE_KEYS.begin(), KNOWN_NODE_KEYS.end());
    std::sort(out.begin(), out.end());
    return out;
  }();
  return keys;
}

struct WalkItem {
  Relationship relationship;
  std::optional<NodeId> parent;
  const Value* node;
  std::size_t depth;
};

std::uint64_t count_or_zero(const Value& v, std::string_view key) {
  return value_to_number(v, key).value_or(0);
}

std::optional<double> real_with_fallback(const Value& v, std::string_view key,
                                         std::string_view fallback) {
  if (auto value = value_to_real(v, key)) return value;
  return value_to_real(v, fallback);
}

bool has_blocks_key(const Value& v) {
  if (!v.is_object()) return false;
  constexpr std::string_view suffix = " Blocks";
  return std::any_of(v.as_object().begin(), v.as_object().end(),
                     [&](const Member& m) { return m.key.ends_with(suffix); });
}

model::Jit read_jit(const Value& j) {
  model::Jit jit;
  jit.functions = value_to_number(j, "Functions");
  const Value* timing = j.find("Timing");
  auto timed = [&](std::string_view key) -> std::optional<double> {
    if (timing != nullptr) {
      if (auto value = value_to_real(*timing, key)) return value;
    }
    return value_to_real(j, key);
  };
  jit.generation_ms = timed("Generation");
  jit.inlining_ms = timed("Inlining");
  jit.optimization_ms = timed("Optimization");
  jit.emission_ms = timed("Emission");
  return jit;
}

// Room for every node object under `root`, taken once: a node is large, and
// growing the list by doubling would move each of them several times.
void reserve_nodes(const Value& root, std::vector<model::PlanNode>& nodes) {
  // Nodes beyond the depth bound are never read, so they take no room.
  std::size_t count = 0;
  std::vector<std::pair<const Value*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    ++count;
    const Value* children = node->find("Plans");
    if (children == nullptr || !children->is_array() || depth + 1 >= MAX_PLAN_DEPTH) continue;
    for (const Value& child : children->as_array()) stack.emplace_back(&child, depth + 1);
  }
  nodes.reserve(count);
  util::prefer_huge_pages(nodes.data(), nodes.capacity() * sizeof(model::PlanNode));
}

}  // namespace

Relationship relationship_of(const Value& child) {
  const Value* word = child.find("Parent Relationship");
  if (word == nullptr || !word->is_text()) return Relationship{RelationshipKind::outer, {}};
  const std::string& text = word->as_text();
  static constexpr std::array<std::pair<std::string_view, RelationshipKind>, 6> known = {{
      {"Outer", RelationshipKind::outer},
      {"Inner", RelationshipKind::inner},
      {"Member", RelationshipKind::member},
      {"Subquery", RelationshipKind::subquery},
      {"InitPlan", RelationshipKind::init_plan},
      {"SubPlan", RelationshipKind::sub_plan},
  }};
  for (const auto& [name, kind] : known) {
    if (text == name) return Relationship{kind, {}};
  }
  return Relationship::other(text);
}

NodeId read_structured_node(const Value& v, std::optional<NodeId> parent, Relationship relationship,
                            std::vector<model::PlanNode>& nodes) {
  model::PlanNode& node = nodes.emplace_back();
  node.id = static_cast<NodeId>(nodes.size() - 1);
  node.parent = parent;
  node.relationship = std::move(relationship);
  read_node_fields(v, node);
  return node.id;
}

void read_node_fields(const Value& v, model::PlanNode& node) {
  const Value* type = v.find("Node Type");
  node.raw_type = type != nullptr && type->is_text() ? type->as_text() : "Unknown";
  // The text form's type carries both flags as prefixes, in this order.
  const Value* async = v.find("Async Capable");
  if (async != nullptr && async->is_boolean() && async->as_boolean()) {
    node.raw_type = fmt::format("Async {}", node.raw_type);
  }
  const Value* parallel = v.find("Parallel Aware");
  if (parallel != nullptr && parallel->is_boolean() && parallel->as_boolean()) {
    node.raw_type = fmt::format("Parallel {}", node.raw_type);
  }
  node.kind = model::node_kind_from_type(node.raw_type);

  if (const Value* label = v.find("Subplan Name"); label != nullptr && label->is_text()) {
    node.label = label->as_text();
  }

  model::Target target;
  target.schema = value_to_optional_text(v, "Schema");
  for (std::string_view key :
       {"Relation Name", "CTE Name", "Function Name", "Table Function Name"}) {
    target.name = value_to_optional_text(v, key);
    if (target.name) break;
  }
  target.alias = value_to_optional_text(v, "Alias");
  target.index = value_to_optional_text(v, "Index Name");
  if (target.schema || target.name || target.alias || target.index) node.target = target;

  node.estimate.startup_cost = value_to_real(v, "Startup Cost");
  node.estimate.total_cost = value_to_real(v, "Total Cost");
  node.estimate.rows = value_to_real(v, "Plan Rows");
  node.estimate.width = value_to_number(v, "Plan Width");

  if (auto loops = value_to_real(v, "Actual Loops")) {
    model::Actual actual;
    actual.startup_ms = value_to_real(v, "Actual Startup Time");
    actual.total_ms = value_to_real(v, "Actual Total Time");
    actual.rows = value_to_real(v, "Actual Rows").value_or(0);
    actual.loops = *loops;
    actual.never_executed = *loops == 0;
    node.actual = actual;
  }

  if (has_blocks_key(v)) {
    model::Buffers b;
    b.shared_hit = count_or_zero(v, "Shared Hit Blocks");
    b.shared_read = count_or_zero(v, "Shared Read Blocks");
    b.shared_dirtied = count_or_zero(v, "Shared Dirtied Blocks");
    b.shared_written = count_or_zero(v, "Shared Written Blocks");
    b.local_hit = count_or_zero(v, "Local Hit Blocks");
    b.local_read = count_or_zero(v, "Local Read Blocks");
    b.local_dirtied = count_or_zero(v, "Local Dirtied Blocks");
    b.local_written = count_or_zero(v, "Local Written Blocks");
    b.temp_read = count_or_zero(v, "Temp Read Blocks");
    b.temp_written = count_or_zero(v, "Temp Written Blocks");
    node.buffers = b;
  }

  model::IoTiming io;
  io.shared_read_ms = real_with_fallback(v, "Shared I/O Read Time", "I/O Read Time");
  io.shared_write_ms = real_with_fallback(v, "Shared I/O Write Time", "I/O Write Time");
  io.local_read_ms = value_to_real(v, "Local I/O Read Time");
  io.local_write_ms = value_to_real(v, "Local I/O Write Time");
  io.temp_read_ms = value_to_real(v, "Temp I/O Read Time");
  io.temp_write_ms = value_to_real(v, "Temp I/O Write Time");
  if (io != model::IoTiming{}) node.io_timing = io;

  model::Wal wal;
  wal.records = count_or_zero(v, "WAL Records");
  wal.full_page_images = count_or_zero(v, "WAL FPI");
  wal.bytes = count_or_zero(v, "WAL Bytes");
  if (wal != model::Wal{}) node.wal = wal;

  model::Workers workers;
  workers.planned = value_to_number(v, "Workers Planned");
  workers.launched = value_to_number(v, "Workers Launched");
  if (workers != model::Workers{}) node.workers = workers;

  model::NodeDetail& d = node.detail;
  d.filter = value_to_optional_text(v, "Filter");
  d.index_cond = value_to_optional_text(v, "Index Cond");
  d.recheck_cond = value_to_optional_text(v, "Recheck Cond");
  d.join_filter = value_to_optional_text(v, "Join Filter");
  d.hash_cond = value_to_optional_text(v, "Hash Cond");
  d.merge_cond = value_to_optional_text(v, "Merge Cond");
  d.tid_cond = value_to_optional_text(v, "TID Cond");
  d.one_time_filter = value_to_optional_text(v, "One-Time Filter");
  d.sort_key = value_string_list(v, "Sort Key");
  d.group_key = value_string_list(v, "Group Key");
  d.presorted_key = value_string_list(v, "Presorted Key");
  d.cache_key = value_to_optional_text(v, "Cache Key");
  d.output = value_string_list(v, "Output");

  model::SortInfo sort;
  sort.method = value_to_optional_text(v, "Sort Method");
  sort.space_type = value_to_optional_text(v, "Sort Space Type");
  sort.space_used_kb = value_to_number(v, "Sort Space Used");
  if (sort != model::SortInfo{}) d.sort = sort;

  const std::optional<std::uint64_t> peak_memory = value_to_number(v, "Peak Memory Usage");
  model::HashInfo hash;
  hash.buckets = value_to_number(v, "Hash Buckets");
  hash.original_buckets = value_to_number(v, "Original Hash Buckets");
  hash.batches = value_to_number(v, "Hash Batches");
  hash.original_batches = value_to_number(v, "Original Hash Batches");
  hash.peak_memory_kb = peak_memory;
  if (hash != model::HashInfo{}) d.hash = hash;

  model::MemoizeInfo memoize;
  memoize.hits = value_to_number(v, "Cache Hits");
  memoize.misses = value_to_number(v, "Cache Misses");
  memoize.evictions = value_to_number(v, "Cache Evictions");
  memoize.overflows = value_to_number(v, "Cache Overflows");
  memoize.peak_memory_kb = peak_memory;
  if (memoize != model::MemoizeInfo{}) d.memoize = memoize;

  d.rows_removed_by_filter = value_to_real(v, "Rows Removed by Filter");
  d.rows_removed_by_join_filter = value_to_real(v, "Rows Removed by Join Filter");
  d.rows_removed_by_index_recheck = value_to_real(v, "Rows Removed by Index Recheck");
  d.heap_fetches = value_to_number(v, "Heap Fetches");
  d.subplans_removed = value_to_number(v, "Subplans Removed");

  if (v.is_object()) {
    // Both lists are sorted, so one merge pass finds the unknown keys.
    const auto& known = sorted_known_node_keys();
    auto k = known.begin();
    for (const Member& m : v.as_object()) {
      while (k != known.end() && *k < m.key) ++k;
      if (k != known.end() && *k == m.key) continue;
      node.extra.emplace_hint(node.extra.end(), m.key, value_to_string(m.value));
    }
  }
}

std::vector<model::Trigger> read_triggers(const Value& triggers) {
  std::vector<model::Trigger> out;
  if (!triggers.is_array()) return out;
  for (const Value& e : triggers.as_array()) {
    model::Trigger trigger;
    if (const Value* name = e.find("Trigger Name"); name != nullptr) {
      trigger.name = value_to_string(*name);
    }
    trigger.relation = value_to_optional_text(e, "Relation");
    trigger.constraint = value_to_optional_text(e, "Constraint Name");
    trigger.time_ms = value_to_real(e, "Time");
    trigger.calls = value_to_number(e, "Calls");
    out.push_back(std::move(trigger));
  }
  return out;
}

std::expected<model::Plan, model::PlanInputError> read_structured_plan(Value document,
                                                                       model::SourceFormat format) {
  using model::PlanInputError;
  const Value* plan_document = &document;
  if (document.is_array()) {
    if (document.as_array().empty()) {
      return std::unexpected(PlanInputError::Message("the plan array is empty"));
    }
    plan_document = &document.as_array().front();
  } else if (!document.is_object()) {
    return std::unexpected(
        PlanInputError::Message("expected an object or a one-element array at the top level"));
  }
  const Value& doc = *plan_document;
  const Value* root = doc.find("Plan");
  if (root == nullptr) {
    return std::unexpected(PlanInputError::Message("no \"Plan\" key at the top level"));
  }

  model::Plan plan;
  reserve_nodes(*root, plan.nodes);
  std::vector<WalkItem> stack;
  stack.push_back({Relationship{RelationshipKind::root, {}}, std::nullopt, root, 0});
  while (!stack.empty()) {
    WalkItem item = std::move(stack.back());
    stack.pop_back();
    if (item.depth >= MAX_PLAN_DEPTH) {
      return std::unexpected(PlanInputError::Message(fmt::format(
          "the plan nests more than {} levels deep; no EXPLAIN plan is shaped like this",
          MAX_PLAN_DEPTH)));
    }
    const NodeId id =
        read_structured_node(*item.node, item.parent, std::move(item.relationship), plan.nodes);
    if (item.parent) plan.nodes[*item.parent].children.push_back(id);
    const Value* children = item.node->find("Plans");
    if (children == nullptr || !children->is_array()) continue;
    const Value::Array& list = children->as_array();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      stack.push_back({relationship_of(*it), id, &*it, item.depth + 1});
    }
  }

  plan.root = 0;
  read_plan_wide_items(doc, plan);
  plan.source_format = format;
  return plan;
}

void read_plan_wide_items(const Value& doc, model::Plan& plan) {
  plan.planning_time_ms = value_to_real(doc, "Planning Time");
  plan.execution_time_ms = value_to_real(doc, "Execution Time");
  if (const Value* triggers = doc.find("Triggers"); triggers != nullptr) {
    plan.triggers = read_triggers(*triggers);
  }
  if (const Value* jit = doc.find("JIT"); jit != nullptr) plan.jit = read_jit(*jit);
  if (const Value* settings = doc.find("Settings"); settings != nullptr && settings->is_object()) {
    for (const Member& m : settings->as_object()) {
      plan.settings.emplace_hint(plan.settings.end(), m.key, value_to_string(m.value));
    }
  }
  if (const Value* query = doc.find("Query Text"); query != nullptr && query->is_text()) {
    plan.query_text = query->as_text();
  }
  for (const Member& m : doc.as_object()) {
    if (std::find(PLAN_WIDE_KEYS.begin(), PLAN_WIDE_KEYS.end(), m.key) != PLAN_WIDE_KEYS.end()) {
      continue;
    }
    plan.extra.emplace_hint(plan.extra.end(), m.key, value_to_string(m.value));
  }
}

}  // namespace trob::parse_structured
