/*
 * Feeds SQL text to the DDL reader and compares what it understood with an expected text,
 * character by character. Most tests go through read(), which fills an empty schema with read_ddl
 * and hands it to render() to be written out, one fact to a line. Relations come out in the order
 * of their keys, not of the statements, while columns, indexes and constraints keep the order in
 * which the schema holds them. The remaining tests look at what the rendering leaves out: the text
 * cleaned before parsing, the count of statements that took effect, and the list of those that
 * could not be followed.
 */
#include "schema/ddl/ddl.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace trob::ddl {
namespace {

// An empty list prints as "[]", so a foreign key that names no referenced columns still shows that
// it named none. Items are not quoted: the single key f(a, (b IS NULL)) brings its own comma into
// the list.
std::string list(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// One line per relation, column, index and constraint, so a failure shows
// everything that was read.
std::string render(const schema::Schema& schema) {
  // Optional parts are written only when they are set, so an expected line without "unique",
  // "where" or "not null" also asserts that the flag or value is absent.
  std::string out;
  // The map key and the relation's own schema and name are both printed, because a rename or a
  // move has to change both. They can differ in spelling: a table named my.table has the key
  // public."my.table", quoted for its dot, but the plain name my.table.
  for (const auto& [key, r] : schema.relations) {
    out += fmt::format("{}: {}{}", key, r.schema ? *r.schema + "." : "", r.name);
    // The value is absent for a table without partitions and empty for one partitioned by an
    // expression: LIST (lower(r)) prints as partitioned by "". The quotes keep that empty value
    // visible.
    if (r.partitioned_by) out += fmt::format(" partitioned by \"{}\"", *r.partitioned_by);
    out += "\n";
    for (const auto& c : r.columns) {
      // The type is printed as the reader stores it, not as the SQL spelled it: int becomes int4,
      // and numeric(12,2) gains a space after its comma.
      out += fmt::format("  column {} {}{}{}\n", c.name, c.type_name, c.not_null ? " not null" : "",
                         c.generated ? " generated " + *c.generated : "");
    }
    for (const auto& i : r.indexes) {
      // The name goes between quotes without escaping, so an index called name "quoted prints with
      // three quote marks in the expected text.
      out += fmt::format("  index \"{}\" {} {}{}", i.name, i.method, list(i.columns),
                         i.unique ? " unique" : "");
      if (!i.include.empty()) out += " include " + list(i.include);
      if (i.predicate) out += fmt::format(" where {}", *i.predicate);
      // Only the exception is printed. In the cases below it appears on the index whose key
      // count(*) is rendered as "?", next to keys that are rendered in full.
      if (!i.comparable) out += " incomparable";
      out += "\n";
    }
    for (const auto& c : r.constraints) {
      // The column list is printed for every kind of constraint, so a check or an exclusion, which
      // the expected texts show without columns, reads "[]" before its expression or the end of
      // the line.
      out += fmt::format("  {} \"{}\" {}", schema::word(c.kind), c.name, list(c.columns));
      // The target is the key of the referenced relation. It therefore has to follow when that
      // table is renamed or moved, which the tests on ordered changes rely on.
      if (c.references) {
        out += fmt::format(" -> {} {}", c.references->relation, list(c.references->columns));
      }
      if (c.expression) out += fmt::format(" check {}", *c.expression);
      out += "\n";
    }
  }
  return out;
}

// Each call starts from an empty schema, so no case sees the tables of another. The count that
// read_ddl returns is dropped here; tests that need it call read_ddl themselves. A statement that
// fails to parse shows only by what is missing from the rendering.
std::string read(std::string_view sql) {
  schema::Schema schema;
  read_ddl(schema, sql);
  return render(schema);
}

TEST(StripMetaCommands, DropsBackslashLinesOutsideQuotes) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  // Many inputs put a \x line after a quoted piece: it disappears only if the scan knows that the
  // piece has closed. In 'a\' the backslash is an ordinary character and the next quote closes the
  // string; in E'it\'s' it escapes the quote, and the string runs on to the one after s. In
  // type'a\' the e belongs to a word, so the plain rule applies. Likewise $$ does not close
  // $body$, and $1 opens nothing.
  const std::vector<Case> cases = {
      {"dump header", "\\restrict abc\nSET x = 1;\n\\connect shop\nSELECT 1;\n",
       "\nSET x = 1;\n\nSELECT 1;\n"},
      {"indented", "  \\connect a\n\t\\c b\nSELECT 1;", "  \n\t\nSELECT 1;"},
      {"last line without newline", "SELECT 1;\n\\unrestrict k", "SELECT 1;\n\n"},
      {"not at line start", "SELECT 1; \\x\n", "SELECT 1; \\x\n"},
      {"inside single quotes", "SELECT 'a\n\\b';\n", "SELECT 'a\n\\b';\n"},
      {"inside double quotes", "CREATE TABLE \"a\n\\b\" ();\n", "CREATE TABLE \"a\n\\b\" ();\n"},
      {"inside a dollar body", "AS $$\n\\x\n$$;\n\\y\n", "AS $$\n\\x\n$$;\n\n"},
      {"inside a tagged body", "AS $body$ $$\n\\x\n$body$;\n\\y\n",
       "AS $body$ $$\n\\x\n$body$;\n\n"},
      {"empty dollar body", "SELECT $$$$;\n\\x\n", "SELECT $$$$;\n\n"},
      {"dollar that opens nothing", "SELECT $1 + 2;\n\\x\n", "SELECT $1 + 2;\n\n"},
      {"quote in a line comment", "-- Name: O'Brien; Type: TABLE\n\\x\nSELECT 1;\n",
       "-- Name: O'Brien; Type: TABLE\n\nSELECT 1;\n"},
      {"double quote in a line comment", "-- Name: a\"b; Type: INDEX\n\\x\n",
       "-- Name: a\"b; Type: INDEX\n\n"},
      {"comment that ends the text", "SELECT 1; -- it's", "SELECT 1; -- it's"},
      {"nested block comment", "/* a /* it's */ \" */\n\\x\n", "/* a /* it's */ \" */\n\n"},
      {"dashes inside quotes are no comment", "SELECT '--';\n\\x\n", "SELECT '--';\n\n"},
      {"escaped quote of an E string", "SELECT E'it\\'s';\n\\x\n", "SELECT E'it\\'s';\n\n"},
      {"a backslash ends no plain string", "SELECT 'a\\';\n\\x\n", "SELECT 'a\\';\n\n"},
      {"a word ending in e opens no E string", "SELECT type'a\\';\n\\x\n", "SELECT type'a\\';\n\n"},
      {"empty", "", ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing case, and the
  // trace tells which one it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_meta_commands(c.input), c.expected);
  }
}

// Covers what single statements leave in the schema. A primary key makes its columns not null and
// brings a unique index of the same name; a unique constraint brings an index too, but leaves its
// columns nullable. Names without a schema go to public, and unquoted names are folded to lower
// case.
TEST(ReadDdl, ReadsTablesIndexesAndConstraints) {
  struct Case {
    std::string name;
    // Held as std::string so that a case can carry a NUL byte. That case passes the length 24,
    // which is 23 characters of SQL and the NUL; without a length the string would end before it.
    // With the NUL in place nothing is read, not even the complete statement before it.
    std::string sql;
    // An empty text means that no relation was created at all. A relation that is known only by
    // name still prints its heading line, as public.u does when an ALTER TABLE mentions a table
    // never created.
    std::string expected;
  };
  // Generated names are held to 63 bytes. In the long foreign key case, table and column parts are
  // cut to 29 and 28: 29 + 1 + 28 + 1 + 4 for "fkey" = 63. The two-column key joins its column
  // names, and the cut leaves the same 28 bytes as for the first key. That name is taken, so it
  // ends in "fkey1", and the table part gives up one more byte: 28 + 1 + 28 + 1 + 5 = 63.
  const std::vector<Case> cases = {
      {"column constraints",
       "CREATE TABLE t (id integer PRIMARY KEY, amount numeric(12,2) NOT NULL CHECK (amount > 0),"
       " name varchar(20) NULL, n int NOT NULL NULL, at timestamp with time zone, tags text[],"
       " m public.money_t);",
       "public.t: public.t\n"
       "  column id int4 not null\n"
       "  column amount numeric(12, 2) not null\n"
       "  column name varchar(20)\n"
       "  column n int4 not null\n"
       "  column at timestamptz\n"
       "  column tags text\n"
       "  column m public.money_t\n"
       "  index \"t_pkey\" btree [id] unique\n"
       "  primary_key \"t_pkey\" [id]\n"
       "  check \"t_amount_check\" [] check amount > 0\n"},
      {"table constraints",
       "CREATE TABLE sales.t (a int, b int, status text, amount int,"
       " PRIMARY KEY (a, b), UNIQUE (status),"
       " CONSTRAINT ok CHECK (amount > 0 AND (status = 'a' OR status = 'b')),"
       " FOREIGN KEY (a) REFERENCES customers, CONSTRAINT fk FOREIGN KEY (b) REFERENCES"
       " sales.customers (id), EXCLUDE USING gist (a WITH =));",
       "sales.t: sales.t\n"
       "  column a int4 not null\n"
       "  column b int4 not null\n"
       "  column status text\n"
       "  column amount int4\n"
       "  index \"t_pkey\" btree [a, b] unique\n"
       "  index \"t_status_key\" btree [status] unique\n"
       "  index \"t_a_excl\" gist [a]\n"
       "  primary_key \"t_pkey\" [a, b]\n"
       "  unique \"t_status_key\" [status]\n"
       "  check \"ok\" [] check (amount > 0) AND ((status = 'a') OR (status = 'b'))\n"
       "  foreign_key \"t_a_fkey\" [a] -> public.customers []\n"
       "  foreign_key \"fk\" [b] -> sales.customers [id]\n"
       "  exclusion \"t_a_excl\" []\n"},
      {"column references and unique",
       "CREATE TABLE t (c int REFERENCES customers (id), s text UNIQUE);",
       "public.t: public.t\n"
       "  column c int4\n"
       "  column s text\n"
       "  index \"t_s_key\" btree [s] unique\n"
       "  foreign_key \"t_c_fkey\" [c] -> public.customers [id]\n"
       "  unique \"t_s_key\" [s]\n"},
      // Named as the server named them: a number where the name is taken,
      // the longer part cut first.
      {"unnamed foreign keys",
       "CREATE TABLE t (a int REFERENCES p, b int, CONSTRAINT t_b_fkey FOREIGN KEY (a) "
       "REFERENCES p (id), FOREIGN KEY (b) REFERENCES p (k));"
       "CREATE TABLE a_table_name_that_is_rather_long_for_the_purpose_of_this_test ("
       "a_column_name_that_is_long_too int REFERENCES p, second_column_with_a_long_name int "
       "REFERENCES p(k), FOREIGN KEY (a_column_name_that_is_long_too, "
       "second_column_with_a_long_name) REFERENCES p (id, k));",
       "public.a_table_name_that_is_rather_long_for_the_purpose_of_this_test: "
       "public.a_table_name_that_is_rather_long_for_the_purpose_of_this_test\n"
       "  column a_column_name_that_is_long_too int4\n"
       "  column second_column_with_a_long_name int4\n"
       "  foreign_key \"a_table_name_that_is_rather_l_a_column_name_that_is_long_t_fkey\" "
       "[a_column_name_that_is_long_too] -> public.p []\n"
       "  foreign_key \"a_table_name_that_is_rather_l_second_column_with_a_long_na_fkey\" "
       "[second_column_with_a_long_name] -> public.p [k]\n"
       "  foreign_key \"a_table_name_that_is_rather__a_column_name_that_is_long_t_fkey1\" "
       "[a_column_name_that_is_long_too, second_column_with_a_long_name] -> public.p [id, k]\n"
       "public.t: public.t\n"
       "  column a int4\n"
       "  column b int4\n"
       "  foreign_key \"t_a_fkey\" [a] -> public.p []\n"
       "  foreign_key \"t_b_fkey\" [a] -> public.p [id]\n"
       "  foreign_key \"t_b_fkey1\" [b] -> public.p [k]\n"},
      {"indexes",
       "CREATE INDEX ON t ((lower(email)));"
       "CREATE UNIQUE INDEX i ON t (a) INCLUDE (b, c) WHERE active;"
       "CREATE INDEX g ON t USING gin (tags);"
       "CREATE INDEX n ON t (a) WHERE deleted_at IS NULL;"
       "CREATE INDEX e ON t ((a IS NULL), b);"
       "CREATE INDEX x ON t ((a IS NULL));",
       "public.t: public.t\n"
       "  index \"t_lower_idx\" btree [lower(email)]\n"
       "  index \"i\" btree [a] unique include [b, c] where active\n"
       "  index \"g\" gin [tags]\n"
       "  index \"n\" btree [a] where deleted_at IS NULL\n"
       "  index \"e\" btree [a IS NULL, b]\n"
       "  index \"x\" btree [a IS NULL]\n"},
      {"expressions",
       "CREATE INDEX a ON t ((data ->> 'Email'::text), (x::numeric(10,2)), (count(*)),"
       " (f(a, b IS NULL)), (-a), (NOT b), (a LIKE 'x%'), (a IS DISTINCT FROM b),"
       " (x = ANY (arr)), (a IN (1, 2)), (true), (1.5), (null), (B'101'), (t.c), ('it''s'),"
       " (tags OPERATOR(pg_catalog.@>) '{x}'));",
       "public.t: public.t\n"
       "  index \"a\" btree [data ->> 'Email'::text, (x)::numeric(10,2), ?, f(a, (b IS NULL)), - "
       "a, NOT b, a ~~ 'x%', a IS DISTINCT FROM b, x = ANY (arr), a = ANY (ARRAY[1, 2]), true, "
       "1.5, NULL, B'101', t.c, 'it''s', tags @> '{x}'] incomparable\n"},
      {"partition keys",
       "CREATE TABLE a (x date) PARTITION BY RANGE (x);"
       "CREATE TABLE b (r text, s int) PARTITION BY LIST (lower(r));"
       "CREATE TABLE c (x int, y int) PARTITION BY HASH (x, y);"
       "CREATE TABLE a (x date, y int);",
       "public.a: public.a partitioned by \"x\"\n"
       "  column x date\n"
       "  column y int4\n"
       "public.b: public.b partitioned by \"\"\n"
       "  column r text\n"
       "  column s int4\n"
       "public.c: public.c partitioned by \"x, y\"\n"
       "  column x int4\n"
       "  column y int4\n"},
      {"created twice", "CREATE TABLE t (a int PRIMARY KEY); CREATE TABLE t (b int UNIQUE);",
       "public.t: public.t\n"
       "  column b int4\n"
       "  index \"t_pkey\" btree [a] unique\n"
       "  index \"t_b_key\" btree [b] unique\n"
       "  primary_key \"t_pkey\" [a]\n"
       "  unique \"t_b_key\" [b]\n"},
      {"index before its table",
       "CREATE INDEX i ON public.Orders (a); CREATE TABLE orders (a int);",
       "public.orders: public.orders\n"
       "  column a int4\n"
       "  index \"i\" btree [a]\n"},
      {"alter table",
       "CREATE TABLE t (id int, ID2 int);"
       "ALTER TABLE ONLY public.t ALTER COLUMN id SET NOT NULL;"
       "ALTER TABLE t ALTER COLUMN \"ID2\" SET NOT NULL, ADD CONSTRAINT p PRIMARY KEY (id);"
       "ALTER TABLE u ALTER COLUMN nope SET NOT NULL;"
       "ALTER TABLE t ADD COLUMN z int, OWNER TO x;",
       "public.t: public.t\n"
       "  column id int4 not null\n"
       "  column id2 int4\n"
       "  column z int4\n"
       "  index \"p\" btree [id] unique\n"
       "  primary_key \"p\" [id]\n"
       "public.u: public.u\n"},
      {"quoted names", "CREATE TABLE \"Sales\".\"Big Table\" (\"Id\" int);",
       "Sales.Big Table: Sales.Big Table\n"
       "  column Id int4\n"},
      {"one bad statement",
       "CREATE TABLE a (x int); CREATE TABLE oops x y; CREATE TABLE b (y int);",
       "public.a: public.a\n"
       "  column x int4\n"
       "public.b: public.b\n"
       "  column y int4\n"},
      {"other statements", "CREATE VIEW v AS SELECT 1; SET x = 1; COMMENT ON TABLE t IS 'x';", ""},
      {"comments and meta-commands only", "-- nothing\n\\connect x\n/* here */\n", ""},
      {"a NUL byte", std::string("CREATE TABLE t (a int);\0", 24), ""},
      {"empty", "", ""},
  };
  // Several cases pin how statements meet. A second CREATE TABLE replaces the columns but keeps
  // earlier indexes, constraints and partition key. An index read before its table waits in a
  // relation without columns until the table fills it. A statement that does not parse is dropped
  // alone, and its neighbours still count. In an ALTER TABLE, an action on an unknown column
  // changes nothing, while the next action of the same statement still applies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Expressions are compared in a normal form, not as typed: a IN (1, 2) reads a = ANY (ARRAY[1,
    // 2]), LIKE reads ~~, and OPERATOR(pg_catalog.@>) reads @>. A change to that form shows up
    // here as a changed index key or predicate.
    EXPECT_EQ(read(c.sql), c.expected);
  }
}

// Statements applied one after another, as the server applies them.
TEST(ReadDdl, AppliesEachChangeInOrder) {
  // Each case is one script whose later statements depend on the state left by the earlier ones;
  // only the final schema is compared, so a wrong step in between shows through its effect at the
  // end.
  struct Case {
    std::string name;
    std::string sql;
    std::string expected;
  };
  // In the dropped column case, losing b removes the primary key with its index, t_ab, which only
  // includes b, and the foreign key of u that points at (a, b). Losing c removes t_c, the check,
  // and t_p, which uses c only in its predicate. What remains is t_a and column a, which stays not
  // null although its primary key is gone.
  const std::vector<Case> cases = {
      {"renames follow into keys, predicates and the foreign keys that reference them",
       "CREATE TABLE c (id int PRIMARY KEY, name text);"
       "CREATE TABLE o (c_id int REFERENCES c (id));"
       "CREATE INDEX c_name_idx ON c (lower(name)) WHERE name <> '';"
       "ALTER TABLE c RENAME TO k;"
       "ALTER TABLE k RENAME COLUMN name TO title;"
       "ALTER INDEX c_name_idx RENAME TO k_title_idx;"
       "ALTER INDEX c_pkey RENAME TO k_pkey;",
       "public.k: public.k\n"
       "  column id int4 not null\n"
       "  column title text\n"
       "  index \"k_pkey\" btree [id] unique\n"
       "  index \"k_title_idx\" btree [lower(title)] where title <> ''\n"
       "  primary_key \"k_pkey\" [id]\n"
       "public.o: public.o\n"
       "  column c_id int4\n"
       "  foreign_key \"o_c_id_fkey\" [c_id] -> public.k [id]\n"},
      {"a dropped column takes the indexes and constraints that involve it",
       "CREATE TABLE t (a int, b int, c int, PRIMARY KEY (a, b), CHECK (c > 0));"
       "CREATE INDEX t_c ON t (c); CREATE INDEX t_ab ON t (a) INCLUDE (b);"
       "CREATE INDEX t_p ON t (a) WHERE c > 1; CREATE INDEX t_a ON t (a);"
       "CREATE TABLE u (x int, y int, FOREIGN KEY (x, y) REFERENCES t (a, b));"
       "ALTER TABLE t DROP COLUMN b; ALTER TABLE t DROP COLUMN c;",
       "public.t: public.t\n"
       "  column a int4 not null\n"
       "  index \"t_a\" btree [a]\n"
       "public.u: public.u\n"
       "  column x int4\n"
       "  column y int4\n"},
      {"drops of tables, indexes and constraints",
       "CREATE TABLE a (id int PRIMARY KEY); CREATE TABLE b (a_id int REFERENCES a, n int UNIQUE);"
       "CREATE INDEX b_n ON b (n); CREATE INDEX b_a ON b (a_id);"
       "DROP INDEX IF EXISTS nothing; DROP INDEX CONCURRENTLY b_n;"
       "DROP INDEX b_n_key;"
       "ALTER TABLE b DROP CONSTRAINT b_n_key; DROP TABLE a CASCADE;",
       "public.b: public.b\n"
       "  column a_id int4\n"
       "  column n int4\n"
       "  index \"b_a\" btree [a_id]\n"},
      {"the search_path places unqualified names",
       "CREATE SCHEMA app; SET search_path = app, public;"
       "CREATE TABLE t (id int); CREATE TABLE public.p (id int); CREATE INDEX ON p (id);"
       "SET search_path TO DEFAULT; CREATE TABLE d (id int);"
       "BEGIN; SET LOCAL search_path = app; CREATE TABLE l (id int); COMMIT;"
       "CREATE TABLE after_commit (id int);"
       "SET search_path = missing, app; CREATE TABLE m (id int);",
       "app.l: app.l\n  column id int4\n"
       "app.m: app.m\n  column id int4\n"
       "app.t: app.t\n  column id int4\n"
       "public.after_commit: public.after_commit\n  column id int4\n"
       "public.d: public.d\n  column id int4\n"
       "public.p: public.p\n  column id int4\n  index \"p_id_idx\" btree [id]\n"},
      {"a table moved to another schema, its column retyped and added to",
       "CREATE SCHEMA archive; CREATE TABLE t (id int PRIMARY KEY, n numeric(10,2));"
       "CREATE TABLE r (t_id int REFERENCES t (id));"
       "ALTER TABLE t ALTER COLUMN n TYPE numeric(12,2), ADD COLUMN s bigserial,"
       " ADD COLUMN g text GENERATED ALWAYS AS (lower(name)) STORED;"
       "ALTER TABLE t SET SCHEMA archive;"
       "CREATE TABLE IF NOT EXISTS archive.t (other int);",
       "archive.t: archive.t\n"
       "  column id int4 not null\n"
       "  column n numeric(12, 2)\n"
       "  column s int8 not null\n"
       "  column g text generated lower(name)\n"
       "  index \"t_pkey\" btree [id] unique\n"
       "  primary_key \"t_pkey\" [id]\n"
       "public.r: public.r\n"
       "  column t_id int4\n"
       "  foreign_key \"r_t_id_fkey\" [t_id] -> archive.t [id]\n"},
  };
  // The search_path case needs its CREATE SCHEMA: an entry that names no known schema is skipped,
  // so "missing, app" puts m into app. SET LOCAL lasts until COMMIT, after which after_commit
  // lands in public again. An index looks for its table along the whole path, so p is found in
  // public although app comes first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A foreign key is expected to point at the table's present key: public.k after the rename,
    // archive.t after the move. CREATE TABLE IF NOT EXISTS on the moved table must leave it as it
    // is, so no column "other" appears.
    EXPECT_EQ(read(c.sql), c.expected);
  }
}

// What may change the schema in a way the reader cannot follow is listed,
// each by its origin and the line it starts on.
TEST(ReadDdl, ListsTheStatementsItCannotFollow) {
  const std::string sql =
      "CREATE TABLE a (id int);\n"
      "-- a comment\n"
      "DO $$\nBEGIN\n  EXECUTE 'CREATE TABLE b ()';\nEND\n$$;\n"
      "CREATE TABLE c AS SELECT 1 AS x; SELECT 1 AS y INTO d;\n"
      "CREATE TABLE ${placeholder} (x int);\n"
      "CALL make_tables();\n"
      "SELECT pg_catalog.set_config('search_path', '', false);\n"
      "CREATE VIEW v AS SELECT 1;\n";
  schema::Schema schema;
  // The reader is used directly because it takes an origin, the name printed before each line
  // number; read() has no place for one.
  DdlReader(schema).read(sql, "V2__more.sql");
  EXPECT_EQ(fmt::format("{}", fmt::join(schema.passed_over, "\n")),
            "V2__more.sql:3: DO $$\u2026\n"
            "V2__more.sql:8: CREATE TABLE c AS SELECT 1 AS x\n"
            "V2__more.sql:8: SELECT 1 AS y INTO d\n"
            "V2__more.sql:9: CREATE TABLE ${placeholder} (x int)\n"
            "V2__more.sql:10: CALL make_tables()");
}

TEST(UpSections, KeepsOnlyTheUpSectionsOfADbmateFile) {
  // Each pair is the input and the text expected back. A marker may be indented and may carry
  // options, but its word must end there: "migrate:downstairs" is no marker. Text without any
  // marker comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-- migrate:up\nCREATE TABLE a ();\n\n-- migrate:down\nDROP TABLE a;\n",
       "-- migrate:up\nCREATE TABLE a ();\n\n\n\n"},
      {"-- migrate:up transaction:false\nA;\n  -- migrate:down transaction:false\nB;\n"
       "-- migrate:up\nC;",
       "-- migrate:up transaction:false\nA;\n\n\n-- migrate:up\nC;"},
      {"-- migrate:downstairs\nA;\n", "-- migrate:downstairs\nA;\n"},
      {"CREATE TABLE a ();\n", "CREATE TABLE a ();\n"},
  };
  for (const auto& [sql, expected] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(up_sections(sql), expected);
  }
}

// The count is of statements that took effect, not of relations or changes. Views, owner changes
// and statements that do not parse add nothing to it.
TEST(ReadDdl, CountsTheStatementsThatChangedTheSchema) {
  // In the third pair the owner change does not count, but the index does, although its table was
  // never created: 1. In the second, the malformed CREATE TABLE in the middle is left out and the
  // ALTER after it still counts: 2.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"CREATE TABLE a (x int); CREATE VIEW v AS SELECT 1; CREATE INDEX ON a (x);", 2},
      {"CREATE TABLE a (x int); CREATE TABLE x y; ALTER TABLE a ADD UNIQUE (x);", 2},
      {"ALTER TABLE a OWNER TO b; CREATE INDEX ON a ((x IS NULL));", 1},
      {"ALTER TABLE a OWNER TO b;", 0},
  };
  for (const auto& [sql, expected] : cases) {
    SCOPED_TRACE(sql);
    // A new schema for each pair, so that tables from an earlier pair cannot affect how the next
    // one is read or counted.
    schema::Schema schema;
    EXPECT_EQ(read_ddl(schema, sql), expected);
  }
}

// A dump is read statement by statement, and what cannot shape the schema is
// passed over on its first words: what is read is what a reading of every
// statement gives.
TEST(ReadDdl, StatementsPassedOverChangeNothing) {
  // Each statement tests the choice made on first words. The function body holds a semicolon that
  // does not end the statement, and the COMMENT holds a CREATE TABLE inside a string. Keywords
  // come in lower and mixed case, and one statement starts behind two comments. One ALTER TABLE
  // begins with OWNER TO, which alone changes nothing, but goes on to SET NOT NULL and so has to
  // be read.
  const std::string sql =
      "SET statement_timeout = 0;\n"
      "SELECT pg_catalog.set_config('search_path', '', false);\n"
      "CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END;\n"
      "CREATE OR REPLACE VIEW v AS SELECT 1 AS x;\n"
      "CREATE TABLE public.a (\n    id integer NOT NULL,\n    note text\n);\n"
      "COMMENT ON TABLE public.a IS 'CREATE TABLE b (x int);';\n"
      "ALTER TABLE public.a OWNER TO app;\n"
      "-- a comment before the statement\n"
      "/* and another */ alter table only public.a\n    add constraint a_pkey primary key (id);\n"
      "ALTER TABLE public.a OWNER TO app, ALTER COLUMN note SET NOT NULL;\n"
      "GRANT SELECT ON public.a TO app;\n"
      "Create Unique Index a_note ON public.a USING btree (note);\n"
      "CREATE MATERIALIZED VIEW public.m AS SELECT 1 AS x;\n";
  // No public.b may appear, since it exists only inside the comment's string. The "not null" on
  // note proves that the second action after OWNER TO was read. The materialized view is kept as a
  // relation without columns, while the plain view v leaves no trace.
  EXPECT_EQ(read(sql),
            "public.a: public.a\n"
            "  column id int4 not null\n"
            "  column note text not null\n"
            "  index \"a_pkey\" btree [id] unique\n"
            "  index \"a_note\" btree [note] unique\n"
            "  primary_key \"a_pkey\" [id]\n"
            "public.m: public.m\n");
  schema::Schema schema;
  // Five statements take effect: the table, its primary key, the SET NOT NULL, the unique index
  // and the materialized view.
  EXPECT_EQ(read_ddl(schema, sql), 5u);
}

// An expression nested 400 levels deep has to be rendered whole, neither dropped as unreadable nor
// cut short.
TEST(ReadDdl, DeeplyNestedExpressionNeedsNoDeepStack) {
  std::string expr = "a";
  // Each round wraps the text so far in one more pair of parentheses: (a + 0), then ((a + 0) + 1),
  // up to + 399 on the outside.
  for (int i = 0; i < 400; ++i) expr = fmt::format("({} + {})", expr, i);
  const auto rendered = read(fmt::format("CREATE INDEX i ON t (({}));", expr));
  // The rendered text is streamed into the message because a failed EXPECT_TRUE would otherwise
  // report only that the condition was false.
  EXPECT_TRUE(rendered.starts_with("public.t: public.t\n  index \"i\" btree [((")) << rendered;
  // The start, the innermost terms and the end are checked separately instead of spelling out the
  // whole text. The innermost part shows that each level kept its own parentheses.
  EXPECT_NE(rendered.find("(a + 0) + 1) + 2)"), std::string::npos) << rendered;
  // The outermost pair is not printed, so the key ends with 399 directly before the closing
  // bracket of the list.
  EXPECT_TRUE(rendered.ends_with(" + 399]\n")) << rendered;
}

TEST(ReadDdl, ReadsADumpWhoseCommentsHoldQuotes) {
  // pg_dump writes names bare into its "-- Name:" lines: here an odd number of
  // single quotes and one double quote, with \unrestrict last.
  const auto sql = testing::read_file(testing::fixtures_dir() / "schema" / "odd_names.sql");
  // A quote counted as open inside a comment would swallow the statements after it, so the full
  // list of relations shows that none was lost. Names keep their case and their quotes, and
  // name_counts is rendered with an index but no columns.
  EXPECT_EQ(read(sql),
            "public.\"my.table\": public.my.table\n"
            "  column id int4 not null\n"
            "  column val int4\n"
            "  index \"my.table_val\" btree [val]\n"
            "public.O'Brien: public.O'Brien\n"
            "  column id int4 not null\n"
            "  column name text not null\n"
            "  index \"O'Brien_pkey\" btree [id] unique\n"
            "  index \"name \"quoted\" btree [name]\n"
            "  primary_key \"O'Brien_pkey\" [id]\n"
            "public.name_counts: public.name_counts\n"
            "  index \"name_counts_name\" btree [name]\n");
}

// Runs the whole path on one larger dump: meta-command lines, tables, keys added later, indexes
// and partitions together. The expected text covers the entire schema, so a change to the fixture
// file or to the rendering has to be carried over here.
TEST(ReadDdl, ReadsARealSchemaDump) {
  const auto sql = testing::read_file(testing::fixtures_dir() / "schema" / "pg_dump.sql");
  // pg_dump writes the partitions as tables of their own, adds keys and foreign
  // keys with ALTER TABLE, and wraps the file in \restrict lines.
  EXPECT_EQ(read(sql),
            "public.audit_log: public.audit_log\n"
            "  column id int8 not null\n"
            "  column table_name text not null\n"
            "  column row_id int8 not null\n"
            "  column action text not null\n"
            "  column logged_at timestamptz not null\n"
            "  column detail jsonb\n"
            "  index \"audit_log_pkey\" btree [id] unique\n"
            "  index \"audit_log_detail_email_idx\" btree [detail ->> 'email'::text]\n"
            "  index \"audit_log_row_idx\" btree [table_name, row_id, logged_at] unique\n"
            "  primary_key \"audit_log_pkey\" [id]\n"
            "public.customers: public.customers\n"
            "  column id int4 not null\n"
            "  column email varchar(320) not null\n"
            "  column name text not null\n"
            "  column country bpchar(2)\n"
            "  column profile jsonb not null\n"
            "  column created_at timestamptz not null\n"
            "  index \"customers_email_key\" btree [email] unique\n"
            "  index \"customers_pkey\" btree [id] unique\n"
            "  index \"customers_country_idx\" btree [country] where country IS NOT NULL\n"
            "  index \"customers_lower_email_idx\" btree [lower((email)::text)]\n"
            "  index \"customers_profile_idx\" gin [profile]\n"
            "  unique \"customers_email_key\" [email]\n"
            "  primary_key \"customers_pkey\" [id]\n"
            "sales.daily_revenue: sales.daily_revenue\n"
            "sales.order_items: sales.order_items\n"
            "  column order_id int8 not null\n"
            "  column placed_at timestamptz not null\n"
            "  column line int4 not null\n"
            "  column product_id int8 not null\n"
            "  column quantity int4 not null\n"
            "  index \"order_items_pkey\" btree [order_id, placed_at, line] unique\n"
            "  check \"order_items_quantity_check\" [] check quantity > 0\n"
            "  primary_key \"order_items_pkey\" [order_id, placed_at, line]\n"
            "  foreign_key \"order_items_order_id_placed_at_fkey\" [order_id, placed_at] -> "
            "sales.orders [id, placed_at]\n"
            "  foreign_key \"order_items_product_id_fkey\" [product_id] -> sales.products [id]\n"
            "sales.orders: sales.orders partitioned by \"placed_at\"\n"
            "  column id int8 not null\n"
            "  column customer_id int4 not null\n"
            "  column status sales.order_status not null\n"
            "  column amount numeric(12, 2) not null\n"
            "  column placed_at timestamptz not null\n"
            "  column shipped_at timestamptz\n"
            "  column note text\n"
            "  index \"orders_pkey\" btree [id, placed_at] unique\n"
            "  index \"orders_customer_placed_idx\" btree [customer_id, placed_at]\n"
            "  index \"orders_open_idx\" btree [placed_at] include [amount] where status = "
            "'new'::sales.order_status\n"
            "  check \"orders_amount_check\" [] check (amount > 0::numeric) AND ((status = "
            "'new'::sales.order_status) OR (amount < 100000::numeric))\n"
            "  primary_key \"orders_pkey\" [id, placed_at]\n"
            "  foreign_key \"orders_customer_id_fkey\" [customer_id] -> public.customers [id]\n"
            "sales.orders_2024: sales.orders_2024\n"
            "  column id int8 not null\n"
            "  column customer_id int4 not null\n"
            "  column status sales.order_status not null\n"
            "  column amount numeric(12, 2) not null\n"
            "  column placed_at timestamptz not null\n"
            "  column shipped_at timestamptz\n"
            "  column note text\n"
            "  index \"orders_2024_pkey\" btree [id, placed_at] unique\n"
            "  index \"orders_2024_customer_id_placed_at_idx\" btree [customer_id, placed_at]\n"
            "  index \"orders_2024_placed_at_amount_idx\" btree [placed_at] include [amount] where "
            "status = 'new'::sales.order_status\n"
            "  check \"orders_amount_check\" [] check (amount > 0::numeric) AND ((status = "
            "'new'::sales.order_status) OR (amount < 100000::numeric))\n"
            "  primary_key \"orders_2024_pkey\" [id, placed_at]\n"
            "  foreign_key \"orders_customer_id_fkey\" [customer_id] -> public.customers [id]\n"
            "sales.orders_2025: sales.orders_2025\n"
            "  column id int8 not null\n"
            "  column customer_id int4 not null\n"
            "  column status sales.order_status not null\n"
            "  column amount numeric(12, 2) not null\n"
            "  column placed_at timestamptz not null\n"
            "  column shipped_at timestamptz\n"
            "  column note text\n"
            "  index \"orders_2025_pkey\" btree [id, placed_at] unique\n"
            "  index \"orders_2025_customer_id_placed_at_idx\" btree [customer_id, placed_at]\n"
            "  index \"orders_2025_placed_at_amount_idx\" btree [placed_at] include [amount] where "
            "status = 'new'::sales.order_status\n"
            "  check \"orders_amount_check\" [] check (amount > 0::numeric) AND ((status = "
            "'new'::sales.order_status) OR (amount < 100000::numeric))\n"
            "  primary_key \"orders_2025_pkey\" [id, placed_at]\n"
            "  foreign_key \"orders_customer_id_fkey\" [customer_id] -> public.customers [id]\n"
            "sales.products: sales.products\n"
            "  column id int8 not null\n"
            "  column sku text not null\n"
            "  column price numeric(10, 2) not null\n"
            "  column tags text not null\n"
            "  index \"products_pkey\" btree [id] unique\n"
            "  index \"products_sku_key\" btree [sku] unique\n"
            "  index \"products_tags_idx\" gin [tags]\n"
            "  check \"products_price_check\" [] check price >= 0::numeric\n"
            "  primary_key \"products_pkey\" [id]\n"
            "  unique \"products_sku_key\" [sku]\n");
}

}  // namespace
}  // namespace trob::ddl
