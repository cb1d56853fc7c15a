#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_writer.h"

namespace trob::schema {

// The planner's statistics of one column.
struct ColumnStats {
  // Negative values are minus the ratio of distinct values to rows.
  std::optional<double> n_distinct;
  std::optional<double> correlation;
  std::optional<double> null_fraction;
  std::optional<std::uint64_t> average_width;
  bool operator==(const ColumnStats&) const = default;
};

struct Column {
  std::string name;
  std::string type_name;
  bool not_null = false;
  std::optional<std::string> default_;
  std::optional<ColumnStats> stats;
  // The expression of a generated column (GENERATED ALWAYS AS ... STORED),
  // which is no default: the column cannot be written.
  std::optional<std::string> generated = std::nullopt;
  bool operator==(const Column&) const = default;
};

struct Index {
  std::string name;
  // Key columns in key order; an expression key is held as its SQL text.
  std::vector<std::string> columns;
  bool unique = false;
  std::string method;
  // The WHERE condition of a partial index.
  std::optional<std::string> predicate;
  std::vector<std::string> include;
  std::optional<std::uint64_t> scans;
  std::optional<std::uint64_t> size_bytes;
  // One entry per key column: its operator class, empty for the default one
  // of the key's type; and its collation, empty for the key's own (the
  // column's, or the database's for an expression). Absent when the source
  // does not say, and then the index compares with no other: a
  // text_pattern_ops index serves a prefix LIKE that the default one cannot.
  std::optional<std::vector<std::string>> operator_classes = std::nullopt;
  std::optional<std::vector<std::string>> collations = std::nullopt;
  // False when a key or the predicate was written in a form the DDL reader
  // cannot render faithfully: such an index is never taken as covering a
  // column list nor as making another one redundant, since what it answers
  // is not known.
  bool comparable = true;
  // One entry per key column: the planner's statistics of an expression key
  // (ANALYZE keeps them under the index's name), absent for a column key,
  // whose statistics are the column's, and where none were collected. Empty
  // when the source has no statistics.
  std::vector<std::optional<ColumnStats>> expression_stats = {};
  bool operator==(const Index&) const = default;
};

enum class ConstraintKind { primary_key, unique, foreign_key, check, exclusion };

std::string_view word(ConstraintKind kind);

struct ForeignKeyTarget {
  // "schema.name" when the source qualifies it, else the bare name.
  std::string relation;
  std::vector<std::string> columns;
  bool operator==(const ForeignKeyTarget&) const = default;
};

struct Constraint {
  // Empty when the DDL left it unnamed.
  std::string name;
  ConstraintKind kind = ConstraintKind::primary_key;
  std::vector<std::string> columns;
  std::optional<ForeignKeyTarget> references;
  std::optional<std::string> expression;
  bool operator==(const Constraint&) const = default;
};

struct RelationStats {
  std::optional<double> estimated_rows;
  std::optional<std::uint64_t> pages;
  std::optional<std::uint64_t> size_bytes;
  std::optional<double> dead_tuples;
  std::optional<double> modified_since_analyze;
  std::optional<std::int64_t> analyzed_at_unix_seconds;
  bool operator==(const RelationStats&) const = default;
};

struct Relation {
  std::optional<std::string> schema;
  std::string name;
  std::vector<Column> columns;
  std::vector<Index> indexes;
  std::vector<Constraint> constraints;
  std::optional<std::string> partitioned_by;
  // The map key of the partitioned table this one is a partition of.
  std::optional<std::string> partition_of;
  bool materialized_view = false;
  // A view: its columns are a query's, and it holds no rows, indexes or
  // constraints of its own.
  bool view = false;
  std::optional<RelationStats> stats;
  bool operator==(const Relation&) const = default;
};

enum class SourceKind { tree, dump_file, git, snapshot, live };

// The JSON word ("dump_file").
std::string_view word(SourceKind kind);
// How people see it ("pg_dump file").
std::string_view label(SourceKind kind);

struct SchemaSource {
  SourceKind kind = SourceKind::tree;
  std::string description;
  std::optional<std::int64_t> collected_at_unix_seconds;
  std::optional<std::int64_t> statistics_since_unix_seconds;
  bool operator==(const SchemaSource&) const = default;
};

// Keyed by `relation_key` (schema and name as the catalogue stores them):
// tables of one name in two schemas are two entries.
using RelationMap = std::map<std::string, Relation>;

struct Schema {
  RelationMap relations;
  SchemaSource source;
  // The statements of SQL read into the schema that may change what it
  // holds in a way the reader cannot follow (a DO block, CREATE TABLE AS, a
  // statement that does not parse), each as "origin:line: its opening".
  // Reading notes, not part of the schema's JSON form.
  std::vector<std::string> passed_over;
  bool operator==(const Schema&) const = default;
};

// "{description} ({label})".
std::string display_schema_source(const SchemaSource& source);

// The schema as one JSON object: "relations" then "source".
void serialize_schema(util::JsonWriter& out, const Schema& schema);
// The parts, for documents that carry them at their own level.
void serialize_relations(util::JsonWriter& out, const RelationMap& relations);
void serialize_relation(util::JsonWriter& out, const Relation& relation);
void serialize_schema_source(util::JsonWriter& out, const SchemaSource& source);

}  // namespace trob::schema
