/*
 * Turns a parsed document value into a plan: read_structured_plan picks the plan document, makes
 * room for the nodes, walks the "Plans" arrays depth first on a stack of its own and ends with the
 * items beside "Plan". Each node object is first sorted into NodeFields, value pointers by key
 * place plus a list of unknown keys, and read_node_fields fills the node from those. The streaming
 * reader fills the same places itself and shares the field and plan-wide readers, so a change to
 * those affects both. The pointers refer into the document's values, which must outlive the read.
 */
#include "parse/structured/structured_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "model/node_kind.h"
#include "util/huge_pages.h"

namespace trob::parse_structured {

namespace {

using model::NodeId;
using model::Relationship;
using model::RelationshipKind;

// Top-level keys that must not land in the plan's extra items. A new key read by
// read_plan_wide_items belongs here too, or it would be both read and repeated as extra text.
constexpr std::array<std::string_view, 9> PLAN_WIDE_KEYS = {
    "Plan",       "JIT",           "Triggers",       "Settings",      "Planning",
    "Query Text", "Planning Time", "Execution Time", "Serialization",
};

// The place of a known key, found while compiling.
consteval std::size_t known(std::string_view key) {
  for (std::size_t i = 0; i < KNOWN_NODE_KEYS.size(); ++i) {
    if (KNOWN_NODE_KEYS[i] == key) return i;
  }
  // A throw cannot be part of a constant expression, so a misspelled key stops the build instead
  // of yielding a wrong place.
  throw "not a known node key";
}

// An open-addressed table from each known key to its place; a key is looked
// up once per member of every node, so this is kept to one hash and a compare.
class KnownKeyTable {
 public:
  KnownKeyTable() {
    slots_.fill(EMPTY);
    for (std::size_t i = 0; i < KNOWN_NODE_KEYS.size(); ++i) {
      // Linear probing: a key whose slot is taken moves to the next free one, wrapping from 255 to
      // 0. Two keys hashing to 7 end up in slots 7 and 8.
      std::size_t at = hash(KNOWN_NODE_KEYS[i]);
      while (slots_[at] != EMPTY) at = (at + 1) % SIZE;
      slots_[at] = static_cast<std::uint8_t>(i);
    }
  }

  std::optional<std::size_t> find(std::string_view key) const {
    // Follows the same steps as the insertion. Nothing is ever removed from the table, so the
    // first empty slot proves that the key is not in it.
    for (std::size_t at = hash(key);; at = (at + 1) % SIZE) {
      const std::uint8_t index = slots_[at];
      if (index == EMPTY) return std::nullopt;
      if (KNOWN_NODE_KEYS[index] == key) return index;
    }
  }

 private:
  static constexpr std::size_t SIZE = 256;
  static constexpr std::uint8_t EMPTY = 0xFF;
  // Keeping the table under half full guarantees an empty slot, without which the loop in find
  // could run forever on an unknown key. It also keeps each place below the EMPTY mark.
  static_assert(KNOWN_NODE_KEYS.size() < SIZE / 2);

  // The length and the first and last eight bytes tell the known keys apart
  // well enough, and take a few instructions whatever the key's length.
  static std::size_t hash(std::string_view key) {
    const std::size_t size = key.size();
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    // From 8 to 15 bytes the two words overlap; beyond 16 the middle bytes are not hashed. Keys
    // that differ only there share a slot, and the compare in find tells them apart.
    if (size >= 8) {
      std::memcpy(&head, key.data(), 8);
      std::memcpy(&tail, key.data() + size - 8, 8);
    } else if (size > 0) {
      // A short key fills only the start of the zeroed head and leaves the tail at zero: "Alias"
      // puts five bytes in head. The size is mixed in below.
      std::memcpy(&head, key.data(), size);
    }
    const std::uint64_t h = (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ size;
    // The product is taken before the shift, so its top byte remains, 0 to 255. The remainder
    // changes nothing while SIZE is 256, but keeps the slot in range for a smaller table.
    return static_cast<std::size_t>((h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ULL >> 56) % SIZE;
  }

  std::array<std::uint8_t, SIZE> slots_{};
};

// A node waiting to be read. The pointer refers into the document, which must stay in place during
// the walk; the root has depth 0 and no parent.
struct WalkItem {
  Relationship relationship;
  std::optional<NodeId> parent;
  const Value* node;
  std::size_t depth;
};

std::uint64_t count_or_zero(const Value* v) { return value_to_number(v).value_or(0); }

std::optional<double> real_with_fallback(const Value* v, const Value* fallback) {
  // Tests whether a number is there, not whether it is nonzero: a value of 0 is kept and the
  // fallback is not read.
  if (auto value = value_to_real(v)) return value;
  return value_to_real(fallback);
}

// The ten block counters, each key's value in BLOCK_KEYS order.
model::Buffers read_buffers(const Value* const* v) {
  // The array behind v must hold ten entries. They are taken by position alone, so a reordered
  // BLOCK_KEYS would swap counters without any error.
  model::Buffers b;
  b.shared_hit = count_or_zero(v[0]);
  b.shared_read = count_or_zero(v[1]);
  b.shared_dirtied = count_or_zero(v[2]);
  b.shared_written = count_or_zero(v[3]);
  b.local_hit = count_or_zero(v[4]);
  b.local_read = count_or_zero(v[5]);
  b.local_dirtied = count_or_zero(v[6]);
  b.local_written = count_or_zero(v[7]);
  b.temp_read = count_or_zero(v[8]);
  b.temp_written = count_or_zero(v[9]);
  return b;
}

// The I/O timings, each key's value in IO_TIMING_KEYS order.
model::IoTiming read_io_timing(const Value* const* v) {
  model::IoTiming io;
  // Places 0 and 1 serve only when 2 and 3 give no number: with v[2] absent and v[0] at 1.5 the
  // shared read time is 1.5. Local and temp timings have no such second key.
  io.shared_read_ms = real_with_fallback(v[2], v[0]);
  io.shared_write_ms = real_with_fallback(v[3], v[1]);
  io.local_read_ms = value_to_real(v[4]);
  io.local_write_ms = value_to_real(v[5]);
  io.temp_read_ms = value_to_real(v[6]);
  io.temp_write_ms = value_to_real(v[7]);
  return io;
}

// The values of `keys` in an object that is not a plan node.
template <std::size_t N>
std::array<const Value*, N> values_of(const Value& object,
                                      const std::array<std::string_view, N>& keys) {
  std::array<const Value*, N> values{};
  for (std::size_t i = 0; i < N; ++i) values[i] = object.find(keys[i]);
  return values;
}

// A plan-wide block's buffers and I/O timings, absent where they are all
// zero: the text form prints none then, and the structured forms zeros.
std::optional<model::Buffers> nonzero_buffers(const Value& object) {
  // The temporary array lives to the end of this statement, which is long enough because
  // read_buffers returns numbers and keeps no pointer.
  const model::Buffers b = read_buffers(values_of(object, BLOCK_KEYS).data());
  if (b == model::Buffers{}) return std::nullopt;
  return b;
}

std::optional<model::IoTiming> nonzero_io_timing(const Value& object) {
  model::IoTiming io = read_io_timing(values_of(object, IO_TIMING_KEYS).data());
  for (auto* field : {&io.shared_read_ms, &io.shared_write_ms, &io.local_read_ms,
                      &io.local_write_ms, &io.temp_read_ms, &io.temp_write_ms}) {
    // Each timing is cleared on its own, so a read of 0.4 beside a write of 0 keeps the read
    // alone. An absent timing does not compare equal to 0.0 and is left as it is.
    if (*field == 0.0) field->reset();
  }
  if (io == model::IoTiming{}) return std::nullopt;
  return io;
}

std::optional<model::Planning> read_planning(const Value& p) {
  if (!p.is_object()) return std::nullopt;
  model::Planning planning;
  planning.buffers = nonzero_buffers(p);
  planning.io_timing = nonzero_io_timing(p);
  planning.memory_used_kb = value_to_number(p, "Memory Used");
  planning.memory_allocated_kb = value_to_number(p, "Memory Allocated");
  // Zero buffers and timings were already dropped, so a block holding only those gives no planning
  // item. A memory figure of zero still counts as given.
  if (planning == model::Planning{}) return std::nullopt;
  return planning;
}

std::optional<model::Serialization> read_serialization(const Value& s) {
  if (!s.is_object()) return std::nullopt;
  // Unlike the planning block, an object here always gives a result, even when none of its fields
  // holds a value.
  model::Serialization serialization;
  serialization.time_ms = value_to_real(s, "Time");
  serialization.output_kb = value_to_number(s, "Output Volume");
  serialization.format = value_to_optional_text(s, "Format");
  serialization.buffers = nonzero_buffers(s);
  serialization.io_timing = nonzero_io_timing(s);
  return serialization;
}

model::Jit read_jit(const Value& j) {
  model::Jit jit;
  jit.functions = value_to_number(j, "Functions");
  const Value* timing = j.find("Timing");
  // Looks in the nested "Timing" object first and then on the JIT object itself, key by key, so
  // the two layouts may even be mixed. A time of 0 under "Timing" counts as found.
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
  // An explicit stack keeps a deeply nested document from using up the call stack.
  std::vector<std::pair<const Value*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    // Copied, not referenced, because the next line destroys the stack entry.
    const auto [node, depth] = stack.back();
    stack.pop_back();
    ++count;
    const Value* children = node->find("Plans");
    // At the deepest allowed level the children are left uncounted; read_structured_plan reports
    // an error on reaching one. Were the bound 3, depths 0, 1 and 2 would be counted.
    if (children == nullptr || !children->is_array() || depth + 1 >= MAX_PLAN_DEPTH) continue;
    for (const Value& child : children->as_array()) stack.emplace_back(&child, depth + 1);
  }
  util::reserve_preferring_huge_pages(nodes, count);
}

Relationship relationship_of_word(const Value* word) {
  // A missing or non-text word is taken as an outer child, while a text that matches none of the
  // words below becomes "other".
  if (word == nullptr || !word->is_text()) return Relationship{RelationshipKind::outer};
  const std::string& text = word->as_text();
  static constexpr std::array<std::pair<std::string_view, RelationshipKind>, 6> words = {{
      {"Outer", RelationshipKind::outer},
      {"Inner", RelationshipKind::inner},
      {"Member", RelationshipKind::member},
      {"Subquery", RelationshipKind::subquery},
      {"InitPlan", RelationshipKind::init_plan},
      {"SubPlan", RelationshipKind::sub_plan},
  }};
  for (const auto& [name, kind] : words) {
    if (text == name) return Relationship{kind};
  }
  // The word itself is not kept here; read_node_fields stores it for nodes of this kind.
  return Relationship{RelationshipKind::other};
}

}  // namespace

std::optional<std::size_t> known_node_key(std::string_view key) {
  // Built once, on the first call, and only read afterwards.
  static const KnownKeyTable table;
  return table.find(key);
}

NodeFields fields_of(const Value& v) {
  NodeFields fields;
  // A value that is not an object gives empty fields, so its node is still made, with the type
  // "Unknown".
  if (!v.is_object()) return fields;
  // Each member goes to its place as the streaming reader puts it there.
  for (const Member& m : v.as_object()) {
    if (is_blocks_key(m.key)) fields.has_blocks_key = true;
    if (const auto place = known_node_key(m.key)) {
      // Only the address is stored, so v must outlive the fields. If a key came twice, the later
      // member would take the place.
      fields.known[*place] = &m.value;
    } else {
      fields.unknown.emplace_back(m.key, &m.value);
    }
  }
  return fields;
}

Relationship relationship_of(const Value& child) {
  return relationship_of_word(child.find("Parent Relationship"));
}

Relationship relationship_of(const NodeFields& child) {
  return relationship_of_word(child[known("Parent Relationship")]);
}

// Appends one node and returns its id, which is its index in the list. Linking it into the
// parent's children is left to the caller.
NodeId read_structured_node(const Value& v, std::optional<NodeId> parent, Relationship relationship,
                            std::vector<model::PlanNode>& nodes) {
  // This reference holds only until the list next grows, so callers keep the id and look the node
  // up again.
  model::PlanNode& node = nodes.emplace_back();
  node.id = static_cast<NodeId>(nodes.size() - 1);
  node.parent = parent;
  // Must be set before the fields are read, since read_node_fields checks it to decide whether to
  // keep the relationship word.
  node.relationship = std::move(relationship);
  read_node_fields(v, node);
  return node.id;
}

void read_node_fields(const Value& v, model::PlanNode& node) {
  read_node_fields(fields_of(v), node);
}

namespace {

// A list the node lacks stays unmade, as the text reader leaves it.
void keep_list(util::MadeOnUse<std::vector<std::string>>& field, std::vector<std::string> items) {
  if (!items.empty()) *field = std::move(items);
}

// The detail fields of a single value (a condition, a key list, a real or a
// count), each with the place of its key.
struct SimpleField {
  std::size_t place;
  // The index in model::NODE_PROPERTIES, which tells the kind and the member to fill.
  std::size_t row;
};

// These kinds must match the cases of the switch in read_node_fields: a kind added here alone
// would fall to its default and be dropped.
constexpr bool is_simple(const model::NodeProperty& p) {
  using model::PropertyKind;
  return p.kind == PropertyKind::condition || p.kind == PropertyKind::key_list ||
         p.kind == PropertyKind::real || p.kind == PropertyKind::count;
}

// Resolves every property's key while compiling, so reading a node needs no key lookup for these
// fields. A property whose structured key is not a known node key stops the build.
constexpr auto SIMPLE_FIELDS = []() consteval {
  std::array<SimpleField, model::property_tables::count_rows(is_simple)> fields{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < model::NODE_PROPERTIES.size(); ++i) {
    if (is_simple(model::NODE_PROPERTIES[i])) {
      fields[at++] = {known(model::NODE_PROPERTIES[i].structured_key), i};
    }
  }
  return fields;
}
();

}  // namespace

// Fills what the node's own members tell; id, parent, relationship and children come from the
// callers. Optional parts are set only when they hold something, so an absent part means the node
// did not report it or, for WAL, reported only zeros.
void read_node_fields(const NodeFields& f, model::PlanNode& node) {
  // The word an unknown place was read from is the node's own.
  if (const Value* word = f[known("Parent Relationship")];
      node.relationship.kind == RelationshipKind::other && word != nullptr && word->is_text()) {
    node.detail->rare->relationship_word = word->as_text();
  }
  const Value* type = f[known("Node Type")];
  node.raw_type = type != nullptr && type->is_text() ? type->as_text() : "Unknown";
  // The text form's type carries both flags as prefixes, in this order.
  const Value* async = f[known("Async Capable")];
  if (async != nullptr && async->is_boolean() && async->as_boolean()) {
    // The new text is complete before it replaces the one the view refers to.
    node.raw_type = fmt::format("Async {}", std::string_view(*node.raw_type));
  }
  const Value* parallel = f[known("Parallel Aware")];
  // Done after the async flag so that this prefix stands first: with both flags "Foreign Scan"
  // becomes "Async Foreign Scan" and then "Parallel Async Foreign Scan".
  if (parallel != nullptr && parallel->is_boolean() && parallel->as_boolean()) {
    node.raw_type = fmt::format("Parallel {}", std::string_view(*node.raw_type));
  }
  // The kind is taken from the finished type text, prefixes included, so this has to follow both
  // flags.
  node.kind = model::node_kind_from_type(*node.raw_type);

  if (const Value* label = f[known("Subplan Name")]; label != nullptr && label->is_text()) {
    node.detail->rare->label = label->as_text();
  }

  // Texts go from the values into the node without a copy between.
  std::string room;
  model::Target target;
  target.schema = value_to_text_view(f[known("Schema")], room);
  // The first of these keys to give a text names the target; the later ones are then not read.
  for (const std::size_t key : {known("Relation Name"), known("CTE Name"), known("Function Name"),
                                known("Table Function Name")}) {
    target.name = value_to_text_view(f[key], room);
    if (target.name) break;
  }
  target.alias = value_to_text_view(f[known("Alias")], room);
  target.index = value_to_text_view(f[known("Index Name")], room);
  if (target.schema || target.name || target.alias || target.index) {
    node.target = std::move(target);
  }

  node.estimate.startup_cost = value_to_real(f[known("Startup Cost")]);
  node.estimate.total_cost = value_to_real(f[known("Total Cost")]);
  node.estimate.rows = value_to_real(f[known("Plan Rows")]);
  node.estimate.width = value_to_number(f[known("Plan Width")]);

  // The loop count decides whether the node has measured figures at all: without it the actual
  // times and rows are ignored. With it, missing rows count as 0 and missing times stay absent.
  if (auto loops = value_to_real(f[known("Actual Loops")])) {
    model::Actual actual;
    actual.startup_ms = value_to_real(f[known("Actual Startup Time")]);
    actual.total_ms = value_to_real(f[known("Actual Total Time")]);
    actual.rows = value_to_real(f[known("Actual Rows")]).value_or(0);
    actual.loops = *loops;
    // Zero loops means the node was planned but never run, which differs from a plan without
    // measurements, where actual stays unset.
    actual.never_executed = *loops == 0;
    node.actual = actual;
  }

  // Reads ten neighbouring places from the first one, so the block keys must stand together in
  // KNOWN_NODE_KEYS in BLOCK_KEYS order. The flag decides rather than the counters, so a node that
  // reports only zeros still gets buffers, unlike a plan-wide block.
  if (f.has_blocks_key) node.buffers = read_buffers(&f.known[known(BLOCK_KEYS[0])]);

  model::NodeDetail& d = *node.detail;
  // Relies on the I/O timing keys standing together in KNOWN_NODE_KEYS, in IO_TIMING_KEYS order.
  // Zeros are not cleared here, so a reported 0 keeps the timings.
  const model::IoTiming io = read_io_timing(&f.known[known(IO_TIMING_KEYS[0])]);
  if (io != model::IoTiming{}) d.io_timing = io;

  model::Wal wal;
  wal.records = count_or_zero(f[known("WAL Records")]);
  wal.full_page_images = count_or_zero(f[known("WAL FPI")]);
  wal.bytes = count_or_zero(f[known("WAL Bytes")]);
  wal.buffers_full = count_or_zero(f[known("WAL Buffers Full")]);
  // These are plain counts, so reported zeros look the same as missing keys and neither is stored.
  if (wal != model::Wal{}) d.rare->wal = wal;

  model::Workers workers;
  workers.planned = value_to_number(f[known("Workers Planned")]);
  workers.launched = value_to_number(f[known("Workers Launched")]);
  // Here an absent number differs from zero: 2 planned and 0 launched is kept, and so is a lone 0.
  if (workers != model::Workers{}) d.rare->workers = workers;

  // Each row names the member to fill through its accessor, so a property of these kinds needs no
  // code of its own here. A missing value is skipped before the accessor can touch the member.
  for (const auto& [place, row] : SIMPLE_FIELDS) {
    const Value* value = f[place];
    if (value == nullptr) continue;
    const model::NodeProperty& p = model::NODE_PROPERTIES[row];
    switch (p.kind) {
      case model::PropertyKind::condition:
        p.condition.in(d) = value_to_text_view(value, room);
        break;
      case model::PropertyKind::key_list:
        keep_list(p.list.in(d), value_string_list(value));
        break;
      case model::PropertyKind::real:
        p.real.in(d) = value_to_real(value);
        break;
      case model::PropertyKind::count:
        p.count.in(d) = value_to_number(value);
        break;
      default:
        break;
    }
  }

  model::SortInfo sort;
  sort.method = value_to_optional_text(f[known("Sort Method")]);
  sort.space_type = value_to_optional_text(f[known("Sort Space Type")]);
  sort.space_used_kb = value_to_number(f[known("Sort Space Used")]);
  if (sort != model::SortInfo{}) d.rare->sort = sort;

  // One key serves both the hash and the memoize figures below, so it is read once and put into
  // each.
  const std::optional<std::uint64_t> peak_memory = value_to_number(f[known("Peak Memory Usage")]);
  model::HashInfo hash;
  hash.buckets = value_to_number(f[known("Hash Buckets")]);
  hash.original_buckets = value_to_number(f[known("Original Hash Buckets")]);
  hash.batches = value_to_number(f[known("Hash Batches")]);
  hash.original_batches = value_to_number(f[known("Original Hash Batches")]);
  hash.peak_memory_kb = peak_memory;
  if (hash != model::HashInfo{}) d.rare->hash = hash;

  model::MemoizeInfo memoize;
  memoize.hits = value_to_number(f[known("Cache Hits")]);
  memoize.misses = value_to_number(f[known("Cache Misses")]);
  memoize.evictions = value_to_number(f[known("Cache Evictions")]);
  memoize.overflows = value_to_number(f[known("Cache Overflows")]);
  memoize.peak_memory_kb = peak_memory;
  if (memoize != model::MemoizeInfo{}) d.rare->memoize = memoize;

  // The inner part goes first, so that detail is judged after an empty rare part is gone. The
  // reference d must not be used past the next line.
  d.rare.release_if_empty();
  node.detail.release_if_empty();

  for (const auto& [key, value] : f.unknown) {
    // For a key that comes twice the last value stays. The hint only saves a search when keys
    // arrive in sorted order; it does not affect the result.
    node.extra->insert_or_assign(node.extra->end(), std::string(key), value_to_string(*value));
  }
}

std::vector<model::Trigger> read_triggers(const Value& triggers) {
  std::vector<model::Trigger> out;
  if (!triggers.is_array()) return out;
  for (const Value& e : triggers.as_array()) {
    // Every element gives a trigger, even one with no usable field, so the count matches the
    // array.
    model::Trigger trigger;
    if (const Value* name = e.find("Trigger Name"); name != nullptr) {
      // A name that is not a text is kept in its text form.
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

model::PlanInputError plan_too_deep() {
  return model::PlanInputError::Message(
      fmt::format("the plan nests more than {} levels deep; no EXPLAIN plan is shaped like this",
                  MAX_PLAN_DEPTH));
}

// Takes the document by value, so that the pointers the walk keeps into it stay good until the
// plan is returned.
std::expected<model::Plan, model::PlanInputError> read_structured_plan(Value document,
                                                                       model::SourceFormat format) {
  using model::PlanInputError;
  const Value* plan_document = &document;
  if (document.is_array()) {
    if (document.as_array().empty()) {
      return std::unexpected(PlanInputError::Message("the plan array is empty"));
    }
    // Only the first element is read; later ones are ignored without an error.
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
  stack.push_back({Relationship{RelationshipKind::root}, std::nullopt, root, 0});
  while (!stack.empty()) {
    WalkItem item = std::move(stack.back());
    stack.pop_back();
    // Checked before the node is added. The root is at depth 0, so the deepest node accepted is at
    // MAX_PLAN_DEPTH - 1, the same limit at which the streaming reader gives up.
    if (item.depth >= MAX_PLAN_DEPTH) return std::unexpected(plan_too_deep());
    const NodeId id =
        read_structured_node(*item.node, item.parent, std::move(item.relationship), plan.nodes);
    // The parent is looked up by id because adding the node may have moved the list. Parents are
    // read before their children, so the index is valid.
    if (item.parent) plan.nodes[*item.parent].children.push_back(id);
    const Value* children = item.node->find("Plans");
    if (children == nullptr || !children->is_array()) continue;
    const Value::Array& list = children->as_array();
    // Pushed last to first so that the first child is popped first. For a root with children A and
    // B, where A has a child C, the ids are root 0, A 1, C 2 and B 3, the order in which the
    // streaming reader hands them out.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      stack.push_back({relationship_of(*it), id, &*it, item.depth + 1});
    }
  }

  // The root was the first item on the stack, so it has id 0.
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
  if (const Value* planning = doc.find("Planning"); planning != nullptr) {
    plan.planning = read_planning(*planning);
  }
  if (const Value* serialization = doc.find("Serialization"); serialization != nullptr) {
    plan.serialization = read_serialization(*serialization);
  }
  if (const Value* settings = doc.find("Settings"); settings != nullptr && settings->is_object()) {
    for (const Member& m : settings->as_object()) {
      plan.settings.emplace_hint(plan.settings.end(), m.key, value_to_string(m.value));
    }
  }
  if (const Value* query = doc.find("Query Text"); query != nullptr && query->is_text()) {
    plan.query_text = query->as_text();
  }
  // Needs doc to be an object. The streaming reader passes one without "Plan", having read that
  // already; here "Plan" is skipped through the key list, so the node tree is not copied into the
  // extra items as text.
  for (const Member& m : doc.as_object()) {
    if (std::find(PLAN_WIDE_KEYS.begin(), PLAN_WIDE_KEYS.end(), m.key) != PLAN_WIDE_KEYS.end()) {
      continue;
    }
    plan.extra.emplace_hint(plan.extra.end(), m.key, value_to_string(m.value));
  }
}

}  // namespace trob::parse_structured
