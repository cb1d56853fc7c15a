/*
 * Turns a schema into JSON by streaming it through one JsonWriter, and supplies the words that
 * stand for its enums. Control runs from the whole schema down through relations to columns,
 * indexes and constraints, each function writing one complete value. The caller must therefore
 * have written the key, or opened the array, that the value belongs to. The writer is the only
 * state they share, so the order of calls is the order of the output.
 */
#include "schema/schema.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>

namespace trob::schema {

namespace {

using util::JsonWriter;

// Looked up by the enumerator's number, so the order must follow ConstraintKind: foreign_key is 2
// and finds the third word. With the size fixed at 5, a list left one short would still compile
// and end in an empty word.
constexpr std::array<std::string_view, 5> CONSTRAINT_KIND_WORDS = {
    "primary_key", "unique", "foreign_key", "check", "exclusion",
};

struct SourceKindNames {
  std::string_view word;
  std::string_view label;
};

// In the order of SourceKind, for the same reason: dump_file is 1, so its word is "dump_file" and
// its label "pg_dump file".
constexpr std::array<SourceKindNames, 5> SOURCE_KIND_NAMES = {{
    {"tree", "schema tree"},
    {"dump_file", "pg_dump file"},
    {"git", "git repository"},
    {"snapshot", "snapshot"},
    {"live", "live database"},
}};

// The braces are written here and the body adds only the members. An absent record becomes null,
// so the key before it still gets a value, and stays distinct from a present record whose fields
// are all absent.
template <typename T, typename WriteBody>
void write_optional(JsonWriter& out, const std::optional<T>& record, WriteBody body) {
  if (!record) {
    out.null();
    return;
  }
  out.begin_object();
  body(*record);
  out.end_object();
}

void write_column_stats(JsonWriter& out, const std::optional<ColumnStats>& stats) {
  write_optional(out, stats, [&](const ColumnStats& s) {
    out.key("n_distinct").value(s.n_distinct);
    out.key("correlation").value(s.correlation);
    out.key("null_fraction").value(s.null_fraction);
    out.key("average_width").value(s.average_width);
  });
}

void write_column(JsonWriter& out, const Column& c) {
  out.begin_object();
  out.key("name").value(c.name);
  out.key("type_name").value(c.type_name);
  out.key("not_null").value(c.not_null);
  out.key("default").value(c.default_);
  out.key("stats");
  write_column_stats(out, c.stats);
  out.key("generated").value(c.generated);
  out.end_object();
}

void write_index(JsonWriter& out, const Index& i) {
  out.begin_object();
  out.key("name").value(i.name);
  out.key("columns").value(i.columns);
  out.key("unique").value(i.unique);
  out.key("method").value(i.method);
  out.key("predicate").value(i.predicate);
  out.key("include").value(i.include);
  out.key("scans").value(i.scans);
  out.key("size_bytes").value(i.size_bytes);
  out.key("operator_classes").value(i.operator_classes);
  out.key("collations").value(i.collations);
  // An absent entry is written as null rather than skipped, which keeps entry i beside key column
  // i: statistics on the second of two keys alone give [null, {...}].
  out.key("expression_stats").begin_array();
  for (const auto& stats : i.expression_stats) write_column_stats(out, stats);
  out.end_array();
  // Left out when true, so a reader must take a missing key as true.
  if (!i.comparable) out.key("comparable").value(false);
  out.end_object();
}

void write_constraint(JsonWriter& out, const Constraint& c) {
  out.begin_object();
  out.key("name").value(c.name);
  out.key("kind").value(word(c.kind));
  out.key("columns").value(c.columns);
  out.key("references");
  write_optional(out, c.references, [&](const ForeignKeyTarget& t) {
    out.key("relation").value(t.relation);
    out.key("columns").value(t.columns);
  });
  out.key("expression").value(c.expression);
  out.end_object();
}

}  // namespace

// The lookup checks no bounds, so the kind must be a declared enumerator. The view points at a
// string literal and never expires.
std::string_view word(ConstraintKind kind) {
  return CONSTRAINT_KIND_WORDS[static_cast<std::size_t>(kind)];
}

std::string_view word(SourceKind kind) {
  return SOURCE_KIND_NAMES[static_cast<std::size_t>(kind)].word;
}

std::string_view label(SourceKind kind) {
  return SOURCE_KIND_NAMES[static_cast<std::size_t>(kind)].label;
}

// A dump_file source described as "shop.sql" gives "shop.sql (pg_dump file)".
std::string display_schema_source(const SchemaSource& source) {
  return fmt::format("{} ({})", source.description, label(source.kind));
}

void serialize_relation(JsonWriter& out, const Relation& r) {
  out.begin_object();
  out.key("schema").value(r.schema);
  out.key("name").value(r.name);
  out.key("columns").begin_array();
  for (const auto& c : r.columns) write_column(out, c);
  out.end_array();
  out.key("indexes").begin_array();
  for (const auto& i : r.indexes) write_index(out, i);
  out.end_array();
  out.key("constraints").begin_array();
  for (const auto& c : r.constraints) write_constraint(out, c);
  out.end_array();
  out.key("partitioned_by").value(r.partitioned_by);
  // Written only where they say something, so that a document of plain
  // tables reads as it always has.
  if (r.partition_of) out.key("partition_of").value(r.partition_of);
  // Both flags appear only when true; a missing one means false.
  if (r.materialized_view) out.key("materialized_view").value(true);
  if (r.view) out.key("view").value(true);
  out.key("stats");
  write_optional(out, r.stats, [&](const RelationStats& s) {
    out.key("estimated_rows").value(s.estimated_rows);
    out.key("pages").value(s.pages);
    out.key("size_bytes").value(s.size_bytes);
    out.key("dead_tuples").value(s.dead_tuples);
    out.key("modified_since_analyze").value(s.modified_since_analyze);
    out.key("analyzed_at_unix_seconds").value(s.analyzed_at_unix_seconds);
  });
  out.end_object();
}

// The map iterates in key order, so equal maps give the same text however they were filled.
void serialize_relations(JsonWriter& out, const RelationMap& relations) {
  out.begin_object();
  for (const auto& [key, relation] : relations) {
    out.key(key);
    serialize_relation(out, relation);
  }
  out.end_object();
}

void serialize_schema_source(JsonWriter& out, const SchemaSource& source) {
  out.begin_object();
  out.key("kind").value(word(source.kind));
  out.key("description").value(source.description);
  out.key("collected_at_unix_seconds").value(source.collected_at_unix_seconds);
  out.key("statistics_since_unix_seconds").value(source.statistics_since_unix_seconds);
  out.end_object();
}

// Schemas that differ only in passed_over give the same JSON, though operator== tells them apart.
void serialize_schema(JsonWriter& out, const Schema& schema) {
  out.begin_object();
  out.key("relations");
  serialize_relations(out, schema.relations);
  out.key("source");
  serialize_schema_source(out, schema.source);
  out.end_object();
}

}  // namespace trob::schema
