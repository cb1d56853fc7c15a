#include "schema/load/schema_load.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace trob::schema_load {
namespace {

namespace fs = std::filesystem;

// A private directory for one test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "trob-load-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

  void write(const fs::path& relative, std::string_view content) const {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The source, then each relation with its columns and its number of
// constraints; the test's own directory shows as ROOT.
std::string summary(const std::expected<schema::Schema, SchemaError>& loaded,
                    const fs::path& root) {
  std::string out;
  if (!loaded) {
    out = "error: " + display_schema_error(loaded.error());
  } else {
    out = display_schema_source(loaded->source);
    for (const auto& [key, relation] : loaded->relations) {
      std::vector<std::string> columns;
      for (const auto& column : relation.columns) columns.push_back(column.name);
      out += fmt::format("; {}[{}]", key, fmt::join(columns, " "));
      if (!relation.constraints.empty()) out += fmt::format(" {}c", relation.constraints.size());
    }
  }
  return replace_all(out, root.string(), "ROOT");
}

constexpr std::string_view SNAPSHOT = R"({
  "trob_snapshot": 1,
  "relations": {"orders": {"name": "orders", "columns": [], "indexes": [], "constraints": []}},
  "source": {"kind": "live", "description": "shop on db1:5432", "collected_at_unix_seconds": 5}
})";

TEST(LoadSchemaSource, TellsTheSourcesApartAndReadsThem) {
  TempDir dir;
  dir.write("tree/a/b.sql", "CREATE TABLE orders (a int PRIMARY KEY);");
  dir.write("tree/a.sql", "CREATE TABLE orders (b int UNIQUE); CREATE TABLE items (x int);");
  dir.write("tree/x.SQL", "CREATE TABLE upper_ext (x int);");
  dir.write("tree/.hidden.sql", "CREATE TABLE hidden (x int);");
  dir.write("tree/.git/config.sql", "CREATE TABLE in_git (x int);");
  dir.write("tree/.archive/old.sql", "CREATE TABLE archived (x int);");
  dir.write("tree/a/notes.txt", "CREATE TABLE notes (x int);");
  fs::create_directory_symlink(dir.path() / "tree", dir.path() / "tree/a/loop");
  dir.write("views/v.sql", "CREATE VIEW v AS SELECT 1; GRANT SELECT ON v TO x;");
  fs::create_directory(dir.path() / "empty");
  dir.write("dangling/ok.sql", "CREATE TABLE ok (x int);");
  fs::create_symlink(dir.path() / "nowhere.sql", dir.path() / "dangling/broken.sql");
  dir.write("dump.sql", "\\connect shop\nCREATE TABLE t (a int);\n");
  dir.write("schema.JSON", "CREATE TABLE upper_json (a int);");
  dir.write(".json", "CREATE TABLE hidden_json (a int);");
  dir.write("user@host:x.sql", "CREATE TABLE at_colon (a int);");
  dir.write("views.sql", "CREATE FUNCTION f() RETURNS int LANGUAGE sql AS 'SELECT 1';");
  dir.write("bad.sql", "CREATE TABLE t (a int); -- \xff\n");
  dir.write("snapshot.json", SNAPSHOT);
  dir.write(
      "v2.json",
      R"({"trob_snapshot": 2, "relations": {}, "source": {"kind": "snapshot", "description": ""}})");
  dir.write("empty.json",
            R"({"relations": {}, "source": {"kind": "snapshot", "description": "nothing"}})");
  dir.write("broken.json", "{\"relations\": {},\n  \"source\": }");
  dir.write("array.json", "  \n[1, 2]");

  struct Case {
    std::string name;
    fs::path value;
    std::optional<std::string> ref;
    std::string expected;
  };
  const fs::path fixtures = testing::fixtures_dir();
  const std::vector<Case> cases = {
      {"schema tree", dir.path() / "tree", std::nullopt,
       "ROOT/tree (schema tree); public.items[x]; public.orders[b] 2c"},
      {"schema tree with a ref", dir.path() / "tree", "main",
       "ROOT/tree (schema tree); public.items[x]; public.orders[b] 2c"},
      {"tree of views", dir.path() / "views", std::nullopt,
       "error: ROOT/views declared no tables \u2014 trob reads a tree of SQL, a pg_dump -s file, "
       "or a trob snapshot"},
      {"empty directory", dir.path() / "empty", std::nullopt,
       "error: ROOT/empty declared no tables \u2014 trob reads a tree of SQL, a pg_dump -s file, "
       "or a trob snapshot"},
      {"unreadable file in a tree", dir.path() / "dangling", std::nullopt,
       "error: could not read ROOT/dangling/broken.sql: No such file or directory"},
      {"dump file", dir.path() / "dump.sql", "main", "ROOT/dump.sql (pg_dump file); public.t[a]"},
      {"extension in capitals", dir.path() / "schema.JSON", std::nullopt,
       "ROOT/schema.JSON (pg_dump file); public.upper_json[a]"},
      {"hidden json", dir.path() / ".json", std::nullopt,
       "ROOT/.json (pg_dump file); public.hidden_json[a]"},
      {"existing file with @ and :", dir.path() / "user@host:x.sql", std::nullopt,
       "ROOT/user@host:x.sql (pg_dump file); public.at_colon[a]"},
      {"dump without tables", dir.path() / "views.sql", std::nullopt,
       "error: ROOT/views.sql declared no tables \u2014 trob reads a tree of SQL, a pg_dump -s "
       "file, or a trob snapshot"},
      {"not UTF-8", dir.path() / "bad.sql", std::nullopt,
       "error: could not read ROOT/bad.sql: the file is not valid UTF-8"},
      {"missing", dir.path() / "nope.sql", std::nullopt, "error: no schema at ROOT/nope.sql"},
      {"live snapshot", dir.path() / "snapshot.json", std::nullopt,
       "shop on db1:5432 (snapshot); public.orders[]"},
      {"empty snapshot", dir.path() / "empty.json", std::nullopt, "nothing (snapshot)"},
      {"other format version", dir.path() / "v2.json", std::nullopt,
       "error: invalid snapshot: this document is snapshot format 2, and this trob reads format "
       "1. Re-collect it with a matching `trob snapshot`"},
      {"broken snapshot", dir.path() / "broken.json", std::nullopt,
       "error: invalid snapshot: line 2, column 13: invalid JSON: invalid value"},
      {"an array", dir.path() / "array.json", std::nullopt,
       "error: invalid snapshot: that looks like an EXPLAIN plan in JSON, not a schema. The plan "
       "goes in the plan input; a schema is a pg_dump -s file or a `trob snapshot` document"},
      {"a JSON plan", fixtures / "pg15/seq-scan-discards/plan.json", std::nullopt,
       "error: invalid snapshot: that looks like an EXPLAIN plan in JSON, not a schema. The plan "
       "goes in the plan input; a schema is a pg_dump -s file or a `trob snapshot` document"},
      {"real pg_dump output", fixtures / "schema/pg_dump.sql", std::nullopt,
       fmt::format("{} (pg_dump file); public.audit_log[id table_name row_id action logged_at "
                   "detail] 1c; public.customers[id email name country profile created_at] 2c; "
                   "sales.daily_revenue[]; "
                   "sales.order_items[order_id placed_at line product_id quantity] 4c; "
                   "sales.orders[id customer_id status amount placed_at shipped_at note] 3c; "
                   "sales.orders_2024[id customer_id status amount placed_at shipped_at note] 3c; "
                   "sales.orders_2025[id customer_id status amount placed_at shipped_at note] 3c; "
                   "sales.products[id sku price tags] 3c",
                   (fixtures / "schema/pg_dump.sql").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary(load_schema_source(c.value.string(), c.ref), dir.path()), c.expected);
  }
}

TEST(IsGitUrl, SchemesAndScpLikeFormsThatNameNoLocalPath) {
  TempDir dir;
  dir.write("user@host:x.sql", "");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.org/shop.git", true},
      {"http://example.org/shop.git", true},
      {"ssh://git@example.org/shop.git", true},
      {"git://example.org/shop.git", true},
      {"git+ssh://example.org/shop.git", true},
      {"git@example.org:team/shop.git", true},
      {(dir.path() / "user@host:x.sql").string(), false},
      {"HTTPS://example.org/shop.git", false},
      {"file:///srv/shop.git", true},
      {"schema/", false},
      {"dump.sql", false},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(is_git_url(value), expected);
  }
}

int run(const std::string& command) { return std::system(command.c_str()); }

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(CloneSchemaRepository, ClonesReadsAndRemovesTheClone) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  const std::string git =
      fmt::format("git -C '{}' -c user.name=t -c user.email=t@example.org ", repo.string());
  dir.write("repo/schema/orders.sql", "CREATE TABLE orders (id int PRIMARY KEY);");
  ASSERT_EQ(run(fmt::format("git init -q -b main '{}'", repo.string())), 0);
  ASSERT_EQ(run(git + "add -A && " + git + "commit -q -m one && " + git + "tag v1"), 0);
  const std::string v1 = output_of(git + "rev-parse --short HEAD");
  dir.write("repo/schema/items.sql", "CREATE TABLE items (id int);");
  ASSERT_EQ(run(git + "add -A && " + git + "commit -q -m two"), 0);
  const std::string head = output_of(git + "rev-parse --short HEAD");
  dir.write("repo-views/v.sql", "CREATE VIEW v AS SELECT 1;");
  const fs::path views = dir.path() / "repo-views";
  ASSERT_EQ(run(fmt::format("git init -q '{0}' && git -C '{0}' add -A && git -C '{0}' -c "
                            "user.name=t -c user.email=t@example.org commit -q -m v",
                            views.string())),
            0);
  const std::string views_head =
      output_of(fmt::format("git -C '{}' rev-parse --short HEAD", views.string()));
  const std::string v1_full = output_of(git + "rev-parse v1");

  // A file:// address clones as a remote would, shallowly.
  const std::string repo_url = "file://" + repo.string();
  fs::create_directory(dir.path() / "tmp");
  fs::create_directory(dir.path() / "no-git");
  const ScopedEnv tmpdir("TMPDIR", (dir.path() / "tmp").string());
  // git's messages are compared as the untranslated ones.
  const ScopedEnv locale("LC_ALL", "C");

  struct Case {
    std::string name;
    std::string address;
    std::optional<std::string> ref;
    std::string path;  // PATH for the run; empty keeps the test's own
    std::string expected;
  };
  const std::string only_v1 = fmt::format("({}) (git repository); public.orders[id] 1c", v1);
  const std::vector<Case> cases = {
      {"head", repo_url, std::nullopt, "",
       fmt::format(
           "file://ROOT/repo at {} (git repository); public.items[id]; public.orders[id] 1c",
           head)},
      {"tag", repo_url, "v1", "", "file://ROOT/repo at v1 " + only_v1},
      {"branch", repo_url, "main", "",
       fmt::format(
           "file://ROOT/repo at main ({}) (git repository); public.items[id]; public.orders[id] 1c",
           head)},
      {"full ref of a branch", repo_url, "refs/heads/main", "",
       fmt::format("file://ROOT/repo at refs/heads/main ({}) (git repository); public.items[id]; "
                   "public.orders[id] 1c",
                   head)},
      {"full ref of a tag", repo_url, "refs/tags/v1", "",
       "file://ROOT/repo at refs/tags/v1 " + only_v1},
      {"full commit id", repo_url, v1_full, "",
       fmt::format("file://ROOT/repo at {} {}", v1_full, only_v1)},
      {"abbreviated commit id", repo.string(), v1, "",
       fmt::format("ROOT/repo at {} {}", v1, only_v1)},
      {"no tables", views.string(), std::nullopt, "",
       fmt::format("error: ROOT/repo-views at {} declared no tables \u2014 trob reads a tree of "
                   "SQL, a pg_dump -s file, or a trob snapshot",
                   views_head)},
      {"no such repository", (dir.path() / "nope").string(), std::nullopt, "",
       "error: could not fetch the schema: git clone failed: fatal: repository 'ROOT/nope' does "
       "not exist"},
      {"no such ref", repo_url, "v9", "",
       "error: could not fetch the schema: git fetch failed: fatal: couldn't find remote ref v9"},
      {"no such commit", repo_url, "0123abc", "",
       "error: could not fetch the schema: git fetch failed: fatal: couldn't find remote ref "
       "0123abc"},
      {"ref like an option", repo.string(), "--upload-pack=touch x", "",
       "error: could not fetch the schema: refusing the ref --upload-pack=touch x: it begins with "
       "\"-\""},
      {"address like an option", "-oProxyCommand=touch x@h:r", std::nullopt, "",
       "error: could not fetch the schema: refusing the address -oProxyCommand=touch x@h:r: it "
       "begins with \"-\""},
      {"git not installed", repo.string(), std::nullopt, (dir.path() / "no-git").string(),
       "error: could not fetch the schema: could not run git: No such file or directory"},
      {"git not installed, with a ref", repo.string(), "v1", (dir.path() / "no-git").string(),
       "error: could not fetch the schema: could not run git: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> path;
    if (!c.path.empty()) path.emplace("PATH", c.path);
    EXPECT_EQ(summary(clone_schema_repository(c.address, c.ref), dir.path()), c.expected);
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << "a clone directory was left behind";
  }
}

TEST(CloneSchemaRepository, ShowsNoCredentialsOfTheAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://deploy:TOKEN@example.org/shop.git", "https://example.org/shop.git"},
      {"https://TOKEN@example.org:8443/shop.git", "https://example.org:8443/shop.git"},
      {"ssh://git@example.org/shop.git", "ssh://example.org/shop.git"},
      {"https://example.org/a@b.git", "https://example.org/a@b.git"},
      {"git@example.org:team/shop.git", "git@example.org:team/shop.git"},
      {"fatal: unable to access 'https://u:p%40ss@h/x.git/': refused, see https://u:p@other/",
       "fatal: unable to access 'https://h/x.git/': refused, see https://other/"},
      {"no address here: a@b", "no address here: a@b"},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(without_credentials(text), shown);
  }

  // A real git that cannot reach the host, and a stand-in that repeats the
  // address as given, which some transports do.
  TempDir dir;
  fs::create_directory(dir.path() / "tmp");
  dir.write("bin/git", R"(#!/bin/sh
for last; do :; done
case "$*" in
  *fetch*) echo "fatal: could not read from 'https://deploy:TOKEN@example.org/shop.git'" >&2; exit 1;;
  *clone*) mkdir -p "$last"; echo 'CREATE TABLE t (a int);' > "$last/t.sql";;
  *rev-parse*) echo abc1234;;
esac
)");
  fs::permissions(dir.path() / "bin/git", fs::perms::owner_all);
  const ScopedEnv tmpdir("TMPDIR", (dir.path() / "tmp").string());
  const ScopedEnv locale("LC_ALL", "C");
  struct Case {
    std::string name;
    std::string address;
    std::optional<std::string> ref;
    bool stand_in;
    std::string expected;
  };
  const std::vector<Case> runs = {
      {"a host that refuses", "https://deploy:TOKEN@127.0.0.1:1/shop.git", std::nullopt, false,
       "error: could not fetch the schema: git clone failed: fatal: unable to access "
       "'https://127.0.0.1:1/shop.git/': Failed to connect to 127.0.0.1 port 1"},
      {"the description", "https://deploy:TOKEN@example.org/shop.git", std::nullopt, true,
       "https://example.org/shop.git at abc1234 (git repository); public.t[a]"},
      {"git's message", "https://deploy:TOKEN@example.org/shop.git", "main", true,
       "error: could not fetch the schema: git fetch failed: fatal: could not read from "
       "'https://example.org/shop.git'"},
      {"a refused address", "-x https://deploy:TOKEN@example.org/shop.git", std::nullopt, true,
       "error: could not fetch the schema: refusing the address -x https://example.org/shop.git: "
       "it begins with \"-\""},
  };
  for (const auto& c : runs) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> path;
    if (c.stand_in) path.emplace("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
    const std::string got = summary(clone_schema_repository(c.address, c.ref), dir.path());
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
    EXPECT_EQ(got.find("TOKEN"), std::string::npos) << got;
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << "a clone directory was left behind";
  }
}

TEST(CloneSchemaRepository, ReadsNothingOutsideTheClone) {
  TempDir dir;
  dir.write("outside/secret.sql", "CREATE TABLE secret (x int);");
  const fs::path repo = dir.path() / "repo";
  dir.write("repo/schema/orders.sql", "CREATE TABLE orders (id int);");
  dir.write("repo/schema/items.sql", "CREATE TABLE items (id int);");
  fs::create_symlink(dir.path() / "outside/secret.sql", repo / "schema/leak.sql");
  fs::create_symlink("../../outside/secret.sql", repo / "schema/up.sql");
  fs::create_symlink("/", repo / "root");
  fs::create_symlink(dir.path() / "outside", repo / "outside");
  fs::create_symlink("/dev/zero", repo / "zero.sql");
  fs::create_symlink("items.sql", repo / "schema/again.sql");
  fs::create_directory_symlink("schema", repo / "inner");
  const std::string git =
      fmt::format("git -C '{}' -c user.name=t -c user.email=t@example.org ", repo.string());
  ASSERT_EQ(run(fmt::format("git init -q -b main '{}'", repo.string())), 0);
  ASSERT_EQ(run(git + "add -A && " + git + "commit -q -m one"), 0);
  fs::create_directory(dir.path() / "tmp");
  const ScopedEnv tmpdir("TMPDIR", (dir.path() / "tmp").string());

  auto cloned = clone_schema_repository("file://" + repo.string(), std::nullopt);
  const std::string got = summary(cloned, dir.path());
  EXPECT_TRUE(got.ends_with("(git repository); public.items[id]; public.orders[id]")) << got;

  // The same tree named as a local directory is the user's: its links are
  // followed, but only regular files are read, so neither a device nor a
  // FIFO stops the walk. The link to / is left out of it.
  fs::remove(repo / "root");
  ASSERT_EQ(::mkfifo((repo / "schema/pipe.sql").c_str(), 0600), 0);
  EXPECT_EQ(summary(load_schema_source(repo.string(), std::nullopt), dir.path()),
            "ROOT/repo (schema tree); public.items[id]; public.orders[id]; public.secret[x]");
  EXPECT_EQ(
      summary(load_schema_tree(repo, schema::SourceKind::git, "clone", TreeLinks::within_tree),
              dir.path()),
      "clone (git repository); public.items[id]; public.orders[id]");
}

// A small repository whose tree holds far more than a schema tree may: many
// names for one large blob that compresses to almost nothing. Only the SQL
// files that loading reads are written, and only once their sizes, listed
// first, fit the limits. A wrapper around the real git notes how much the
// clone directory holds after each checkout.
TEST(CloneSchemaRepository, WritesOnlyTheSqlFilesWithinTheLimits) {
  TempDir dir;
  const std::string real_git = output_of("command -v git");
  ASSERT_FALSE(real_git.empty());
  const fs::path log = dir.path() / "written.log";
  dir.write("bin/git", fmt::format(R"(#!/bin/sh
'{0}' "$@"; status=$?
case "$*" in
  *" checkout "*) [ "$1" = --literal-pathspecs ] && du -sk --exclude=.git "$3" | cut -f1 >> '{1}';;
esac
exit $status
)",
                                   real_git, log.string()));
  fs::permissions(dir.path() / "bin/git", fs::perms::owner_all);

  // Each case is a repository: its files by name, "@size" for a file of that
  // many zero bytes, "->target" for a link.
  constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;
    std::string written;  // per checkout, "small" when the clone holds less than 1 MiB
  };
  std::vector<std::pair<std::string, std::string>> copies = {
      {"schema.sql", "CREATE TABLE orders (id int);"}};
  for (int i = 0; i < 300; ++i) copies.emplace_back(fmt::format("data/copy{:03}.csv", i), "@1");
  std::vector<std::pair<std::string, std::string>> sql_copies = copies;
  for (int i = 0; i < 300; ++i) sql_copies.emplace_back(fmt::format("dump/copy{:03}.sql", i), "@1");
  const std::vector<Case> cases = {
      {"300 MiB of copies of one blob beside the schema", copies,
       "file://ROOT/repo at case0 (HEX) (git repository); public.orders[id]", "small\n"},
      {"300 MiB of copies of one blob as SQL files", sql_copies,
       "error: could not read file://ROOT/repo: its SQL files hold more than 256 MiB together, "
       "the most trob reads from one schema tree",
       ""},
      {"one SQL file beyond the limit of a file",
       {{"schema.sql", "CREATE TABLE orders (id int);"}, {"big.sql", "@65"}},
       "error: could not read big.sql in file://ROOT/repo: the file holds more than 64 MiB, the "
       "most trob reads from one schema file",
       ""},
      {"links and hidden directories",
       {{"schema.sql", "->defs/orders.ddl"},
        {"defs/orders.ddl", "CREATE TABLE orders (id int);"},
        {"defs/chain.sql", "->../again.sql"},
        {"again.sql", "->defs/items.txt"},
        {"defs/items.txt", "CREATE TABLE items (id int);"},
        {".hidden/secret.sql", "CREATE TABLE secret (id int);"},
        {"defs/.secret.sql", "CREATE TABLE secret (id int);"},
        {"leak.sql", "->../../outside.sql"}},
       "file://ROOT/repo at case3 (HEX) (git repository); public.items[id]; public.orders[id]",
       "small\nsmall\n"},
  };
  fs::create_directory(dir.path() / "tmp");
  const ScopedEnv tmpdir("TMPDIR", (dir.path() / "tmp").string());
  const ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  const ScopedEnv locale("LC_ALL", "C");
  // One repository, a branch for each case, so that the large blobs are
  // stored once. Blobs go in by hash-object and update-index, so no file of
  // the repository is ever written out here.
  const fs::path repo = dir.path() / "repo";
  const std::string git = fmt::format("'{}' -C '{}' ", real_git, repo.string());
  ASSERT_EQ(run(fmt::format("'{}' init -q '{}'", real_git, repo.string())), 0);
  std::map<std::string, std::string> large;
  for (const std::string size : {"1", "65"}) {
    large["@" + size] = output_of(fmt::format("head -c {} /dev/zero | {} hash-object -w --stdin",
                                              std::stoull(size) * MIB, git));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    fs::remove(log);
    std::string small_files;
    for (std::size_t f = 0; f < c.files.size(); ++f) {
      const std::string& content = c.files[f].second;
      if (content.starts_with("@")) continue;
      const std::string file = fmt::format("content{}", f);
      dir.write(file, content.starts_with("->") ? content.substr(2) : content);
      small_files += " '" + (dir.path() / file).string() + "'";
    }
    std::istringstream objects(
        small_files.empty() ? std::string() : output_of(git + "hash-object -w" + small_files));
    std::string index;
    for (const auto& [name, content] : c.files) {
      std::string object;
      if (content.starts_with("@")) {
        object = large.at(content);
      } else {
        std::getline(objects, object);
      }
      index +=
          fmt::format("{} {}\t{}\n", content.starts_with("->") ? "120000" : "100644", object, name);
    }
    dir.write("index-info", index);
    ASSERT_EQ(run(fmt::format("{0} read-tree --empty && {0} update-index --index-info < '{1}' && "
                              "{0} update-ref refs/heads/case{2} $({0} -c user.name=t -c "
                              "user.email=t@example.org commit-tree $({0} write-tree) -m c)",
                              git, (dir.path() / "index-info").string(), i)),
              0);
    std::string got = summary(
        clone_schema_repository("file://" + repo.string(), fmt::format("case{}", i)), dir.path());
    const std::size_t open = got.find(" (");
    if (got.find(" at case") != std::string::npos && open != std::string::npos) {
      got.replace(open + 2, got.find(')', open) - open - 2, "HEX");
    }
    EXPECT_EQ(got, c.expected);
    std::string written;
    if (fs::exists(log)) {
      std::istringstream lines(testing::read_file(log));
      for (std::string kib; std::getline(lines, kib);) {
        written += (std::stoull(kib) < 1024 ? std::string("small") : kib + " KiB") + "\n";
      }
    }
    EXPECT_EQ(written, c.written);
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << "a clone directory was left behind";
  }
}

TEST(LoadSchemaTree, RefusesFilesAndTreesBeyondTheLimits) {
  TempDir dir;
  // Sparse files: their sizes cost no disk and are refused before a byte of
  // them is read.
  auto sized = [&](const fs::path& relative, std::uint64_t size) {
    dir.write(relative, "");
    fs::resize_file(dir.path() / relative, size);
  };
  dir.write("one/a.sql", "CREATE TABLE a (x int);");
  sized("one/big.sql", MAX_SCHEMA_FILE_BYTES + 1);
  dir.write("fits/a.sql", "CREATE TABLE a (x int);");
  sized("fits/exactly.sql", 0);
  dir.write("fits/b.sql", std::string(1000, ' ') + "CREATE TABLE b (x int);");
  for (int i = 0; i < 5; ++i) sized(fmt::format("many/{}.sql", i), MAX_SCHEMA_FILE_BYTES - 1);
  sized("big.sql", MAX_SCHEMA_FILE_BYTES + 1);

  const std::vector<std::pair<fs::path, std::string>> cases = {
      {"one",
       "error: could not read ROOT/one/big.sql: the file holds more than 64 MiB, the most trob "
       "reads from one schema file"},
      {"many",
       "error: could not read ROOT/many: its SQL files hold more than 256 MiB together, the most "
       "trob reads from one schema tree"},
      {"big.sql",
       "error: could not read ROOT/big.sql: the file holds more than 64 MiB, the most trob reads "
       "from one schema file"},
      {"fits", "ROOT/fits (schema tree); public.a[x]; public.b[x]"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.string());
    EXPECT_EQ(summary(load_schema_source((dir.path() / value).string(), std::nullopt), dir.path()),
              expected);
  }
}

// Each file adds one column to one table, so the columns come out in the
// order the files were applied; the files a tool applies only to undo
// another add none.
TEST(LoadSchemaTree, AppliesTheFilesInTheOrderTheirToolApplies) {
  const auto adds = [](std::string_view column) {
    return fmt::format("CREATE TABLE IF NOT EXISTS log ();\nALTER TABLE log ADD COLUMN {} int;\n",
                       column);
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path, column
    std::string columns;
  };
  const std::vector<Case> cases = {
      {"flyway",
       {{"V10__c.sql", "v10"},
        {"V2__b.sql", "v2"},
        {"V1__a.sql", "v1"},
        {"V1.1__d.sql", "v1_1"},
        {"V1_2__e.sql", "v1_2"},
        {"R__z.sql", "rz"},
        {"R__a.sql", "ra"},
        {"U2__b.sql", "undo"}},
       "v1 v1_1 v1_2 v2 v10 ra rz"},
      {"golang-migrate",
       {{"10_c.up.sql", "c"},
        {"2_b.up.sql", "b"},
        {"2_b.down.sql", "down"},
        {"1_a.up.sql", "a"},
        {"10_c.down.sql", "down"}},
       "a b c"},
      {"padded and timestamped",
       {{"0010_c.sql", "c"},
        {"0002_b.sql", "b"},
        {"20240101000000_t.sql", "t"},
        {"0001_a.sql", "a"}},
       "a b c t"},
      {"plain files by path",
       {{"b.sql", "b"}, {"a.sql", "a"}, {"a/x.sql", "ax"}, {"data.down.sql", "d"}},
       "ax a b d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [path, column] : c.files)
      dir.write(fs::path("migrations") / path, adds(column));
    auto loaded = load_schema_source(dir.path().string(), std::nullopt);
    ASSERT_TRUE(loaded.has_value()) << display_schema_error(loaded.error());
    std::vector<std::string> columns;
    for (const auto& column : loaded->relations.at("public.log").columns) {
      columns.push_back(column.name);
    }
    EXPECT_EQ(fmt::format("{}", fmt::join(columns, " ")), c.columns);
  }
}

// A signal that ends the run while git is at work: the clone directory goes
// first, and the process then ends by that very signal.
TEST(CloneSchemaRepository, RemovesTheCloneWhenASignalEndsTheRun) {
  TempDir dir;
  const fs::path started = dir.path() / "started";
  dir.write("bin/git", fmt::format(R"(#!/bin/sh
for last; do :; done
echo 'CREATE TABLE t (a int);' > "$last/t.sql"
: > '{}'
exec sleep 600
)",
                                   started.string()));
  fs::permissions(dir.path() / "bin/git", fs::perms::owner_all);
  fs::create_directory(dir.path() / "tmp");
  const ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  const ScopedEnv tmpdir("TMPDIR", (dir.path() / "tmp").string());

  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove(started);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)clone_schema_repository("https://example.org/shop.git", std::nullopt);
      ::_exit(0);
    }
    // Waits for git to be at work; a child that ended first fails the case.
    int status = 0;
    bool ended = false;
    while (!fs::exists(started) && !ended) {
      ended = ::waitpid(child, &status, WNOHANG) == child;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(ended) << "the clone ended before the signal, status " << status;
    EXPECT_FALSE(fs::is_empty(dir.path() / "tmp"));
    ::kill(child, signal);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << "a clone directory was left behind";
  }
}

// The clone directory's name ends in 16 hexadecimal digits that change from
// run to run; they show as HEX, and only when they are 16 lower-case ones.
std::string hide_clone_names(std::string text) {
  constexpr std::string_view prefix = "trob-schema-";
  for (auto pos = text.find(prefix); pos != std::string::npos; pos = text.find(prefix, pos + 1)) {
    const auto digits = pos + prefix.size();
    if (digits + 16 > text.size()) continue;
    const std::string_view name = std::string_view(text).substr(digits, 16);
    if (name.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      text.replace(digits, 16, "HEX");
    }
  }
  return text;
}

// A stand-in git on PATH shows what git is asked to do and lets rev-parse fail
// or the clone die by a signal, which a real repository cannot be made to do.
TEST(CloneSchemaRepository, RunsGitWithTheseArgumentsAndCleansUpAfterEveryFailure) {
  TempDir dir;
  const fs::path log = dir.path() / "git.log";
  dir.write("bin/git", fmt::format(R"(#!/bin/sh
printf '%s\n' "$*" >> '{0}'
for last; do :; done
case "$*" in
  *rev-parse*) exit 1;;
  *clone*|init*) stat -c 'mode %a' "$last" >> '{0}';;
  *) exit 0;;
esac
case "$*" in *die*) echo " killed " >&2; kill -9 $$;; esac
echo 'CREATE TABLE t (a int);' > "$last/t.sql"
)",
                                   log.string()));
  fs::permissions(dir.path() / "bin/git", fs::perms::owner_all);
  fs::create_directory(dir.path() / "tmp");
  // Ahead of the real git, with the tools the stand-in uses behind it.
  const ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");

  struct Case {
    std::string name;
    std::string address;
    std::optional<std::string> ref;
    std::string tmpdir;
    std::string expected;  // the result, then git's argument lines
  };
  const std::vector<Case> cases = {
      {"ref without a commit", "https://example.org/shop.git", "v1", "tmp",
       "https://example.org/shop.git at v1 (git repository); public.t[a]\n"
       "init --quiet ROOT/tmp/trob-schema-HEX\n"
       "mode 700\n"
       "-c protocol.ext.allow=never -C ROOT/tmp/trob-schema-HEX fetch --depth 1 --quiet -- "
       "https://example.org/shop.git v1\n"
       "-C ROOT/tmp/trob-schema-HEX ls-tree -r -l -z --full-tree FETCH_HEAD\n"
       "-C ROOT/tmp/trob-schema-HEX rev-parse --short FETCH_HEAD\n"},
      {"neither ref nor commit", "git@example.org:shop.git", std::nullopt, "tmp",
       "git@example.org:shop.git (git repository); public.t[a]\n"
       "-c protocol.ext.allow=never clone --depth 1 --no-checkout --quiet -- "
       "git@example.org:shop.git ROOT/tmp/trob-schema-HEX\n"
       "mode 700\n"
       "-C ROOT/tmp/trob-schema-HEX ls-tree -r -l -z --full-tree HEAD\n"
       "-C ROOT/tmp/trob-schema-HEX rev-parse --short HEAD\n"},
      {"git ended by a signal", "https://example.org/die.git", std::nullopt, "tmp",
       "error: could not fetch the schema: git clone failed: killed\n"
       "-c protocol.ext.allow=never clone --depth 1 --no-checkout --quiet -- "
       "https://example.org/die.git ROOT/tmp/trob-schema-HEX\n"
       "mode 700\n"},
      {"no temporary directory", "https://example.org/shop.git", std::nullopt, "missing",
       "error: could not read ROOT/missing/trob-schema-HEX: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    const ScopedEnv tmpdir("TMPDIR", (dir.path() / c.tmpdir).string());
    std::string result = summary(clone_schema_repository(c.address, c.ref), dir.path()) + "\n";
    if (fs::exists(log))
      result += replace_all(testing::read_file(log), dir.path().string(), "ROOT");
    EXPECT_EQ(hide_clone_names(result), c.expected);
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << "a clone directory was left behind";
  }
}

}  // namespace
}  // namespace trob::schema_load
