#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "advise/registry.h"
#include "end_to_end/run_trob.h"
#include "support/test_support.h"

namespace trob::testing {
namespace {

namespace fs = std::filesystem;

// A scratch directory with a few files the fixtures cannot hold.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "trob-e2e-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  // A file of that many bytes that takes no room: a hole, read as zeros.
  fs::path sized(const std::string& name, std::uintmax_t bytes) const {
    std::ofstream(dir_ / name, std::ios::binary).flush();
    fs::resize_file(dir_ / name, bytes);
    return dir_ / name;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

fs::path fixture(const std::string& name) { return fixtures_dir() / "pg15" / name; }

std::string summary(const TrobRun& run) {
  return "status " + std::to_string(run.status) + (run.out.empty() ? ", no output" : ", output") +
         "\n" + run.err;
}

// "\n  " and the id of every registered rule: the tail of the messages that
// name an unknown rule.
std::string known_rules() {
  std::string ids;
  for (const auto* rule : advise::rule_registry()) ids += "\n  " + std::string(rule->id());
  return ids;
}

TEST(EndToEnd, ExitStatusesAndMessages) {
  Scratch scratch;
  const fs::path not_utf8 = scratch.write("not-utf8.txt", "Seq Scan on t \xff\xfe\n");
  const fs::path empty = scratch.write("empty.txt", "");
  const fs::path plan = fixture("seq-scan-discards/plan.txt");
  const fs::path views = scratch.write("views.sql", "CREATE VIEW v AS SELECT 1;\n");
  const std::string no_such = ": No such file or directory\n";
  const fs::path huge_plan = scratch.sized("huge-plan.txt", (std::uintmax_t{128} << 20) + 1);
  const fs::path huge_query = scratch.sized("huge-query.sql", (std::uintmax_t{16} << 20) + 1);
  const std::string unrecognised =
      "trob: input doesn't look like EXPLAIN output in any format (text, JSON, YAML, or XML)\n";
  const std::string not_utf8_at =
      "the input is not UTF-8 text: byte 15 (0xFF) on line 1, column 15 is not part of a UTF-8 "
      "character; convert it to UTF-8 (for example with iconv -f LATIN1 -t UTF-8) and try again\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<fs::path> stdin_file;
    std::string expected;  // `summary` of the run
  };
  const std::vector<Case> cases{
      {"a plan file", {plan.string()}, {}, "status 0, output\n"},
      {"a plan on standard input", {}, plan, "status 0, output\n"},
      {"a missing plan file",
       {"no/such/plan.txt"},
       {},
       "status 1, no output\ntrob: could not read no/such/plan.txt: No such file or directory\n"},
      {"a directory as the plan",
       {scratch.dir().string()},
       {},
       "status 1, no output\ntrob: could not read " + scratch.dir().string() +
           ": Is a directory\n"},
      {"a plan file that is not UTF-8",
       {not_utf8.string()},
       {},
       "status 1, no output\ntrob: " + not_utf8.string() + ": " + not_utf8_at},
      {"standard input that is not UTF-8",
       {},
       not_utf8,
       "status 1, no output\ntrob: standard input: " + not_utf8_at},
      {"standard input from an empty file", {}, empty, "status 1, no output\n" + unrecognised},
      {"a plan file past the plan bound",
       {huge_plan.string()},
       {},
       "status 1, no output\ntrob: could not read " + huge_plan.string() +
           ": the file holds more than 128 MiB, the most trob reads as a plan\n"},
      {"standard input past the plan bound",
       {},
       huge_plan,
       "status 1, no output\ntrob: could not read standard input: the input holds more than 128 "
       "MiB, the most trob reads as a plan\n"},
      {"a --query file past the query bound",
       {"--query", huge_query.string(), plan.string()},
       {},
       "status 1, no output\ntrob: could not read " + huge_query.string() +
           ": the file holds more than 16 MiB, the most trob reads as a query\n"},
      {"an empty plan file", {empty.string()}, {}, "status 1, no output\n" + unrecognised},
      {"an unknown --suppress id",
       {"--suppress", "no-such-rule", plan.string()},
       {},
       "status 1, no output\ntrob: no rule no-such-rule to suppress. Known rules:" + known_rules() +
           "\n"},
      {"a --suppress id in another letter case",
       {"--suppress", "Seq-Scan-Discards-Most-Rows", plan.string()},
       {},
       "status 1, no output\ntrob: no rule Seq-Scan-Discards-Most-Rows to suppress. Known rules:" +
           known_rules() + "\n"},
      {"a missing plan file goes before an unknown --suppress id",
       {"--suppress", "no-such-rule", "no/such/plan.txt"},
       {},
       "status 1, no output\ntrob: could not read no/such/plan.txt: No such file or directory\n"},
      {"an unknown --suppress id goes before an unreadable plan",
       {"--suppress", "no-such-rule", empty.string()},
       {},
       "status 1, no output\ntrob: no rule no-such-rule to suppress. Known rules:" + known_rules() +
           "\n"},
      {"a missing --query file",
       {"-q", "no/such/query.sql", plan.string()},
       {},
       "status 1, no output\ntrob: could not read no/such/query.sql" + no_such},
      {"a --query file that is not UTF-8 is set aside with a note, not fatal",
       {"--query", not_utf8.string(), plan.string()},
       {},
       "status 0, output\n"},
      {"a blank --query file is no error",
       {"-q", empty.string(), plan.string()},
       {},
       "status 0, output\n"},
      {"a missing plan file goes before a missing --query file",
       {"-q", "no/such/query.sql", "no/such/plan.txt"},
       {},
       "status 1, no output\ntrob: could not read no/such/plan.txt" + no_such},
      {"a missing --schema",
       {"-s", "no/such/schema", plan.string()},
       {},
       "status 1, no output\ntrob: no schema at no/such/schema\n"},
      {"a --schema that declares no table",
       {"--schema", views.string(), plan.string()},
       {},
       "status 1, no output\ntrob: " + views.string() +
           " declared no tables — trob reads a tree of SQL, a pg_dump -s file, or a trob "
           "snapshot\n"},
      {"an EXPLAIN plan given as --schema",
       {"--schema", fixture("seq-scan-discards/plan.json").string(), plan.string()},
       {},
       "status 1, no output\ntrob: invalid snapshot: that looks like an EXPLAIN plan in JSON, not "
       "a "
       "schema. The plan goes in the plan input; a schema is a pg_dump -s file or a `trob "
       "snapshot` document\n"},
      {"a --schema-ref beside a local schema is ignored",
       {"-s", (fixtures_dir() / "schema/pg_dump.sql").string(), "--schema-ref", "v1",
        plan.string()},
       {},
       "status 0, output\n"},
      {"a missing --query file goes before a missing --schema",
       {"-s", "no/such/schema", "-q", "no/such/query.sql", plan.string()},
       {},
       "status 1, no output\ntrob: could not read no/such/query.sql" + no_such},
      {"a missing --schema goes before an unknown --suppress id",
       {"--suppress", "no-such-rule", "-s", "no/such/schema", plan.string()},
       {},
       "status 1, no output\ntrob: no schema at no/such/schema\n"},
      {"--anonymize of a plan that cannot be read",
       {"--anonymize", empty.string()},
       {},
       "status 1, no output\n" + unrecognised},
      {"--anonymize goes before a missing --query file",
       {"--anonymize", "-q", "no/such/query.sql", empty.string()},
       {},
       "status 1, no output\n" + unrecognised},
      {"anonymize of a missing plan file",
       {"anonymize", "no/such/plan.txt"},
       {},
       "status 1, no output\ntrob: could not read no/such/plan.txt" + no_such},
      {"anonymize of a plan that cannot be read",
       {"anonymize", "--identifiers"},
       empty,
       "status 1, no output\n" + unrecognised},
      {"snapshot prints its script", {"snapshot", "--sql"}, {}, "status 0, output\n"},
      {"snapshot with a connection string it cannot read",
       {"snapshot", "--dsn", "host=127.0.0.1 sslmode=maybe"},
       {},
       "status 1, no output\ntrob: could not read the connection string: sslmode \"maybe\" is not "
       "one of disable, allow, prefer, require, verify-ca, verify-full\n"},
      {"snapshot with neither --sql nor --dsn", {"snapshot"}, {}, "status 2, no output\n*"},
      {"snapshot with both --sql and --dsn",
       {"snapshot", "--sql", "--dsn", "host=db"},
       {},
       "status 2, no output\n*"},
      {"--anonymize-identifiers without --anonymize",
       {"--anonymize-identifiers", plan.string()},
       {},
       "status 2, no output\n*"},
      {"--schema-ref without --schema",
       {"--schema-ref", "main", plan.string()},
       {},
       "status 2, no output\n*"},
      {"a reader named by --format reads the cleaned text",
       {"--format", "json", plan.string()},
       {},
       "status 1, no output\n*"},
      {"explain of an unknown rule",
       {"explain", "no-such-rule"},
       {},
       "status 1, no output\ntrob: no rule no-such-rule. Known rules:" + known_rules() + "\n"},
      {"explain lists the rules", {"explain"}, {}, "status 0, output\n"},
      {"a usage error", {"--output", "html", plan.string()}, {}, "status 2, no output\n*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrobStreams streams;
    streams.stdin_file = c.stdin_file;
    const TrobRun run = run_trob(c.args, streams);
    std::string got = summary(run);
    // A trailing "*" stands for a message of the parser's or a reader's own.
    if (c.expected.back() == '*') {
      EXPECT_FALSE(run.err.empty());
      got = got.substr(0, got.find('\n') + 1) + "*";
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(EndToEnd, HelpAndVersionGoToStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // `summary` and the first line of standard output
  };
  const std::vector<Case> cases{
      {{"--version"}, "status 0, output\ntrob 0.7.1"},
      {{"-V"}, "status 0, output\ntrob 0.7.1"},
      {{"--help"},
       "status 0, output\nAnalyzes PostgreSQL EXPLAIN plans and suggests optimizations"},
      {{"-h"}, "status 0, output\nAnalyzes PostgreSQL EXPLAIN plans and suggests optimizations"},
      {{"help", "explain"},
       "status 0, output\nExplain what a rule looks for, why it matters, and when it is wrong. "
       "With no rule, lists every rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const TrobRun run = run_trob(c.args);
    EXPECT_EQ(summary(run) + run.out.substr(0, run.out.find('\n')), c.expected);
  }
}

std::vector<std::string> without_fail_on(std::vector<std::string> args) {
  const auto at = std::find(args.begin(), args.end(), "--fail-on");
  if (at != args.end()) args.erase(at, at + 2);
  return args;
}

TEST(EndToEnd, FailOnGatesOnWhatTheRunShows) {
  // One medium finding (hash-join-batched) and one high one (trigger-time-dominates).
  const std::string medium = fixture("batched-hash-join/plan.json").string();
  const std::string high = fixture("trigger-update/plan.json").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases{
      {"no --fail-on", {medium}, 0},
      {"at the finding's severity", {"--fail-on", "medium", medium}, 2},
      {"below it", {"--fail-on", "low", medium}, 2},
      {"above it", {"--fail-on", "high", medium}, 0},
      {"raised by --min-severity", {"--fail-on", "medium", "--min-severity", "high", medium}, 0},
      {"raised by --min-severity with the JSON document",
       {"--fail-on", "info", "--min-severity", "critical", "-o", "json", medium},
       0},
      {"the JSON document gates too", {"--fail-on", "high", "-o", "json", high}, 2},
      {"the tree gates too", {"--fail-on", "high", "-o", "tree", high}, 2},
      {"a suppressed finding does not count",
       {"--fail-on", "low", "--suppress", "hash-join-batched", medium},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrobRun run = run_trob(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, "");
    // The decision never changes what is printed.
    EXPECT_EQ(run.out, run_trob(without_fail_on(c.args)).out);
  }
  const TrobRun json = run_trob({"--min-severity", "critical", "-o", "json", medium});
  EXPECT_NE(json.out.find("\"rule_id\": \"hash-join-batched\""), std::string::npos);
}

// Every occurrence of `from` in the text replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(EndToEnd, AnonymizeWritesTheCountLineAndThePlan) {
  const fs::path filtered = fixture("index-scan-filter/plan.txt");
  const fs::path no_literal = fixture("spilled-sort/plan.txt");
  const std::string filtered_text = read_file(filtered);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<fs::path> stdin_file;
    std::string err;
    std::optional<std::string> out;  // not compared when absent
  };
  const std::vector<Case> cases{
      {"a literal",
       {"anonymize", filtered.string()},
       {},
       "trob: replaced 1 value(s)\n",
       replace_all(filtered_text, "'500'", "'value1'") + "\n"},
      {"from standard input",
       {"anonymize"},
       filtered,
       "trob: replaced 1 value(s)\n",
       replace_all(filtered_text, "'500'", "'value1'") + "\n"},
      {"names too, longest first",
       {"anonymize", "--identifiers", filtered.string()},
       {},
       "trob: replaced 1 value(s) and 4 identifier(s)\n",
       replace_all(
           replace_all(replace_all(replace_all(replace_all(filtered_text, "'500'", "'value1'"),
                                               "orders_customer_id_idx", "ident1"),
                                   "customer_id", "ident2"),
                       "orders", "ident3"),
           "amount", "ident4") +
           "\n"},
      {"names without a literal",
       {"anonymize", "--identifiers", no_literal.string()},
       {},
       "trob: replaced 0 value(s) and 5 identifier(s)\n",
       {}},
      {"no literal and no names asked for",
       {"anonymize", no_literal.string()},
       {},
       "trob: replaced 0 value(s)\n",
       read_file(no_literal) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrobStreams streams;
    streams.stdin_file = c.stdin_file;
    const TrobRun run = run_trob(c.args, streams);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.err);
    if (c.out) {
      EXPECT_EQ(run.out, *c.out);
    }
  }
}

// The fields of a JSON document named by their paths ("plan/nodes/0/kind"),
// one "path: value" line each.
std::string json_fields(const std::string& text, const std::vector<std::string>& paths) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  if (document.HasParseError()) return "not a JSON document";
  std::string lines;
  for (const auto& path : paths) {
    const rapidjson::Value* value = &document;
    std::size_t start = 0;
    while (value != nullptr && start <= path.size()) {
      const auto end = std::min(path.find('/', start), path.size());
      const std::string step = path.substr(start, end - start);
      if (value->IsArray()) {
        const auto index = std::stoul(step);
        value =
            index < value->Size() ? &(*value)[static_cast<rapidjson::SizeType>(index)] : nullptr;
      } else if (value->IsObject() && value->HasMember(step.c_str())) {
        value = &(*value)[step.c_str()];
      } else {
        value = nullptr;
      }
      start = end + 1;
    }
    lines += path + ": ";
    if (value == nullptr) {
      lines += "(none)";
    } else if (value->IsString()) {
      lines += value->GetString();
    } else if (value->IsNull()) {
      lines += "null";
    } else {
      lines += "(value)";
    }
    lines += "\n";
  }
  return lines;
}

TEST(EndToEnd, TheRunAnalysesWhatItWasGiven) {
  const std::string dir = fixture("seq-scan-discards").string();
  const std::string plan = dir + "/plan.json";
  const std::string query = dir + "/query.sql";
  const std::string schema = (fixtures_dir() / "schema/pg_dump.sql").string();
  // auto_explain logs the query beside its plan.
  const std::string logged = fixture("pasted/auto-explain-json.log").string();
  Scratch scratch;
  const std::string blank = scratch.write("blank.sql", " \n\t\n").string();
  const std::string broken = scratch.write("broken.sql", "SELEC id FROM orders WHERE\n").string();
  const std::vector<std::string> fields{"context", "plan/nodes/0/detail/filter",
                                        "plan/nodes/0/target/name", "correlation/clauses/0/text",
                                        "schema/source/kind"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"the plan alone",
       {plan},
       "context: plan_only\nplan/nodes/0/detail/filter: (note ~~ 'urgent%'::text)\n"
       "plan/nodes/0/target/name: orders\ncorrelation/clauses/0/text: (none)\n"
       "schema/source/kind: (none)\n"},
      {"with its query",
       {"-q", query, plan},
       "context: with_query\nplan/nodes/0/detail/filter: (note ~~ 'urgent%'::text)\n"
       "plan/nodes/0/target/name: orders\ncorrelation/clauses/0/text: note LIKE 'urgent%'\n"
       "schema/source/kind: (none)\n"},
      {"with its schema",
       {"-s", schema, "-q", query, plan},
       "context: with_schema\nplan/nodes/0/detail/filter: (note ~~ 'urgent%'::text)\n"
       "plan/nodes/0/target/name: orders\ncorrelation/clauses/0/text: note LIKE 'urgent%'\n"
       "schema/source/kind: dump_file\n"},
      {"a query that does not parse",
       {"-q", broken, plan},
       "context: plan_only\nplan/nodes/0/detail/filter: (note ~~ 'urgent%'::text)\n"
       "plan/nodes/0/target/name: orders\ncorrelation/clauses/0/text: (none)\n"
       "schema/source/kind: (none)\n"},
      {"the query the plan carries",
       {logged},
       "context: with_query\nplan/nodes/0/detail/filter: null\nplan/nodes/0/target/name: (none)\n"
       "correlation/clauses/0/text: c.id = o.customer_id\nschema/source/kind: (none)\n"},
      {"a blank query file beside the query the plan carries",
       {"-q", blank, logged},
       "context: plan_only\nplan/nodes/0/detail/filter: null\nplan/nodes/0/target/name: (none)\n"
       "correlation/clauses/0/text: (none)\nschema/source/kind: (none)\n"},
      {"anonymized: the query takes the plan's placeholders",
       {"--anonymize", "-q", query, plan},
       "context: with_query\nplan/nodes/0/detail/filter: (note ~~ 'value1'::text)\n"
       "plan/nodes/0/target/name: orders\ncorrelation/clauses/0/text: note LIKE 'value1'\n"
       "schema/source/kind: (none)\n"},
      {"anonymized with names: the query takes them too",
       {"--anonymize", "--anonymize-identifiers", "-q", query, plan},
       "context: with_query\nplan/nodes/0/detail/filter: (ident3 ~~ 'value1'::text)\n"
       "plan/nodes/0/target/name: ident2\ncorrelation/clauses/0/text: ident3 LIKE 'value1'\n"
       "schema/source/kind: (none)\n"},
      {"anonymized with names",
       {"--anonymize", "--anonymize-identifiers", plan},
       "context: plan_only\nplan/nodes/0/detail/filter: (ident2 ~~ 'value1'::text)\n"
       "plan/nodes/0/target/name: ident1\ncorrelation/clauses/0/text: (none)\n"
       "schema/source/kind: (none)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-o", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TrobRun run = run_trob(args);
    EXPECT_EQ(summary(run), "status 0, output\n");
    EXPECT_EQ(json_fields(run.out, fields), c.expected);
    // Nothing of the query's literal may reach an anonymized document, in any
    // section that quotes the query.
    if (c.args.front() == "--anonymize") {
      EXPECT_EQ(run.out.find("urgent"), std::string::npos);
    }
  }
}

TEST(EndToEnd, SnapshotPrintsTheCollectorScript) {
  struct Case {
    std::string name;
    std::vector<std::string> relations;
    std::string wanted;  // the wanted-relations expression the script must hold
  };
  const std::vector<Case> cases{
      {"every relation", {}, "'{}'::text[]"},
      {"the relations named, in order",
       {"--relation", "sales.orders", "--relation", "it's"},
       "array['sales.orders', 'it''s']::text[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"snapshot", "--sql"};
    args.insert(args.end(), c.relations.begin(), c.relations.end());
    const TrobRun run = run_trob(args);
    EXPECT_EQ(summary(run), "status 0, output\n");
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "-- trob snapshot collector.");
    EXPECT_EQ(run.out.substr(run.out.size() - 2), ";\n");
    EXPECT_NE(run.out.find(c.wanted), std::string::npos);
  }
}

// The client library is opened only when a snapshot is collected; where it
// cannot be, the run says what to install instead of failing to start.
TEST(EndToEnd, SnapshotSaysWhatToInstallWhenTheClientLibraryCannotBeLoaded) {
  const Scratch scratch;
  const fs::path broken = scratch.write("libpq.so.5", "");
  TrobStreams streams;
  streams.environment = {{"LD_LIBRARY_PATH", scratch.dir().string()}};
  const TrobRun run =
      run_trob({"snapshot", "--dsn", "host=127.0.0.1 port=1 sslmode=disable"}, streams);
  EXPECT_EQ(summary(run),
            "status 1, no output\ntrob: could not connect: the PostgreSQL client "
            "library could not be loaded (" +
                broken.string() +
                ": file too short); live collection needs libpq.so.5 (the libpq5 "
                "package)\n");
  // An ordinary run never opens it, so the same environment does not hinder one.
  EXPECT_EQ(summary(run_trob({fixture("seq-scan-discards/plan.json").string()}, streams)),
            "status 0, output\n");
}

TEST(EndToEnd, TerminalOnStandardInputIsRefused) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  TrobStreams streams;
  streams.stdin_fd = terminal;
  const TrobRun run = run_trob({}, streams);
  close(terminal);
  close(master);
  EXPECT_EQ(summary(run),
            "status 1, no output\ntrob: no plan given. Pass a file, or pipe EXPLAIN output in: "
            "psql -c 'explain (analyze, buffers) …' | trob\n");
}

TEST(EndToEnd, AReaderThatLeavesEarlyIsNoError) {
  const fs::path plan = fixture("seq-scan-discards/plan.json");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases{
      {"report", {plan.string()}, 0},
      {"json", {"-o", "json", plan.string()}, 0},
      {"--fail-on keeps its status", {"--fail-on", "info", plan.string()}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrobStreams streams;
    streams.close_stdout_early = true;
    const TrobRun run = run_trob(c.args, streams);
    EXPECT_EQ(summary(run), "status " + std::to_string(c.status) + ", no output\n");
  }
}

TEST(EndToEnd, AnOutputThatCannotBeWrittenIsAnError) {
  TrobStreams streams;
  streams.stdout_file = "/dev/full";
  const TrobRun run = run_trob({fixture("seq-scan-discards/plan.txt").string()}, streams);
  EXPECT_EQ(summary(run), "status 1, no output\ntrob: No space left on device\n");
}

const std::vector<std::string>& output_modes() {
  static const std::vector<std::string> modes{"report", "findings", "tree",
                                              "table",  "rollups",  "json"};
  return modes;
}

// The figures of a text output read as figures: nothing overflowed into
// "inf" or "NaN", a share is at most 100%, and in the table and the rollups,
// where every number is a figure, none runs to more than 20 digits.
void expect_figures_that_read(const std::string& out, const std::string& mode) {
  for (const char* word : {"infms", "infM", "infk", "infx", "NaN%", "NaNms", "(inf", " inf "}) {
    EXPECT_EQ(out.find(word), std::string::npos) << word << " in\n" << out;
  }
  std::size_t digits = 0;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool digit = out[i] >= '0' && out[i] <= '9';
    digits = digit ? digits + 1 : 0;
    longest = std::max(longest, digits);
    if (!digit && out[i] == '%' && i > 0 && out[i - 1] >= '0' && out[i - 1] <= '9') {
      std::size_t start = i;
      while (start > 0 && out[start - 1] >= '0' && out[start - 1] <= '9') --start;
      if (start > 0 && (out[start - 1] == '.' || out[start - 1] == '-')) continue;
      EXPECT_LE(std::stod(out.substr(start, i - start)), 100.0) << out.substr(start, i - start + 1);
    }
  }
  // A fix line fits the report's 80 columns with its label, unless it holds
  // one word too long for any line.
  for (std::size_t at = out.find("\n  fix: "); at != std::string::npos;
       at = out.find("\n  fix: ", at + 1)) {
    const std::size_t end = out.find('\n', at + 1);
    const std::string line = out.substr(at + 1, end - at - 1);
    const auto scalars =
        std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
    EXPECT_TRUE(scalars <= 80 || line.find(' ', 7) == std::string::npos) << line;
  }
  if (mode == "table" || mode == "rollups") {
    EXPECT_LE(longest, 20u) << out;
  }
}

// The summary names as the worst estimate a node the findings report as
// misestimated.
void expect_worst_estimate_among_findings(const std::string& out) {
  constexpr std::string_view LEAD = "worst row estimate: ";
  const std::size_t at = out.find(LEAD);
  if (at == std::string::npos) return;
  const std::size_t label_start = at + LEAD.size();
  const std::size_t label_end = out.find(" off by ", label_start);
  ASSERT_NE(label_end, std::string::npos) << out;
  const std::string label = out.substr(label_start, label_end - label_start);
  EXPECT_NE(out.find("] " + label + " estimated "), std::string::npos)
      << "no row estimate finding on " << label;
}

// No node whose consumer may have stopped early is reported as estimated too
// high, neither by a finding nor in its figures.
void expect_no_misestimate_of_a_stopped_node(const rapidjson::Document& document) {
  const auto& nodes = document["derived"]["nodes"];
  for (const auto& m : nodes.GetArray()) {
    if (!m["stopped_early"].GetBool()) continue;
    EXPECT_FALSE(m["misestimate_direction"].IsString() &&
                 std::string(m["misestimate_direction"].GetString()) == "overestimated");
  }
  for (const auto& finding : document["findings"].GetArray()) {
    if (std::string(finding["rule_id"].GetString()) != "row-estimate-off") continue;
    ASSERT_TRUE(finding["node"].IsUint());
    const auto& m = nodes[finding["node"].GetUint()];
    EXPECT_TRUE(!m["stopped_early"].GetBool() ||
                std::string(m["misestimate_direction"].GetString()) == "underestimated")
        << "node " << finding["node"].GetUint();
  }
}

// Every stderr line of a run is one of the program's own.
void expect_sound_run(const TrobRun& run, const std::string& mode) {
  EXPECT_TRUE(run.status == 0 || run.status == 1) << summary(run);
  std::size_t start = 0;
  while (start < run.err.size()) {
    const auto end = run.err.find('\n', start);
    const std::string line = run.err.substr(start, end - start);
    // A message may run over several lines (the list of known rules); its
    // first line carries the prefix.
    if (start == 0) {
      EXPECT_EQ(line.substr(0, 6), "trob: ") << run.err;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (run.status == 1) {
    EXPECT_TRUE(run.out.empty());
    EXPECT_FALSE(run.err.empty());
    return;
  }
  // A log of several plans is read with one notice that says so.
  const bool several_plans = run.err.starts_with("trob: the log holds ") &&
                             run.err.ends_with(" plans; the first was read\n") &&
                             run.err.find('\n') == run.err.size() - 1;
  // So is a psql display that lost its end (one corpus plan was copied so).
  const bool cut_short = run.err.starts_with("trob: the paste looks incomplete: ") &&
                         run.err.find('\n') == run.err.size() - 1;
  EXPECT_TRUE(run.err.empty() || several_plans || cut_short) << run.err;
  if (mode != "json") {
    expect_figures_that_read(run.out, mode);
    if (mode == "report") expect_worst_estimate_among_findings(run.out);
    return;
  }
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(
      run.out.data(), run.out.size());
  ASSERT_FALSE(document.HasParseError()) << "offset " << document.GetErrorOffset();
  ASSERT_TRUE(document.IsObject());
  std::string keys;
  for (const auto& member : document.GetObject()) {
    keys += std::string(member.name.GetString()) + " ";
  }
  EXPECT_EQ(keys, "plan derived correlation query_notes schema findings context schema_dump ");
  expect_no_misestimate_of_a_stopped_node(document);
}

void run_every_mode(const fs::path& plan) {
  for (const auto& mode : output_modes()) {
    SCOPED_TRACE(plan.string() + " -o " + mode);
    expect_sound_run(run_trob({"-o", mode, plan.string()}), mode);
  }
}

TEST(EndToEnd, EveryFixtureInEveryMode) {
  std::vector<fs::path> plans;
  for (const auto& entry : fs::recursive_directory_iterator(fixtures_dir() / "pg15")) {
    if (entry.is_regular_file() && entry.path().filename() != "README.md" &&
        entry.path().extension() != ".sql") {
      plans.push_back(entry.path());
    }
  }
  std::sort(plans.begin(), plans.end());
  ASSERT_FALSE(plans.empty());
  for (const auto& plan : plans) run_every_mode(plan);
}

// Figures beyond what PostgreSQL prints, as a hand-edited plan may carry
// them: every output still reads.
TEST(EndToEnd, AbsurdFiguresInEveryMode) {
  run_every_mode(fixtures_dir() / "crafted" / "absurd-figures.json");
}

TEST(EndToEnd, EveryCorpusPlanInEveryMode) {
  const auto dir = corpus_dir();
  if (!dir) GTEST_SKIP() << "no corpus at " << TROB_CORPUS_DIR;
  for (const auto& entry : corpus_manifest()) run_every_mode(*dir / entry.path);
}

}  // namespace
}  // namespace trob::testing
