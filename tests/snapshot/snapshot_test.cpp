/*
 * Checks that a snapshot of relations and their source is turned into JSON and read back by fixed
 * rules. One test pins the exact text of the writer, one sends a densely filled snapshot through
 * writer and reader and compares the two values, and a table-driven test feeds handmade documents
 * to the reader alone. For that table, small lambdas wrap a fragment in an otherwise valid
 * document, and summary() flattens the result, success or error, into one string to compare. The
 * expected errors carry line and column numbers, so the spacing in those wrappers is part of what
 * is tested.
 */
#include "snapshot/snapshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace trob::snapshot {
namespace {

using schema::SourceKind;

// Gives nearly every kind of member a value and leaves others absent, such as the default and
// stats of the second column, so the round trip sees both states. The map keys must be the schema
// and name joined by a dot, with public standing in for a missing schema, because the reader
// builds its keys that way; under another key the snapshot read back would not compare equal.
Snapshot full_snapshot() {
  Snapshot s;
  s.schema.source = {SourceKind::live, "shop on 127.0.0.1:5432", 1700000000, 1690000000};
  schema::Relation& orders = s.schema.relations["sales.orders"];
  orders.schema = "sales";
  orders.name = "orders";
  orders.columns.push_back({"id", "bigint", true, "nextval('orders_id_seq'::regclass)",
                            schema::ColumnStats{-1.0, 0.25, 0.0, 8}});
  orders.columns.push_back({"note", "text", false, std::nullopt, std::nullopt});
  orders.indexes.push_back({"orders_open_idx",
                            {"placed_at"},
                            false,
                            "btree",
                            "(status = 'new'::text)",
                            {"amount"},
                            0,
                            16384});
  orders.indexes.back().operator_classes = std::vector<std::string>{"text_pattern_ops"};
  orders.indexes.back().collations = std::vector<std::string>{""};
  orders.constraints.push_back({"orders_customer_id_fkey",
                                schema::ConstraintKind::foreign_key,
                                {"customer_id"},
                                schema::ForeignKeyTarget{"public.customers", {"id"}},
                                std::nullopt});
  orders.constraints.push_back(
      {"orders_amount_check", schema::ConstraintKind::check, {}, std::nullopt, "(amount > 0)"});
  orders.partitioned_by = "RANGE (placed_at)";
  // The last value is negative, so the round trip also covers a signed number below zero.
  orders.stats = schema::RelationStats{1e6, 12000, 98304000, 42.0, 7.5, -86400};
  schema::Relation& customers = s.schema.relations["public.customers"];
  // The schema stays unset although the key says public. The reader must derive that key again
  // without storing public in the relation.
  customers.name = "customers";
  return s;
}

// Compares the whole output, so key order, two-space indentation, empty lists as [] and the lack
// of a final newline are all fixed here. Absent optional values are written as null rather than
// left out.
TEST(WriteSnapshotJson, WritesTheVersionThenTheSchemaAtTheSameLevel) {
  // No version is assigned, so the 1 in the expected text comes from the default of the member.
  Snapshot s;
  s.schema.source = {SourceKind::snapshot, "snap.json", std::nullopt, 5};
  // Key and name differ on purpose: the writer emits the map key as it stands, "t", and does not
  // rebuild it from the name "T".
  s.schema.relations["t"].name = "T";
  EXPECT_EQ(write_snapshot_json(s), R"({
  "trob_snapshot": 1,
  "relations": {
    "t": {
      "schema": null,
      "name": "T",
      "columns": [],
      "indexes": [],
      "constraints": [],
      "partitioned_by": null,
      "stats": null
    }
  },
  "source": {
    "kind": "snapshot",
    "description": "snap.json",
    "collected_at_unix_seconds": null,
    "statistics_since_unix_seconds": 5
  }
})");
}

TEST(ParseSnapshotJson, ReadsBackWhatWasWritten) {
  const Snapshot written = full_snapshot();
  auto read = parse_snapshot_json(write_snapshot_json(written));
  // Must stop the test on failure, since the next line dereferences the result, which is only
  // valid when it holds a snapshot.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, written);

  // Nothing in JSON stands for a real that is not finite; it comes back absent.
  Snapshot odd = written;
  // Reaching through stats is valid because full_snapshot() gives the first column statistics; the
  // second column has none.
  odd.schema.relations["sales.orders"].columns[0].stats->correlation =
      std::numeric_limits<double>::infinity();
  auto reread = parse_snapshot_json(write_snapshot_json(odd));
  ASSERT_TRUE(reread) << reread.error();
  // Absence results from writing the infinity, not from reading one: a literal such as 1e400 in a
  // document is read as infinity, as the table below shows.
  EXPECT_EQ(reread->schema.relations["sales.orders"].columns[0].stats->correlation, std::nullopt);
}

// A bare member without outer braces or comma, so it can go first or last in an object. Expected
// results depend on it: successes built with it end in "live d", and its length enters the column
// of the NUL case.
constexpr std::string_view SOURCE = R"("source": {"kind": "live", "description": "d"})";

// The version, the keys with what each relation holds, and the source.
std::string summary(const std::expected<Snapshot, std::string>& read) {
  // The error has to be handled first, as everything below dereferences the result.
  if (!read) return "error: " + read.error();
  std::string out = fmt::format("version {};", read->trob_snapshot);
  for (const auto& [key, r] : read->schema.relations) {
    // Prints the map key beside the relation's own schema and name, which exposes the rekeying. A
    // relation "T" without a schema shows as "public.T=T", one with schema "s" as "s.T=s.T". The
    // order is that of the map, not of the document.
    out += fmt::format(" {}={}{}", key, r.schema ? *r.schema + "." : "", r.name);
    for (const auto& c : r.columns) out += fmt::format(" [{} {}]", c.name, c.type_name);
    // Absent stats print nothing, while stats without an estimate print "rows=-", so the two cases
    // stay distinct. One fixed decimal shows that the integer 12 was read as the real 12.0, and an
    // overflowing number prints as inf.
    if (r.stats) {
      out += fmt::format(" rows={}", r.stats->estimated_rows
                                         ? fmt::format("{:.1f}", *r.stats->estimated_rows)
                                         : "-");
    }
    out += ";";
  }
  return out +
         fmt::format(" {} {}", word(read->schema.source.kind), read->schema.source.description);
}

TEST(ParseSnapshotJson, ReadsTheDocumentByItsRules) {
  struct Case {
    std::string name;
    // A std::string and not a C string, because one case holds a NUL byte that would otherwise end
    // the text early.
    std::string text;
    // The exact output of summary(). Positions count from one: doc("") is 65 characters long, so a
    // NUL right after it is reported at column 66.
    std::string expected;
  };
  // The extra text goes before the relations and must bring its own trailing comma and space. The
  // brace and "trob_snapshot": with its space take 18 characters, which puts a version value at
  // column 19. Doubled braces are literal ones for fmt.
  const auto doc = [](std::string_view relations, std::string_view extra = "") {
    return fmt::format(R"({{{}"relations": {{{}}}, {}}})", extra, relations, SOURCE);
  };
  // Holds the required keys of a relation without the braces, so cases can add a schema or stats
  // next to them.
  const std::string relation = R"("name": "T", "columns": [], "indexes": [], "constraints": [])";
  // Puts the fields into the only column of relation "t". The text before them is 47 characters
  // long, so a second "name" after "name": "a" and its comma is found at column 61.
  const auto column = [&](std::string_view fields) {
    return doc(fmt::format(
        R"("t": {{"name": "t", "columns": [{{{}}}], "indexes": [], "constraints": []}})", fields));
  };
  const auto index = [&](std::string_view fields) {
    return doc(fmt::format(
        R"("t": {{"name": "t", "columns": [], "indexes": [{{{}}}], "constraints": []}})", fields));
  };
  // The kind is inserted as raw JSON, so callers supply the quotes themselves and can also pass a
  // number.
  const auto constraint_kind = [&](std::string_view kind) {
    return doc(fmt::format(
        R"("t": {{"name": "t", "columns": [], "indexes": [], "constraints": [{{"name": "", "kind": {}, "columns": []}}]}})",
        kind));
  };
  // Here 93 characters come before the fields, and "pages": with its space adds 9, so a bad page
  // count is reported at column 103.
  const auto stats = [&](std::string_view fields) {
    return doc(fmt::format(R"("t": {{{}, "stats": {{{}}}}})", relation, fields));
  };
  // Errors point to different places by kind: a wrong value to the value, a repeated key to its
  // second occurrence, a missing key to the opening brace of the object that lacks it. Unknown
  // keys are skipped at every level, but still count for nesting: the outer object is level one
  // and the first bracket stands at column 10, so the 512th bracket, at column 521, is the first
  // beyond the limit of 512.
  const std::vector<Case> cases = {
      {"without a version", doc(""), "version 1; live d"},
      {"version 2", doc("", R"("trob_snapshot": 2, )"), "version 2; live d"},
      {"version as a string", doc("", R"("trob_snapshot": "1", )"),
       "error: line 1, column 19: trob_snapshot must be an integer from 0 to 4294967295, not a "
       "string"},
      {"version as a fraction", doc("", R"("trob_snapshot": 1.0, )"),
       "error: line 1, column 19: trob_snapshot must be an integer from 0 to 4294967295, not the "
       "number 1.0"},
      {"negative version", doc("", R"("trob_snapshot": -1, )"),
       "error: line 1, column 19: trob_snapshot must be an integer from 0 to 4294967295, not the "
       "number -1"},
      {"null version", doc("", R"("trob_snapshot": null, )"),
       "error: line 1, column 19: trob_snapshot must be an integer from 0 to 4294967295, not null"},
      {"version too large", doc("", R"("trob_snapshot": 4294967296, )"),
       "error: line 1, column 19: trob_snapshot must be an integer from 0 to 4294967295, not the "
       "number 4294967296"},
      {"version given twice", doc("", R"("trob_snapshot": 1, "trob_snapshot": 1, )"),
       "error: line 1, column 22: duplicate key \"trob_snapshot\" in the document"},
      {"keys in any order",
       fmt::format(R"({{{}, "relations": {{"b": {{{}}}, "a": {{{}}}}}, "trob_snapshot": 1}})",
                   SOURCE, relation, relation),
       // Keyed by the relations' own names: two members for one table are one.
       "version 1; public.T=T; live d"},
      {"unknown keys everywhere",
       fmt::format(
           R"({{"x": [1, {{"y": null}}], "relations": {{"t": {{"name": "t", "extra": 1, "columns": [{{"name": "a", "type_name": "int4", "not_null": false, "z": {{}}}}], "indexes": [], "constraints": []}}}}, "source": {{"kind": "tree", "description": "d", "w": 2}}}})"),
       "version 1; public.t=t [a int4]; tree d"},
      {"schema missing or null",
       doc(fmt::format(R"("a": {{{}}}, "b": {{"schema": null, {}}}, "c": {{"schema": "s", {}}})",
                       relation, relation, relation)),
       "version 1; public.T=T; s.T=s.T; live d"},
      {"relations missing", fmt::format("{{{}}}", SOURCE),
       "error: line 1, column 1: missing key \"relations\" in the document"},
      {"source missing", R"({"relations": {}})",
       "error: line 1, column 1: missing key \"source\" in the document"},
      {"relations twice", doc("", R"("relations": {}, )"),
       "error: line 1, column 19: duplicate key \"relations\" in the document"},
      {"relation without indexes", doc(R"("t": {"name": "t", "columns": [], "constraints": []})"),
       "error: line 1, column 21: missing key \"indexes\" in relations.t"},
      {"not_null as a string", column(R"("name": "a", "type_name": "x", "not_null": "true")"),
       "error: line 1, column 91: relations.t.columns[0].not_null must be true or false, not a "
       "string"},
      {"unique missing", index(R"("name": "i", "columns": [], "method": "btree", "include": [])"),
       "error: line 1, column 62: missing key \"unique\" in relations.t.indexes[0]"},
      {"column key twice",
       column(R"("name": "a", "name": "b", "type_name": "x", "not_null": true)"),
       "error: line 1, column 61: duplicate key \"name\" in relations.t.columns[0]"},
      {"constraint kind in capitals", constraint_kind(R"("PRIMARY_KEY")"),
       "error: line 1, column 102: relations.t.constraints[0].kind must be one of \"primary_key\", "
       "\"unique\", \"foreign_key\", \"check\", \"exclusion\", not \"PRIMARY_KEY\""},
      {"constraint kind as a number", constraint_kind("3"),
       "error: line 1, column 102: relations.t.constraints[0].kind must be one of \"primary_key\", "
       "\"unique\", \"foreign_key\", \"check\", \"exclusion\", not the number 3"},
      {"source kind in capitals",
       R"({"relations": {}, "source": {"kind": "Live", "description": ""}})",
       "error: line 1, column 38: source.kind must be one of \"tree\", \"dump_file\", \"git\", "
       "\"snapshot\", \"live\", not \"Live\""},
      {"pages as a fraction", stats(R"("pages": 12.0)"),
       "error: line 1, column 103: relations.t.stats.pages must be an integer from 0 to "
       "18446744073709551615, not the number 12.0"},
      {"pages negative", stats(R"("pages": -1)"),
       "error: line 1, column 103: relations.t.stats.pages must be an integer from 0 to "
       "18446744073709551615, not the number -1"},
      {"estimated rows as an integer", stats(R"("estimated_rows": 12)"),
       "version 1; public.T=T rows=12.0; live d"},
      {"a zero with a large exponent is zero", stats(R"("estimated_rows": 0e100)"),
       "version 1; public.T=T rows=0.0; live d"},
      {"a real beyond the range", stats(R"("estimated_rows": 1e400)"),
       "version 1; public.T=T rows=inf; live d"},
      {"stats null", doc(fmt::format(R"("t": {{{}, "stats": null}})", relation)),
       "version 1; public.T=T; live d"},
      {"analyzed_at out of range", stats(R"("analyzed_at_unix_seconds": 9223372036854775808)"),
       "error: line 1, column 122: relations.t.stats.analyzed_at_unix_seconds must be an integer "
       "from -9223372036854775808 to 9223372036854775807, not the number 9223372036854775808"},
      {"same relation twice",
       doc(fmt::format(R"("t": {{{}}}, "t": {{"schema": "later", {}}})", relation, relation)),
       "version 1; later.T=later.T; public.T=T; live d"},
      {"member name not the key", doc(fmt::format(R"("Orders": {{{}}})", relation)),
       "version 1; public.T=T; live d"},
      {"two schemas' tables of one name",
       doc(fmt::format(
           R"("public.T": {{"schema": "public", {0}}}, "archive.T": {{"schema": "archive", {0}}})",
           relation)),
       "version 1; archive.T=archive.T; public.T=public.T; live d"},
      {"a byte order mark first", "\xEF\xBB\xBF" + doc(""), "version 1; live d"},
      {"empty relations", doc(""), "version 1; live d"},
      {"text after the document", doc("") + "\n x",
       "error: line 2, column 2: unexpected characters after the document"},
      {"white space after the document", "\n\t" + doc("") + "\n\n", "version 1; live d"},
      {"not JSON", "{\"relations\": {},\n  oops}",
       "error: line 2, column 3: invalid JSON: missing a name for object member"},
      {"top level an array", " [1]",
       "error: line 1, column 2: expected a JSON object at the top level, not an array"},
      {"top level a string", "\"x\"",
       "error: line 1, column 1: expected a JSON object at the top level, not a string"},
      {"empty text", "", "error: line 1, column 1: invalid JSON: the document is empty"},
      {"NUL after the document", doc("") + std::string(1, '\0'),
       "error: line 1, column 66: unexpected characters after the document"},
      {"absurd nesting",
       fmt::format(R"({{"deep": {}{}, "relations": {{}}, {}}})", std::string(600, '['),
                   std::string(600, ']'), SOURCE),
       "error: line 1, column 521: the document nests more than 512 levels deep"},
  };
  for (const auto& c : cases) {
    // All cases share one assertion line, so the name is what tells which of them failed.
    SCOPED_TRACE(c.name);
    // Does not stop at a mismatch, so one run reports every failing case.
    EXPECT_EQ(summary(parse_snapshot_json(c.text)), c.expected);
  }
}

}  // namespace
}  // namespace trob::snapshot
