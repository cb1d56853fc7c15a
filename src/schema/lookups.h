#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "schema/schema.h"

namespace trob::schema {

// Lookups return a pointer into the schema, null when nothing matches; it is
// valid while the schema is not changed. Letter case is ignored by comparing
// lower-cased texts.

struct QualifiedName {
  std::optional<std::string> schema;
  std::string name;
  bool operator==(const QualifiedName&) const = default;
};

// Splits at the last "."; a name holding a double quote is never split.
QualifiedName split_qualified_name(std::string_view name);

// The entry of a relation named as written, created empty when missing. An
// existing entry keeps its schema and name.
Relation& relation_entry(Schema& schema, std::string_view name);

// A bare or schema-qualified name; the schema part is ignored.
const Relation* find_relation(const Schema& schema, std::string_view name);

const Column* find_column(const Relation& relation, std::string_view name);

// The first index whose first k key columns cover the k given names, in any
// order; null for an empty list.
const Index* find_index_leading_with(const Relation& relation, std::span<const std::string> names);

// The first index whose first key column normalises to the same text.
const Index* find_expression_index(const Relation& relation, std::string_view expression);

// "schema.name", or the name alone.
std::string qualified_relation_name(const Relation& relation);

// Whether a is made redundant by b: a full index of the same method whose key
// columns are a proper prefix of b's, and not unique unless b is.
bool index_is_redundant_to(const Index& a, const Index& b);

}  // namespace trob::schema
