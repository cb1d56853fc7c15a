/*
 * Writes a plan as one JSON object in a single pass over its flat node array; the tree is told by
 * ids (parent, children, root), not by nesting. Most helpers write only a value, so their caller
 * must have written the key just before. An absent record goes out as null rather than being left
 * out, which keeps the keys the same from plan to plan. A separate pass measures the plan's texts
 * first, so that plan_to_json can reserve its buffer before writing begins.
 */
#include "model/plan_json.h"

#include "model/node_properties.h"

namespace trob::model {

namespace {

using util::JsonWriter;

// Takes anything that tests as present and can be dereferenced, so std::optional and the model's
// out-of-line holders share it. The braces are written here; `body` must write members only.
template <typename Optional, typename WriteBody>
void write_optional(JsonWriter& out, const Optional& record, WriteBody body) {
  if (!record) {
    out.null();
    return;
  }
  out.begin_object();
  body(*record);
  out.end_object();
}

// The map is ordered, so equal maps give equal text. An empty one is written as {} and not as
// null.
void write_map(JsonWriter& out, const TextMap& map) {
  out.begin_object();
  for (const auto& [key, value] : map) out.key(key).value(value);
  out.end_object();
}

// A known kind is a plain string, any other an object holding the input's word, so a reader can
// tell the two apart: an input word "Foo" gives {"other": "Foo"}. A missing word is written as an
// empty string.
void write_relationship(JsonWriter& out, const Relationship& relationship, const RareDetail& rare) {
  if (relationship.kind != RelationshipKind::other) {
    out.value(word(relationship.kind));
    return;
  }
  out.begin_object()
      .key("other")
      .value(rare.relationship_word ? std::string_view(*rare.relationship_word)
                                    : std::string_view())
      .end_object();
}

// Opens no object of its own, so it can serve as the body of write_optional for a node, the
// planning block and the serialization alike.
void write_io_timing(JsonWriter& out, const IoTiming& io) {
  out.member("shared_read_ms", io.shared_read_ms);
  out.member("shared_write_ms", io.shared_write_ms);
  out.member("local_read_ms", io.local_read_ms);
  out.member("local_write_ms", io.local_write_ms);
  out.member("temp_read_ms", io.temp_read_ms);
  out.member("temp_write_ms", io.temp_write_ms);
}

// Not done through write_optional, because write_buffers_json opens its own object and would end
// up inside a second one.
void write_optional_buffers(JsonWriter& out, const std::optional<Buffers>& buffers) {
  if (buffers) {
    write_buffers_json(out, *buffers);
  } else {
    out.null();
  }
}

void write_sort(JsonWriter& out, const RareDetail& r) {
  write_optional(out, r.sort, [&](const SortInfo& s) {
    out.key("method").value(s.method);
    out.key("space_type").value(s.space_type);
    out.key("space_used_kb").value(s.space_used_kb);
  });
}

void write_hash(JsonWriter& out, const RareDetail& r) {
  write_optional(out, r.hash, [&](const HashInfo& h) {
    out.key("buckets").value(h.buckets);
    out.key("original_buckets").value(h.original_buckets);
    out.key("batches").value(h.batches);
    out.key("original_batches").value(h.original_batches);
    out.key("peak_memory_kb").value(h.peak_memory_kb);
  });
}

void write_memoize(JsonWriter& out, const RareDetail& r) {
  write_optional(out, r.memoize, [&](const MemoizeInfo& m) {
    out.key("hits").value(m.hits);
    out.key("misses").value(m.misses);
    out.key("evictions").value(m.evictions);
    out.key("overflows").value(m.overflows);
    out.key("peak_memory_kb").value(m.peak_memory_kb);
  });
}

// Decides at compile time which catalogue rows go under "detail". A compound place admitted here
// also needs a branch in write_detail, or its field is silently left out of the JSON.
constexpr bool is_detail_field(const NodeProperty& p) {
  switch (p.kind) {
    case PropertyKind::condition:
    case PropertyKind::key_list:
    case PropertyKind::real:
    case PropertyKind::count:
      return true;
    case PropertyKind::compound:
      return p.place == PropertyPlace::sort || p.place == PropertyPlace::hash ||
             p.place == PropertyPlace::memoize;
    default:
      return false;
  }
}

// The rows of the detail's fields, gathered once: a plan of many nodes writes
// them all for each.
constexpr auto DETAIL_FIELDS = [] {
  // The count and the filling loop must use the same predicate: too high a count would leave null
  // pointers at the end, which write_detail dereferences.
  std::array<const NodeProperty*, property_tables::count_rows(is_detail_field)> rows{};
  std::size_t at = 0;
  for (const NodeProperty& p : NODE_PROPERTIES) {
    if (is_detail_field(p)) rows[at++] = &p;
  }
  return rows;
}();

// Their keys, prepared once.
constexpr auto DETAIL_KEYS = []() consteval {
  // Runs parallel to DETAIL_FIELDS: write_detail takes the row and its key by the same index.
  std::array<util::JsonKey, DETAIL_FIELDS.size()> keys{};
  for (std::size_t i = 0; i < DETAIL_FIELDS.size(); ++i) {
    keys[i] = util::JsonKey(DETAIL_FIELDS[i]->json_name);
  }
  return keys;
}
();

// The detail's fields in catalogue order: the single values by their rows,
// the records by their own writers.
void write_detail(JsonWriter& out, const NodeDetail& d) {
  // Read without testing whether the node has a rare record, so a scan that made none still has
  // every key written below.
  const RareDetail& r = *d.rare;
  out.begin_object();
  for (std::size_t i = 0; i < DETAIL_FIELDS.size(); ++i) {
    const NodeProperty& p = *DETAIL_FIELDS[i];
    const util::JsonKey& key = DETAIL_KEYS[i];
    switch (p.kind) {
      case PropertyKind::condition:
        out.member(key, p.condition.of(d, r));
        break;
      case PropertyKind::key_list:
        out.key(key).value(*(p.list.of(d, r)));
        break;
      case PropertyKind::real:
        out.member(key, p.real.of(d, r));
        break;
      case PropertyKind::count:
        out.member(key, p.count.of(d, r));
        break;
      case PropertyKind::compound:
        // Each branch writes its own key together with the value, so a place with no writer leaves
        // no key without a value behind.
        if (p.place == PropertyPlace::sort) {
          write_sort(out.key(key), r);
        } else if (p.place == PropertyPlace::hash) {
          write_hash(out.key(key), r);
        } else if (p.place == PropertyPlace::memoize) {
          write_memoize(out.key(key), r);
        }
        break;
      // Not reached, as is_detail_field lets through only the kinds handled above.
      default:
        break;
    }
  }
  out.end_object();
}

void write_node(JsonWriter& out, const PlanNode& n) {
  // The label, WAL and workers are stored in this record but written as members of the node
  // itself: the JSON does not follow the storage layout.
  const RareDetail& rare = *n.detail->rare;
  out.begin_object();
  out.key("id").value(n.id);
  out.key("parent").value(n.parent);
  out.key("children").begin_array();
  for (NodeId child : n.children) out.value(child);
  out.end_array();
  out.key("relationship");
  write_relationship(out, n.relationship, rare);
  out.key("kind").value(word(n.kind));
  out.key("raw_type").value(n.raw_type);
  out.member("label", rare.label);
  out.key("target");
  write_optional(out, n.target, [&](const Target& t) {
    out.member("schema", t.schema);
    out.member("name", t.name);
    out.member("alias", t.alias);
    out.member("index", t.index);
  });
  // The estimate is part of every node, so its object is always written; only single numbers in it
  // can be absent.
  out.key("estimate").begin_object();
  out.key("startup_cost").value(n.estimate.startup_cost);
  out.key("total_cost").value(n.estimate.total_cost);
  out.key("rows").value(n.estimate.rows);
  out.key("width").value(n.estimate.width);
  out.end_object();
  // Null means the node has no such record. A record with never_executed set is still written as
  // an object, with its rows and loops.
  out.key("actual");
  write_optional(out, n.actual, [&](const Actual& a) {
    out.key("startup_ms").value(a.startup_ms);
    out.key("total_ms").value(a.total_ms);
    out.key("rows").value(a.rows);
    out.key("loops").value(a.loops);
    out.key("never_executed").value(a.never_executed);
  });
  out.key("buffers");
  if (n.buffers) {
    write_buffers_json(out, *n.buffers);
  } else {
    out.null();
  }
  out.key("io_timing");
  write_optional(out, n.detail->io_timing, [&](const IoTiming& io) { write_io_timing(out, io); });
  out.key("wal");
  write_optional(out, rare.wal, [&](const Wal& w) {
    out.key("records").value(w.records);
    out.key("full_page_images").value(w.full_page_images);
    out.key("bytes").value(w.bytes);
    out.key("buffers_full").value(w.buffers_full);
  });
  out.key("workers");
  write_optional(out, rare.workers, [&](const Workers& w) {
    out.key("planned").value(w.planned);
    out.key("launched").value(w.launched);
  });
  out.key("detail");
  write_detail(out, *n.detail);
  out.key("extra");
  write_map(out, *n.extra);
  out.end_object();
}

}  // namespace

void write_buffers_json(JsonWriter& out, const Buffers& b) {
  // Written for every node, often three times: the counters go down in one step.
  static constexpr std::array<util::JsonKey, 10> keys = {
      "shared_hit", "shared_read",   "shared_dirtied", "shared_written", "local_hit",
      "local_read", "local_dirtied", "local_written",  "temp_read",      "temp_written"};
  out.begin_object();
  // Values meet their keys by position alone, so the two lists must be changed together.
  out.integer_members(
      keys, {b.shared_hit, b.shared_read, b.shared_dirtied, b.shared_written, b.local_hit,
             b.local_read, b.local_dirtied, b.local_written, b.temp_read, b.temp_written});
  out.end_object();
}

// Nodes go out in array order, which need not be tree order; a reader starts from "root" and
// follows the ids. The writer is not finished here, so the caller can place the plan inside a
// larger document.
void write_plan_json(JsonWriter& out, const Plan& plan) {
  out.begin_object();
  out.key("nodes").begin_array();
  for (const auto& node : plan.nodes) write_node(out, node);
  out.end_array();
  out.key("root").value(plan.root);
  out.key("planning_time_ms").value(plan.planning_time_ms);
  out.key("execution_time_ms").value(plan.execution_time_ms);
  out.key("triggers").begin_array();
  for (const auto& t : plan.triggers) {
    out.begin_object();
    out.key("name").value(t.name);
    out.key("relation").value(t.relation);
    out.key("constraint").value(t.constraint);
    out.key("time_ms").value(t.time_ms);
    out.key("calls").value(t.calls);
    out.end_object();
  }
  out.end_array();
  out.key("jit");
  write_optional(out, plan.jit, [&](const Jit& j) {
    out.key("functions").value(j.functions);
    out.key("generation_ms").value(j.generation_ms);
    out.key("inlining_ms").value(j.inlining_ms);
    out.key("optimization_ms").value(j.optimization_ms);
    out.key("emission_ms").value(j.emission_ms);
  });
  out.key("planning");
  write_optional(out, plan.planning, [&](const Planning& p) {
    out.key("buffers");
    write_optional_buffers(out, p.buffers);
    out.key("io_timing");
    write_optional(out, p.io_timing, [&](const IoTiming& io) { write_io_timing(out, io); });
    out.key("memory_used_kb").value(p.memory_used_kb);
    out.key("memory_allocated_kb").value(p.memory_allocated_kb);
  });
  out.key("serialization");
  write_optional(out, plan.serialization, [&](const Serialization& s) {
    out.key("time_ms").value(s.time_ms);
    out.key("output_kb").value(s.output_kb);
    out.key("format").value(s.format);
    out.key("buffers");
    write_optional_buffers(out, s.buffers);
    out.key("io_timing");
    write_optional(out, s.io_timing, [&](const IoTiming& io) { write_io_timing(out, io); });
  });
  out.key("settings");
  write_map(out, plan.settings);
  out.key("source_format").value(word(plan.source_format));
  out.key("query_text").value(plan.query_text);
  out.key("extra");
  write_map(out, plan.extra);
  out.end_object();
}

namespace {

// A text that may be absent, in any of the ways the model keeps one.
template <typename OptionalText>
requires requires(const OptionalText& text) {
  text.has_value();
  text->size();
}
// The constraint above keeps vectors and maps out of this template, as they have no has_value();
// they take the overloads below.
std::size_t text_size(const OptionalText& text) { return text ? text->size() : 0; }

std::size_t text_size(const std::vector<std::string>& texts) {
  std::size_t size = 0;
  // Quotes, a comma and a line's indentation around each item.
  for (const auto& text : texts) size += text.size() + 16;
  return size;
}

std::size_t text_size(const TextMap& map) {
  std::size_t size = 0;
  // The 16 bytes leave room for four quotes, a colon, a comma and spacing: "work_mem" with "64MB"
  // counts 8 + 4 + 16 = 28.
  for (const auto& [key, value] : map) size += key.size() + value.size() + 16;
  return size;
}

// The texts of a node as written; the rest of a node is its fixed frame of
// keys and numbers.
std::size_t node_text_size(const PlanNode& n) {
  const NodeDetail& d = *n.detail;
  const RareDetail& r = *d.rare;
  // The raw type is never absent, so it alone is read without a test.
  std::size_t size = n.raw_type->size() + text_size(r.relationship_word) + text_size(r.label);
  if (n.target) {
    size += text_size(n.target->schema) + text_size(n.target->name) + text_size(n.target->alias) +
            text_size(n.target->index);
  }
  // Going through the field tables counts a condition or key list added to them without a change
  // here.
  for (const auto field : CONDITION_FIELDS) size += text_size(field.of(d, r));
  for (const auto field : KEY_LIST_FIELDS) size += text_size(*(field.of(d, r)));
  // A child's id has at most ten digits and a comma, which leaves five of its 16 bytes for
  // spacing.
  size += text_size(*n.extra) + 16 * n.children.size();
  return size;
}

}  // namespace

std::size_t plan_json_size_hint(const Plan& plan) {
  // A node's frame with every record present, at the indentation of the
  // nodes array, is under 2.5 KB; escapes rarely add a tenth to its texts.
  constexpr std::size_t node_frame = 2560;
  // Covers what lies outside the nodes. A trigger gets a flat 256 bytes, its names unmeasured.
  std::size_t size = 4096 + text_size(plan.query_text) + text_size(plan.settings) +
                     text_size(plan.extra) + 256 * plan.triggers.size();
  // Multiplies before dividing, since 11 / 10 alone is 1 in integers and would lose the margin:
  // 105 bytes of text count as 1155 / 10 = 115, so the node takes 2675.
  for (const auto& node : plan.nodes) size += node_frame + node_text_size(node) * 11 / 10;
  return size;
}

std::string plan_to_json(const Plan& plan) {
  JsonWriter out;
  out.reserve(plan_json_size_hint(plan));
  write_plan_json(out, plan);
  // Finishing consumes the writer, so it must come last.
  return std::move(out).finish();
}

}  // namespace trob::model
