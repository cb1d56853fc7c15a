#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "snapshot/collector.h"
#include "snapshot/connect/connect.h"
#include "snapshot/snapshot.h"

namespace trob::snapshot_connect {
namespace {

namespace fs = std::filesystem;

// The shared server: the one ctest started (TROB_TEST_SERVER_INFO), or one
// this program starts on first use and stops at its end.
struct Server {
  std::map<std::string, std::string> info;
  std::string skip;
  std::string failure;
  bool ours = false;
  fs::path info_file;

  std::string get(const std::string& key) const {
    auto it = info.find(key);
    return it == info.end() ? std::string() : it->second;
  }
  fs::path dir() const { return get("dir"); }
};

std::map<std::string, std::string> read_info(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) {
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

Server& server() {
  static Server s = [] {
    Server out;
    const char* shared = std::getenv("TROB_TEST_SERVER_INFO");
    if (shared != nullptr && fs::exists(shared)) {
      out.info_file = shared;
    } else {
      out.ours = true;
      out.info_file = fs::temp_directory_path() / fmt::format("trob-pg-{}.info", getpid());
      const std::string command = fmt::format("'{}' start '{}' {}", TROB_TEST_SERVER_SCRIPT,
                                              out.info_file.string(), getpid());
      if (std::system(command.c_str()) != 0) {
        out.failure = "the test server did not start: " + command;
        return out;
      }
    }
    out.info = read_info(out.info_file);
    out.skip = out.get("skip");
    if (out.skip.empty() && out.get("port").empty()) {
      out.failure = "no test server is described in " + out.info_file.string();
    }
    return out;
  }();
  return s;
}

class ServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    Server& s = server();
    if (s.ours) {
      const std::string command =
          fmt::format("'{}' stop '{}'", TROB_TEST_SERVER_SCRIPT, s.info_file.string());
      (void)std::system(command.c_str());
    }
  }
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

// Runs the printed script through psql the way its comment tells a user to.
std::string run_psql(const std::string& script, const std::string& options) {
  const fs::path file = server().dir() / "collect.sql";
  std::ofstream(file) << script;
  const std::string command = fmt::format(
      "PGPASSWORD='{}' PGOPTIONS='{}' '{}' -X -tAq -h 127.0.0.1 -p {} -U trob -d trob_test -f '{}'",
      server().get("password"), options, server().get("psql"), server().get("port"), file.string());
  std::string out;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      out.append(buffer, n);
    }
    pclose(pipe);
  }
  return out;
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
       "audit_log, customers, daily_revenue, order_items, orders, orders_2024, orders_2025, "
       "products"},
      {"bare and qualified names in any case",
       {"Orders", "PUBLIC.Customers"},
       "",
       "customers, orders"},
      {"a qualified name of another schema", {"sales.customers", "nothing"}, "", ""},
      {"quotes and backslashes with standard_conforming_strings off",
       {"O'Brien", "x\\", "x\\'); select 1; --", "products"},
       "-c standard_conforming_strings=off",
       "products"},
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

TEST(LiveCollection, ReportsTheCatalogAsTheServerHasIt) {
  REQUIRE_SERVER();
  auto live = collect_snapshot(words_dsn("trob", "sslmode=disable"), {"customers", "orders"});
  ASSERT_TRUE(live.has_value()) << live.error().display();
  EXPECT_EQ(render(*live), R"(version 1, trob_test on 127.0.0.1/32 (live)
customers: public.customers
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
orders: sales.orders partitioned by RANGE (placed_at)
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
  const auto& customers = live->schema.relations.at("customers");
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

TEST(LiveCollection, ConnectsAsTheTlsPolicySays) {
  REQUIRE_SERVER();
  const fs::path dir = server().dir();
  const std::string ca = (dir / "ca.crt").string();
  const std::string other = (dir / "other.crt").string();
  const std::string not_pem = (dir / "server.ext").string();
  const fs::path home = dir / "home";
  fs::create_directories(home / ".postgresql");
  fs::copy_file(ca, home / ".postgresql/root.crt", fs::copy_options::overwrite_existing);
  const std::string port = server().get("port");
  const std::string password = server().get("password");
  std::string encoded_ca;
  for (char c : ca) {
    encoded_ca += c == '/' ? std::string("%2F") : std::string(1, c);
  }

  struct Case {
    std::string name;
    std::string dsn;
    std::map<std::string, std::string> environment;
    Outcome expected;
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
      {"require does not check the certificate",
       words_dsn("trob_tls", "sslmode=require sslrootcert=" + other),
       {},
       {"ok", ""}},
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
       {"Tls", "could not set up TLS: key values mismatch"}},
      {"client key file without a key",
       words_dsn("trob_tls", "sslcert=" + ca + " sslkey=" + ca),
       {},
       {"Tls", ca + ": no private key in the file"}},
  };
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

}  // namespace
}  // namespace trob::snapshot_connect
