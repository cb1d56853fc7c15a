#include "suggest/schema_dump_hint.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "util/first_seen_index.h"

namespace trob::suggest {

namespace {

using model::NodeKind;
using model::PlanNode;

bool reads_relation(NodeKind kind) {
  switch (kind) {
    case NodeKind::seq_scan:
    case NodeKind::index_scan:
    case NodeKind::index_only_scan:
    case NodeKind::bitmap_index_scan:
    case NodeKind::bitmap_heap_scan:
    case NodeKind::tid_scan:
    case NodeKind::modify_table:
      return true;
    default:
      return false;
  }
}

std::optional<std::string_view> target_name(const PlanNode& node) {
  if (!node.target) return std::nullopt;
  return node.target->name.view();
}

bool plain_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

void append_quoted_identifier(std::string& out, std::string_view text) {
  const bool plain = !text.empty() && !(text.front() >= '0' && text.front() <= '9') &&
                     std::all_of(text.begin(), text.end(), plain_identifier_char);
  if (plain) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_shell_single_quoted(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
}

std::string dump_command(const std::vector<util::ShortText>& relations) {
  std::string command = "pg_dump -s -O -x";
  for (const util::ShortText& relation : relations) {
    command += " -t ";
    append_shell_single_quoted(command, *relation);
  }
  command += " \"$DATABASE\" > schema.sql";
  return command;
}

// The smallest and largest (bytewise) of a set of names. Two names are
// distinct exactly when these differ, and the common prefix of the whole set
// is that of these two, so a parent's set follows from its children's
// without walking any subtree twice.
struct NameRange {
  std::optional<std::string_view> low;
  std::optional<std::string_view> high;

  void add(std::optional<std::string_view> name) {
    if (!name) return;
    if (!low || *name < *low) low = name;
    if (!high || *name > *high) high = name;
  }
  void add(const NameRange& other) {
    add(other.low);
    add(other.high);
  }
};

std::optional<std::string> partition_parent(const NameRange& names) {
  if (!names.low || *names.low == *names.high) return std::nullopt;
  const std::string_view a = *names.low;
  const std::string_view b = *names.high;
  std::size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  // A byte prefix may end inside a character; cutting at an ASCII "_" below
  // always lands on a character boundary, so the result is the same as with
  // a character-wise prefix.
  const std::string_view prefix(a.data(), common);
  const auto underscore = prefix.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  std::string_view parent = prefix.substr(0, underscore + 1);
  while (!parent.empty() && parent.back() == '_') parent.remove_suffix(1);
  if (parent.size() < 3) return std::nullopt;
  return std::string(parent);
}

// A node's target name as one view, by node id: no data where it has none.
using NodeNames = std::vector<std::string_view>;

std::optional<std::string_view> name_of(const NodeNames& names, model::NodeId id) {
  const std::string_view name = names[id];
  if (name.data() == nullptr) return std::nullopt;
  return name;
}

std::vector<std::string> likely_partition_parents(const model::Plan& plan, const NodeNames& names) {
  const auto& nodes = plan.nodes;
  // The names of the strict descendants of each node that has children (a
  // leaf has none). Children have larger ids than their parent, so one pass
  // from the last id up fills them.
  constexpr std::uint32_t LEAF = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> place(nodes.size(), LEAF);
  std::uint32_t places = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].children.empty()) place[i] = places++;
  }
  std::vector<NameRange> below(places);
  for (std::size_t i = nodes.size(); i-- > 0;) {
    if (place[i] == LEAF) continue;
    NameRange& range = below[place[i]];
    for (model::NodeId child : nodes[i].children) {
      if (child <= i || child >= nodes.size()) continue;
      range.add(name_of(names, child));
      if (place[child] != LEAF) range.add(below[place[child]]);
    }
  }
  std::vector<std::string> parents;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].kind != NodeKind::append && nodes[i].kind != NodeKind::merge_append) continue;
    if (place[i] == LEAF) continue;
    auto parent = partition_parent(below[place[i]]);
    if (parent && seen.insert(*parent).second) parents.push_back(std::move(*parent));
  }
  return parents;
}

}  // namespace

std::string quote_identifier(std::string_view text) {
  std::string out;
  append_quoted_identifier(out, text);
  return out;
}

namespace {

// Past this many tables a command is no longer read flag by flag: the
// partitions of one parent are then named by one pattern.
constexpr std::size_t MAX_LISTED_TABLES = 20;

void append_schema_pattern(std::string& out, std::optional<std::string_view> schema) {
  // pg_dump matches a pattern without a schema only against the tables its
  // search_path shows; "*." makes it any schema, as the hint's note says.
  if (schema) {
    append_quoted_identifier(out, *schema);
    out += '.';
  } else {
    out += "*.";
  }
}

// A relation, or a parent with its partitions, as the command names it: a
// schema (or none) and a name. The text made of them is made of nothing
// else, and two different pairs never give the same text (a schema pattern
// ends at its first dot outside quotes, and "*." is not an identifier), so
// texts are told apart by their pairs without making them.
struct Named {
  std::optional<std::string_view> schema;
  std::string_view name;

  std::size_t hash() const {
    const std::size_t of_name = std::hash<std::string_view>{}(name);
    return schema ? of_name ^ (std::hash<std::string_view>{}(*schema) * 0x9e3779b97f4a7c15U)
                  : of_name;
  }
  bool operator==(const Named& other) const {
    if (schema.has_value() != other.schema.has_value()) return false;
    return name == other.name && (!schema || *schema == *other.schema);
  }
};

// What a node that reads a named relation names.
Named named(const PlanNode& node) { return {node.target->schema.view(), *node.target->name}; }

// The longest of `parents` that the name starts with, followed by "_".
std::optional<std::string_view> parent_of(std::string_view name,
                                          const std::unordered_set<std::string_view>& parents) {
  for (std::size_t at = name.rfind('_'); at != std::string::npos && at > 0;
       at = name.rfind('_', at - 1)) {
    const auto found = parents.find(name.substr(0, at));
    if (found != parents.end()) return *found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SchemaDumpHint> build_schema_dump_hint(const model::Plan& plan) {
  SchemaDumpHint hint;
  // Each relation by the place of the node that first read it, in plan order.
  std::vector<model::NodeId> tables;
  tables.reserve(plan.nodes.size());
  // Each node's name is read once here, rather than again for every parent
  // that gathers the names below it. Each list or index with a place for
  // every node is let go as soon as it is done with, so that a large plan
  // never holds two of them at once.
  NodeNames names(plan.nodes.size());
  {
    util::FirstSeenIndex seen(plan.nodes.size());
    for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
      const PlanNode& node = plan.nodes[i];
      const std::optional<std::string_view> name = target_name(node);
      if (!name) continue;
      // A present name whose text is empty still has somewhere to point.
      names[i] = name->data() != nullptr ? *name : std::string_view("", 0);
      if (!reads_relation(node.kind)) continue;
      const Named table = named(node);
      if (!table.schema) hint.schema_qualified = false;
      const bool added =
          seen.insert(table.hash(),
                      [&](std::uint32_t t) { return named(plan.nodes[tables[t]]) == table; })
              .second;
      if (added) tables.push_back(static_cast<model::NodeId>(i));
    }
  }
  if (tables.empty()) return std::nullopt;
  hint.likely_partition_parents = likely_partition_parents(plan, names);
  NodeNames().swap(names);
  hint.relation_nodes = std::move(tables);
  const std::vector<model::NodeId>& relations = hint.relation_nodes;
  std::string text;
  if (relations.size() <= MAX_LISTED_TABLES || hint.likely_partition_parents.empty()) {
    std::vector<util::ShortText> patterns;
    patterns.reserve(relations.size());
    for (const model::NodeId id : relations) {
      relation_pattern(text, plan, id);
      patterns.emplace_back(text);
    }
    hint.command = dump_command(patterns);
    return hint;
  }
  std::vector<util::ShortText> patterns;
  const std::unordered_set<std::string_view> parents(hint.likely_partition_parents.begin(),
                                                     hint.likely_partition_parents.end());
  // A parent's pattern ends in a star and a relation's text never does, so
  // only the parents' patterns can repeat.
  std::vector<Named> families;
  // Families are few (a parent's partitions fold into one); the index grows
  // where they are not.
  util::FirstSeenIndex written(hint.likely_partition_parents.size());
  for (const model::NodeId id : relations) {
    const Named table = named(plan.nodes[id]);
    const std::optional<std::string_view> parent = parent_of(table.name, parents);
    if (!parent) {
      relation_pattern(text, plan, id);
      patterns.emplace_back(text);
      continue;
    }
    const Named family{table.schema, *parent};
    if (!written.insert(family.hash(), [&](std::uint32_t f) { return families[f] == family; })
             .second) {
      continue;
    }
    families.push_back(family);
    // The parent and its partitions, by one pattern whose star stays a
    // wildcard outside the quotes.
    text.clear();
    append_schema_pattern(text, family.schema);
    append_quoted_identifier(text, family.name);
    text += '*';
    patterns.emplace_back(text);
  }
  hint.command = dump_command(patterns);
  return hint;
}

void relation_pattern(std::string& out, const model::Plan& plan, model::NodeId node) {
  const Named table = named(plan.nodes[node]);
  out.clear();
  append_schema_pattern(out, table.schema);
  append_quoted_identifier(out, table.name);
}

void serialize_schema_dump_hint(util::JsonWriter& out, const model::Plan& plan,
                                const std::optional<SchemaDumpHint>& hint) {
  if (!hint) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("relations").begin_array();
  std::string text;
  for (const model::NodeId id : hint->relation_nodes) {
    relation_pattern(text, plan, id);
    out.value(text);
  }
  out.end_array();
  out.key("command").value(hint->command);
  out.key("schema_qualified").value(hint->schema_qualified);
  out.key("likely_partition_parents").value(hint->likely_partition_parents);
  out.end_object();
}

}  // namespace trob::suggest
