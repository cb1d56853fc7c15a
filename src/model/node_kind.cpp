/*
 * Recognises PostgreSQL plan node types: classify_node_header finds a known type name at the start
 * of a text plan line, and node_kind_from_type turns type text into a NodeKind. The first looks
 * through NODE_TYPE_NAMES by way of a table indexed by first byte; the second tries prefixes for
 * families such as joins, then whole names in EXACT_KINDS. The two lookups share no list, so a new
 * type name has to be considered for both. Both set aside "Parallel " and then "Async " before
 * matching.
 */
#include "model/node_kind.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "util/text.h"

namespace trob::model {

// The order decides what classify_node_header returns, since the first fit wins: with Hash ahead
// of Hash Join, a Hash Join line would come back as Hash. The array size has to equal the number
// of names, as a spare slot would hold an empty view and names_by_first_byte reads the first
// character of each.
const std::array<std::string_view, 85> NODE_TYPE_NAMES = {
    "Finalize GroupAggregate",
    "Partial GroupAggregate",
    "Finalize HashAggregate",
    "Partial HashAggregate",
    "Index Only Scan Backward",
    "Finalize Aggregate",
    "Partial Aggregate",
    "Named Tuplestore Scan",
    "Table Function Scan",
    "Nested Loop Right Anti Join",
    "Nested Loop Right Semi Join",
    "Merge Right Anti Join",
    "Merge Right Semi Join",
    "Hash Right Anti Join",
    "Hash Right Semi Join",
    "Index Scan Backward",
    "Nested Loop Left Join",
    "Nested Loop Semi Join",
    "Nested Loop Anti Join",
    "Nested Loop Full Join",
    "Merge Left Join",
    "Merge Right Join",
    "Merge Semi Join",
    "Merge Anti Join",
    "Merge Full Join",
    "Hash Left Join",
    "Hash Right Join",
    "Hash Semi Join",
    "Hash Anti Join",
    "Hash Full Join",
    "Bitmap Index Scan",
    "Bitmap Heap Scan",
    "Recursive Union",
    "Incremental Sort",
    "FinalizeAggregate",
    "Named Tuplestore",
    "PartialAggregate",
    "Subquery Scan",
    "Function Scan",
    "MixedAggregate",
    "GroupAggregate",
    "HashAggregate",
    "Index Only Scan",
    "Tid Range Scan",
    "WorkTable Scan",
    "Merge Append",
    "Gather Merge",
    "Nested Loop",
    "Values Scan",
    // Node types PostgreSQL prints that would otherwise be read as property
    // lines of their parent.
    "Foreign Insert",
    "Foreign Update",
    "Foreign Delete",
    "Result Cache",
    "Sample Scan",
    "BitmapAnd",
    "BitmapOr",
    "Foreign Scan",
    "Custom Scan",
    "Index Scan",
    "Merge Join",
    "Hash Join",
    "ModifyTable",
    "HashSetOp",
    "Insert",
    "Update",
    "Delete",
    "Merge",
    "ProjectSet",
    "Materialize",
    "Aggregate",
    "WindowAgg",
    "CTE Scan",
    "Tid Scan",
    "Seq Scan",
    "LockRows",
    "Memoize",
    "Gather",
    "Append",
    "Result",
    "Unique",
    "SetOp",
    "Group",
    "Limit",
    "Sort",
    "Hash",
};

namespace {

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// Compared for equality, because some of these names begin another of a different kind: Hash
// begins Hash Join, and Group begins GroupAggregate. Join variants are absent since
// node_kind_from_type settles them by prefix first.
constexpr std::pair<std::string_view, NodeKind> EXACT_KINDS[] = {
    {"Seq Scan", NodeKind::seq_scan},
    {"Index Scan", NodeKind::index_scan},
    {"Index Scan Backward", NodeKind::index_scan},
    {"Index Only Scan", NodeKind::index_only_scan},
    {"Index Only Scan Backward", NodeKind::index_only_scan},
    {"Bitmap Index Scan", NodeKind::bitmap_index_scan},
    {"Bitmap Heap Scan", NodeKind::bitmap_heap_scan},
    {"Tid Scan", NodeKind::tid_scan},
    {"Tid Range Scan", NodeKind::tid_scan},
    {"Subquery Scan", NodeKind::subquery_scan},
    {"Function Scan", NodeKind::function_scan},
    {"Table Function Scan", NodeKind::table_function_scan},
    {"Values Scan", NodeKind::values_scan},
    {"CTE Scan", NodeKind::cte_scan},
    {"Named Tuplestore Scan", NodeKind::named_tuplestore_scan},
    {"WorkTable Scan", NodeKind::work_table_scan},
    {"Foreign Scan", NodeKind::foreign_scan},
    {"Custom Scan", NodeKind::custom_scan},
    {"Hash", NodeKind::hash},
    {"Materialize", NodeKind::materialize},
    {"Memoize", NodeKind::memoize},
    {"Sort", NodeKind::sort},
    {"Incremental Sort", NodeKind::incremental_sort},
    {"Group", NodeKind::group},
    {"Aggregate", NodeKind::aggregate},
    {"HashAggregate", NodeKind::aggregate},
    {"GroupAggregate", NodeKind::aggregate},
    {"MixedAggregate", NodeKind::aggregate},
    {"Partial Aggregate", NodeKind::aggregate},
    {"Finalize Aggregate", NodeKind::aggregate},
    {"Partial HashAggregate", NodeKind::aggregate},
    {"Finalize HashAggregate", NodeKind::aggregate},
    {"Partial GroupAggregate", NodeKind::aggregate},
    {"Finalize GroupAggregate", NodeKind::aggregate},
    {"WindowAgg", NodeKind::window_agg},
    {"Unique", NodeKind::unique},
    {"SetOp", NodeKind::set_op},
    {"HashSetOp", NodeKind::set_op},
    {"LockRows", NodeKind::lock_rows},
    {"Limit", NodeKind::limit},
    {"Append", NodeKind::append},
    {"Merge Append", NodeKind::merge_append},
    {"Recursive Union", NodeKind::recursive_union},
    {"Result", NodeKind::result},
    {"ProjectSet", NodeKind::project_set},
    {"Gather", NodeKind::gather},
    {"Gather Merge", NodeKind::gather_merge},
    {"ModifyTable", NodeKind::modify_table},
    {"Merge", NodeKind::modify_table},
};

// For each first byte, the names that begin with it, in the order of the
// list: a line is held against those alone, and the first that fits wins
// as it does in the whole list.
const std::array<std::vector<std::uint8_t>, 256>& names_by_first_byte() {
  // Built on the first call and shared by later ones; the language guards this initialisation when
  // threads race to it. The entry for T, for example, holds 8, 43 and 72.
  static const auto table = [] {
    std::array<std::vector<std::uint8_t>, 256> by_byte;
    for (std::size_t i = 0; i < NODE_TYPE_NAMES.size(); ++i) {
      // The cast to unsigned char keeps a byte above 127 from becoming a negative index where char
      // is signed.
      by_byte[static_cast<unsigned char>(NODE_TYPE_NAMES[i].front())].push_back(
          static_cast<std::uint8_t>(i));
    }
    return by_byte;
  }();
  return table;
}

}  // namespace

NodeKind node_kind_from_type(std::string_view node_type) {
  std::string_view t = util::trim(node_type);
  // The prefixes come off once each and in this order: Async Parallel Seq Scan would keep the word
  // Parallel and end as other.
  if (t.starts_with("Parallel ")) t.remove_prefix(9);
  if (t.starts_with("Async ")) t.remove_prefix(6);
  if (t.empty()) return NodeKind::other;
  // Each prefix is held against the types that begin with its letter alone.
  switch (t.front()) {
    case 'N':
      if (t.starts_with("Nested Loop")) return NodeKind::nested_loop;
      break;
    case 'M':
      // Spelled out variant by variant because Merge Append and a bare Merge share the first word;
      // those two go on to EXACT_KINDS.
      if (starts_with_any(t, {"Merge Join", "Merge Left", "Merge Right", "Merge Full", "Merge Semi",
                              "Merge Anti"})) {
        return NodeKind::merge_join;
      }
      if (t.starts_with("Merge on")) return NodeKind::modify_table;
      break;
    case 'H':
      if (starts_with_any(
              t, {"Hash Join", "Hash Left", "Hash Right", "Hash Full", "Hash Semi", "Hash Anti"})) {
        return NodeKind::hash_join;
      }
      // The text form names a set operation with its command ("HashSetOp Except").
      if (t.starts_with("HashSetOp ")) return NodeKind::set_op;
      break;
    case 'I':
    case 'U':
    case 'D':
      // Prefixes, so that Insert on t matches too. Index Scan, Incremental Sort and Unique share
      // these letters and go on to the exact names.
      if (starts_with_any(t, {"Insert", "Update", "Delete"})) return NodeKind::modify_table;
      break;
    case 'S':
      // The trailing space asks for a command after the name, as in SetOp Except; a bare SetOp is
      // matched by EXACT_KINDS.
      if (t.starts_with("SetOp ")) return NodeKind::set_op;
      break;
    default:
      break;
  }
  for (const auto& [name, kind] : EXACT_KINDS) {
    if (t == name) return kind;
  }
  return NodeKind::other;
}

// The result is cut from the line without copying, so it lasts only as long as the line's text. A
// hit does not prove the line is a header: "Sort Key: a" gives Sort, so a caller has to tell
// property lines apart itself.
std::optional<std::string_view> classify_node_header(std::string_view line) {
  const std::string_view t = util::trim_start(line);
  std::size_t p = 0;
  if (t.starts_with("Parallel ")) p = 9;
  if (t.substr(p).starts_with("Async ")) p += 6;
  const std::string_view rest = t.substr(p);
  if (rest.empty()) return std::nullopt;
  for (const std::uint8_t index : names_by_first_byte()[static_cast<unsigned char>(rest.front())]) {
    const std::string_view name = NODE_TYPE_NAMES[index];
    if (!rest.starts_with(name)) continue;
    // The name must end at a word boundary, so Hash does not fit Hashes. The size test keeps the
    // decoding inside the text when the line ends with the name.
    if (rest.size() > name.size() &&
        util::is_alphanumeric(util::decode_utf8(rest, name.size()).scalar)) {
      continue;
    }
    // Adding p keeps the prefixes: "Parallel Seq Scan on t" has p at 9 and a name of 8, giving the
    // 17 characters of Parallel Seq Scan.
    return t.substr(0, p + name.size());
  }
  return std::nullopt;
}

}  // namespace trob::model
