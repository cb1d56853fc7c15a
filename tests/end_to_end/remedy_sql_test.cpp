// Every statement trob prints as a remedy for the committed plans, run on a
// real PostgreSQL server against the tables those plans read: a remedy that
// fails, or that only warns, is advice the user cannot follow.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "end_to_end/golden_cases.h"
#include "end_to_end/run_trob.h"
#include "support/test_support.h"

namespace trob::testing {
namespace {

namespace fs = std::filesystem;

// Where the tables of a case's plans come from.
enum class Tables {
  captured,  // tests/fixtures/pg15/schema.sql, the database of capture.sh
  realdb,    // tests/fixtures/schema/realdb/pg_dump.sql, the database of its plans
};

struct RemedyCase {
  std::string name;
  fs::path cwd;
  std::vector<std::vector<std::string>> runs;  // the arguments of each trob run
  Tables tables = Tables::captured;
  // A dump that the runs read as their schema, loaded in place of the
  // captured database's: its remedies name its tables.
  std::optional<fs::path> dump;
};

void PrintTo(const RemedyCase& c, std::ostream* out) { *out << c.name; }

struct Remedy {
  std::string rule_id;
  std::string sql;
  bool operator==(const Remedy&) const = default;
};

std::vector<std::string> as_json(std::vector<std::string> args) {
  const auto mode = std::find(args.begin(), args.end(), "-o");
  if (mode != args.end() && mode + 1 != args.end()) {
    mode[1] = "json";
  } else {
    args.insert(args.begin(), {"-o", "json"});
  }
  return args;
}

std::vector<RemedyCase> remedy_cases() {
  std::vector<RemedyCase> cases;
  for (const std::string& golden : golden_cases()) {
    const fs::path dir = fs::path(TROB_GOLDEN_DIR) / golden;
    const std::vector<std::string> args = as_json(read_args(dir / "args"));
    RemedyCase c{"golden_" + golden, dir, {args}, Tables::captured, std::nullopt};
    const auto schema =
        std::find_if(args.begin(), args.end(), [](const std::string& a) { return a == "-s"; });
    if (schema != args.end() && schema + 1 != args.end() && schema[1].ends_with(".sql")) {
      c.dump = dir / schema[1];
    }
    cases.push_back(std::move(c));
  }
  std::vector<fs::path> captured;
  for (const auto& entry : fs::directory_iterator(fixtures_dir() / "pg15")) {
    if (fs::exists(entry.path() / "plan.json")) captured.push_back(entry.path());
  }
  std::sort(captured.begin(), captured.end());
  for (const fs::path& dir : captured) {
    std::vector<std::vector<std::string>> runs = {{"-o", "json", "plan.json"}};
    std::vector<std::string> full = {"-o", "json", "-s", "../schema.sql"};
    if (fs::exists(dir / "query.sql")) full.insert(full.end(), {"-q", "query.sql"});
    full.push_back("plan.json");
    runs.push_back(std::move(full));
    cases.push_back(
        {"pg15_" + dir.filename().string(), dir, std::move(runs), Tables::captured, std::nullopt});
  }
  const fs::path realdb = fixtures_dir() / "schema" / "realdb";
  std::vector<fs::path> plans;
  for (const auto& entry : fs::directory_iterator(realdb / "plans")) {
    if (entry.path().extension() == ".json") plans.push_back(entry.path());
  }
  std::sort(plans.begin(), plans.end());
  for (const fs::path& plan : plans) {
    const std::string file = "plans/" + plan.filename().string();
    cases.push_back({"realdb_" + plan.stem().string(),
                     realdb,
                     {{"-o", "json", "-s", "snapshot.json", file},
                      {"-o", "json", "-s", "tree", file},
                      {"-o", "json", "-s", "pg_dump.sql", file}},
                     Tables::realdb,
                     std::nullopt});
  }
  return cases;
}

std::vector<Remedy> remedy_statements(const std::string& json) {
  std::vector<Remedy> statements;
  rapidjson::Document document;
  document.Parse(json.data(), json.size());
  EXPECT_FALSE(document.HasParseError()) << json;
  if (document.HasParseError() || !document.IsObject()) return statements;
  for (const auto& finding : document["findings"].GetArray()) {
    const auto& remedy = finding["remedy"];
    if (remedy.IsNull() || remedy["sql"].IsNull()) continue;
    statements.push_back({finding["rule_id"].GetString(), remedy["sql"].GetString()});
  }
  return statements;
}

// What a statement says outside its comment lines, in lower case.
std::string without_comments(const std::string& sql) {
  std::string kept;
  std::size_t start = 0;
  while (start <= sql.size()) {
    const std::size_t end = std::min(sql.find('\n', start), sql.size());
    const std::string line = sql.substr(start, end - start);
    const std::size_t comment = line.find("--");
    kept += line.substr(0, comment) + "\n";
    start = end + 1;
  }
  std::transform(kept.begin(), kept.end(), kept.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return kept;
}

// psql on the test server as its superuser; what it wrote to standard
// error lands in `err`.
struct Psql {
  fs::path work;

  int run(const std::string& database, const std::string& args, std::string& err) const {
    const TestServer& server = test_server();
    const fs::path err_file = work / "psql.err";
    const std::string command = "'" + server.get("psql") + "' -X -q -v ON_ERROR_STOP=1 -h '" +
                                server.dir().string() + "' -p " + server.get("port") +
                                " -U postgres -d " + database + " " + args + " >/dev/null 2>'" +
                                err_file.string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream in(err_file);
    err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return status;
  }

  void must(const std::string& database, const std::string& args) const {
    std::string err;
    ASSERT_EQ(run(database, args, err), 0) << args << "\n" << err;
  }

  void file(const std::string& database, const fs::path& sql) const {
    must(database, "-f '" + sql.string() + "'");
  }
};

void load_tables(const Psql& psql, const std::string& database, const RemedyCase& c) {
  if (c.dump) {
    psql.file(database, *c.dump);
    return;
  }
  if (c.tables == Tables::captured) {
    psql.file(database, fixtures_dir() / "pg15" / "schema.sql");
    return;
  }
  // The whole database as pg_dump wrote it: its DDL tree leaves out the
  // tables that data.sql makes.
  psql.file(database, fixtures_dir() / "schema" / "realdb" / "pg_dump.sql");
}

class RemedySql : public ::testing::TestWithParam<RemedyCase> {};

TEST_P(RemedySql, RunsOnTheServer) {
  const RemedyCase& c = GetParam();

  std::vector<Remedy> statements;
  for (const auto& args : c.runs) {
    TrobStreams streams;
    streams.cwd = c.cwd;
    const TrobRun run = run_trob(args, streams);
    ASSERT_EQ(run.status, 0) << run.err;
    for (Remedy& remedy : remedy_statements(run.out)) {
      if (std::find(statements.begin(), statements.end(), remedy) == statements.end()) {
        statements.push_back(std::move(remedy));
      }
    }
  }
  // The server is asked for only now: a program of its own starts one, and
  // most cases print no statement.
  if (statements.empty()) return;
  const TestServer& server = test_server();
  if (!server.skip.empty()) GTEST_SKIP() << server.skip;
  ASSERT_EQ(server.failure, "");

  // A database of its own, so that cases run side by side and a statement
  // that must run outside a transaction changes nothing another case sees.
  std::string database = "remedy_" + c.name;
  std::transform(database.begin(), database.end(), database.begin(),
                 [](unsigned char ch) { return std::isalnum(ch) ? std::tolower(ch) : '_'; });
  database = database.substr(0, 63);
  const fs::path work = fs::temp_directory_path() / ("trob-remedy-" + std::to_string(getpid()));
  fs::create_directories(work);
  const Psql psql{work};
  psql.must("postgres", "-c 'drop database if exists " + database + "'");
  psql.must("postgres", "-c 'create database " + database + "'");
  load_tables(psql, database, c);

  for (const auto& [rule_id, sql] : statements) {
    SCOPED_TRACE(rule_id + ": " + sql);
    // Anything that changes the schema runs in a transaction that is rolled
    // back; CREATE INDEX CONCURRENTLY and VACUUM cannot, and run on the
    // scratch database as they stand.
    const std::string said = without_comments(sql);
    const bool outside =
        said.find("concurrently") != std::string::npos || said.find("vacuum") != std::string::npos;
    const fs::path file = work / "remedy.sql";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << (outside ? sql + "\n" : "begin;\n" + sql + "\nrollback;\n");
    std::string err;
    const int status = psql.run(database, "-f '" + file.string() + "'", err);
    EXPECT_EQ(status, 0) << err;
    // A warning is a statement that did not do what it says (a `set local`
    // outside a transaction, say).
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
  }
  psql.must("postgres", "-c 'drop database " + database + "'");
  fs::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemedySql, ::testing::ValuesIn(remedy_cases()),
                         [](const ::testing::TestParamInfo<RemedyCase>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The bloat finding's diagnostic queries read the server's own views, which
// no capture can hold still: a snapshot of the captured database with dead
// tuples in the table its plan reads makes the finding, and the server runs
// what it prints.
TEST(RemedySqlBloat, DiagnosticQueriesRunOnTheServer) {
  const TestServer& server = test_server();
  if (!server.skip.empty()) GTEST_SKIP() << server.skip;
  ASSERT_EQ(server.failure, "");
  const fs::path realdb = fixtures_dir() / "schema" / "realdb";
  rapidjson::Document snapshot;
  const std::string text = read_file(realdb / "snapshot.json");
  snapshot.Parse(text.data(), text.size());
  ASSERT_FALSE(snapshot.HasParseError());
  snapshot["relations"]["public.café"]["stats"]["dead_tuples"].SetDouble(60000);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  snapshot.Accept(writer);
  const fs::path work = fs::temp_directory_path() / ("trob-bloat-" + std::to_string(getpid()));
  fs::create_directories(work);
  std::ofstream(work / "snapshot.json", std::ios::binary) << buffer.GetString();

  TrobStreams streams;
  streams.cwd = realdb;
  const TrobRun run =
      run_trob({"-o", "json", "-s", (work / "snapshot.json").string(), "plans/cafe.json"}, streams);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<Remedy> bloat;
  for (Remedy& remedy : remedy_statements(run.out)) {
    if (remedy.rule_id == "table-bloat") bloat.push_back(std::move(remedy));
  }
  ASSERT_EQ(bloat.size(), 1u) << run.out;

  const std::string database = "remedy_bloat";
  const Psql psql{work};
  psql.must("postgres", "-c 'drop database if exists " + database + "'");
  psql.must("postgres", "-c 'create database " + database + "'");
  psql.file(database, realdb / "pg_dump.sql");
  // It vacuums, so it runs outside a transaction.
  std::ofstream(work / "remedy.sql", std::ios::binary) << bloat.front().sql << "\n";
  std::string err;
  EXPECT_EQ(psql.run(database, "-f '" + (work / "remedy.sql").string() + "'", err), 0)
      << bloat.front().sql << "\n"
      << err;
  EXPECT_EQ(err, "");
  psql.must("postgres", "-c 'drop database " + database + "'");
  fs::remove_all(work);
}

class ServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { stop_test_server_if_ours(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

}  // namespace
}  // namespace trob::testing
