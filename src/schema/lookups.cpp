#include "schema/lookups.h"

#include <algorithm>
#include <vector>

#include "schema/normalize.h"
#include "util/text.h"

namespace trob::schema {

QualifiedName split_qualified_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // A quoted name may hold a full stop of its own, so it is left whole.
  if (dot == std::string_view::npos || name.find('"') != std::string_view::npos) {
    return {std::nullopt, std::string(name)};
  }
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

Relation& relation_entry(Schema& schema, std::string_view name) {
  auto split = split_qualified_name(name);
  auto key = util::to_lower(split.name);
  auto it = schema.relations.find(key);
  if (it != schema.relations.end()) return it->second;
  Relation relation;
  relation.schema = std::move(split.schema);
  relation.name = std::move(split.name);
  return schema.relations.emplace(std::move(key), std::move(relation)).first->second;
}

const Relation* find_relation(const Schema& schema, std::string_view name) {
  const auto dot = name.rfind('.');
  const auto bare = dot == std::string_view::npos ? name : name.substr(dot + 1);
  auto it = schema.relations.find(util::to_lower(bare));
  if (it == schema.relations.end() && bare.size() >= 2 && bare.front() == '"' &&
      bare.back() == '"') {
    // A text plan prints a name that needs quoting in quotes ("Order Items");
    // the schema holds it as the server stores it.
    std::string unquoted;
    for (std::size_t i = 1; i + 1 < bare.size(); ++i) {
      unquoted += bare[i];
      if (bare[i] == '"' && i + 2 < bare.size() && bare[i + 1] == '"') ++i;
    }
    it = schema.relations.find(util::to_lower(unquoted));
  }
  return it == schema.relations.end() ? nullptr : &it->second;
}

const Column* find_column(const Relation& relation, std::string_view name) {
  const auto wanted = util::to_lower(name);
  for (const auto& column : relation.columns) {
    if (util::to_lower(column.name) == wanted) return &column;
  }
  return nullptr;
}

const Index* find_index_leading_with(const Relation& relation, std::span<const std::string> names) {
  if (names.empty()) return nullptr;
  std::vector<std::string> wanted;
  wanted.reserve(names.size());
  for (const auto& name : names) wanted.push_back(util::to_lower(name));
  const std::size_t k = wanted.size();
  for (const auto& index : relation.indexes) {
    if (index.columns.size() < k) continue;
    std::vector<std::string> leading;
    leading.reserve(k);
    for (std::size_t i = 0; i < k; ++i) leading.push_back(util::to_lower(index.columns[i]));
    const bool covered = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
      return std::find(leading.begin(), leading.end(), w) != leading.end();
    });
    if (covered) return &index;
  }
  return nullptr;
}

const Index* find_expression_index(const Relation& relation, std::string_view expression) {
  const auto wanted = normalize_expression(expression);
  for (const auto& index : relation.indexes) {
    if (!index.columns.empty() && normalize_expression(index.columns.front()) == wanted) {
      return &index;
    }
  }
  return nullptr;
}

std::string qualified_relation_name(const Relation& relation) {
  if (!relation.schema) return relation.name;
  return *relation.schema + "." + relation.name;
}

bool index_is_redundant_to(const Index& a, const Index& b) {
  if (a.predicate) return false;
  if (a.method != b.method) return false;
  if (a.unique && !b.unique) return false;
  if (a.columns.size() >= b.columns.size()) return false;
  for (std::size_t i = 0; i < a.columns.size(); ++i) {
    if (util::to_lower(a.columns[i]) != util::to_lower(b.columns[i])) return false;
  }
  return true;
}

}  // namespace trob::schema
