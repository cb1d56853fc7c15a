#pragma once

// The one place a node property is declared: how the text form keys its
// line, which keys the structured forms give it, its name in the JSON
// document, what kind of value it holds and where in the node it lives,
// whether the anonymizer takes its values for EXPLAIN's own words, and its
// label in the tree. The readers, the JSON writer and the anonymizer take
// their key lists and the handling of every simple value from here; a text
// line that holds a whole record (Buffers, Sort Method, Buckets, I/O
// Timings, WAL, Hits) keeps its own parser, named from its row.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/plan.h"

namespace trob::model {

// What a property's value is, and so how each form reads it.
enum class PropertyKind : std::uint8_t {
  // A text as printed, mostly an expression ("Filter").
  condition,
  // Texts split at the commas outside brackets ("Sort Key").
  key_list,
  // A real as printed ("Rows Removed by Filter").
  real,
  // An unsigned count ("Heap Fetches").
  count,
  // A whole record on one text line, read by its own parser ("Buffers").
  compound,
  // One field of a record, given alone by the structured forms ("Hash
  // Buckets"), or by a text line of its own ("Sort Space Used").
  part,
  // Held by no field: kept in the node's extra map as printed ("Index
  // Searches").
  kept,
  // What the text form prints in the node's header line or its arrow, the
  // structured forms in keys of their own ("Node Type", "Plan Rows").
  header,
};

// The record of a PlanNode a property fills.
enum class PropertyPlace : std::uint8_t {
  node,
  target,
  estimate,
  actual,
  buffers,
  io_timing,
  wal,
  workers,
  detail,
  sort,
  hash,
  memoize,
  extra,
};

// Where a simple value of the detail lives: in the detail itself or in its
// rare part. Read through a const detail, a rare part never made reads as
// empty; reached through a non-const one, it is made.
template <typename T>
struct DetailField {
  T NodeDetail::*common = nullptr;
  T RareDetail::*rare = nullptr;

  constexpr DetailField() = default;
  constexpr DetailField(T NodeDetail::*field) : common(field) {}
  constexpr DetailField(T RareDetail::*field) : rare(field) {}

  const T& of(const NodeDetail& d) const { return of(d, *d.rare); }
  // For a reader of many fields, which looks up the rare part once.
  const T& of(const NodeDetail& d, const RareDetail& r) const {
    return common != nullptr ? d.*common : r.*rare;
  }
  T& in(NodeDetail& d) const { return common != nullptr ? d.*common : (*d.rare).*rare; }
};

struct NodeProperty {
  // The text form's key; empty where the text form prints it elsewhere.
  std::string_view text_key = {};
  // The key of the JSON, YAML and XML forms; empty where they have none.
  std::string_view structured_key = {};
  // The name in the JSON document; empty where it is kept in `extra`.
  std::string_view json_name = {};
  PropertyKind kind = PropertyKind::kept;
  PropertyPlace place = PropertyPlace::extra;
  // The anonymizer takes the values of this text line, and of this key in the
  // structured forms, for EXPLAIN's own words and figures, which no column or
  // table name may rename.
  bool own_words = false;
  // The value is an expression, or a list of them, that the readers keep in
  // `extra`: the anonymizer reads its names and literals as it reads a
  // condition's.
  bool expression = false;
  // The line's label in the tree, empty where the tree does not show it.
  std::string_view tree_label = {};
  // Where a value of the simple kinds lives; one of these is set for them.
  DetailField<util::CompactText> condition = {};
  DetailField<util::MadeOnUse<std::vector<std::string>>> list = {};
  DetailField<util::OptionalReal> real = {};
  DetailField<std::optional<std::uint64_t>> count = {};
};

namespace property_rows {

using K = PropertyKind;
using P = PropertyPlace;

constexpr NodeProperty header(std::string_view structured_key, P place = P::node,
                              bool own_words = false) {
  return {
      .structured_key = structured_key, .kind = K::header, .place = place, .own_words = own_words};
}
constexpr NodeProperty condition(std::string_view key, std::string_view json,
                                 DetailField<util::CompactText> field,
                                 std::string_view tree_label = {}) {
  return {.text_key = key,
          .structured_key = key,
          .json_name = json,
          .kind = K::condition,
          .place = P::detail,
          .tree_label = tree_label,
          .condition = field};
}
constexpr NodeProperty key_list(std::string_view key, std::string_view json,
                                DetailField<util::MadeOnUse<std::vector<std::string>>> field) {
  return {.text_key = key,
          .structured_key = key,
          .json_name = json,
          .kind = K::key_list,
          .place = P::detail,
          .list = field};
}
constexpr NodeProperty real_row(std::string_view key, std::string_view json,
                                DetailField<util::OptionalReal> field,
                                std::string_view tree_label = {}) {
  return {.text_key = key,
          .structured_key = key,
          .json_name = json,
          .kind = K::real,
          .place = P::detail,
          .own_words = true,
          .tree_label = tree_label,
          .real = field};
}
constexpr NodeProperty count_row(std::string_view key, std::string_view json,
                                 DetailField<std::optional<std::uint64_t>> field,
                                 std::string_view tree_label = {}) {
  return {.text_key = key,
          .structured_key = key,
          .json_name = json,
          .kind = K::count,
          .place = P::detail,
          .own_words = true,
          .tree_label = tree_label,
          .count = field};
}
constexpr NodeProperty compound(std::string_view text_key, std::string_view json, P place) {
  return {.text_key = text_key,
          .json_name = json,
          .kind = K::compound,
          .place = place,
          .own_words = true};
}
constexpr NodeProperty part(std::string_view text_key, std::string_view structured_key,
                            std::string_view json, P place, bool own_words = true) {
  return {.text_key = text_key,
          .structured_key = structured_key,
          .json_name = json,
          .kind = K::part,
          .place = place,
          .own_words = own_words};
}
constexpr NodeProperty kept(std::string_view text_key, std::string_view structured_key,
                            bool own_words = false) {
  return {.text_key = text_key,
          .structured_key = structured_key,
          .kind = K::kept,
          .place = P::extra,
          .own_words = own_words};
}
constexpr NodeProperty kept_expression(std::string_view text_key, std::string_view structured_key) {
  NodeProperty p = kept(text_key, structured_key);
  p.expression = true;
  return p;
}

}  // namespace property_rows

// Every node property, in the order of the JSON document's fields within
// each record. The block counters and the I/O timings stand as runs in the
// order of their records' fields, so that a reader takes each run at once.
inline constexpr auto NODE_PROPERTIES = [] {
  using namespace property_rows;
  using D = NodeDetail;
  using R = RareDetail;
  return std::to_array<NodeProperty>({
      // The header: type, place, target, estimate and measured figures.
      header("Node Type", P::node, true),
      header("Parent Relationship", P::node, true),
      header("Subplan Name"),
      header("Parallel Aware"),
      header("Async Capable"),
      header("Relation Name", P::target),
      header("Schema", P::target),
      header("Alias", P::target),
      header("Index Name", P::target),
      header("CTE Name", P::target),
      header("Function Name", P::target),
      header("Table Function Name", P::target),
      header("Startup Cost", P::estimate),
      header("Total Cost", P::estimate),
      header("Plan Rows", P::estimate),
      header("Plan Width", P::estimate),
      header("Actual Startup Time", P::actual),
      header("Actual Total Time", P::actual),
      header("Actual Rows", P::actual),
      header("Actual Loops", P::actual),
      // Buffers: one text line, ten structured keys.
      compound("Buffers", "buffers", P::buffers),
      part({}, "Shared Hit Blocks", "shared_hit", P::buffers),
      part({}, "Shared Read Blocks", "shared_read", P::buffers),
      part({}, "Shared Dirtied Blocks", "shared_dirtied", P::buffers),
      part({}, "Shared Written Blocks", "shared_written", P::buffers),
      part({}, "Local Hit Blocks", "local_hit", P::buffers),
      part({}, "Local Read Blocks", "local_read", P::buffers),
      part({}, "Local Dirtied Blocks", "local_dirtied", P::buffers),
      part({}, "Local Written Blocks", "local_written", P::buffers),
      part({}, "Temp Read Blocks", "temp_read", P::buffers),
      part({}, "Temp Written Blocks", "temp_written", P::buffers),
      // I/O timings; PostgreSQL 14 names the shared ones without "Shared".
      compound("I/O Timings", "io_timing", P::io_timing),
      part({}, "I/O Read Time", {}, P::io_timing),
      part({}, "I/O Write Time", {}, P::io_timing),
      part({}, "Shared I/O Read Time", "shared_read_ms", P::io_timing),
      part({}, "Shared I/O Write Time", "shared_write_ms", P::io_timing),
      part({}, "Local I/O Read Time", "local_read_ms", P::io_timing),
      part({}, "Local I/O Write Time", "local_write_ms", P::io_timing),
      part({}, "Temp I/O Read Time", "temp_read_ms", P::io_timing),
      part({}, "Temp I/O Write Time", "temp_write_ms", P::io_timing),
      compound("WAL", "wal", P::wal),
      part({}, "WAL Records", "records", P::wal),
      part({}, "WAL FPI", "full_page_images", P::wal),
      part({}, "WAL Bytes", "bytes", P::wal),
      part({}, "WAL Buffers Full", "buffers_full", P::wal),
      part("Workers Planned", "Workers Planned", "planned", P::workers, false),
      part("Workers Launched", "Workers Launched", "launched", P::workers, false),
      // The workers' own figures, which the text form prints under "Worker N:".
      header("Workers", P::workers),
      // The node's detail, in the order of the JSON document.
      condition("Filter", "filter", &D::filter, "Filter"),
      condition("Index Cond", "index_cond", &D::index_cond, "Index Cond"),
      condition("Recheck Cond", "recheck_cond", &D::recheck_cond),
      condition("Join Filter", "join_filter", &R::join_filter),
      condition("Hash Cond", "hash_cond", &R::hash_cond),
      condition("Merge Cond", "merge_cond", &R::merge_cond),
      condition("TID Cond", "tid_cond", &R::tid_cond),
      condition("One-Time Filter", "one_time_filter", &R::one_time_filter),
      key_list("Sort Key", "sort_key", &R::sort_key),
      key_list("Group Key", "group_key", &R::group_key),
      key_list("Presorted Key", "presorted_key", &R::presorted_key),
      condition("Cache Key", "cache_key", &R::cache_key),
      key_list("Output", "output", &D::output),
      // "Sort Method: quicksort  Memory: 25kB" holds the whole record.
      compound("Sort Method", "sort", P::sort),
      part({}, "Sort Method", "method", P::sort),
      part("Sort Space Type", "Sort Space Type", "space_type", P::sort),
      part("Sort Space Used", "Sort Space Used", "space_used_kb", P::sort),
      // "Buckets: 1024 (originally 512)  Batches: 1  Memory Usage: 9kB".
      compound("Buckets", "hash", P::hash),
      part({}, "Hash Buckets", "buckets", P::hash),
      part({}, "Original Hash Buckets", "original_buckets", P::hash),
      part({}, "Hash Batches", "batches", P::hash),
      part({}, "Original Hash Batches", "original_batches", P::hash),
      // The structured forms give a hash table's and a cache's peak alike.
      part("Peak Memory Usage", "Peak Memory Usage", "peak_memory_kb", P::hash, false),
      // "Hits: 20  Misses: 5  Evictions: 0  Overflows: 0  Memory Usage: 3kB".
      compound("Hits", "memoize", P::memoize),
      part({}, "Cache Hits", "hits", P::memoize),
      part({}, "Cache Misses", "misses", P::memoize),
      part({}, "Cache Evictions", "evictions", P::memoize),
      part({}, "Cache Overflows", "overflows", P::memoize),
      real_row("Rows Removed by Filter", "rows_removed_by_filter", &D::rows_removed_by_filter,
               "Rows Removed by Filter"),
      real_row("Rows Removed by Join Filter", "rows_removed_by_join_filter",
               &R::rows_removed_by_join_filter),
      real_row("Rows Removed by Index Recheck", "rows_removed_by_index_recheck",
               &D::rows_removed_by_index_recheck),
      count_row("Heap Fetches", "heap_fetches", &D::heap_fetches, "Heap Fetches"),
      count_row("Subplans Removed", "subplans_removed", &R::subplans_removed),
      // Kept as printed. The text form's key lists them for the lines that
      // would otherwise read as node headers ("Hash Key", "Sort Method") or
      // words of the plan's own.
      kept("Cache Mode", "Cache Mode", true),
      kept_expression("Order By", "Order By"),
      kept("Group Sort Method", {}),
      kept("Full-sort Groups", {}, true),
      kept("Pre-sorted Groups", {}, true),
      kept("Conflict Resolution", "Conflict Resolution", true),
      kept_expression("Conflict Arbiter Indexes", "Conflict Arbiter Indexes"),
      kept_expression({}, "Conflict Filter"),
      kept("Tuples Inserted", "Tuples Inserted", true),
      kept("Conflicting Tuples", "Conflicting Tuples", true),
      kept("Inner Unique", "Inner Unique"),
      kept("Single Copy", "Single Copy"),
      kept("Sampling", {}),
      kept_expression({}, "Repeatable Seed"),
      kept_expression("Function Call", "Function Call"),
      kept_expression("Table Function Call", "Table Function Call"),
      kept("Index Searches", "Index Searches", true),
      // A MixedAggregate prints one per hashed grouping set; the structured
      // forms list them in "Grouping Sets", under "Hash Keys".
      kept_expression("Hash Key", "Hash Key"),
      kept_expression({}, "Hash Keys"),
      // PostgreSQL 13 on: a hash aggregate's "Planned Partitions: 4  Batches:
      // 5  Memory Usage: 4145kB  Disk Usage: 3528kB" (the structured forms'
      // "HashAgg Batches", "Peak Memory Usage" and "Disk Usage").
      kept("Planned Partitions", "Planned Partitions", true),
      kept("Batches", "HashAgg Batches", true),
      kept("Heap Blocks", "Exact Heap Blocks", true),
      // PostgreSQL 18: a Memoize node's estimates, a node the settings
      // disabled, a window's definition, and the storage a Material, CTE
      // Scan or WindowAgg node used ("Storage: Memory  Maximum Storage:
      // 17kB", the structured forms' "Storage" and "Maximum Storage").
      kept("Estimates", {}, true),
      kept("Disabled", "Disabled"),
      kept("Window", "Window"),
      kept("Storage", "Storage", true),
      // Words of the structured forms that the text form prints in the
      // node's header ("Hash Left Join", "Index Scan Backward using").
      kept({}, "Join Type", true),
      kept({}, "Strategy", true),
      kept({}, "Partial Mode", true),
      kept({}, "Operation", true),
      kept({}, "Command", true),
      kept({}, "Scan Direction", true),
      // The end of a node object's keys.
      header("Plans"),
  });
}();

// The place of the row whose text key is `key`, found while compiling.
consteval std::size_t text_property(std::string_view key) {
  for (std::size_t i = 0; i < NODE_PROPERTIES.size(); ++i) {
    if (NODE_PROPERTIES[i].text_key == key) return i;
  }
  throw "no node property has this text key";
}

// The label in the tree of the row whose text key is `key`.
consteval std::string_view tree_label(std::string_view key) {
  const std::string_view label = NODE_PROPERTIES[text_property(key)].tree_label;
  if (label.empty()) throw "the tree does not show this property";
  return label;
}

namespace property_tables {

template <typename Keep>
consteval std::size_t count_rows(Keep keep) {
  return static_cast<std::size_t>(
      std::count_if(NODE_PROPERTIES.begin(), NODE_PROPERTIES.end(), keep));
}

constexpr bool has_text_key(const NodeProperty& p) { return !p.text_key.empty(); }
constexpr bool has_structured_key(const NodeProperty& p) { return !p.structured_key.empty(); }
// A structured key the reader takes into a field; the others land in extra.
constexpr bool is_read_structured(const NodeProperty& p) {
  return !p.structured_key.empty() && p.kind != PropertyKind::kept;
}

struct TextEntry {
  std::string_view key;
  std::uint8_t row;
};

}  // namespace property_tables

namespace property_tables {

// Keys in the order they are looked up by: length first, so that most
// comparisons of a lookup are settled without reading the key.
constexpr bool key_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The keys of one form, sorted by `key_before`, each with its row, and where
// the keys of each length begin among them: those of length n are
// entries[starts[n]] up to entries[starts[n + 1]], a handful at most, so that
// a lookup compares the key with only those. N is the count of rows that have one.
template <std::size_t N>
struct KeyTable {
  static constexpr std::size_t LONGEST = 63;
  std::array<TextEntry, N> entries{};
  std::array<std::uint8_t, LONGEST + 2> starts{};
};

template <std::size_t N>
consteval KeyTable<N> sorted_keys(std::string_view NodeProperty::*form) {
  KeyTable<N> table;
  auto& entries = table.entries;
  std::size_t at = 0;
  for (std::size_t i = 0; i < NODE_PROPERTIES.size(); ++i) {
    if (!(NODE_PROPERTIES[i].*form).empty()) {
      entries[at++] = {NODE_PROPERTIES[i].*form, static_cast<std::uint8_t>(i)};
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const TextEntry& a, const TextEntry& b) { return key_before(a.key, b.key); });
  if (std::adjacent_find(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.key == b.key;
      }) != entries.end()) {
    throw "two rows have the same key";
  }
  if (N > 0 && entries[N - 1].key.size() > KeyTable<N>::LONGEST) throw "a key is too long";
  std::size_t first = 0;
  for (std::size_t length = 0; length < table.starts.size(); ++length) {
    while (first < N && entries[first].key.size() < length) ++first;
    table.starts[length] = static_cast<std::uint8_t>(first);
  }
  return table;
}

template <std::size_t N>
const NodeProperty* find_in(const KeyTable<N>& table, std::string_view key) {
  if (key.size() > KeyTable<N>::LONGEST) return nullptr;
  const std::size_t end = table.starts[key.size() + 1];
  for (std::size_t i = table.starts[key.size()]; i < end; ++i) {
    const std::string_view candidate = table.entries[i].key;
    if (candidate.front() == key.front() && candidate == key) {
      return &NODE_PROPERTIES[table.entries[i].row];
    }
  }
  return nullptr;
}

}  // namespace property_tables

static_assert(NODE_PROPERTIES.size() < 256);

// Every text key, sorted, with its row: a property line's key is looked up
// once per line of a text plan.
inline constexpr auto TEXT_PROPERTY_TABLE =
    property_tables::sorted_keys<property_tables::count_rows(property_tables::has_text_key)>(
        &NodeProperty::text_key);

// Every structured key, sorted, with its row.
inline constexpr auto STRUCTURED_PROPERTY_TABLE =
    property_tables::sorted_keys<property_tables::count_rows(property_tables::has_structured_key)>(
        &NodeProperty::structured_key);

// The row of a text key, or null.
inline const NodeProperty* find_text_property(std::string_view key) {
  return property_tables::find_in(TEXT_PROPERTY_TABLE, key);
}

// The row of a key of the JSON, YAML and XML forms, or null.
inline const NodeProperty* find_structured_property(std::string_view key) {
  return property_tables::find_in(STRUCTURED_PROPERTY_TABLE, key);
}

// The row a key of either form names, the text form's first, or null.
inline const NodeProperty* find_property(std::string_view key) {
  if (const NodeProperty* p = find_text_property(key)) return p;
  return find_structured_property(key);
}

namespace property_tables {

constexpr bool is_condition(const NodeProperty& p) { return p.kind == PropertyKind::condition; }
constexpr bool is_key_list(const NodeProperty& p) { return p.kind == PropertyKind::key_list; }

}  // namespace property_tables

namespace property_tables {

// The fields of the detail that the rows of one kind fill, in row order.
template <typename Field, std::size_t N>
consteval std::array<Field, N> detail_fields(PropertyKind kind, Field NodeProperty::*place) {
  std::array<Field, N> fields{};
  std::size_t at = 0;
  for (const NodeProperty& p : NODE_PROPERTIES) {
    if (p.kind == kind) fields[at++] = p.*place;
  }
  return fields;
}

}  // namespace property_tables

// The detail's conditions and its key lists, each in catalogue order: what
// reads every expression of a node walks these.
inline constexpr auto CONDITION_FIELDS =
    property_tables::detail_fields<DetailField<util::CompactText>,
                                   property_tables::count_rows(property_tables::is_condition)>(
        PropertyKind::condition, &NodeProperty::condition);
inline constexpr auto KEY_LIST_FIELDS =
    property_tables::detail_fields<DetailField<util::MadeOnUse<std::vector<std::string>>>,
                                   property_tables::count_rows(property_tables::is_key_list)>(
        PropertyKind::key_list, &NodeProperty::list);

// The structured keys the reader takes into fields, in row order.
inline constexpr auto STRUCTURED_NODE_KEYS = [] {
  using namespace property_tables;
  std::array<std::string_view, count_rows(is_read_structured)> keys{};
  std::size_t at = 0;
  for (const NodeProperty& p : NODE_PROPERTIES) {
    if (is_read_structured(p)) keys[at++] = p.structured_key;
  }
  return keys;
}();

}  // namespace trob::model
