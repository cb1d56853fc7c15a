/*
 * Checks the text produced from a schema: the one-line description of its source, its JSON form,
 * and the words used for its enumeration values. Records are filled in by hand, passed through the
 * serialiser and compared with complete expected documents, so key order, indentation and number
 * format are all part of what is fixed here. Absent values must appear as null, so a reader finds
 * the same keys in each record of a kind.
 */
#include "schema/schema.h"

#include <gtest/gtest.h>

#include <limits>

namespace trob::schema {
namespace {

// Runs the serialiser on a fresh writer and returns its text. finish() is called on an rvalue
// because it ends the writer's use, so it has to come after all writing is done.
std::string to_json(const Schema& schema) {
  util::JsonWriter w;
  serialize_schema(w, schema);
  return std::move(w).finish();
}

// The description is copied unchanged, even if it has parentheses of its own, and the label
// follows in a new pair. The times 1 and 2 in two of the cases must not show up in the result.
TEST(DisplaySchemaSource, DescriptionThenKindLabel) {
  const std::vector<std::pair<SchemaSource, std::string>> cases = {
      {{SourceKind::tree, "schema/", std::nullopt, std::nullopt}, "schema/ (schema tree)"},
      {{SourceKind::dump_file, "dump.sql", std::nullopt, std::nullopt}, "dump.sql (pg_dump file)"},
      {{SourceKind::git, "https://example.org/repo.git@main (abc123)", std::nullopt, std::nullopt},
       "https://example.org/repo.git@main (abc123) (git repository)"},
      {{SourceKind::snapshot, "snap.json", 1, 2}, "snap.json (snapshot)"},
      {{SourceKind::live, "shop on db1:5432", 1, 2}, "shop on db1:5432 (live database)"},
  };
  for (const auto& [source, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(display_schema_source(source), expected);
  }
}

// With no relations the key is still written, as {} and not null, and both unknown times are
// written as null.
TEST(SerializeSchema, EmptyRelationsAreAnEmptyObject) {
  Schema schema;
  schema.source = {SourceKind::dump_file, "dump.sql", std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(schema), R"doc({
  "relations": {},
  "source": {
    "kind": "dump_file",
    "description": "dump.sql",
    "collected_at_unix_seconds": null,
    "statistics_since_unix_seconds": null
  }
})doc");
}

// Fills the optional parts in one place and leaves them out in another, so both the written value
// and its null form are checked. Whole-valued doubles keep a fraction, as in 1500.0, while
// integers such as 8192 have none.
TEST(SerializeSchema, WritesEveryKeyOfEveryRecord) {
  Schema schema;
  // A negative time is written as it is, so the number is treated as signed and -5 is not taken
  // for a missing value.
  schema.source = {SourceKind::live, "shop", 1700000000, -5};
  // The map key differs from the stored name Orders on purpose of the check: the JSON object key
  // comes from the map, and "name" from the record.
  Relation& orders = schema.relations["orders"];
  orders.schema = "public";
  orders.name = "Orders";
  // JSON has no NaN, so the correlation must come out as null or the document could not be parsed.
  // The generated expression is not given here and stays absent, whereas the next column sets it
  // as its sixth value.
  orders.columns.push_back({"id", "bigint", true, "nextval('orders_id_seq'::regclass)",
                            ColumnStats{-1.0, std::numeric_limits<double>::quiet_NaN(), 0.0, 8}});
  orders.columns.push_back({"note", "text", false, std::nullopt, std::nullopt, "lower(name)"});
  Index pkey;
  pkey.name = "orders_pkey";
  pkey.columns = {"id"};
  pkey.unique = true;
  pkey.method = "btree";
  pkey.include = {"note"};
  pkey.scans = 12;
  pkey.size_bytes = 8192;
  // One entry without statistics gives [null], which keeps its position in the list. The operator
  // classes and collations are left unset and give null for the whole list instead.
  pkey.expression_stats = {std::nullopt};
  orders.indexes.push_back(pkey);
  orders.constraints.push_back({"orders_customer_fk",
                                ConstraintKind::foreign_key,
                                {"customer_id"},
                                ForeignKeyTarget{"sales.customers", {"id"}},
                                std::nullopt});
  // A check constraint here has an expression but no columns or target, the reverse of the foreign
  // key above; its empty column list is written as [] and its target as null.
  orders.constraints.push_back(
      {"", ConstraintKind::check, {}, std::nullopt, std::string("id > 0")});
  orders.partitioned_by = "RANGE (created_at)";
  orders.stats = RelationStats{1500.0, 100, 819200, 3.0, 0.5, 1699999999};
  // Added last but expected first, because relations are written in key order. Indexing the map
  // creates the record, and fields not set here show the defaults: a null schema, empty lists and
  // null statistics.
  schema.relations["accounts"].name = "accounts";

  EXPECT_EQ(to_json(schema), R"doc({
  "relations": {
    "accounts": {
      "schema": null,
      "name": "accounts",
      "columns": [],
      "indexes": [],
      "constraints": [],
      "partitioned_by": null,
      "stats": null
    },
    "orders": {
      "schema": "public",
      "name": "Orders",
      "columns": [
        {
          "name": "id",
          "type_name": "bigint",
          "not_null": true,
          "default": "nextval('orders_id_seq'::regclass)",
          "stats": {
            "n_distinct": -1.0,
            "correlation": null,
            "null_fraction": 0.0,
            "average_width": 8
          },
          "generated": null
        },
        {
          "name": "note",
          "type_name": "text",
          "not_null": false,
          "default": null,
          "stats": null,
          "generated": "lower(name)"
        }
      ],
      "indexes": [
        {
          "name": "orders_pkey",
          "columns": [
            "id"
          ],
          "unique": true,
          "method": "btree",
          "predicate": null,
          "include": [
            "note"
          ],
          "scans": 12,
          "size_bytes": 8192,
          "operator_classes": null,
          "collations": null,
          "expression_stats": [
            null
          ]
        }
      ],
      "constraints": [
        {
          "name": "orders_customer_fk",
          "kind": "foreign_key",
          "columns": [
            "customer_id"
          ],
          "references": {
            "relation": "sales.customers",
            "columns": [
              "id"
            ]
          },
          "expression": null
        },
        {
          "name": "",
          "kind": "check",
          "columns": [],
          "references": null,
          "expression": "id > 0"
        }
      ],
      "partitioned_by": "RANGE (created_at)",
      "stats": {
        "estimated_rows": 1500.0,
        "pages": 100,
        "size_bytes": 819200,
        "dead_tuples": 3.0,
        "modified_since_analyze": 0.5,
        "analyzed_at_unix_seconds": 1699999999
      }
    }
  },
  "source": {
    "kind": "live",
    "description": "shop",
    "collected_at_unix_seconds": 1700000000,
    "statistics_since_unix_seconds": -5
  }
})doc");
}

// The values are listed by hand, so a new enumerator has to be added here to be covered. The word
// is the form written as "kind" in the JSON, and the label is the one shown to people, as with
// dump_file and pg_dump file.
TEST(SchemaWords, EveryEnumerationValueHasItsWord) {
  std::string constraints;
  for (auto k : {ConstraintKind::primary_key, ConstraintKind::unique, ConstraintKind::foreign_key,
                 ConstraintKind::check, ConstraintKind::exclusion}) {
    constraints += std::string(word(k)) + " ";
  }
  EXPECT_EQ(constraints, "primary_key unique foreign_key check exclusion ");
  std::string sources;
  for (auto k : {SourceKind::tree, SourceKind::dump_file, SourceKind::git, SourceKind::snapshot,
                 SourceKind::live}) {
    sources += std::string(word(k)) + "/" + std::string(label(k)) + " ";
  }
  EXPECT_EQ(sources,
            "tree/schema tree dump_file/pg_dump file git/git repository snapshot/snapshot "
            "live/live database ");
}

}  // namespace
}  // namespace trob::schema
