#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "schema/schema.h"

namespace trob::schema {

// Lookups return a pointer into the schema, null when nothing matches; it is
// valid while the schema is not changed.
//
// The schema holds names as the catalogue stores them. A name that a plan or
// a user writes is compared with them by identifier rules: a part in double
// quotes is taken exactly, its doubled quotes undone; a part without quotes
// is taken exactly where something matches it so, else folded to lower case
// as the server folds an unquoted name. A name stored exactly as given is
// taken before any of that, since the structured plan forms give stored
// names as they are, quotes and all. Every other lookup by name goes through
// `identifier_matches`.

// One part of a written name.
struct NamePart {
  std::string text;
  bool quoted = false;
  bool operator==(const NamePart&) const = default;
};

struct WrittenName {
  std::optional<NamePart> schema;
  NamePart name;
  bool operator==(const WrittenName&) const = default;
};

// A name as written. Only a text holding a double quote is read as SQL
// syntax (parts split at full stops outside quotes); any other text is one
// unquoted part as it stands, since plans in JSON, YAML and XML give the
// stored name, full stops and all.
WrittenName read_written_name(std::string_view text);

// Whether the catalogue's name is the one the written part names, exactly.
bool identifier_matches(std::string_view catalogue, const NamePart& written);

// The schema a relation declared without one lands in, as under the default
// search_path.
inline constexpr std::string_view DEFAULT_SCHEMA = "public";

// The map key of a relation: "schema.name", a part double-quoted when it
// holds a full stop or a double quote, so that two relations never share one.
std::string relation_key(const std::optional<std::string>& schema, std::string_view name);

// The entry of the relation, created empty when missing; a missing schema is
// the default one.
Relation& relation_entry(Schema& schema, std::optional<std::string> schema_name, std::string name);

// The relation a plan (or a user) names. With a schema, only that schema's;
// without one, resolved as the server resolves an unqualified name under the
// default search_path: the default schema first, else the one relation of
// that name in any schema (none when several schemas have one).
const Relation* find_relation(const Schema& schema, const std::optional<std::string>& schema_name,
                              std::string_view name);
// The same for a name that may carry its schema ("archive.orders" only when
// written with quotes somewhere, as above).
const Relation* find_relation(const Schema& schema, std::string_view name);

// The relation a foreign key references. Its target is "schema.name" with
// both parts as the catalogue spells them and no quotes, so each full stop
// is tried as the one between them; a target without one is resolved as an
// unqualified name.
const Relation* find_referenced_relation(const Schema& schema, const ForeignKeyTarget& target);

const Column* find_column(const Relation& relation, std::string_view name);

// The index of that name on the relation.
const Index* find_index(const Relation& relation, std::string_view name);

// The first index whose first k key columns are the k given column names, in
// any order; null for an empty list. Only a full index of comparable keys
// counts: a partial one answers only the rows of its predicate.
const Index* find_index_leading_with(const Relation& relation, std::span<const std::string> names);

// Every such index, in the relation's order.
std::vector<const Index*> indexes_leading_with(const Relation& relation,
                                               std::span<const std::string> names);

// The first comparable index whose first key normalises to the same text.
const Index* find_expression_index(const Relation& relation, std::string_view expression);

// "schema.name", or the name alone.
std::string qualified_relation_name(const Relation& relation);

// Whether a is made redundant by b: full indexes of the same method whose
// keys, operator classes and collations agree, a's keys a proper prefix of
// b's (or all of them, where b is unique and a is not), a not unique unless b
// is, and b carrying a's INCLUDE columns. An index whose source does not say
// its operator classes or collations is never redundant nor makes another so.
bool index_is_redundant_to(const Index& a, const Index& b);

// Whether a and b are the same full index twice: same method, uniqueness,
// keys, operator classes, collations and INCLUDE columns.
bool index_duplicates(const Index& a, const Index& b);

}  // namespace trob::schema
