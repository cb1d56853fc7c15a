#include "schema/lookups.h"

#include <algorithm>
#include <vector>

#include "schema/normalize.h"
#include "util/text.h"

namespace trob::schema {

namespace {

// Reads `"a""b".c` into its parts; absent when the text is not a name in
// SQL syntax (an unclosed quote, an empty part, more than two parts).
std::optional<std::vector<NamePart>> read_name_parts(std::string_view text) {
  std::vector<NamePart> parts;
  std::size_t pos = 0;
  while (true) {
    NamePart part;
    if (pos < text.size() && text[pos] == '"') {
      part.quoted = true;
      ++pos;
      while (true) {
        if (pos >= text.size()) return std::nullopt;
        if (text[pos] == '"') {
          if (pos + 1 < text.size() && text[pos + 1] == '"') {
            part.text += '"';
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        part.text += text[pos++];
      }
    } else {
      const std::size_t end = std::min(text.find('.', pos), text.size());
      part.text = std::string(text.substr(pos, end - pos));
      if (part.text.find('"') != std::string::npos) return std::nullopt;
      pos = end;
    }
    if (part.text.empty()) return std::nullopt;
    parts.push_back(std::move(part));
    if (pos == text.size()) break;
    if (text[pos] != '.') return std::nullopt;
    ++pos;
  }
  if (parts.size() > 2) return std::nullopt;
  return parts;
}

// Whether the text folds to itself: the server lower-cases ASCII letters of
// an unquoted name (and, in a UTF-8 database, nothing else).
std::string fold_unquoted(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

std::string key_part(std::string_view part) {
  if (part.find('.') == std::string_view::npos && part.find('"') == std::string_view::npos) {
    return std::string(part);
  }
  std::string quoted = "\"";
  for (const char c : part) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string_view schema_of(const Relation& relation) {
  return relation.schema ? std::string_view(*relation.schema) : DEFAULT_SCHEMA;
}

// The relations the written name may mean, exact matches first: an unquoted
// part matches exactly where it can and folded only where nothing does.
template <typename Item, typename Name>
const Item* find_by_name(std::span<const Item> items, const NamePart& written, Name name_of) {
  const Item* folded = nullptr;
  for (const Item& item : items) {
    const std::string_view name = name_of(item);
    if (name == written.text) return &item;
    if (!written.quoted && folded == nullptr && name == fold_unquoted(written.text)) {
      folded = &item;
    }
  }
  return folded;
}

bool same_key(const std::string& a, const std::string& b) {
  // Plain column names compare exactly; an expression key compares by its
  // normal form, since each source writes its own parentheses and casts.
  if (a == b) return true;
  if (a.find('(') == std::string::npos && b.find('(') == std::string::npos) return false;
  return normalize_expression(a) == normalize_expression(b);
}

bool covers(const Index& index, std::span<const std::string> names) {
  const std::size_t k = names.size();
  if (k == 0 || !index.comparable || index.predicate || index.columns.size() < k) return false;
  return std::ranges::all_of(names, [&](const std::string& wanted) {
    const WrittenName written = read_written_name(wanted);
    return std::any_of(
        index.columns.begin(), index.columns.begin() + static_cast<std::ptrdiff_t>(k),
        [&](const std::string& key) { return identifier_matches(key, written.name); });
  });
}

}  // namespace

WrittenName read_written_name(std::string_view text) {
  if (text.find('"') != std::string_view::npos) {
    if (auto parts = read_name_parts(text)) {
      if (parts->size() == 1) return {std::nullopt, std::move(parts->front())};
      return {std::move((*parts)[0]), std::move((*parts)[1])};
    }
  }
  return {std::nullopt, NamePart{std::string(text), false}};
}

bool identifier_matches(std::string_view catalogue, const NamePart& written) {
  if (catalogue == written.text) return true;
  return !written.quoted && catalogue == fold_unquoted(written.text);
}

std::string relation_key(const std::optional<std::string>& schema, std::string_view name) {
  return key_part(schema ? std::string_view(*schema) : DEFAULT_SCHEMA) + "." + key_part(name);
}

Relation& relation_entry(Schema& schema, std::optional<std::string> schema_name, std::string name) {
  if (!schema_name) schema_name = std::string(DEFAULT_SCHEMA);
  auto key = relation_key(schema_name, name);
  auto it = schema.relations.find(key);
  if (it != schema.relations.end()) return it->second;
  Relation relation;
  relation.schema = std::move(schema_name);
  relation.name = std::move(name);
  return schema.relations.emplace(std::move(key), std::move(relation)).first->second;
}

const Relation* find_relation(const Schema& schema, const std::optional<std::string>& schema_name,
                              std::string_view name) {
  // A plan in JSON, YAML or XML gives the stored spelling, quotes and all.
  if (auto it = schema.relations.find(relation_key(schema_name, name));
      it != schema.relations.end()) {
    return &it->second;
  }
  WrittenName written = read_written_name(name);
  if (schema_name) written.schema = read_written_name(*schema_name).name;
  // The exact key first: it is what nearly every plan names.
  const std::optional<std::string> wanted_schema =
      written.schema ? std::optional<std::string>(written.schema->text) : std::nullopt;
  if (auto it = schema.relations.find(relation_key(wanted_schema, written.name.text));
      it != schema.relations.end()) {
    return &it->second;
  }
  const Relation* exact = nullptr;
  const Relation* folded = nullptr;
  const Relation* elsewhere = nullptr;
  std::size_t elsewhere_count = 0;
  for (const auto& [key, relation] : schema.relations) {
    if (!identifier_matches(relation.name, written.name)) continue;
    const bool exact_name = relation.name == written.name.text;
    if (written.schema) {
      if (!identifier_matches(schema_of(relation), *written.schema)) continue;
    } else if (schema_of(relation) != DEFAULT_SCHEMA) {
      if (exact_name || elsewhere == nullptr) elsewhere = &relation;
      ++elsewhere_count;
      continue;
    }
    if (exact_name) {
      exact = &relation;
      break;
    }
    if (folded == nullptr) folded = &relation;
  }
  if (exact != nullptr) return exact;
  if (folded != nullptr) return folded;
  return elsewhere_count == 1 ? elsewhere : nullptr;
}

const Relation* find_relation(const Schema& schema, std::string_view name) {
  return find_relation(schema, std::nullopt, name);
}

const Relation* find_referenced_relation(const Schema& schema, const ForeignKeyTarget& target) {
  const std::string_view text = target.relation;
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    return find_relation(schema, std::nullopt, std::string(text));
  }
  for (; dot != std::string_view::npos; dot = text.find('.', dot + 1)) {
    const auto it =
        schema.relations.find(relation_key(std::string(text.substr(0, dot)), text.substr(dot + 1)));
    if (it != schema.relations.end()) return &it->second;
  }
  // A map keyed some other way is searched by the relations' own names.
  for (const auto& [key, relation] : schema.relations) {
    const std::string_view name = relation.name;
    const std::string_view in = schema_of(relation);
    if (text.size() == in.size() + 1 + name.size() && text.starts_with(in) &&
        text[in.size()] == '.' && text.ends_with(name)) {
      return &relation;
    }
  }
  return nullptr;
}

const Column* find_column(const Relation& relation, std::string_view name) {
  if (auto it = std::ranges::find(relation.columns, name, &Column::name);
      it != relation.columns.end()) {
    return &*it;
  }
  return find_by_name(std::span<const Column>(relation.columns), read_written_name(name).name,
                      [](const Column& c) -> std::string_view { return c.name; });
}

const Index* find_index(const Relation& relation, std::string_view name) {
  if (auto it = std::ranges::find(relation.indexes, name, &Index::name);
      it != relation.indexes.end()) {
    return &*it;
  }
  return find_by_name(std::span<const Index>(relation.indexes), read_written_name(name).name,
                      [](const Index& i) -> std::string_view { return i.name; });
}

const Index* find_index_leading_with(const Relation& relation, std::span<const std::string> names) {
  for (const auto& index : relation.indexes) {
    if (covers(index, names)) return &index;
  }
  return nullptr;
}

std::vector<const Index*> indexes_leading_with(const Relation& relation,
                                               std::span<const std::string> names) {
  std::vector<const Index*> found;
  for (const auto& index : relation.indexes) {
    if (covers(index, names)) found.push_back(&index);
  }
  return found;
}

const Index* find_expression_index(const Relation& relation, std::string_view expression) {
  const auto wanted = normalize_expression(expression);
  for (const auto& index : relation.indexes) {
    if (!index.comparable || index.predicate || index.columns.empty()) continue;
    if (normalize_expression(index.columns.front()) == wanted) return &index;
  }
  return nullptr;
}

std::string qualified_relation_name(const Relation& relation) {
  if (!relation.schema) return relation.name;
  return *relation.schema + "." + relation.name;
}

namespace {

// Whether the first n keys of a and b are the same keys, read with the same
// operator classes and collations. Where either source does not say which,
// nothing is the same.
bool same_leading_keys(const Index& a, const Index& b, std::size_t n) {
  if (!a.comparable || !b.comparable) return false;
  if (a.columns.size() < n || b.columns.size() < n) return false;
  for (const Index* index : {&a, &b}) {
    if (!index->operator_classes || index->operator_classes->size() < n) return false;
    if (!index->collations || index->collations->size() < n) return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!same_key(a.columns[i], b.columns[i])) return false;
    if ((*a.operator_classes)[i] != (*b.operator_classes)[i]) return false;
    if ((*a.collations)[i] != (*b.collations)[i]) return false;
  }
  return true;
}

// Whether every column a carries for index-only scans, b carries too.
bool carries_includes_of(const Index& a, const Index& b) {
  return std::ranges::all_of(a.include, [&](const std::string& column) {
    return std::ranges::find(b.columns, column) != b.columns.end() ||
           std::ranges::find(b.include, column) != b.include.end();
  });
}

}  // namespace

bool index_is_redundant_to(const Index& a, const Index& b) {
  if (a.predicate || b.predicate) return false;
  if (a.method != b.method) return false;
  if (a.unique && !b.unique) return false;
  if (a.columns.size() > b.columns.size()) return false;
  // Keys equal to b's are redundant only beside a unique b: a plain copy of
  // a constraint's index adds nothing, while of two plain twins neither is
  // the one to keep.
  if (a.columns.size() == b.columns.size() && (a.unique || !b.unique)) return false;
  return same_leading_keys(a, b, a.columns.size()) && carries_includes_of(a, b);
}

bool index_duplicates(const Index& a, const Index& b) {
  return !a.predicate && !b.predicate && a.method == b.method && a.unique == b.unique &&
         a.columns.size() == b.columns.size() && a.include == b.include &&
         same_leading_keys(a, b, a.columns.size());
}

}  // namespace trob::schema
