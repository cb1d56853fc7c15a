/*
 * Each layout's texts are applied to a freshly made database, and pg_dump's output, loaded and
 * rendered as text, becomes the expected value for the same layout loaded as a directory and as a
 * git repository. A layout keeps the files it writes apart from the texts it applies, since file
 * order and file content need not match what runs. The layouts share one database name and one
 * tree directory, so each round replaces the last. The Rails layout runs last, and its database
 * and tree are what the second half of the test uses to compare the live collector with the
 * declared schema.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "schema/load/schema_load.h"
#include "snapshot/collector.h"
#include "snapshot/connect/connect.h"
#include "snapshot/connect/live_support.h"
#include "snapshot/snapshot.h"
#include "support/test_support.h"

// One history of schema changes, written in the layouts of the migration
// tools people keep a schema in, applied to the real server in the order
// each tool applies it and dumped with pg_dump -s: the tree, cloned or not,
// must read as the dump of the database it built.
namespace trob::snapshot_connect {
namespace {

namespace fs = std::filesystem;

using trob::testing::output_of;
using trob::testing::run_admin_sql;

trob::testing::TestServer& server() { return trob::testing::test_server(); }

// One migration. The name becomes part of a file name, and each up text ends with a newline,
// because the layouts append a COMMIT or rollback comments straight after it.
struct Step {
  std::string name;
  std::string up;
  // Written to disk by the layouts that keep a reverse half, but never put among the applied
  // texts. A reader that ran one would render a schema different from the dump's.
  std::string down;
  // CONCURRENTLY runs outside a transaction, which each tool is told.
  bool outside_transaction = false;
};

// Eleven steps whose order shows: step 10 undoes part of step 2, step 5
// renames what the repeatable file indexes, and the down halves would
// leave little standing.
const std::vector<Step>& history() {
  // Later steps lean on names and side effects of earlier ones. The unnamed index on lower(email)
  // gets the name customers_lower_idx from PostgreSQL, which "renames" then uses. Dropping
  // orders.status also drops orders_open_idx, whose predicate reads it, and orders_status_idx, so
  // the last step's DROP INDEX IF EXISTS finds nothing. The search_path set in "app_schema" ends
  // with its session, so the tables altered in "columns" are looked up under the default path
  // again.
  static const std::vector<Step> steps = {
      {"init",
       "CREATE TABLE customers (\n"
       "  id serial PRIMARY KEY,\n"
       "  email varchar(200) NOT NULL,\n"
       "  name text,\n"
       "  CONSTRAINT customers_email_key UNIQUE (email)\n"
       ");\n"
       "CREATE TABLE orders (\n"
       "  id bigserial PRIMARY KEY,\n"
       "  customer_id integer NOT NULL REFERENCES customers (id),\n"
       "  amount numeric(10,2) NOT NULL CHECK (amount >= 0),\n"
       "  status text NOT NULL DEFAULT 'new',\n"
       "  created_at timestamptz NOT NULL DEFAULT now()\n"
       ");\n",
       "DROP TABLE orders;\nDROP TABLE customers;\n"},
      {"indexes",
       "CREATE INDEX orders_customer_idx ON orders (customer_id);\n"
       "CREATE INDEX ON customers ((lower(email)));\n"
       "CREATE INDEX customers_email_pattern_idx ON customers (email varchar_pattern_ops);\n"
       "CREATE INDEX customers_name_c_idx ON customers (name COLLATE \"C\");\n"
       "CREATE INDEX orders_open_idx ON orders (created_at) WHERE status = 'new';\n",
       "DROP INDEX orders_open_idx;\nDROP INDEX customers_name_c_idx;\n"
       "DROP INDEX customers_email_pattern_idx;\nDROP INDEX customers_lower_idx;\n"
       "DROP INDEX orders_customer_idx;\n"},
      {"app_schema",
       "CREATE SCHEMA app;\n"
       "SET search_path = app, public;\n"
       "CREATE TABLE audit (\n"
       "  id bigint PRIMARY KEY,\n"
       "  customer_id integer REFERENCES customers (id),\n"
       "  payload jsonb,\n"
       "  logged_at timestamptz\n"
       ");\n"
       "CREATE INDEX audit_logged_idx ON audit (logged_at);\n",
       "DROP SCHEMA app CASCADE;\n"},
      {"columns",
       "ALTER TABLE orders ADD COLUMN note text, ADD COLUMN shipped_at timestamptz;\n"
       "ALTER TABLE orders ALTER COLUMN amount TYPE numeric(12,2);\n"
       "ALTER TABLE customers ADD COLUMN country char(2);\n"
       "ALTER TABLE customers ADD COLUMN email_domain text\n"
       "  GENERATED ALWAYS AS (split_part(email, '@', 2)) STORED;\n",
       "ALTER TABLE customers DROP COLUMN email_domain, DROP COLUMN country;\n"
       "ALTER TABLE orders ALTER COLUMN amount TYPE numeric(10,2);\n"
       "ALTER TABLE orders DROP COLUMN shipped_at, DROP COLUMN note;\n"},
      {"renames",
       "ALTER TABLE customers RENAME TO clients;\n"
       "ALTER TABLE clients RENAME COLUMN name TO full_name;\n"
       "ALTER INDEX customers_lower_idx RENAME TO clients_email_lower_idx;\n",
       "ALTER INDEX clients_email_lower_idx RENAME TO customers_lower_idx;\n"
       "ALTER TABLE clients RENAME COLUMN full_name TO name;\n"
       "ALTER TABLE clients RENAME TO customers;\n"},
      {"status_index",
       "CREATE INDEX CONCURRENTLY IF NOT EXISTS orders_status_idx ON orders (status);\n",
       "DROP INDEX CONCURRENTLY IF EXISTS orders_status_idx;\n", true},
      {"drop_columns",
       "ALTER TABLE orders DROP COLUMN status;\n"
       "ALTER TABLE clients DROP COLUMN country;\n",
       "ALTER TABLE clients ADD COLUMN country char(2);\n"
       "ALTER TABLE orders ADD COLUMN status text NOT NULL DEFAULT 'new';\n"},
      {"archive",
       "CREATE SCHEMA archive;\n"
       "CREATE TABLE legacy_notes (id int PRIMARY KEY, body text);\n"
       "ALTER TABLE app.audit SET SCHEMA archive;\n"
       "DROP TABLE legacy_notes;\n",
       "ALTER TABLE archive.audit SET SCHEMA app;\nDROP SCHEMA archive;\n"},
      {"email_check",
       "DO $$\n"
       "BEGIN\n"
       "  IF NOT EXISTS (SELECT 1 FROM pg_class WHERE relname = 'clients') THEN\n"
       "    RAISE EXCEPTION 'clients is missing';\n"
       "  END IF;\n"
       "END\n"
       "$$;\n"
       "ALTER TABLE clients ADD CONSTRAINT clients_email_check CHECK (email LIKE '%@%');\n",
       "ALTER TABLE clients DROP CONSTRAINT clients_email_check;\n"},
      {"drop_customer_index", "DROP INDEX CONCURRENTLY IF EXISTS orders_customer_idx;\n",
       "CREATE INDEX CONCURRENTLY orders_customer_idx ON orders (customer_id);\n", true},
      {"client_key",
       "ALTER TABLE orders DROP CONSTRAINT orders_customer_id_fkey;\n"
       "ALTER TABLE orders ADD CONSTRAINT orders_client_fkey FOREIGN KEY (customer_id)\n"
       "  REFERENCES clients (id) ON DELETE CASCADE;\n"
       "CREATE INDEX orders_customer_created_idx ON orders (customer_id, created_at DESC);\n"
       "DROP INDEX IF EXISTS orders_status_idx;\n",
       "DROP INDEX orders_customer_created_idx;\n"
       "ALTER TABLE orders DROP CONSTRAINT orders_client_fkey;\n"
       "ALTER TABLE orders ADD CONSTRAINT orders_customer_id_fkey FOREIGN KEY (customer_id)\n"
       "  REFERENCES clients (id);\n"},
  };
  return steps;
}

// Flyway's repeatable migration, which it applies after every versioned one.
constexpr std::string_view REPEATABLE =
    "CREATE INDEX IF NOT EXISTS clients_full_name_idx ON clients (full_name);\n";

// A layout: the files to write, and the texts the tool applies, in its order.
struct Layout {
  // Labels failures, and the value "rails" switches off the check for the DO block.
  std::string name;
  // Path below the tree's root to file text. The map sorts by path, which is not the order of
  // application.
  std::map<std::string, std::string> files;
  // Kept in execution order, one entry per psql session; it can hold less than the files do, such
  // as the up half alone.
  std::vector<std::string> applied;
};

// The width is a minimum: 7 at width 3 gives 007, while 11 at width 1 stays 11.
std::string padded(std::size_t n, int width) { return fmt::format("{:0{}}", n, width); }

// Indents each line as a Liquibase --rollback comment.
std::string rollback_lines(const std::string& down) {
  // A text ending in a newline gives no empty last comment, because start then equals the size and
  // the loop ends. A last line without one is still taken: substr cuts the oversized count at the
  // end of the text. Two DROP lines thus give two --rollback lines, and an empty text gives none.
  std::string out;
  for (std::size_t start = 0; start < down.size();) {
    const std::size_t end = down.find('\n', start);
    out += "--rollback " + down.substr(start, end - start) + "\n";
    start = end == std::string::npos ? down.size() : end + 1;
  }
  return out;
}

std::vector<Layout> layouts() {
  std::vector<Layout> all;
  // Calls the given function once per step, in history order, with a number counted from 1, so
  // that function can append to the applied texts as it writes files and the two stay in step.
  const auto add = [&](std::string name,
                       const std::function<void(Layout&, std::size_t, const Step&)>& each) {
    Layout layout{std::move(name), {}, {}};
    for (std::size_t i = 0; i < history().size(); ++i) each(layout, i + 1, history()[i]);
    all.push_back(std::move(layout));
  };
  // The versions are not padded, so sorting names as text would put V10__ before V1__, as 0 sorts
  // before the underscore. A reader has to compare the numbers.
  add("flyway", [](Layout& l, std::size_t n, const Step& s) {
    l.files[fmt::format("db/migration/V{}__{}.sql", n, s.name)] = s.up;
    l.applied.push_back(s.up);
    // Added with the last step so that it ends up last in the applied texts, although its R name
    // sorts before the V names. It needs the table clients and the column full_name, which do not
    // exist until step 5 has run.
    if (n == history().size()) {
      l.files["db/migration/R__client_names.sql"] = std::string(REPEATABLE);
      l.applied.emplace_back(REPEATABLE);
    }
  });
  // Width 6 gives 000001 to 000011, where text order and numeric order agree. Width 1 gives 1 to
  // 11, where text order would start with 10_, 11_, 1_.
  for (const int width : {6, 1}) {
    add(fmt::format("golang-migrate, width {}", width),
        [width](Layout& l, std::size_t n, const Step& s) {
          l.files[fmt::format("migrations/{}_{}.up.sql", padded(n, width), s.name)] = s.up;
          // Sits beside the up file under the same number, so the suffix alone tells the reader to
          // leave it out.
          l.files[fmt::format("migrations/{}_{}.down.sql", padded(n, width), s.name)] = s.down;
          l.applied.push_back(s.up);
        });
  }
  add("dbmate", [](Layout& l, std::size_t n, const Step& s) {
    // Both halves share one file, so the reader has to stop at the migrate:down marker. With two
    // padded digits the version has a fixed length, step 7 being 20240101000007.
    l.files[fmt::format("db/migrations/202401010000{}_{}.sql", padded(n, 2), s.name)] =
        fmt::format("-- migrate:up{}\n{}\n-- migrate:down{}\n{}",
                    s.outside_transaction ? " transaction:false" : "", s.up,
                    s.outside_transaction ? " transaction:false" : "", s.down);
    l.applied.push_back(s.up);
  });
  // The reverse half is present as SQL comments alone. It can follow the up text directly because
  // that text ends its own line.
  add("liquibase", [](Layout& l, std::size_t n, const Step& s) {
    l.files[fmt::format("changelog/{}-{}.sql", padded(n, 3), s.name)] = fmt::format(
        "--liquibase formatted sql\n\n--changeset trob:{}{}\n{}{}", n,
        s.outside_transaction ? " runInTransaction:false" : "", s.up, rollback_lines(s.down));
    l.applied.push_back(s.up);
  });
  add("django", [](Layout& l, std::size_t n, const Step& s) {
    // sqlmigrate wraps an atomic migration in a transaction.
    const std::string text = s.outside_transaction
                                 ? fmt::format("--\n-- {}\n--\n{}", s.name, s.up)
                                 : fmt::format("BEGIN;\n--\n-- {}\n--\n{}COMMIT;\n", s.name, s.up);
    // The same text is written and applied, wrapper included. Steps marked outside_transaction get
    // no BEGIN, since PostgreSQL refuses CREATE or DROP INDEX CONCURRENTLY inside a transaction
    // block.
    l.files[fmt::format("shop/migrations/{}_{}.sql", padded(n, 4), s.name)] = text;
    l.applied.push_back(text);
  });
  // The backslash lines are psql's own commands, not SQL. Applying them works because the texts
  // run through psql, and the reader must skip them without listing them as passed over.
  add("numbered with psql commands", [](Layout& l, std::size_t n, const Step& s) {
    const std::string text = "\\set ON_ERROR_STOP on\n\\set VERBOSITY terse\n" + s.up;
    l.files[fmt::format("sql/{}_{}.sql", n, s.name)] = text;
    l.applied.push_back(text);
  });
  return all;
}

void write_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
  // Clears the previous layout's files together with its .git directory; otherwise old migrations
  // would be read along with the new ones and the history would carry over.
  fs::remove_all(root);
  for (const auto& [path, text] : files) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
  }
}

// Returns an empty string on success, which callers test for. To that end query results go to
// /dev/null, notices such as the one for a skipped DROP INDEX IF EXISTS are silenced, and stderr
// is folded into the captured output. ON_ERROR_STOP ends the file at its first error, and -X keeps
// a personal psqlrc from changing the run. No single-transaction flag is given, so CONCURRENTLY
// can run.
std::string psql_file(const std::string& database, const fs::path& file) {
  return output_of(fmt::format(
      "PGOPTIONS='-c client_min_messages=warning' '{}' -X -q -o /dev/null -v ON_ERROR_STOP=1 -h "
      "'{}' -p {} -U postgres -d {} -f '{}' 2>&1",
      server().get("psql"), server().dir().string(), server().get("port"), database,
      file.string()));
}

// The dump goes to the file, so the returned text holds just pg_dump's complaints and is empty on
// success.
std::string dump_of(const std::string& database, const fs::path& file) {
  return output_of(fmt::format("'{}' -s -h '{}' -p {} -U postgres -f '{}' {} 2>&1",
                               server().get("pg_dump"), server().dir().string(),
                               server().get("port"), file.string(), database));
}

// A fresh database with each text applied in turn, each in a session of
// its own as the tools run them; the output of whatever failed.
std::string build_database(const std::string& database, const std::vector<std::string>& texts) {
  // Dropping first lets one name serve all layouts, and also clears a database left by a run that
  // stopped early.
  std::string failed = run_admin_sql(
      "postgres", fmt::format("DROP DATABASE IF EXISTS {0};\nCREATE DATABASE {0};\n", database));
  const fs::path file = server().dir() / "migration.sql";
  for (const std::string& text : texts) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before psql opens the file. Each text overwrites the one before.
    std::ofstream(file) << text;
    // A failure does not stop the loop; later texts still run and their messages are added.
    failed += psql_file(database, file);
  }
  return failed;
}

// What PostgreSQL adds when it renders an expression: casts to the type a
// literal or column already has.
// (email)::text reads as email.
std::string without_casts(const std::string& expression) {
  // Requires a cast after the closing parenthesis, so the argument list of a plain call such as
  // lower(email) keeps its parentheses.
  static const RE2 wrapped(R"re(\(([a-z0-9_."']+)\)(::[a-z_][a-z0-9_.]*(\[\])*))re");
  static const RE2 cast(R"re(::[a-z_][a-z0-9_.]*(\[\])*)re");
  std::string text = expression;
  // Unwrapping has to come before the casts go, because the first pattern needs the cast to match.
  // For split_part((email)::text, '@'::text, 2) this gives split_part(email::text, '@'::text, 2),
  // and the next replacement gives split_part(email, '@', 2).
  RE2::GlobalReplace(&text, wrapped, R"(\1\2)");
  RE2::GlobalReplace(&text, cast, "");
  return text;
}

std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Everything a schema holds of its relations, line by line.
std::string render(const schema::Schema& schema) {
  // Both sides of a comparison pass through here, so schemas are compared just as far as this
  // prints them; a column default, for one, is not printed. Columns come out in stored order, so a
  // difference in their order counts as a mismatch.
  std::string out;
  for (const auto& [key, r] : schema.relations) {
    out += fmt::format("{}: {}.{}{}{}{}\n", key, r.schema.value_or("?"), r.name,
                       r.partitioned_by ? " partitioned by " + *r.partitioned_by : "",
                       r.partition_of ? " partition of " + *r.partition_of : "",
                       r.materialized_view ? " materialized view" : "");
    for (const auto& c : r.columns) {
      out += fmt::format("  column {} {}{}{}\n", c.name, c.type_name, c.not_null ? " not null" : "",
                         c.generated ? " generated " + without_casts(*c.generated) : "");
    }
    for (const auto& i : r.indexes) {
      std::vector<std::string> keys;
      for (const auto& k : i.columns) keys.push_back(without_casts(k));
      // A missing list of operator classes or collations prints as "unknown" and an empty one as
      // nothing between the parentheses, so not knowing them never equals having none to name.
      out +=
          fmt::format("  index {} {}{} ({}) include ({}) classes ({}) collations ({}){}{}\n",
                      i.name, i.unique ? "unique " : "", i.method, listed(keys), listed(i.include),
                      listed(i.operator_classes.value_or(std::vector<std::string>{"unknown"})),
                      listed(i.collations.value_or(std::vector<std::string>{"unknown"})),
                      i.predicate ? " where " + without_casts(*i.predicate) : "",
                      i.comparable ? "" : " not comparable");
    }
    for (const auto& c : r.constraints) {
      out += fmt::format("  {} {} ({}){}{}\n", schema::word(c.kind), c.name, listed(c.columns),
                         c.references ? fmt::format(" references {} ({})", c.references->relation,
                                                    listed(c.references->columns))
                                      : "",
                         c.expression ? " " + without_casts(*c.expression) : "");
    }
  }
  return out;
}

// The identity is passed on the command line so that a commit works on a machine with no git
// configuration. With -q in the arguments, success gives an empty string.
std::string git(const fs::path& repository, const std::string& arguments) {
  return output_of(
      fmt::format("git -C '{}' -c user.name=trob -c user.email=trob@example.invalid {} 2>&1",
                  repository.string(), arguments));
}

class Migrations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tested before the failure text, so a server that is to be skipped is reported as skipped.
    // Either outcome here keeps the test body from running.
    if (!server().skip.empty()) GTEST_SKIP() << server().skip;
    ASSERT_EQ(server().failure, "");
  }
};

TEST_F(Migrations, EachLayoutReadsAsTheDumpOfTheDatabaseItBuilds) {
  const fs::path work = server().dir() / "migrations";
  std::vector<Layout> all = layouts();
  {
    // Rails keeps the schema as structure.sql, the dump of the database its
    // migrations built; db:schema:load runs it with psql.
    std::vector<std::string> texts;
    // The bare up texts, free of any tool's wrapping, build the database whose dump becomes
    // structure.sql.
    for (const Step& step : history()) texts.push_back(step.up);
    texts.emplace_back(REPEATABLE);
    ASSERT_EQ(build_database("trob_migrations", texts), "");
    const fs::path dumped = server().dir() / "structure.sql";
    ASSERT_EQ(dump_of("trob_migrations", dumped), "");
    // pg_dump output empties the search_path at its start, so the tail must set it again before
    // the INSERT can find schema_migrations without a schema name.
    const std::string structure = trob::testing::read_file(dumped) +
                                  "\nSET search_path TO \"$user\", public;\n\n"
                                  "INSERT INTO \"schema_migrations\" (version) VALUES\n"
                                  "('20240101000001'),\n('20240101000002');\n";
    // The history never creates this table, so the dump lacks it. It is placed ahead of the dump
    // to exist by the time the INSERT runs.
    const std::string migrations_table =
        "CREATE TABLE public.schema_migrations (version character varying NOT NULL);\n"
        "ALTER TABLE ONLY public.schema_migrations\n"
        "    ADD CONSTRAINT schema_migrations_pkey PRIMARY KEY (version);\n";
    // Appended last on purpose of order: the code after the loop reads the tree and database that
    // this layout leaves behind.
    all.push_back({"rails", {{"db/structure.sql", migrations_table + structure}}, {}});
    all.back().applied.push_back(all.back().files.begin()->second);
  }
  for (const Layout& layout : all) {
    SCOPED_TRACE(layout.name);
    const fs::path tree = work / "tree";
    write_tree(tree, layout.files);
    ASSERT_EQ(build_database("trob_migrations", layout.applied), "");
    // Kept beside the tree, not inside it, so loading the directory does not pick it up. The
    // directory it goes into was made by write_tree.
    const fs::path dump = work / "dump.sql";
    ASSERT_EQ(dump_of("trob_migrations", dump), "");
    auto from_dump = schema_load::load_schema_source(dump.string(), std::nullopt);
    ASSERT_TRUE(from_dump.has_value()) << from_dump.error().display();
    // The dump must be read in full, or the expected text would itself have gaps. The DO block
    // leaves nothing in the database, so none shows up here.
    EXPECT_EQ(listed(from_dump->passed_over), "");
    const std::string expected = render(*from_dump);

    auto from_tree = schema_load::load_schema_source(tree.string(), std::nullopt);
    ASSERT_TRUE(from_tree.has_value()) << from_tree.error().display();
    EXPECT_EQ(render(*from_tree), expected);

    // Done after the plain directory was loaded, so that load sees no .git. The branch name is the
    // one passed as the second argument when loading by URL.
    ASSERT_EQ(git(tree, "init -q -b history"), "");
    ASSERT_EQ(git(tree, "add -A"), "");
    ASSERT_EQ(git(tree, "commit -q -m history"), "");
    auto from_git = schema_load::load_schema_source("file://" + tree.string(), "history");
    ASSERT_TRUE(from_git.has_value()) << from_git.error().display();
    EXPECT_EQ(render(*from_git), expected);
    EXPECT_EQ(from_git->passed_over, from_tree->passed_over);

    // The DO block is the one statement the reader says it passed over,
    // named by its file and line.
    if (layout.name != "rails") {
      // For golang-migrate the name matches two files and the down one sorts first, so it has to
      // be excluded.
      const auto file = std::ranges::find_if(layout.files, [](const auto& entry) {
        return entry.first.find("email_check.") != std::string::npos &&
               !entry.first.ends_with(".down.sql");
      });
      ASSERT_NE(file, layout.files.end());
      const std::string& text = file->second;
      // Counts the newlines before the block and adds one. What a layout puts in front shifts the
      // result: 1 for Flyway, 3 after the two psql commands, 5 after Django's BEGIN and its three
      // comment lines.
      const auto line = 1 + std::count(text.begin(), text.begin() + text.find("DO $$"), '\n');
      EXPECT_EQ(listed(from_tree->passed_over),
                fmt::format("{}:{}: DO $$\u2026", file->first, line));
    }
  }

  // The collector, run by the client and through psql, reads the operator
  // classes and collations the tree declares.
  const std::string dsn =
      fmt::format("host={} port={} dbname=trob_migrations user=postgres sslmode=disable",
                  server().dir().string(), server().get("port"));
  auto live = collect_snapshot(dsn, {});
  ASSERT_TRUE(live.has_value()) << live.error().display();
  const fs::path script = work / "collect.sql";
  std::ofstream(script) << snapshot::collector_script({});
  // The -tAq flags strip headers, alignment and chatter, leaving the bare JSON to parse. Unlike in
  // psql_file, stderr is not merged in by the command, as a warning would break the parse.
  auto printed = snapshot::parse_snapshot_json(output_of(fmt::format(
      "'{}' -X -tAq -h '{}' -p {} -U postgres -d trob_migrations -f '{}'", server().get("psql"),
      server().dir().string(), server().get("port"), script.string())));
  ASSERT_TRUE(printed.has_value()) << printed.error();
  auto from_tree = schema_load::load_schema_source((work / "tree").string(), std::nullopt);
  ASSERT_TRUE(from_tree.has_value());
  // Reduces a schema to one line per index. A list that is absent shows as "?", so a side that
  // failed to learn it cannot match one that found it empty.
  const auto classes = [](const schema::Schema& s) {
    std::string out;
    for (const auto& [key, relation] : s.relations) {
      if (key == "public.schema_migrations") continue;
      for (const auto& index : relation.indexes) {
        out += fmt::format("{} {}: ({}) ({})\n", key, index.name,
                           listed(index.operator_classes.value_or(std::vector<std::string>{"?"})),
                           listed(index.collations.value_or(std::vector<std::string>{"?"})));
      }
    }
    return out;
  };
  const std::string declared = classes(*from_tree);
  // Pins literal values first, since the comparisons below would also pass if all sides had missed
  // them. The default operator class and collation print as empty. The indexes keep their
  // customers_ names because renaming a table does not rename its indexes.
  EXPECT_NE(declared.find("customers_email_pattern_idx: (varchar_pattern_ops) ()"),
            std::string::npos)
      << declared;
  EXPECT_NE(declared.find("customers_name_c_idx: () (C)"), std::string::npos) << declared;
  EXPECT_EQ(classes(live->schema), declared);
  EXPECT_EQ(classes(printed->schema), declared);

  // A generated column's expression is no default; an expression index
  // carries the statistics ANALYZE keeps under its name; a view is listed
  // as one.
  ASSERT_EQ(run_admin_sql("trob_migrations",
                          "INSERT INTO clients (email, full_name)\n"
                          "  SELECT 'u' || g || '@example.org', 'n' || g\n"
                          "  FROM generate_series(1, 200) AS g;\n"
                          "ANALYZE clients;\n"
                          "CREATE VIEW client_emails AS SELECT id, email FROM clients;\n"),
            "");
  for (const bool through_psql : {false, true}) {
    SCOPED_TRACE(through_psql ? "psql" : "client");
    // Both routes end in this one type, the client's error being turned into text, so the checks
    // below are written once.
    std::expected<snapshot::Snapshot, std::string> analyzed;
    if (through_psql) {
      analyzed = snapshot::parse_snapshot_json(output_of(fmt::format(
          "'{}' -X -tAq -h '{}' -p {} -U postgres -d trob_migrations -f '{}'", server().get("psql"),
          server().dir().string(), server().get("port"), script.string())));
    } else if (auto collected = collect_snapshot(dsn, {"clients", "client_emails"})) {
      analyzed = std::move(*collected);
    } else {
      analyzed = std::unexpected(collected.error().display());
    }
    ASSERT_TRUE(analyzed.has_value()) << analyzed.error();
    const schema::Relation& view = analyzed->schema.relations.at("public.client_emails");
    EXPECT_TRUE(view.view);
    EXPECT_FALSE(view.materialized_view);
    ASSERT_EQ(view.columns.size(), 2u);
    // The view's column keeps the length declared on the table's email column.
    EXPECT_EQ(view.columns[1].type_name, "character varying(200)");
    EXPECT_TRUE(view.indexes.empty());
    const schema::Relation& clients = analyzed->schema.relations.at("public.clients");
    EXPECT_FALSE(clients.view);
    const auto domain = std::ranges::find(clients.columns, "email_domain", &schema::Column::name);
    ASSERT_NE(domain, clients.columns.end());
    // PostgreSQL stores generation expressions in the same catalog as defaults, so the collector
    // has to tell them apart.
    EXPECT_EQ(domain->default_, std::nullopt);
    // Compared as the server renders it, casts included, because without_casts is not applied
    // here.
    EXPECT_EQ(domain->generated, "split_part((email)::text, '@'::text, 2)");
    for (const schema::Index& index : clients.indexes) {
      SCOPED_TRACE(index.name);
      // One entry per key column, empty for plain columns: their statistics belong to the table,
      // and ANALYZE keeps separate ones just for index expressions.
      ASSERT_EQ(index.expression_stats.size(), index.columns.size());
      if (index.name != "clients_email_lower_idx") {
        EXPECT_EQ(index.expression_stats.front(), std::nullopt);
        continue;
      }
      ASSERT_TRUE(index.expression_stats.front().has_value());
      EXPECT_EQ(index.expression_stats.front()->null_fraction, 0.0);
      // A negative value is a share of the row count. The 200 inserted emails stay distinct in
      // lower case, so the ratio is -1, and none is null.
      EXPECT_EQ(index.expression_stats.front()->n_distinct, -1.0);
    }
  }
  // Reached when no assertion above has ended the test early.
  run_admin_sql("postgres", "DROP DATABASE IF EXISTS trob_migrations;");
}

}  // namespace
}  // namespace trob::snapshot_connect
