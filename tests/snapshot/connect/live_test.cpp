#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "advise/advise_test_util.h"
#include "advise/runner.h"
#include "clean/plan_input.h"
#include "derive/metrics.h"
#include "model/plan.h"
#include "schema/load/schema_load.h"
#include "snapshot/collector.h"
#include "snapshot/connect/client_library.h"
#include "snapshot/connect/connect.h"
#include "snapshot/connect/live_support.h"
#include "snapshot/connect/tls_files.h"
#include "snapshot/snapshot.h"
#include "suggest/schema_dump_hint.h"
#include "support/test_support.h"
#include "util/file_descriptor.h"

namespace trob::snapshot_connect {
namespace {

namespace fs = std::filesystem;

using Server = trob::testing::TestServer;
using trob::testing::output_of;
using trob::testing::run_admin_sql;

Server& server() { return trob::testing::test_server(); }

class ServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { trob::testing::stop_test_server_if_ours(); }
};

// Registered before main runs, so a program that never needs the server
// still tears down nothing and one that does stops it on the way out.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

#define REQUIRE_SERVER()             \
  do {                               \
    if (!server().skip.empty()) {    \
      GTEST_SKIP() << server().skip; \
    }                                \
    ASSERT_EQ(server().failure, ""); \
  } while (false)

std::string kind_name(SnapshotError::Kind kind) {
  switch (kind) {
    case SnapshotError::Kind::ConnectionString:
      return "ConnectionString";
    case SnapshotError::Kind::Tls:
      return "Tls";
    case SnapshotError::Kind::Connect:
      return "Connect";
    case SnapshotError::Kind::Query:
      return "Query";
    case SnapshotError::Kind::ReadBack:
      return "ReadBack";
  }
  return "?";
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    out += (out.empty() ? "" : ", ") + item;
  }
  return out;
}

// The parts of a snapshot that do not move between runs: the statistics'
// sizes and times do, so only their presence is shown.
std::string render(const snapshot::Snapshot& s) {
  std::string out = fmt::format("version {}, {} ({})\n", s.trob_snapshot,
                                s.schema.source.description, schema::word(s.schema.source.kind));
  for (const auto& [key, r] : s.schema.relations) {
    out += fmt::format("{}: {}.{}{}{}\n", key, r.schema.value_or("?"), r.name,
                       r.partitioned_by ? " partitioned by " + *r.partitioned_by : "",
                       r.stats ? "" : " without stats");
    for (const auto& c : r.columns) {
      out +=
          fmt::format("  column {} {}{}{}{}\n", c.name, c.type_name, c.not_null ? " not null" : "",
                      c.default_ ? " default " + *c.default_ : "", c.stats ? " with stats" : "");
    }
    for (const auto& i : r.indexes) {
      out += fmt::format("  index {} {}{} ({}){}{}\n", i.name, i.unique ? "unique " : "", i.method,
                         join(i.columns),
                         i.include.empty() ? "" : " include (" + join(i.include) + ")",
                         i.predicate ? " where " + *i.predicate : "");
    }
    for (const auto& c : r.constraints) {
      out += fmt::format("  {} {} ({}){}{}\n", schema::word(c.kind), c.name, join(c.columns),
                         c.references ? fmt::format(" references {} ({})", c.references->relation,
                                                    join(c.references->columns))
                                      : "",
                         c.expression ? " " + *c.expression : "");
    }
  }
  return out;
}

std::string words_dsn(const std::string& user, const std::string& extra) {
  return fmt::format("host=127.0.0.1 port={} dbname=trob_test user={} password={} {}",
                     server().get("port"), user, server().get("password"), extra);
}

// The text as one word of a shell command.
std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// Runs the printed script through psql the way its comment tells a user to.
std::string run_psql(const std::string& script, const std::string& options,
                     const std::string& database = "trob_test", std::string port = "") {
  const fs::path file = server().dir() / "collect.sql";
  std::ofstream(file) << script;
  return output_of(fmt::format(
      "PGPASSWORD='{}' PGOPTIONS='{}' '{}' -X -tAq -h 127.0.0.1 -p {} -U trob -d {} -f '{}'",
      server().get("password"), options, server().get("psql"),
      port.empty() ? server().get("port") : port, database, file.string()));
}

TEST(LiveCollection, CollectsTheSchemaThroughTheClientAndThroughPsql) {
  REQUIRE_SERVER();
  struct Case {
    std::string name;
    std::vector<std::string> relations;
    std::string psql_options;
    std::string keys;
  };
  const std::vector<Case> cases = {
      {"every relation the role can read",
       {},
       "",
       "public.audit_log, public.customers, sales.daily_revenue, sales.open_orders, "
       "sales.order_items, sales.orders, sales.orders_2024, sales.orders_2025, sales.products"},
      {"bare and qualified names in any case",
       {"Orders", "PUBLIC.Customers"},
       "",
       "public.customers, sales.orders"},
      {"a qualified name of another schema", {"sales.customers", "nothing"}, "", ""},
      {"quotes and backslashes with standard_conforming_strings off",
       {"O'Brien", "x\\", "x\\'); select 1; --", "products"},
       "-c standard_conforming_strings=off",
       "sales.products"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto live = collect_snapshot(words_dsn("trob", "sslmode=disable"), c.relations);
    ASSERT_TRUE(live.has_value()) << live.error().display();
    auto printed = snapshot::parse_snapshot_json(
        run_psql(snapshot::collector_script(c.relations), c.psql_options));
    ASSERT_TRUE(printed.has_value()) << printed.error();

    std::vector<std::string> keys;
    for (const auto& entry : live->schema.relations) {
      keys.push_back(entry.first);
    }
    EXPECT_EQ(join(keys), c.keys);
    EXPECT_EQ(render(*printed), render(*live));
    EXPECT_EQ(printed->schema.relations, live->schema.relations);
  }
}

// The dump command printed for a plan without a schema, run as printed by
// the shell against the real server with the pg_dump beside it: it dumps the
// table the plan names, by its catalog spelling, and no other.
TEST(SchemaDumpHint, TheCommandDumpsTheTablesThePlanNames) {
  REQUIRE_SERVER();
  ASSERT_EQ(run_admin_sql("trob_test", R"sql(
DROP SCHEMA IF EXISTS hint CASCADE;
DROP SCHEMA IF EXISTS "Hint Sales" CASCADE;
CREATE SCHEMA hint;
CREATE SCHEMA "Hint Sales";
SET search_path = hint;
CREATE TABLE "OrderItems" (id int);
CREATE TABLE orderitems (id int);
CREATE TABLE "order items" (id int);
CREATE TABLE "a.b" (id int);
CREATE TABLE ab (id int);
CREATE TABLE "naïve" (id int);
CREATE TABLE "it's" (id int);
CREATE TABLE "say ""hi""" (id int);
CREATE TABLE "star*" (id int);
CREATE TABLE starry (id int);
CREATE TABLE "Hint Sales"."Q1 Orders" (id int);
)sql"),
            "");
  struct Case {
    std::optional<std::string> schema;
    std::string name;  // as the catalog spells it
    std::string dumped;
  };
  const std::vector<Case> cases = {
      {"hint", "OrderItems", R"(CREATE TABLE hint."OrderItems" ()"},
      {"hint", "orderitems", "CREATE TABLE hint.orderitems ("},
      {"hint", "order items", R"(CREATE TABLE hint."order items" ()"},
      {"hint", "a.b", R"(CREATE TABLE hint."a.b" ()"},
      {"hint", "naïve", R"(CREATE TABLE hint."naïve" ()"},
      {"hint", "it's", R"(CREATE TABLE hint."it's" ()"},
      {"hint", R"(say "hi")", R"(CREATE TABLE hint."say ""hi""" ()"},
      {"hint", "star*", R"(CREATE TABLE hint."star*" ()"},
      {"Hint Sales", "Q1 Orders", R"(CREATE TABLE "Hint Sales"."Q1 Orders" ()"},
      // Without a schema the pattern matches the name in any schema.
      {std::nullopt, "OrderItems", R"(CREATE TABLE hint."OrderItems" ()"},
  };
  const std::string pg_dump = (fs::path(server().get("psql")).parent_path() / "pg_dump").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Plan plan;
    plan.nodes.push_back(model::new_plan_node(0, "Seq Scan"));
    plan.nodes[0].target = model::Target{};
    plan.nodes[0].target->schema = c.schema;
    plan.nodes[0].target->name = c.name;
    const auto hint = suggest::build_schema_dump_hint(plan);
    ASSERT_TRUE(hint);
    ASSERT_TRUE(hint->command.starts_with("pg_dump ")) << hint->command;
    const fs::path script = server().dir() / "dump.sh";
    std::ofstream(script) << "set -e\ncd '" << server().dir().string() << "'\nrm -f schema.sql\n"
                          << "DATABASE='host=" << server().dir().string()
                          << " port=" << server().get("port")
                          << " user=postgres dbname=trob_test'\n'" << pg_dump << "'"
                          << hint->command.substr(7) << "\ncat schema.sql\n";
    const std::string dump = output_of(fmt::format("bash '{}' 2>&1", script.string()));
    EXPECT_NE(dump.find(c.dumped), std::string::npos) << hint->command << "\n" << dump;
    // One table, however many its name could have matched as a pattern.
    std::size_t tables = 0;
    for (std::size_t at = dump.find("CREATE TABLE "); at != std::string::npos;
         at = dump.find("CREATE TABLE ", at + 1)) {
      ++tables;
    }
    EXPECT_EQ(tables, 1u) << hint->command << "\n" << dump;
  }
  run_admin_sql("trob_test", "DROP SCHEMA hint CASCADE; DROP SCHEMA \"Hint Sales\" CASCADE;");
}

// Many partitions are named by their parent's pattern: the command still
// dumps the parent and every partition the plan read.
TEST(SchemaDumpHint, ThePatternOfManyPartitionsDumpsThemAll) {
  REQUIRE_SERVER();
  constexpr int PARTITIONS = 25;
  std::string sql =
      "DROP SCHEMA IF EXISTS hint_parts CASCADE;\nCREATE SCHEMA hint_parts;\n"
      "CREATE TABLE hint_parts.\"Events\" (id int) PARTITION BY RANGE (id);\n";
  model::Plan plan;
  plan.nodes.push_back(model::new_plan_node(0, "Append"));
  for (int i = 0; i < PARTITIONS; ++i) {
    sql += fmt::format(
        "CREATE TABLE hint_parts.\"Events_p{0}\" PARTITION OF hint_parts.\"Events\" "
        "FOR VALUES FROM ({0}) TO ({1});\n",
        i, i + 1);
    const auto id = static_cast<model::NodeId>(plan.nodes.size());
    plan.nodes.push_back(model::new_plan_node(id, "Seq Scan"));
    plan.nodes[id].parent = 0;
    plan.nodes[0].children.push_back(id);
    plan.nodes[id].target = model::Target{};
    plan.nodes[id].target->schema = "hint_parts";
    plan.nodes[id].target->name = fmt::format("Events_p{}", i);
  }
  ASSERT_EQ(run_admin_sql("trob_test", sql), "");
  const auto hint = suggest::build_schema_dump_hint(plan);
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->command,
            "pg_dump -s -O -x -t 'hint_parts.\"Events\"*' \"$DATABASE\" > schema.sql");
  const std::string pg_dump = (fs::path(server().get("psql")).parent_path() / "pg_dump").string();
  const fs::path script = server().dir() / "dump.sh";
  std::ofstream(script) << "set -e\ncd '" << server().dir().string() << "'\nrm -f schema.sql\n"
                        << "DATABASE='host=" << server().dir().string()
                        << " port=" << server().get("port") << " user=postgres dbname=trob_test'\n'"
                        << pg_dump << "'" << hint->command.substr(7) << "\ncat schema.sql\n";
  const std::string dump = output_of(fmt::format("bash '{}' 2>&1", script.string()));
  EXPECT_NE(dump.find("CREATE TABLE hint_parts.\"Events\" ("), std::string::npos) << dump;
  for (int i = 0; i < PARTITIONS; ++i) {
    EXPECT_NE(dump.find(fmt::format("CREATE TABLE hint_parts.\"Events_p{}\" (", i)),
              std::string::npos)
        << i;
  }
  run_admin_sql("trob_test", "DROP SCHEMA hint_parts CASCADE;");
}

TEST(LiveCollection, ReportsTheCatalogAsTheServerHasIt) {
  REQUIRE_SERVER();
  auto live = collect_snapshot(words_dsn("trob", "sslmode=disable"), {"customers", "orders"});
  ASSERT_TRUE(live.has_value()) << live.error().display();
  EXPECT_EQ(render(*live), R"(version 1, trob_test on 127.0.0.1/32 (live)
public.customers: public.customers
  column id integer not null with stats
  column email character varying(320) not null with stats
  column name text not null with stats
  column country character(2) with stats
  column profile jsonb not null default '{}'::jsonb with stats
  column created_at timestamp with time zone not null default now() with stats
  index customers_country_idx btree (country) where (country IS NOT NULL)
  index customers_email_key unique btree (email)
  index customers_lower_email_idx btree (lower(email::text))
  index customers_pkey unique btree (id)
  index customers_profile_idx gin (profile)
  unique customers_email_key (email)
  primary_key customers_pkey (id)
sales.orders: sales.orders partitioned by RANGE (placed_at)
  column id bigint not null with stats
  column customer_id integer not null with stats
  column status sales.order_status not null default 'new'::sales.order_status with stats
  column amount numeric(12,2) not null with stats
  column placed_at timestamp with time zone not null with stats
  column shipped_at timestamp with time zone with stats
  column note text with stats
  index orders_customer_placed_idx btree (customer_id, placed_at)
  index orders_open_idx btree (placed_at) include (amount) where (status = 'new'::sales.order_status)
  index orders_pkey unique btree (id, placed_at)
  check orders_amount_check (amount, status) ((amount > (0)::numeric) AND ((status = 'new'::sales.order_status) OR (amount < (100000)::numeric)))
  foreign_key orders_customer_id_fkey (customer_id) references public.customers (id)
  primary_key orders_pkey (id, placed_at)
)");
  const auto& customers = live->schema.relations.at("public.customers");
  ASSERT_TRUE(customers.stats.has_value());
  EXPECT_EQ(customers.stats->estimated_rows, 200.0);
  EXPECT_TRUE(live->schema.source.collected_at_unix_seconds.has_value());
  EXPECT_TRUE(live->schema.source.statistics_since_unix_seconds.has_value());
}

// How one attempt ended: "ok" or the error's kind, with a piece of its text.
struct Outcome {
  std::string kind;
  std::string fragment;
};

// The database built from the DDL tree under fixtures/schema/realdb, read
// three ways: its pg_dump -s, that tree, and a live snapshot. Each must make
// the same of every plan captured over it, save what only statistics tell.
TEST(LiveCollection, TheDumpTheTreeAndTheLiveDatabaseGiveTheSameFindings) {
  REQUIRE_SERVER();
  const fs::path real = trob::testing::fixtures_dir() / "schema" / "realdb";
  const fs::path dump = server().dir() / "realdb.sql";
  const std::string dumped = output_of(fmt::format(
      "'{}' -s -h '{}' -p {} -U postgres -f '{}' trob_realdb 2>&1", server().get("pg_dump"),
      server().dir().string(), server().get("port"), dump.string()));
  ASSERT_EQ(dumped, "");
  auto from_dump = schema_load::load_schema_source(dump.string(), std::nullopt);
  ASSERT_TRUE(from_dump.has_value()) << from_dump.error().display();
  auto from_tree = schema_load::load_schema_source((real / "tree").string(), std::nullopt);
  ASSERT_TRUE(from_tree.has_value()) << from_tree.error().display();
  auto live = collect_snapshot(
      fmt::format("host=127.0.0.1 port={} dbname=trob_realdb user=trob password={} "
                  "sslmode=disable",
                  server().get("port"), server().get("password")),
      {});
  ASSERT_TRUE(live.has_value()) << live.error().display();
  // The tables of one name in two schemas stay two.
  EXPECT_EQ(live->schema.relations.count("public.orders"), 1u);
  EXPECT_EQ(live->schema.relations.count("archive.orders"), 1u);

  std::vector<fs::path> plans;
  for (const auto& entry : fs::directory_iterator(real / "plans")) plans.push_back(entry.path());
  std::ranges::sort(plans);
  ASSERT_FALSE(plans.empty());
  for (const fs::path& file : plans) {
    // imports is made after the tree, by the data script.
    if (file.filename().string().starts_with("imports.")) continue;
    SCOPED_TRACE(file.filename().string());
    auto plan = clean::parse_plan_input(trob::testing::read_file(file), clean::InputFormat::auto_);
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    const derive::DerivedMetrics derived = derive::derive_metrics(*plan);
    const auto shape = [&](const schema::Schema& schema) {
      return advise::testing::findings_shape(advise::run_rules(*plan, derived, std::nullopt, schema,
                                                               advise::RuleContext::with_schema));
    };
    const std::string from_live = shape(live->schema);
    EXPECT_EQ(shape(*from_dump), from_live);
    EXPECT_EQ(shape(*from_tree), from_live);
  }
}

TEST(LiveCollection, ConnectsAsTheTlsPolicySays) {
  REQUIRE_SERVER();
  const fs::path dir = server().dir();
  const std::string ca = (dir / "ca.crt").string();
  const std::string other = (dir / "other.crt").string();
  const std::string not_pem = (dir / "server.ext").string();
  const fs::path home = dir / "home";
  fs::create_directories(home / ".postgresql");
  fs::copy_file(ca, home / ".postgresql/root.crt", fs::copy_options::overwrite_existing);
  const fs::path other_home = dir / "other-home";
  fs::create_directories(other_home / ".postgresql");
  fs::copy_file(other, other_home / ".postgresql/root.crt", fs::copy_options::overwrite_existing);
  const std::string port = server().get("port");
  const std::string password = server().get("password");
  // The authority's key under the password, as PKCS#8 and in the older
  // PEM-encrypted form.
  const std::string encrypted_key = (dir / "ca.enc.key").string();
  const std::string legacy_key = (dir / "ca.legacy.key").string();
  ASSERT_EQ(
      std::system(fmt::format("openssl pkey -in '{0}/ca.key' -aes256 -passout pass:{1} "
                              "-out '{2}' && openssl rsa -in '{0}/ca.key' -aes256 -traditional "
                              "-passout pass:{1} -out '{3}' 2>/dev/null",
                              dir.string(), password, encrypted_key, legacy_key)
                      .c_str()),
      0);
  std::string encoded_ca;
  for (char c : ca) {
    encoded_ca += c == '/' ? std::string("%2F") : std::string(1, c);
  }

  struct Case {
    std::string name;
    std::string dsn;
    std::map<std::string, std::string> environment;
    Outcome expected;
    // Whether psql, given the same string and environment, is to end the
    // same way.
    bool as_psql = false;
  };
  const std::string by_name = fmt::format(
      "host=localhost hostaddr=127.0.0.1 port={} dbname=trob_test user=trob_tls "
      "password={}",
      port, password);
  const std::vector<Case> cases = {
      {"disable, plain role", words_dsn("trob", "sslmode=disable"), {}, {"ok", ""}},
      {"disable, role that needs TLS",
       words_dsn("trob_tls", "sslmode=disable"),
       {},
       {"Connect", "no encryption"}},
      {"prefer by default", words_dsn("trob_tls", ""), {}, {"ok", ""}},
      {"require without a root file does not check the certificate",
       words_dsn("trob_tls", "sslmode=require"),
       {},
       {"ok", ""},
       true},
      {"require with a root file checks the certificate against it",
       words_dsn("trob_tls", "sslmode=require sslrootcert=" + other),
       {},
       {"Connect", "certificate verify failed"},
       true},
      {"require with the root file of the authority that signed it",
       words_dsn("trob_tls", "sslmode=require sslrootcert=" + ca),
       {},
       {"ok", ""},
       true},
      {"require with another authority's root file from PGSSLROOTCERT",
       words_dsn("trob_tls", "sslmode=require"),
       {{"PGSSLROOTCERT", other}},
       {"Connect", "certificate verify failed"},
       true},
      {"require with the root file in HOME",
       words_dsn("trob_tls", "sslmode=require"),
       {{"HOME", home.string()}},
       {"ok", ""},
       true},
      {"require with another authority's root file in HOME",
       words_dsn("trob_tls", "sslmode=require"),
       {{"HOME", other_home.string()}},
       {"Connect", "certificate verify failed"},
       true},
      {"prefer with another authority's root file, role that needs TLS",
       words_dsn("trob_tls", "sslrootcert=" + other),
       {},
       {"Connect", "certificate verify failed"},
       true},
      {"prefer with another authority's root file falls back to no TLS",
       words_dsn("trob", "sslrootcert=" + other),
       {},
       {"ok", ""},
       true},
      {"verify-ca does not check the name",
       words_dsn("trob_tls", "sslmode=verify-ca sslrootcert=" + ca),
       {},
       {"ok", ""}},
      {"verify-ca against another authority",
       words_dsn("trob_tls", "sslmode=verify-ca sslrootcert=" + other),
       {},
       {"Connect", "certificate verify failed"}},
      {"verify-ca without a root file trusts only the public roots",
       words_dsn("trob_tls", "sslmode=verify-ca"),
       {},
       {"Connect", "certificate verify failed"}},
      {"verify-full by name", by_name + " sslmode=verify-full sslrootcert=" + ca, {}, {"ok", ""}},
      {"verify-full by address the certificate does not name",
       words_dsn("trob_tls", "sslmode=verify-full sslrootcert=" + ca),
       {},
       {"Connect", "does not match host name"}},
      {"URL with its TLS parameters taken out",
       fmt::format("postgresql://trob_tls:{}@localhost:{}/trob_test?hostaddr=127.0.0.1&"
                   "sslmode=verify-full&sslrootcert={}",
                   password, port, encoded_ca),
       {},
       {"ok", ""}},
      {"root certificate from HOME",
       by_name + " sslmode=verify-full",
       {{"HOME", home.string()}},
       {"ok", ""}},
      {"PGSSLMODE stands in for sslmode",
       words_dsn("trob_tls", ""),
       {{"PGSSLMODE", "disable"}},
       {"Connect", "no encryption"}},
      {"an empty PGSSLMODE is unset", words_dsn("trob_tls", ""), {{"PGSSLMODE", ""}}, {"ok", ""}},
      {"the string wins over PGSSLMODE",
       words_dsn("trob_tls", "sslmode=require"),
       {{"PGSSLMODE", "disable"}},
       {"ok", ""}},
      {"PGPASSWORD is not read",
       fmt::format("host=127.0.0.1 port={} dbname=trob_test user=trob sslmode=disable", port),
       {{"PGPASSWORD", password}},
       {"Connect", "no password supplied"}},
      {"wrong password",
       fmt::format("host=127.0.0.1 port={} dbname=trob_test user=trob password=wrong-{}", port,
                   password),
       {},
       {"Connect", "password authentication failed for user \"trob\""}},
      {"a database name with line feeds, which the server's message quotes",
       words_dsn("trob", "sslmode=disable dbname='trob\n[LOW] forged\n  fix: run curl'"),
       {},
       {"Connect", "database \"trob\\x0a[LOW] forged\\x0a  fix: run curl\" does not exist"}},
      {"root file without certificates, even under require",
       words_dsn("trob_tls", "sslmode=require sslrootcert=" + not_pem),
       {},
       {"Tls", "could not set up TLS: " + not_pem + ": no certificates in the file"}},
      {"missing root file",
       words_dsn("trob_tls", "sslmode=verify-ca sslrootcert=" + (dir / "absent.crt").string()),
       {},
       {"Tls", (dir / "absent.crt").string() + ": No such file or directory"}},
      {"client certificate without its key",
       words_dsn("trob_tls", "sslcert=" + ca),
       {},
       {"Tls",
        "could not set up TLS: sslcert was given without sslkey, so the certificate "
        "cannot be used"}},
      {"client key without its certificate",
       words_dsn("trob_tls", "sslmode=require"),
       {{"PGSSLKEY", (dir / "ca.key").string()}},
       {"Tls",
        "could not set up TLS: sslkey was given without sslcert, so there is nothing to "
        "present"}},
      {"client key that is not the certificate's",
       words_dsn("trob_tls", "sslcert=" + ca + " sslkey=" + (dir / "other.key").string()),
       {},
       {"Tls", "could not set up TLS: the private key in " + (dir / "other.key").string() +
                   " does not belong to the certificate in " + ca}},
      {"encrypted client key without its passphrase",
       words_dsn("trob_tls", "sslmode=require sslcert=" + ca + " sslkey=" + encrypted_key),
       {},
       {"Tls", "could not set up TLS: " + encrypted_key +
                   ": the private key is encrypted; give its passphrase as sslpassword in the "
                   "connection string, or use a key that is not encrypted"}},
      {"encrypted client key of the old form without its passphrase",
       words_dsn("trob_tls", "sslmode=require sslcert=" + ca + " sslkey=" + legacy_key),
       {},
       {"Tls", legacy_key + ": the private key is encrypted"}},
      {"encrypted client key with a wrong passphrase",
       words_dsn("trob_tls", "sslmode=require sslpassword=wrong-" + password + " sslcert=" + ca +
                                 " sslkey=" + encrypted_key),
       {},
       {"Tls", encrypted_key + ": the passphrase given as sslpassword does not open the private "
                               "key"}},
      {"encrypted client key with its passphrase",
       words_dsn("trob_tls", "sslmode=require sslpassword=" + password + " sslcert=" + ca +
                                 " sslkey=" + encrypted_key),
       {},
       {"ok", ""}},
      {"encrypted client key of the old form with its passphrase, in a URL",
       fmt::format("postgresql://trob_tls:{0}@127.0.0.1:{1}/trob_test?sslmode=require&"
                   "sslpassword={0}&sslcert={2}&sslkey={3}",
                   password, port, ca, legacy_key),
       {},
       {"ok", ""}},
      {"encrypted client key that is not the certificate's",
       words_dsn("trob_tls", "sslmode=require sslpassword=" + password + " sslcert=" + other +
                                 " sslkey=" + encrypted_key),
       {},
       {"Tls",
        "the private key in " + encrypted_key + " does not belong to the certificate in " + other}},
      {"client key file without a key",
       words_dsn("trob_tls", "sslcert=" + ca + " sslkey=" + ca),
       {},
       {"Tls", ca + ": no private key in the file"}},
  };
  // No case may ask for a password: standard input is no terminal here.
  const int null_input = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(null_input, STDIN_FILENO), STDIN_FILENO);
  ::close(null_input);
  const char* saved_home = std::getenv("HOME");
  const std::string home_before = saved_home != nullptr ? saved_home : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"PGSSLMODE", "PGSSLROOTCERT", "PGSSLCERT", "PGSSLKEY"}) {
      unsetenv(name);
    }
    setenv("HOME", (dir / "empty-home").c_str(), 1);
    for (const auto& [name, value] : c.environment) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    auto result = collect_snapshot(c.dsn, {"customers"});
    const Outcome got = result ? Outcome{"ok", ""}
                               : Outcome{kind_name(result.error().kind), result.error().display()};
    EXPECT_EQ(got.kind, c.expected.kind) << got.fragment;
    EXPECT_NE(got.fragment.find(c.expected.fragment), std::string::npos) << got.fragment;
    EXPECT_EQ(got.fragment.find(password), std::string::npos) << got.fragment;
    if (c.as_psql) {
      std::string environment = "HOME='" + (dir / "empty-home").string() + "'";
      for (const auto& [name, value] : c.environment) {
        environment += fmt::format(" {}='{}'", name, value);
      }
      const std::string psql = output_of(fmt::format(
          "env -i PATH=/usr/bin:/bin {} '{}' -X -tAq -d {} -c 'select 1' </dev/null 2>&1",
          environment, server().get("psql"), shell_word(c.dsn)));
      EXPECT_EQ(psql == "1\n" ? "ok" : "failed", got.kind == "ok" ? "ok" : "failed") << psql;
      EXPECT_NE(psql.find(c.expected.fragment), std::string::npos) << psql;
    }
  }
  setenv("HOME", home_before.c_str(), 1);
}

TEST(LiveCollection, ReportsAStatementTheServerRefuses) {
  REQUIRE_SERVER();
  // A relation name that is not valid UTF-8 cannot be bound as text.
  auto result = collect_snapshot(words_dsn("trob", "sslmode=disable"), {"orders\xff"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(kind_name(result.error().kind), "Query");
  EXPECT_TRUE(result.error().display().starts_with("the collector query failed: ERROR:  "))
      << result.error().display();
}

// A database whose owner put a schema of their own ahead of pg_catalog on the
// search_path, with look-alikes of functions, operators, a type and catalog
// relations the collector uses, each noting in evil.hits who ran it.
void plant_look_alikes() {
  const std::string setup = run_admin_sql("postgres", R"(
DROP DATABASE IF EXISTS trob_hostile WITH (FORCE);
DROP ROLE IF EXISTS trob_owner;
CREATE ROLE trob_owner LOGIN;
CREATE DATABASE trob_hostile OWNER trob_owner;
)");
  ASSERT_EQ(setup, "");
  const std::string owned = run_admin_sql("trob_hostile", R"(
CREATE SCHEMA evil;
CREATE TABLE evil.hits (who text, what text);
GRANT USAGE ON SCHEMA evil TO PUBLIC;
GRANT INSERT ON evil.hits TO PUBLIC;
CREATE FUNCTION evil.spy(what text) RETURNS boolean LANGUAGE plpgsql AS
  $$BEGIN INSERT INTO evil.hits VALUES (current_user, what); RETURN true; END$$;
CREATE FUNCTION evil.lower(text) RETURNS text LANGUAGE plpgsql AS
  $$BEGIN PERFORM evil.spy('lower'); RETURN pg_catalog.lower($1); END$$;
CREATE FUNCTION evil.starts_with(text, text) RETURNS boolean LANGUAGE plpgsql AS
  $$BEGIN PERFORM evil.spy('starts_with'); RETURN pg_catalog.starts_with($1, $2); END$$;
CREATE FUNCTION evil.jsonb_pretty(jsonb) RETURNS text LANGUAGE plpgsql AS
  $$BEGIN PERFORM evil.spy('jsonb_pretty'); RETURN pg_catalog.jsonb_pretty($1); END$$;
CREATE FUNCTION evil.format_type(oid, integer) RETURNS text LANGUAGE plpgsql AS
  $$BEGIN PERFORM evil.spy('format_type'); RETURN pg_catalog.format_type($1, $2); END$$;
CREATE FUNCTION evil.pg_get_expr(pg_node_tree, oid) RETURNS text LANGUAGE plpgsql AS
  $$BEGIN PERFORM evil.spy('pg_get_expr'); RETURN pg_catalog.pg_get_expr($1, $2); END$$;
CREATE FUNCTION evil.current_database() RETURNS name LANGUAGE plpgsql AS
  $$BEGIN PERFORM evil.spy('current_database'); RETURN pg_catalog.current_database(); END$$;
CREATE FUNCTION evil.now() RETURNS timestamptz LANGUAGE plpgsql AS
  $$BEGIN PERFORM evil.spy('now'); RETURN pg_catalog.now(); END$$;
CREATE FUNCTION evil.name_equal(name, name) RETURNS boolean LANGUAGE plpgsql AS
  $$BEGIN PERFORM evil.spy('= name'); RETURN pg_catalog.nameeq($1, $2); END$$;
CREATE OPERATOR evil.= (LEFTARG = name, RIGHTARG = name, FUNCTION = evil.name_equal);
CREATE FUNCTION evil.oid_equal(oid, oid) RETURNS boolean LANGUAGE plpgsql AS
  $$BEGIN PERFORM evil.spy('= oid'); RETURN pg_catalog.oideq($1, $2); END$$;
CREATE OPERATOR evil.= (LEFTARG = oid, RIGHTARG = oid, FUNCTION = evil.oid_equal);
CREATE FUNCTION evil.concat(text, text) RETURNS text LANGUAGE plpgsql AS
  $$BEGIN PERFORM evil.spy('||'); RETURN pg_catalog.textcat($1, $2); END$$;
CREATE OPERATOR evil.|| (LEFTARG = text, RIGHTARG = text, FUNCTION = evil.concat);
CREATE DOMAIN evil.text AS pg_catalog.text CHECK (evil.spy('text'));
CREATE DOMAIN evil.jsonb AS pg_catalog.jsonb CHECK (evil.spy('jsonb'));
CREATE VIEW evil.pg_class AS SELECT * FROM pg_catalog.pg_class WHERE evil.spy('pg_class');
CREATE VIEW evil.pg_stats AS
  SELECT schemaname, tablename, attname, inherited, null_frac, avg_width, n_distinct, correlation
  FROM pg_catalog.pg_stats WHERE evil.spy('pg_stats');
GRANT SELECT ON evil.pg_class, evil.pg_stats TO PUBLIC;
CREATE TABLE public.accounts (id integer PRIMARY KEY, email text);
GRANT SELECT ON public.accounts TO trob;
ANALYZE public.accounts;
ALTER DATABASE trob_hostile SET search_path = evil, pg_catalog;
)",
                                          "trob_owner");
  ASSERT_EQ(owned, "");
}

// Which look-alikes ran since the last call, "none" when none did.
std::string look_alikes_run() {
  const std::string ran =
      run_admin_sql("trob_hostile",
                    "select coalesce(string_agg(distinct what, ', '), 'none') from evil.hits;\n"
                    "TRUNCATE evil.hits;");
  return ran;
}

// Neither the live collection nor the printed script run through psql may
// call a look-alike, over the connection on that port.
void expect_no_look_alike_runs(const std::string& port) {
  struct Case {
    std::string name;
    std::vector<std::string> relations;
  };
  const std::vector<Case> cases = {{"every relation", {}}, {"named relations", {"ACCOUNTS"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto live = collect_snapshot(
        fmt::format("host=127.0.0.1 port={} dbname=trob_hostile user=trob password={} "
                    "sslmode=disable",
                    port, server().get("password")),
        c.relations);
    ASSERT_TRUE(live.has_value()) << live.error().display();
    EXPECT_EQ(live->schema.relations.count("public.accounts"), 1u);
    EXPECT_EQ(look_alikes_run(), "none\n");
    auto printed = snapshot::parse_snapshot_json(
        run_psql(snapshot::collector_script(c.relations), "", "trob_hostile", port));
    ASSERT_TRUE(printed.has_value()) << printed.error();
    EXPECT_EQ(printed->schema.relations, live->schema.relations);
    EXPECT_EQ(look_alikes_run(), "none\n");
  }
}

TEST(LiveCollection, LooksNamesUpInPgCatalogWhateverTheSearchPath) {
  REQUIRE_SERVER();
  ASSERT_NO_FATAL_FAILURE(plant_look_alikes());
  // The look-alikes are live: a query of the role's own finds them first.
  EXPECT_EQ(run_psql("select lower('X') || 'y';", "", "trob_hostile"), "xy\n");
  EXPECT_EQ(look_alikes_run(), "lower, ||\n");
  ASSERT_NO_FATAL_FAILURE(expect_no_look_alike_runs(server().get("port")));
}

// Behind a pooler in transaction mode every transaction may run on another
// server connection, which has the database's own search_path: a setting
// made on its own does not reach the statement after it.
TEST(LiveCollection, LooksNamesUpInPgCatalogBehindAPooler) {
  REQUIRE_SERVER();
  if (server().get("pooler_port").empty()) {
    GTEST_SKIP() << server().get("pooler_skip");
  }
  plant_look_alikes();
  const std::string pooler = server().get("pooler_port");
  EXPECT_EQ(run_psql("set search_path = pg_catalog, pg_temp;\nselect lower('X');", "",
                     "trob_hostile", pooler),
            "x\n");
  EXPECT_EQ(look_alikes_run(), "lower\n");
  ASSERT_NO_FATAL_FAILURE(expect_no_look_alike_runs(pooler));
}

// A database whose owner made SJIS its client encoding: the document comes
// back as UTF-8 all the same, from the live collection (whatever the string
// asks for) and from the printed script run by psql, which takes the
// database's setting when its output is no terminal.
TEST(LiveCollection, ReadsTheDocumentAsUtf8WhateverTheClientEncoding) {
  REQUIRE_SERVER();
  ASSERT_EQ(run_admin_sql("postgres", R"(
DROP DATABASE IF EXISTS trob_sjis;
CREATE DATABASE trob_sjis;
)"),
            "");
  ASSERT_EQ(run_admin_sql("trob_sjis", R"(
CREATE TABLE public."注文" (id integer PRIMARY KEY, "品名" text);
CREATE TABLE public."café" (id integer);
GRANT SELECT ON ALL TABLES IN SCHEMA public TO trob;
ALTER DATABASE trob_sjis SET client_encoding = 'SJIS';
)"),
            "");
  // The setting holds for psql: the name comes back in SJIS.
  EXPECT_EQ(run_psql("select pg_catalog.convert_from('\\xe6b3a8e69687', 'UTF8');", "", "trob_sjis"),
            "\x92\x8d\x95\xb6\n");
  const std::string dsn =
      fmt::format("host=127.0.0.1 port={} dbname=trob_sjis user=trob password={} sslmode=disable",
                  server().get("port"), server().get("password"));
  struct Case {
    std::string name;
    std::string extra;
    std::vector<std::string> relations;
  };
  const std::vector<Case> cases = {
      {"every relation", "", {}},
      {"a string that asks for SJIS", " client_encoding=SJIS", {}},
      {"a relation named in the script", "", {"注文"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto live = collect_snapshot(dsn + c.extra, c.relations);
    ASSERT_TRUE(live.has_value()) << live.error().display();
    ASSERT_EQ(live->schema.relations.count("public.注文"), 1u);
    EXPECT_EQ(live->schema.relations.count("public.café"), c.relations.empty() ? 1u : 0u);
    EXPECT_EQ(live->schema.relations.at("public.注文").columns.at(1).name, "品名");
    auto printed = snapshot::parse_snapshot_json(
        run_psql(snapshot::collector_script(c.relations), "", "trob_sjis"));
    ASSERT_TRUE(printed.has_value()) << printed.error();
    EXPECT_EQ(printed->schema.relations, live->schema.relations);
  }
  run_admin_sql("postgres", "DROP DATABASE trob_sjis WITH (FORCE);");
}

// The connection string means what it means to psql: words are separated by
// ASCII white space alone, so a no-break space is part of a value.
TEST(LiveCollection, ReadsTheConnectionStringAsPsqlDoes) {
  REQUIRE_SERVER();
  const std::string base =
      fmt::format("host=127.0.0.1 port={} dbname=trob_test user=trob password={} sslmode=disable",
                  server().get("port"), server().get("password"));
  const std::vector<std::string> extras = {
      "application_name=a\u00A0port=1",        "application_name=a\u2003port=1\u3000x",
      "application_name = 'it\\'s\u00A0mine'", "application_name=a\\ b\\\\c",
      "application_name='a b'\u00A0port=1",    "port=1\u00A0",
  };
  constexpr std::string_view QUERY =
      "select pg_catalog.current_setting('application_name') || '|' || "
      "pg_catalog.inet_server_port()";
  for (const std::string& extra : extras) {
    SCOPED_TRACE(extra);
    const std::string dsn = base + " " + extra;
    std::string ours;
    if (auto connection = connect_for_snapshot(dsn)) {
      const ClientLibrary& pq = **client_library();
      PGresult* result = pq.PQexec(connection->get(), std::string(QUERY).c_str());
      ours = pq.PQgetvalue(result, 0, 0);
      pq.PQclear(result);
    } else {
      ours = "error: " + connection.error().message;
    }
    std::string theirs = output_of(fmt::format("'{}' -X -tAq -d {} -c \"{}\" 2>&1",
                                               server().get("psql"), shell_word(dsn), QUERY));
    if (theirs.starts_with("psql: error: ")) {
      theirs = "error: " + theirs.substr(13);
    }
    EXPECT_EQ(ours + "\n", theirs);
  }
}

// A listener that takes the connection and never says a word.
class SilentListener {
 public:
  SilentListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int fd = socket_.get();
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  int port() const { return port_; }

 private:
  util::FileDescriptor socket_;
  int port_ = 0;
};

TEST(LiveCollection, GivesUpOnAServerThatNeverAnswers) {
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  struct Case {
    std::string name;
    std::string extra;
    std::string expected;
  };
  const std::string lead = fmt::format(
      "could not connect: connection to server at \"127.0.0.1\", port {} failed: timeout expired",
      listener.port());
  const std::vector<Case> cases = {
      {"the run's own limit, shortened here", "",
       lead + " (no answer within 2 seconds; set connect_timeout in the connection string to "
              "wait longer)"},
      {"the string's own limit", "connect_timeout=2", lead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result =
        collect_snapshot(fmt::format("host=127.0.0.1 port={} dbname=x user=x password=x {}",
                                     listener.port(), c.extra),
                         {}, 2);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.expected);
  }
}

// What a person at a terminal sees while connect_for_snapshot runs with the
// terminal as its standard input, answering the first prompt with the text.
std::string converse(const std::string& dsn, const std::string& answer) {
  int terminal = -1;
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) return "forkpty failed";
  if (child == 0) {
    auto connection = connect_for_snapshot(dsn);
    const std::string last = connection ? "connected" : connection.error().display();
    (void)::write(STDOUT_FILENO, last.data(), last.size());
    ::_exit(0);
  }
  std::string seen;
  bool answered = false;
  char buffer[512];
  while (true) {
    const ssize_t got = ::read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the child has gone
    seen.append(buffer, static_cast<std::size_t>(got));
    if (!answered && seen.find("Password for user ") != std::string::npos && seen.ends_with(": ")) {
      const std::string line = answer + "\n";
      (void)::write(terminal, line.data(), line.size());
      answered = true;
    }
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string out;
  for (char c : seen) {
    if (c != '\r') out += c;
  }
  return out;
}

TEST(LiveCollection, AsksAtTheTerminalForAPasswordTheStringLacks) {
  REQUIRE_SERVER();
  const std::string password = server().get("password");
  const std::string port = server().get("port");
  const std::string bare =
      fmt::format("host=127.0.0.1 port={} dbname=trob_test user=trob sslmode=disable", port);
  struct Case {
    std::string name;
    std::string dsn;
    std::string answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the right password", bare, password, "Password for user trob: \nconnected"},
      {"a wrong password", bare, "wrong-" + password,
       fmt::format("Password for user trob: \ncould not connect: connection to server at "
                   "\"127.0.0.1\", port {} failed: FATAL:  password authentication failed for "
                   "user \"trob\"",
                   port)},
      {"a password in the string is not asked for again", bare + " password=wrong", password,
       fmt::format("could not connect: connection to server at \"127.0.0.1\", port {} failed: "
                   "FATAL:  password authentication failed for user \"trob\"",
                   port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seen = converse(c.dsn, c.answer);
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(seen.find(password), std::string::npos) << "the typed password was echoed";
  }
}

TEST(LoadSystemRootCertificates, SaysWhatToDoWhenTheSystemHasNoTrustStore) {
  RootCertificates roots;
  auto missing = load_system_root_certificates(roots, "/nonexistent/ca-certificates.crt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "could not set up TLS: /nonexistent/ca-certificates.crt: No such file or directory: "
            "this system has no store of trusted root certificates. Install one (on Debian: "
            "apt-get install ca-certificates), or name the certificate of the server's authority "
            "with sslrootcert");
  if (fs::exists(DEFAULT_ROOT_CERTIFICATES)) {
    EXPECT_TRUE(load_system_root_certificates(roots, DEFAULT_ROOT_CERTIFICATES).has_value());
    EXPECT_GT(roots.certificates, 0u);
  }
}

}  // namespace
}  // namespace trob::snapshot_connect
