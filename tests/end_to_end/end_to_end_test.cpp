#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
  const std::string unrecognised =
      "trob: input doesn't look like EXPLAIN output in any format (text, JSON, YAML, or XML)\n";
  const std::string eilseq = "Invalid or incomplete multibyte or wide character";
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
       "status 1, no output\ntrob: could not read " + not_utf8.string() + ": " + eilseq + "\n"},
      {"standard input that is not UTF-8",
       {},
       not_utf8,
       "status 1, no output\ntrob: could not read standard input: " + eilseq + "\n"},
      {"standard input from an empty file", {}, empty, "status 1, no output\n" + unrecognised},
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
  EXPECT_TRUE(run.err.empty()) << run.err;
  if (mode != "json") return;
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(
      run.out.data(), run.out.size());
  ASSERT_FALSE(document.HasParseError()) << "offset " << document.GetErrorOffset();
  ASSERT_TRUE(document.IsObject());
  std::string keys;
  for (const auto& member : document.GetObject()) {
    keys += std::string(member.name.GetString()) + " ";
  }
  EXPECT_EQ(keys, "plan derived correlation schema findings context schema_dump ");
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

TEST(EndToEnd, EveryCorpusPlanInEveryMode) {
  const auto dir = corpus_dir();
  if (!dir) GTEST_SKIP() << "no corpus at " << TROB_CORPUS_DIR;
  for (const auto& entry : corpus_manifest()) run_every_mode(*dir / entry.path);
}

}  // namespace
}  // namespace trob::testing
