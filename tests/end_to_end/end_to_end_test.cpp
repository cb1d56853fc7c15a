/*
 * Runs the trob program with chosen arguments and streams and checks its exit status, its standard
 * error and its standard output. The first tests are mostly tables of cases, and `summary` folds a
 * run into one string so that a single comparison covers the status, whether anything was printed,
 * and the whole message. The last part sends the fixture and corpus plans through the six output
 * modes: `run_every_mode` starts the runs and `expect_sound_run` checks the rules that hold for
 * any plan. `Scratch` and `PseudoTerminal` release their files and descriptors on destruction, so
 * they must outlive the runs that use them.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "advise/registry.h"
#include "end_to_end/run_trob.h"
#include "support/test_support.h"
#include "util/text.h"

namespace trob::testing {
namespace {

namespace fs = std::filesystem;

// A scratch directory with a few files the fixtures cannot hold.
class Scratch {
 public:
  // mkdtemp overwrites the six X characters in place, which is why the pattern is a modifiable
  // local string. The name it makes is unique, so tests running side by side do not share a
  // directory.
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "trob-e2e-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  // Everything below the directory goes with it, so a path returned by `write` or `sized` is good
  // only while this object lives.
  ~Scratch() { fs::remove_all(dir_); }
  // The stream is a temporary that closes at the semicolon, so the content is on file before the
  // path is returned. Binary mode and the string's own length keep NUL and non-UTF-8 bytes as
  // given. Writing the same name twice replaces the first content.
  fs::path write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  // A file of that many bytes that takes no room: a hole, read as zeros.
  fs::path sized(const std::string& name, std::uintmax_t bytes) const {
    // resize_file fails on a path that does not exist, so the file is created empty first.
    std::ofstream(dir_ / name, std::ios::binary).flush();
    fs::resize_file(dir_ / name, bytes);
    return dir_ / name;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Names are relative to the pg15 directory; fixtures that lie elsewhere are built from
// fixtures_dir() directly.
fs::path fixture(const std::string& name) { return fixtures_dir() / "pg15" / name; }

// The first line always ends in a line feed, even when standard error is empty: a quiet success is
// "status 0, output\n", and a refusal is "status 1, no output\n" followed by its message. Only the
// presence of standard output is recorded; a test that cares about its text compares `run.out`
// itself.
std::string summary(const TrobRun& run) {
  return "status " + std::to_string(run.status) + (run.out.empty() ? ", no output" : ", output") +
         "\n" + run.err;
}

// "\n  " and the id of every registered rule: the tail of the messages that
// name an unknown rule.
std::string known_rules() {
  // The ids come from the registry in its own order, so a newly registered rule needs no change to
  // the expected messages. There is no line feed at the end; the cases add it.
  std::string ids;
  for (const auto* rule : advise::rule_registry()) ids += "\n  " + std::string(rule->id());
  return ids;
}

// Besides single faults, several cases hold two faults at once and fix which is reported. Together
// they give the order of the checks: the plan file is read, then the query file, then the schema,
// then --suppress ids are looked up, and only then is the plan parsed. --anonymize has to parse
// the plan sooner, so there an unreadable plan is reported before a missing query file.
TEST(EndToEnd, ExitStatusesAndMessages) {
  Scratch scratch;
  // "Seq Scan on t " takes 14 bytes, so the bad 0xFF is byte 15 and, on a line of plain ASCII,
  // also column 15, both counted from one.
  const fs::path not_utf8 = scratch.write("not-utf8.txt", "Seq Scan on t \xff\xfe\n");
  const fs::path empty = scratch.write("empty.txt", "");
  const fs::path plan = fixture("seq-scan-discards/plan.txt");
  const fs::path views = scratch.write("views.sql", "CREATE VIEW v AS SELECT 1;\n");
  const std::string no_such = ": No such file or directory\n";
  // One byte past each bound, 134217729 bytes for a plan and 16777217 for a query, so that a limit
  // that is off by a little shows up.
  const fs::path huge_plan = scratch.sized("huge-plan.txt", (std::uintmax_t{128} << 20) + 1);
  const fs::path huge_query = scratch.sized("huge-query.sql", (std::uintmax_t{16} << 20) + 1);
  // Every refusal names the input it refuses.
  const auto unrecognised_in = [](const std::string& source) {
    // The same sentence serves files and standard input; only the source name in front differs.
    return "trob: " + source +
           ": input doesn't look like EXPLAIN output in any format (text, JSON, YAML, or XML)\n";
  };
  const std::string unrecognised = unrecognised_in("standard input");
  const std::string empty_unrecognised = unrecognised_in(empty.string());
  const std::string not_utf8_at =
      "the input is not UTF-8 text: byte 15 (0xFF) on line 1, column 15 is not part of a UTF-8 "
      "character; convert it to UTF-8 (for example with iconv -f LATIN1 -t UTF-8) and try again\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // When this is absent the case leaves `stdin_file` unset in its streams.
    std::optional<fs::path> stdin_file;
    std::string expected;  // `summary` of the run
  };
  const std::vector<Case> cases{
      {"a plan file", {plan.string()}, {}, "status 0, output\n"},
      {"a plan on standard input", {}, plan, "status 0, output\n"},
      {"- names standard input", {"-"}, plan, "status 0, output\n"},
      {"- names standard input for anonymize",
       {"anonymize", "-"},
       plan,
       "status 0, output\ntrob: replaced 1 value(s)\n"},
      {"- on a terminal-less empty input",
       {"-o", "json", "-"},
       empty,
       "status 1, no output\n" + unrecognised},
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
      {"an empty plan file", {empty.string()}, {}, "status 1, no output\n" + empty_unrecognised},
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
       "status 1, no output\n" + empty_unrecognised},
      {"--anonymize goes before a missing --query file",
       {"--anonymize", "-q", "no/such/query.sql", empty.string()},
       {},
       "status 1, no output\n" + empty_unrecognised},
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
  // Each case gets streams of its own, so a redirected standard input cannot carry over to the
  // next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrobStreams streams;
    streams.stdin_file = c.stdin_file;
    const TrobRun run = run_trob(c.args, streams);
    std::string got = summary(run);
    // A trailing "*" stands for a message of the parser's or a reader's own.
    if (c.expected.back() == '*') {
      // With "*" the wording is left open, but some message must still be there. The comparison
      // below then covers only the status and the presence of output.
      EXPECT_FALSE(run.err.empty());
      // Cuts the summary after its first line and puts "*" in place of the message, so "status 2,
      // no output\ntrob: ..." becomes "status 2, no output\n*". The first line feed is always
      // found, as `summary` writes one itself.
      got = got.substr(0, got.find('\n') + 1) + "*";
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Help and version are answers, not errors: status 0 and nothing on standard error.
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
       "With no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const TrobRun run = run_trob(c.args);
    // With an empty standard error the summary ends in a line feed, and the first line of output
    // follows directly. Any message on standard error would come between the two and fail the
    // comparison. The help of `explain` is expected only up to "With no", where its first line
    // breaks.
    EXPECT_EQ(summary(run) + run.out.substr(0, run.out.find('\n')), c.expected);
  }
}

// Takes a copy and removes the option together with the value after it: {"--fail-on", "low", plan}
// becomes {plan}. The option must be followed by its value as a separate argument, as in the cases
// here; without the option the list comes back unchanged.
std::vector<std::string> without_fail_on(std::vector<std::string> args) {
  const auto at = std::find(args.begin(), args.end(), "--fail-on");
  if (at != args.end()) args.erase(at, at + 2);
  return args;
}

// The threshold in force is the higher of --fail-on and --min-severity. When a finding reaches it,
// the run still prints its output but ends with status 2 and one line on standard error that
// counts the findings and names their rules.
TEST(EndToEnd, FailOnGatesOnWhatTheRunShows) {
  // One medium finding (hash-join-batched) and one high one (trigger-time-dominates).
  const std::string medium = fixture("batched-hash-join/plan.json").string();
  const std::string high = fixture("trigger-update/plan.json").string();
  // `level` is what was typed and `threshold` is what was applied. They differ when --min-severity
  // is higher: --fail-on low with --min-severity medium gives gate("low", "medium").
  const auto gate = [](const std::string& level, const std::string& threshold) {
    return "trob: --fail-on " + level + ": 1 finding at or above " + threshold +
           ": hash-join-batched\n";
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;  // the gate's line, when it trips
  };
  // The medium plan's one finding trips thresholds up to medium and none above. With --fail-on
  // medium and --min-severity high the threshold becomes high, so the run passes although
  // --fail-on alone would have tripped.
  const std::vector<Case> cases{
      {"no --fail-on", {medium}, 0, ""},
      {"at the finding's severity", {"--fail-on", "medium", medium}, 2, gate("medium", "medium")},
      {"below it", {"--fail-on", "low", medium}, 2, gate("low", "low")},
      {"above it", {"--fail-on", "high", medium}, 0, ""},
      {"raised by --min-severity",
       {"--fail-on", "medium", "--min-severity", "high", medium},
       0,
       ""},
      {"raised by --min-severity, and the line names the threshold",
       {"--fail-on", "low", "--min-severity", "medium", medium},
       2,
       gate("low", "medium")},
      {"raised by --min-severity with the JSON document",
       {"--fail-on", "info", "--min-severity", "critical", "-o", "json", medium},
       0,
       ""},
      {"the JSON document gates too",
       {"--fail-on", "high", "-o", "json", high},
       2,
       "trob: --fail-on high: 1 finding at or above high: trigger-time-dominates\n"},
      {"the tree gates too",
       {"--fail-on", "high", "-o", "tree", high},
       2,
       "trob: --fail-on high: 1 finding at or above high: trigger-time-dominates\n"},
      {"a suppressed finding does not count",
       {"--fail-on", "low", "--suppress", "hash-join-batched", medium},
       0,
       ""},
      {"two findings of one rule name it once",
       {"--fail-on", "low", fixture("merge-join-ran-out/plan.txt").string()},
       2,
       "trob: --fail-on low: 2 findings at or above low: index-only-scan-heap-fetches\n"},
      {"the rules in the findings' order",
       {"--fail-on", "medium", (fixtures_dir() / "../golden/report-slow-report/plan.txt").string()},
       2,
       "trob: --fail-on medium: 4 findings at or above medium: row-estimate-off, "
       "seq-scan-discards-most-rows, sort-spilled-to-disk, nested-loop-high-loop-count\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same arguments are run once more below without --fail-on, and both runs must print the
    // same bytes.
    const TrobRun run = run_trob(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // The decision never changes what is printed.
    EXPECT_EQ(run.out, run_trob(without_fail_on(c.args)).out);
  }
  // --min-severity does not remove findings from the JSON document: the medium finding is still
  // listed under a threshold of critical, although the gate does not count it there.
  const TrobRun json = run_trob({"--min-severity", "critical", "-o", "json", medium});
  EXPECT_NE(json.out.find("\"rule_id\": \"hash-join-batched\""), std::string::npos);
}

// Every occurrence of `from` in the text replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty: an empty string is found at every position and the
  // loop would not end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The subcommand writes the plan to standard output, with one line feed after the text it read,
// and the count line to standard error. The expected output is therefore built from the fixture's
// own text.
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
  // The nested calls run from the inside out and follow the numbering, longest name first. The
  // order matters because orders_customer_id_idx contains both customer_id and orders: replacing
  // orders first would leave "ident3_customer_id_idx" instead of "ident1".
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
    // One case checks only the count line and leaves the output out of the comparison.
    if (c.out) {
      EXPECT_EQ(run.out, *c.out);
    }
  }
}

// The fields of a JSON document named by their paths ("plan/nodes/0/kind"),
// one "path: value" line each.
std::string json_fields(const std::string& text, const std::vector<std::string>& paths) {
  rapidjson::Document document;
  // Parsing goes by pointer and length, so a NUL inside the text does not cut it short. A text
  // that is not JSON gives a fixed sentence instead of fields, which then shows up in the failed
  // comparison.
  document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  if (document.HasParseError()) return "not a JSON document";
  std::string lines;
  for (const auto& path : paths) {
    const rapidjson::Value* value = &document;
    std::size_t start = 0;
    // Takes one step of the path per turn and stops when a step leads nowhere. For "context", no
    // slash is found, so `end` is 7, the step is the whole word, and `start` becomes 8, past the
    // length, which ends the loop.
    while (value != nullptr && start <= path.size()) {
      const auto end = std::min(path.find('/', start), path.size());
      const std::string step = path.substr(start, end - start);
      if (value->IsArray()) {
        // A step into an array must be a number, as stoul throws on anything else. An index past
        // the end gives null, and so "(none)".
        const auto index = std::stoul(step);
        value =
            index < value->Size() ? &(*value)[static_cast<rapidjson::SizeType>(index)] : nullptr;
      } else if (value->IsObject() && value->HasMember(step.c_str())) {
        value = &(*value)[step.c_str()];
      } else {
        // Reached for a missing member and also when the path goes on below a string, number or
        // null.
        value = nullptr;
      }
      start = end + 1;
    }
    lines += path + ": ";
    // "(none)" means that the path does not exist, while "null" means that the field is there and
    // holds JSON null. The expected texts rely on the difference.
    if (value == nullptr) {
      lines += "(none)";
    } else if (value->IsString()) {
      lines += value->GetString();
    } else if (value->IsNull()) {
      lines += "null";
    } else {
      // Numbers, booleans, arrays and objects are only reported as present.
      lines += "(value)";
    }
    lines += "\n";
  }
  return lines;
}

// Each case picks five fields of the JSON document that show which inputs took part: `context`
// names the level, the clause text is there only when a query was used, and the source kind only
// when a schema was.
TEST(EndToEnd, TheRunAnalysesWhatItWasGiven) {
  const std::string dir = fixture("seq-scan-discards").string();
  const std::string plan = dir + "/plan.json";
  const std::string query = dir + "/query.sql";
  const std::string schema = (fixtures_dir() / "schema/pg_dump.sql").string();
  // auto_explain logs the query beside its plan.
  const std::string logged = fixture("pasted/auto-explain-json.log").string();
  Scratch scratch;
  // White space only. Given with -q, it still takes the place of the query a log carries, so the
  // context falls from with_query to plan_only.
  const std::string blank = scratch.write("blank.sql", " \n\t\n").string();
  // The misspelt keyword makes the statement fail to parse. The run goes on without the query and
  // says so on standard error.
  const std::string broken = scratch.write("broken.sql", "SELEC id FROM orders WHERE\n").string();
  // The expected texts list the fields in this order, one line each, so a change here must be made
  // in every case.
  const std::vector<std::string> fields{"context", "plan/nodes/0/detail/filter",
                                        "plan/nodes/0/target/name", "correlation/clauses/0/text",
                                        "schema/source/kind"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string expected;
  };
  // Placeholder numbers depend on which names take part. From the plan alone, orders is ident1 and
  // note is ident2; with the query added they become ident2 and ident3. The plan's filter and the
  // query's clause must agree within one run, or the clause could not be matched to the node by a
  // reader.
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
    // The output mode goes in front of the case's own arguments. `c.args` stays as it was, and the
    // check for --anonymize at the end of the loop looks at its first element.
    std::vector<std::string> args{"-o", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TrobRun run = run_trob(args);
    // A query set aside is said on standard error.
    EXPECT_EQ(summary(run),
              "status 0, output\n" + std::string(c.name == "a query that does not parse"
                                                     ? "trob: the query text was not used: the "
                                                       "PostgreSQL 15 grammar this build reads "
                                                       "reports syntax error at or near "
                                                       "\"SELEC\" (line 1, column 1)\n"
                                                     : ""));
    // Both sides are multi-line texts, so a failure shows all five fields at once.
    EXPECT_EQ(json_fields(run.out, fields), c.expected);
    // Nothing of the query's literal may reach an anonymized document, in any
    // section that quotes the query.
    if (c.args.front() == "--anonymize") {
      // This check runs only for cases whose first argument is --anonymize; a new anonymized case
      // has to keep that order to be covered.
      EXPECT_EQ(run.out.find("urgent"), std::string::npos);
    }
  }
}

// Collecting by script needs no server: --sql prints the SQL, with the wanted relations written in
// as a text array.
TEST(EndToEnd, SnapshotPrintsTheCollectorScript) {
  struct Case {
    std::string name;
    std::vector<std::string> relations;
    std::string wanted;  // the wanted-relations expression the script must hold
  };
  // Names are quoted as SQL literals with inner quotes doubled, so it's becomes 'it''s'. With no
  // --relation the array is empty, which the script takes as every relation.
  const std::vector<Case> cases{
      {"every relation", {}, "'{}'::pg_catalog.text[]"},
      {"the relations named, in order",
       {"--relation", "sales.orders", "--relation", "it's"},
       "array['sales.orders', 'it''s']::pg_catalog.text[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"snapshot", "--sql"};
    args.insert(args.end(), c.relations.begin(), c.relations.end());
    const TrobRun run = run_trob(args);
    EXPECT_EQ(summary(run), "status 0, output\n");
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "-- trob snapshot collector.");
    EXPECT_EQ(run.out.substr(run.out.size() - 2), ";\n");
    // The expression is looked for anywhere in the script, so its surroundings may change freely.
    EXPECT_NE(run.out.find(c.wanted), std::string::npos);
  }
}

// The client library is opened only when a snapshot is collected; where it
// cannot be, the run says what to install instead of failing to start.
TEST(EndToEnd, SnapshotSaysWhatToInstallWhenTheClientLibraryCannotBeLoaded) {
  const Scratch scratch;
  // An empty file under the library's name. The loader finds it by name and rejects it as "file
  // too short", so the test behaves alike whether or not the real library is installed.
  const fs::path broken = scratch.write("libpq.so.5", "");
  TrobStreams streams;
  // The dynamic loader searches LD_LIBRARY_PATH before the system directories, which puts the
  // empty file ahead of an installed library.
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

// A pseudo-terminal for standard input: what trob sees when a person runs it.
struct PseudoTerminal {
  // Opens the master end first, and the terminal end only after grantpt and unlockpt have
  // succeeded, as the terminal cannot be opened before that. On failure `terminal` stays -1, which
  // tests check before use. O_NOCTTY keeps the new terminal from becoming the controlling terminal
  // of the test process.
  PseudoTerminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
      terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    }
  }
  // Either end may be missing after a failed set-up, so each is closed only if it was opened.
  ~PseudoTerminal() {
    if (terminal >= 0) close(terminal);
    if (master >= 0) close(master);
  }
  // A copy would hold the same two descriptors and close them a second time.
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  // Set before the constructor's body runs, so the destructor can tell an end that was never
  // opened.
  int master = -1;
  int terminal = -1;
};

// With no arguments and a person at the keyboard, the run would seem to hang while waiting for
// input. It must end at once and say how to give a plan.
TEST(EndToEnd, TerminalOnStandardInputIsRefused) {
  const PseudoTerminal pty;
  // Without a terminal the run would not meet the situation under test, so the test stops here.
  ASSERT_GE(pty.terminal, 0);
  TrobStreams streams;
  streams.stdin_fd = pty.terminal;
  const TrobRun run = run_trob({}, streams);
  EXPECT_EQ(summary(run),
            "status 1, no output\ntrob: no plan given. Pass a file, or pipe EXPLAIN output in: "
            "psql -c 'explain (analyze, buffers) …' | trob\n");
}

// Models a pipe such as `trob plan | head`, where the reader closes its end first. A failed write
// for that reason must not change the status or add a message.
TEST(EndToEnd, AReaderThatLeavesEarlyIsNoError) {
  const fs::path plan = fixture("seq-scan-discards/plan.json");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The last case also shows the default threshold: --fail-on info is typed, yet the line says "at
  // or above low", because findings below low are not shown unless asked for.
  const std::vector<Case> cases{
      {"report", {plan.string()}, 0, ""},
      {"json", {"-o", "json", plan.string()}, 0, ""},
      {"--fail-on keeps its status and its line",
       {"--fail-on", "info", plan.string()},
       2,
       "trob: --fail-on info: 1 finding at or above low: seq-scan-discards-most-rows\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrobStreams streams;
    streams.close_stdout_early = true;
    const TrobRun run = run_trob(c.args, streams);
    // Nothing is captured from a closed output, so "no output" is expected even where the status
    // is 0.
    EXPECT_EQ(summary(run), "status " + std::to_string(c.status) + ", no output\n" + c.err);
  }
}

TEST(EndToEnd, AnOutputThatCannotBeWrittenIsAnError) {
  TrobStreams streams;
  // On Linux, writes to this device fail with ENOSPC, whose system message is "No space left on
  // device". Unlike a reader that has left, this means lost output and must give status 1.
  streams.stdout_file = "/dev/full";
  const TrobRun run = run_trob({fixture("seq-scan-discards/plan.txt").string()}, streams);
  EXPECT_EQ(summary(run), "status 1, no output\ntrob: No space left on device\n");
}

// A process held to less address space than its input needs ends with a
// message and status 1, never a signal; one held to enough reads the input
// as ever.
TEST(EndToEnd, RunningOutOfMemoryIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  // GCC announces the sanitizer with this macro. GTEST_SKIP returns from the test, so nothing
  // below it runs.
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Clang answers through __has_feature instead. The question needs an #if of its own, because a
  // compiler without __has_feature could not parse the call in the #elif line.
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
#endif
#endif
  // About 40 MB of plan: an Append of many filtered scans, each of which the
  // plan's records hold at many times the bytes of its lines.
  std::string text = "Append  (cost=0.00..1.00 rows=1 width=4)\n";
  // The loop is bounded by size rather than by count: it ends at 41943040 bytes or just above.
  // That is well under the 128 MiB bound for plans, so the refusal can only come from memory and
  // not from the size check.
  for (int i = 0; text.size() < (std::size_t{40} << 20); ++i) {
    text += "  ->  Seq Scan on t" + std::to_string(i) +
            "  (cost=0.00..1.00 rows=1 width=4) (actual time=0.01..0.02 rows=1 loops=1)\n"
            "        Filter: (a = " +
            std::to_string(i) +
            ")\n"
            "        Rows Removed by Filter: 9\n"
            "        Buffers: shared hit=1\n";
  }
  // A hundred thousand statements: the SQL parser's trees of them take
  // hundreds of megabytes, and the parser's own allocations fail.
  std::string statements;
  // A statement is about 36 bytes long, so the file comes to some 3.6 million bytes, under the 16
  // MiB bound for queries.
  for (int i = 0; i < 100000; ++i) {
    statements += "SELECT a, b FROM t WHERE a = " + std::to_string(i) + ";\n";
  }
  const Scratch scratch;
  const fs::path plan = scratch.write("plan.txt", text);
  const fs::path query = scratch.write("query.sql", statements);
  const fs::path small = fixture("seq-scan-discards/plan.txt");
  // 160 MiB, or 167772160 bytes, lies between two needs: the program must start and read a small
  // plan within it, and must fail on the large inputs. If the program's own footprint grows, the
  // small plan is the case that fails first.
  constexpr rlim_t LIMIT = rlim_t{160} << 20;
  struct Case {
    std::string name;
    fs::path plan;
    std::vector<std::string> args;
    std::string expected;
  };
  // The same message is expected wherever the memory runs out, in reading a plan, in anonymizing
  // it or in the SQL parser.
  const std::string refused =
      "status 1, no output\ntrob: out of memory: the system refused the memory this run needs; "
      "give trob more (a higher ulimit -v, or a larger container) or a smaller input\n";
  // The small plan is the control: it shows that the limit alone does not stop a run, so the
  // refusals after it are due to their inputs.
  const std::vector<Case> cases = {
      {"a small plan", small, {}, "status 0, output\n"},
      {"a large plan", plan, {}, refused},
      {"a large plan anonymized", plan, {"anonymize"}, refused},
      {"a large query", small, {"--query", query.string()}, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrobStreams streams;
    streams.address_space_limit = LIMIT;
    std::vector<std::string> args = c.args;
    // The plan goes last because a subcommand has to come first: the arguments become
    // {"anonymize", plan}.
    args.push_back(c.plan.string());
    EXPECT_EQ(summary(run_trob(args, streams)), c.expected);
  }
}

// The one list of modes for the tests that go through all of them; a mode added here is covered by
// the fixture and corpus runs too. The static list lives until the program ends, so the returned
// reference stays good.
const std::vector<std::string>& output_modes() {
  static const std::vector<std::string> modes{"report", "findings", "tree",
                                              "table",  "rollups",  "json"};
  return modes;
}

// The pieces are views into the caller's text, which must outlive them. A line feed at the end
// adds no empty line, while one in the middle does: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a line feed gives npos, the largest value, so the minimum turns it into
    // the text's length.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A node's own line of the tree: the root's, or one with a branch glyph
// after the prefix of its ancestors.
bool is_tree_node_line(std::string_view line) {
  // A line that starts with neither a space nor a branch glyph stands at the left margin and
  // counts as the root's.
  if (!line.starts_with(' ') && !line.starts_with("│") && !line.starts_with("├") &&
      !line.starts_with("└")) {
    return true;
  }
  // A glyph that is not found gives npos, which is larger than any position, so the minimum picks
  // the one that is there and is npos only when both are missing.
  const std::size_t branch = std::min(line.find("├─ "), line.find("└─ "));
  if (branch == std::string_view::npos) return false;
  // Only spaces and ancestor bars may stand before the branch, so a detail line with a branch
  // glyph somewhere in its text is not taken for a node. The comparison goes by bytes, which works
  // because the set holds all bytes of the bar.
  return line.substr(0, branch).find_first_not_of(" │") == std::string_view::npos;
}

// An explicit "-" is a request to read standard input, so the refusal for a terminal does not
// apply.
TEST(EndToEnd, DashReadsATerminalToo) {
  const PseudoTerminal pty;
  ASSERT_GE(pty.terminal, 0);
  const int master = pty.master;
  const int terminal = pty.terminal;
  // A paste ended by Ctrl-D, as a person gives it.
  const std::string paste =
      "Seq Scan on orders  (cost=0.00..1.00 rows=1 width=4) (actual time=0.010..0.300 rows=1 "
      "loops=1)\n\x04";
  // The paste is written before the program starts; the terminal holds it until it is read. Ctrl-D
  // counts as the end of input only at the start of a line, so the line feed before it is needed,
  // or the program would wait for more.
  ASSERT_EQ(write(master, paste.data(), paste.size()), static_cast<ssize_t>(paste.size()));
  TrobStreams streams;
  streams.stdin_fd = terminal;
  const TrobRun run = run_trob({"-o", "tree", "-"}, streams);
  // The tree is short enough to compare whole: 0.300 ms prints as 0.30ms, and a lone node has all
  // of the time.
  EXPECT_EQ(summary(run) + run.out, "status 0, output\nSeq Scan on orders  (0.30ms, 100%)\n");
}

// Inputs pasted in place of a plan, and binary files: the refusal names the
// input and says what it is and what to give instead.
TEST(EndToEnd, RefusalsSayWhatTheInputIs) {
  Scratch scratch;
  const fs::path plan = fixture("seq-scan-discards/plan.txt");
  // An input is given as the plan unless `as_schema` is set; then it goes to --schema beside a
  // sound plan, so that the schema is the only fault.
  struct Case {
    std::string name;
    std::string content;
    std::string expected;  // standard error, "{}" standing for the file's path
    bool as_schema = false;
  };
  // Contents with NUL bytes are built with an explicit length, because a plain literal would end
  // at the first NUL: eight letters of UTF-16 after a two-byte mark make 18. Some literals are
  // split, as in "\x7F" "ELF", because a hex escape takes in every hex digit that follows and E
  // would become part of it.
  const std::vector<Case> cases{
      {"SQL", "SELECT * FROM orders WHERE id = 1;\n",
       "trob: {}: line 1: this is SQL, not a plan: run EXPLAIN (ANALYZE, BUFFERS) on it and give "
       "trob what that prints (the query itself goes in --query)\n"},
      {"an EXPLAIN statement alone", "\nexplain analyze select 1;\n",
       "trob: {}: line 2: this is an EXPLAIN statement without its output; run it and give trob "
       "what it prints\n"},
      {"psql's error",
       "psql:q.sql:1: ERROR:  relation \"ordrs\" does not exist\nLINE 1: explain select * from "
       "ordrs;\n",
       "trob: {}: line 1: \"ERROR:  relation \"ordrs\" does not exist\" is an error the server "
       "reported, not a plan; fix the statement, run EXPLAIN (ANALYZE, BUFFERS) again and give "
       "trob what it prints\n"},
      {"MySQL's table",
       "+----+-------------+--------+------+---------------+\n| id | select_type | table  | "
       "type | possible_keys |\n+----+-------------+--------+------+---------------+\n|  1 | "
       "SIMPLE      | orders | ALL  | NULL          |\n",
       "trob: {}: line 2: this looks like MySQL's EXPLAIN; trob reads PostgreSQL's EXPLAIN output "
       "only\n"},
      {"MySQL's tree",
       "-> Filter: (orders.id = 1)  (cost=10.25 rows=10) (actual time=0.05..0.06 rows=1 "
       "loops=1)\n    -> Table scan on orders  (cost=10.25 rows=100)\n",
       "trob: {}: line 1: this looks like MySQL's EXPLAIN; trob reads PostgreSQL's EXPLAIN output "
       "only\n"},
      {"SQLite's query plan", "QUERY PLAN\n`--SCAN orders\n",
       "trob: {}: line 2: this looks like SQLite's EXPLAIN; trob reads PostgreSQL's EXPLAIN "
       "output only\n"},
      {"markdown without a plan", "# Slow query\n\nIt takes a minute.\n",
       "trob: {}: line 1: this is markdown with no plan in it that trob could find; paste the plan "
       "as EXPLAIN printed it (inside a ``` fence is fine)\n"},
      {"a CSV export",
       "\"QUERY PLAN\"\n\"Seq Scan on orders  (cost=0.00..1.00 rows=1 width=4)\"\n\"  Filter: "
       "(id = 1)\"\n",
       "trob: {}: line 1: this looks like a CSV export, each line of the plan in quotes; in psql "
       "run \\pset format aligned, or save the plan from your tool as plain text\n"},
      {"psql's html format",
       "<table border=\"1\">\n  <tr>\n    <th align=\"center\">QUERY PLAN</th>\n  </tr>\n  <tr "
       "valign=\"top\">\n    <td align=\"left\">Seq Scan on orders  (cost=0.00..1.00 rows=1 "
       "width=4)</td>\n  </tr>\n</table>\n",
       "trob: {}: line 1: this is psql's html format, which trob does not read; run \\pset format "
       "aligned in psql and copy the plan again\n"},
      // Numbers that do not rise (two files numbered apart) are no gutter.
      {"cat -n",
       "     1\tSeq Scan on orders  (cost=0.00..1.00 rows=1 width=4)\n     1\t  Filter: "
       "(id = 1)\n",
       "trob: {}: line 1: every line starts with its number and a tab, as cat -n writes them; give "
       "trob the file itself, or cat it without -n\n"},
      {"UTF-16 with a byte order mark", std::string("\xFF\xFES\0e\0q\0 \0S\0c\0a\0n\0", 18),
       "trob: {}: this is UTF-16 text, and trob reads UTF-8: convert it with iconv -f UTF-16 -t "
       "UTF-8 {} | trob -\n"},
      {"UTF-16 without one", std::string("S\0e\0q\0 \0S\0c\0a\0n\0 \0o\0n\0", 22),
       "trob: {}: this is UTF-16 text, and trob reads UTF-8: convert it with iconv -f UTF-16LE -t "
       "UTF-8 {} | trob -\n"},
      {"gzip", std::string("\x1F\x8B\x08\0\0\0\0\0", 8),
       "trob: {}: this is gzip-compressed data, not a plan; decompress it first: gunzip -c {} | "
       "trob -\n"},
      {"a program",
       std::string("\x7F"
                   "ELF\x02\x01\x01\0",
                   8),
       "trob: {}: this is a program (an ELF executable), not a plan\n"},
      {"NUL bytes", std::string("Seq Scan\0\0", 10),
       "trob: {}: byte 9 is a NUL byte, so this is binary data rather than a plan in text\n"},
      {"a pg_dump archive as the schema", std::string("PGDMP\x01\x0e\0\x04\x08", 10),
       "trob: could not read {}: this is a pg_dump archive (custom format, pg_dump -Fc), not SQL "
       "text; write it out as SQL with pg_restore -s -f - {} > schema.sql, or dump with pg_dump "
       "-s in its plain format, and give trob --schema schema.sql\n",
       true},
      {"UTF-16 as the schema",
       std::string("\xFF\xFE"
                   "C\0R\0",
                   6),
       "trob: could not read {}: this is UTF-16 text, and trob reads UTF-8: convert it with iconv "
       "-f UTF-16 -t UTF-8 {} > schema.sql\n",
       true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The index gives each case a file of its own, and the path is also what the expected message
    // has to name.
    const fs::path file = scratch.write("input-" + std::to_string(i) + ".txt", c.content);
    const TrobRun run = c.as_schema ? run_trob({"--schema", file.string(), plan.string()})
                                    : run_trob({file.string()});
    // Every "{}" is filled in, not just the first, since messages that suggest a command name the
    // file a second time.
    EXPECT_EQ(summary(run), "status 1, no output\n" + replace_all(c.expected, "{}", file.string()));
  }
  // Standard input is named as such.
  const fs::path sql = scratch.write("query.sql", "select 1;\n");
  TrobStreams streams;
  streams.stdin_file = sql;
  EXPECT_EQ(run_trob({}, streams).err,
            "trob: standard input: line 1: this is SQL, not a plan: run EXPLAIN (ANALYZE, "
            "BUFFERS) on it and give trob what that prints (the query itself goes in --query)\n");
}

// With \timing on, psql prints "Time:" lines around the document, so the first line is not JSON.
// The message has to name that cause rather than a bare syntax error.
TEST(EndToEnd, ASnapshotSpoiltByPsqlsTimingSaysSo) {
  Scratch scratch;
  const fs::path snapshot = scratch.write(
      "snap.json", "Time: 0.215 ms\n{\"trob_snapshot\": 1, \"schema\": {}}\nTime: 3.101 ms\n");
  const TrobRun run =
      run_trob({"--schema", snapshot.string(), fixture("seq-scan-discards/plan.txt").string()});
  EXPECT_EQ(summary(run),
            "status 1, no output\ntrob: invalid snapshot: line 1 is psql's timing line (\\timing "
            "on in ~/.psqlrc), not JSON: collect the snapshot again with psql -X, which leaves "
            "~/.psqlrc out\n");
  // The advice must also reach people before they run into the problem, so both the help and the
  // script itself have to show the command with -X.
  const TrobRun help = run_trob({"snapshot", "--help"});
  EXPECT_NE(help.out.find("psql -X -tAq"), std::string::npos);
  EXPECT_NE(run_trob({"snapshot", "--sql"}).out.find("psql -X -tAqf collect.sql"),
            std::string::npos);
}

// Every usage error is one "trob: " line naming the argument at fault, then
// the usage of the command it arose in.
TEST(EndToEnd, UsageErrorsNameTheWordAtFault) {
  const std::string plan = fixture("seq-scan-discards/plan.txt").string();
  // Faults outside a subcommand show this usage; those inside one show the subcommand's own.
  const std::string top_usage = "Usage: trob [OPTIONS] [PLAN]\n       trob <SUBCOMMAND>\n";
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // standard error before "Run with -h …"
  };
  // The word named is the one at fault, not its neighbour: for --supress X it is the option,
  // although X has no meaning without it either. The case with a bare -o shows that a short option
  // is reported under its long name.
  const std::vector<Case> cases{
      {{"--supress", "X", plan}, "trob: unknown option --supress\n" + top_usage},
      {{plan, "--outptu", "json"}, "trob: unknown option --outptu\n" + top_usage},
      {{plan, "other.txt"}, "trob: unexpected argument other.txt\n" + top_usage},
      {{"-o"},
       "trob: --output needs a value: one of report, findings, tree, table, rollups, json\n" +
           top_usage},
      {{"--suppress"}, "trob: --suppress needs a RULE-ID\n" + top_usage},
      {{"--output", "html", plan},
       "trob: --output: html not in {report,findings,tree,table,rollups,json}\n" + top_usage},
      {{"--fail-on", "severe", plan},
       "trob: --fail-on: unknown severity severe (expected info, low, medium, high, or "
       "critical)\n" +
           top_usage},
      {{"--anonymize-identifiers", plan},
       "trob: --anonymize-identifiers requires --anonymize\n" + top_usage},
      {{"explain", "a", "b"},
       "trob: unexpected argument b\nUsage: trob explain [OPTIONS] [RULE]\n"},
      {{"snapshot"},
       "trob: --dsn is required unless --sql is given\nUsage: trob snapshot [OPTIONS]\n"},
      {{"anonymize", "--bogus"},
       "trob: unknown option --bogus\nUsage: trob anonymize [OPTIONS] [PLAN]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const TrobRun run = run_trob(c.args);
    // Status 2 marks a command line that could not be understood, while a bad input gives 1.
    // Nothing may go to standard output in either case.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // The closing hint is the same for every command, so it is added here instead of in each case.
    EXPECT_EQ(run.err, c.expected + "Run with -h or --help for more information.\n");
  }
}

// A query that was set aside is said on standard error in every output but
// the report, which prints it under its headline.
TEST(EndToEnd, AnUnusedQueryIsSaidInEveryMode) {
  // The plan is sound and only the query fails to parse, so each mode ends with status 0 and must
  // still mention the query.
  Scratch scratch;
  const fs::path query = scratch.write("query.sql", "SELEC 1\n");
  const std::string plan = fixture("seq-scan-discards/plan.txt").string();
  const std::string note =
      "the query text was not used: the PostgreSQL 15 grammar this build reads reports syntax "
      "error at or near \"SELEC\" (line 1, column 1)";
  // The report wraps it at 80 columns.
  const std::string report_note =
      "the query text was not used: the PostgreSQL 15 grammar this build reads reports\n  syntax "
      "error at or near \"SELEC\" (line 1, column 1)";
  for (const std::string& mode : output_modes()) {
    SCOPED_TRACE(mode);
    const TrobRun run = run_trob({"-o", mode, "-q", query.string(), plan});
    EXPECT_EQ(run.status, 0);
    // The report carries the note in its own text and leaves standard error empty, so it is not
    // said twice. Its first line ends after "reports" at 79 columns, as " syntax" would take it to
    // 86; the rest is indented by two.
    if (mode == "report") {
      EXPECT_EQ(run.err, "");
      EXPECT_NE(run.out.find("\n" + report_note + "\n"), std::string::npos);
    } else {
      EXPECT_EQ(run.err, "trob: " + note + "\n");
    }
  }
}

// Derived times carry the precision of the times they come from: 0.500 less
// three times 0.100 is 0.2, not the difference of the two reals.
TEST(EndToEnd, JsonTimesHaveTheInputsPrecision) {
  Scratch scratch;
  // The scan's time is per loop and has to be multiplied by its 3 loops before it is taken from
  // the Limit's 0.500.
  const fs::path plan = scratch.write(
      "plan.txt",
      "Limit  (cost=0.00..2.00 rows=3 width=4) (actual time=0.010..0.500 rows=3 loops=1)\n"
      "  ->  Seq Scan on a  (cost=0.00..1.00 rows=1 width=4) (actual time=0.005..0.100 rows=1 "
      "loops=3)\n");
  const TrobRun run = run_trob({"-o", "json", plan.string()});
  ASSERT_EQ(run.status, 0);
  // The Limit: 0.5 inclusive, 0.5 - 3 x 0.1 exclusive; the scan: 3 x 0.1.
  for (const std::string expected :
       {"\"inclusive_ms\": 0.5,", "\"exclusive_ms\": 0.2,", "\"inclusive_ms\": 0.3,",
        "\"exclusive_ms\": 0.3,", "\"total_exclusive_ms\": 0.5,"}) {
    // The comma in each expected string marks the end of the number, so 0.30000000000000004 cannot
    // pass as 0.3.
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected;
  }
  // These two are what binary doubles give for 3 x 0.1 and for 0.5 less that product, when the
  // result is not rounded to the input's digits.
  EXPECT_EQ(run.out.find("0.30000000000000004"), std::string::npos);
  EXPECT_EQ(run.out.find("0.19999999999999996"), std::string::npos);
}

// Text outputs fit 80 columns: sentences are broken where a reader expects;
// only the table, the rollups, a plan tree's node lines, a dump command and
// a word longer than a line may be wider.
TEST(EndToEnd, TextOutputsFitTheTerminal) {
  // Returns the offending lines themselves instead of a yes or no, so a failed comparison with ""
  // prints them.
  const auto too_wide = [](const std::string& text, bool tree_lines_may_be_wide) {
    std::string wide;
    for (const auto line : split_text_lines(text)) {
      // Width is counted in characters, not bytes: a branch glyph takes three bytes in UTF-8 but
      // one column.
      if (trob::util::count_scalars(line) <= 80) continue;
      // A dump command is meant to be copied, and a line break inside it would spoil it.
      if (line.starts_with("    pg_dump ")) continue;
      // A line without a space is a single word and has no place to break.
      if (line.find(' ') == std::string::npos) continue;
      if (tree_lines_may_be_wide && is_tree_node_line(line)) continue;
      wide += std::string(line) + "\n";
    }
    return wide;
  };
  for (const auto& name :
       {"seq-scan-discards/plan.txt", "misestimate/plan.txt", "corr-three-joins/plan.txt",
        "initplan-filter/plan.txt", "memoize/plan.txt", "corr-exists-star/plan.txt"}) {
    SCOPED_TRACE(name);
    for (const std::string mode : {"findings", "tree"}) {
      SCOPED_TRACE(mode);
      const TrobRun run = run_trob({"-o", mode, fixture(name).string()});
      // Node lines are let through in tree mode only; in the findings a line of the same shape
      // would be a fault.
      EXPECT_EQ(too_wide(run.out, mode == "tree"), "");
    }
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"-h"},
                                               {"snapshot", "--help"},
                                               {"help", "explain"},
                                               {"explain"}}) {
    SCOPED_TRACE(args.front());
    // Help texts and the rule list hold no plan tree, so the allowance for node lines is off.
    EXPECT_EQ(too_wide(run_trob(args).out, false), "");
  }
}

// The figures of a text output read as figures: nothing overflowed into
// "inf" or "NaN", a share is at most 100%, and in the table and the rollups,
// where every number is a figure, none runs to more than 20 digits.
void expect_figures_that_read(const std::string& out, const std::string& mode) {
  // The words carry a unit, a bracket or spaces because a bare "inf" would also match ordinary
  // text such as the severity "info".
  for (const char* word : {"infms", "infM", "infk", "infx", "NaN%", "NaNms", "(inf", " inf "}) {
    EXPECT_EQ(out.find(word), std::string::npos) << word << " in\n" << out;
  }
  std::size_t digits = 0;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool digit = out[i] >= '0' && out[i] <= '9';
    // Counts the current run of digits and starts again at any other character, so "1234.56" has a
    // longest run of 4.
    digits = digit ? digits + 1 : 0;
    longest = std::max(longest, digits);
    if (!digit && out[i] == '%' && i > 0 && out[i - 1] >= '0' && out[i - 1] <= '9') {
      // Walks back from the percent sign to the first digit of its number; for "87%" the text from
      // `start` to `i` is "87".
      std::size_t start = i;
      while (start > 0 && out[start - 1] >= '0' && out[start - 1] <= '9') --start;
      // After a point the digits are only a fraction: in "12.5%" the walk stops at "5", which says
      // nothing about the share. Such numbers and those after a minus sign are passed over, so
      // only whole shares are compared with 100.
      if (start > 0 && (out[start - 1] == '.' || out[start - 1] == '-')) continue;
      EXPECT_LE(std::stod(out.substr(start, i - start)), 100.0) << out.substr(start, i - start + 1);
    }
  }
  // A fix line fits the report's 80 columns with its label, unless it holds
  // one word too long for any line.
  for (std::size_t at = out.find("\n  fix: "); at != std::string::npos;
       at = out.find("\n  fix: ", at + 1)) {
    // `at` is the line feed before the label, so the line starts one further on. Without a closing
    // line feed, `end` is npos and substr stops at the end of the text.
    const std::size_t end = out.find('\n', at + 1);
    const std::string line = out.substr(at + 1, end - at - 1);
    // UTF-8 continuation bytes have the form 10xxxxxx; leaving them out counts each character
    // once.
    const auto scalars =
        std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
    // The label "  fix: " is 7 characters long, so a search from position 7 that finds no space
    // means that the fix is one unbroken word.
    EXPECT_TRUE(scalars <= 80 || line.find(' ', 7) == std::string::npos) << line;
  }
  if (mode == "table" || mode == "rollups") {
    EXPECT_LE(longest, 20u) << out;
  }
}

// The summary names as the worst estimate a node the findings report as
// misestimated.
void expect_worst_estimate_among_findings(const std::string& text) {
  // Long lines go on two columns in: read them whole.
  const std::string out = replace_all(text, "\n  ", " ");
  constexpr std::string_view LEAD = "worst row estimate: ";
  const std::size_t at = out.find(LEAD);
  // A plan without a misestimate worth naming has no such phrase, and then there is nothing to
  // compare.
  if (at == std::string::npos) return;
  const std::size_t label_start = at + LEAD.size();
  const std::size_t label_end = out.find(" off by ", label_start);
  ASSERT_NE(label_end, std::string::npos) << out;
  // The node's label is what stands between the lead and " off by ".
  const std::string label = out.substr(label_start, label_end - label_start);
  // A finding's headline has the label after its severity tag, so "] " in front and " estimated "
  // behind tie the match to a row estimate finding and not to some other mention of the node.
  EXPECT_NE(out.find("] " + label + " estimated "), std::string::npos)
      << "no row estimate finding on " << label;
}

// No node whose consumer may have stopped early is reported as estimated too
// high, neither by a finding nor in its figures.
void expect_no_misestimate_of_a_stopped_node(const rapidjson::Document& document) {
  // The document must have both `derived` and `findings`, since rapidjson's lookup of a missing
  // member is an assertion and not an empty value.
  const auto& nodes = document["derived"]["nodes"];
  for (const auto& m : nodes.GetArray()) {
    // Only stopped nodes are of interest: one that was cut off returns fewer rows than it would
    // have, so a high estimate is not shown to be wrong.
    if (!m["stopped_early"].GetBool()) continue;
    EXPECT_FALSE(m["misestimate_direction"].IsString() &&
                 std::string(m["misestimate_direction"].GetString()) == "overestimated");
  }
  for (const auto& finding : document["findings"].GetArray()) {
    if (std::string(finding["rule_id"].GetString()) != "row-estimate-off") continue;
    // The finding must name its node by number before that number is used as an index into the
    // derived nodes.
    ASSERT_TRUE(finding["node"].IsUint());
    const auto& m = nodes[finding["node"].GetUint()];
    // A stopped node that already returned more rows than estimated is a real misestimate, so
    // "underestimated" remains allowed.
    EXPECT_TRUE(!m["stopped_early"].GetBool() ||
                std::string(m["misestimate_direction"].GetString()) == "underestimated")
        << "node " << finding["node"].GetUint();
  }
}

// Every stderr line of a run is one of the program's own.
void expect_sound_run(const TrobRun& run, const std::string& mode) {
  // Any plan may be read or refused, but a usage status of 2 or an end by signal is a failure
  // here.
  EXPECT_TRUE(run.status == 0 || run.status == 1) << summary(run);
  std::size_t start = 0;
  while (start < run.err.size()) {
    const auto end = run.err.find('\n', start);
    // When no line feed is left, `end` is npos and substr takes the rest of the text.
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
    // A refused plan must leave standard output empty, so that a reader downstream never gets half
    // a document.
    EXPECT_TRUE(run.out.empty());
    EXPECT_FALSE(run.err.empty());
    return;
  }
  // A log of several plans is read with one notice that says so.
  const bool several_plans = run.err.starts_with("trob: the log holds ") &&
                             run.err.ends_with(" plans; the first was read\n") &&
                             run.err.find('\n') == run.err.size() - 1;
  // So is a psql display that lost its end (one corpus plan was copied so),
  // and a text plan read with a node short of its inputs (one corpus plan
  // indented with tabs and spaces mixed reads so).
  const bool cut_short = (run.err.starts_with("trob: the paste looks incomplete: ") ||
                          run.err.starts_with("trob: the plan looks incomplete: ")) &&
                         run.err.find('\n') == run.err.size() - 1;
  // Both notices require the first line feed to be the last character, which limits them to a
  // single line. A run that gave two of them, or one followed by other text, fails.
  EXPECT_TRUE(run.err.empty() || several_plans || cut_short) << run.err;
  if (mode != "json") {
    // The text modes have no structure to parse, so they are checked by the look of their figures;
    // the estimate check applies to the report alone, which has both the summary and the findings.
    expect_figures_that_read(run.out, mode);
    if (mode == "report") expect_worst_estimate_among_findings(run.out);
    return;
  }
  rapidjson::Document document;
  // The encoding flag makes the parser reject strings that are not valid UTF-8, which it would
  // otherwise let through.
  document.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(
      run.out.data(), run.out.size());
  // These two assertions end the function, because the lookups below need a parsed object.
  ASSERT_FALSE(document.HasParseError()) << "offset " << document.GetErrorOffset();
  ASSERT_TRUE(document.IsObject());
  std::string keys;
  for (const auto& member : document.GetObject()) {
    keys += std::string(member.name.GetString()) + " ";
  }
  // One string covers the names, their order and the absence of extra keys; each name is followed
  // by a space, the last one included.
  EXPECT_EQ(keys, "plan derived correlation query_notes schema findings context schema_dump ");
  // Comes last because it relies on keys that were checked just above.
  expect_no_misestimate_of_a_stopped_node(document);
}

// Starts one run of the program per mode. The trace names both the plan and the mode, as one test
// case covers all six.
void run_every_mode(const fs::path& plan) {
  for (const auto& mode : output_modes()) {
    SCOPED_TRACE(plan.string() + " -o " + mode);
    expect_sound_run(run_trob({"-o", mode, plan.string()}), mode);
  }
}

// One case per plan file, so that ctest runs the files side by side; the
// index keeps two files whose names differ only in punctuation apart.
struct PlanFile {
  // Must be unique and hold only letters, digits and underscores, which GoogleTest requires of
  // parameter names; `case_name` builds it.
  std::string name;
  fs::path path;
};

// What ctest lists beside a case: the file, not the bytes of the record.
void PrintTo(const PlanFile& plan, std::ostream* out) { *out << plan.path.string(); }

// Index 7 and "a/b-c.txt" give "0007_a_b_c_txt". Padding to four digits keeps names in index order
// when they are sorted as text.
std::string case_name(std::size_t index, const std::string& path) {
  std::string name = fmt::format("{:04}_", index);
  for (const char c : path) {
    // The cast is needed because isalnum is undefined for negative values, which bytes of a
    // non-ASCII path can be where char is signed.
    name += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
  }
  return name;
}

std::vector<PlanFile> fixture_plans() {
  std::vector<fs::path> paths;
  const fs::path root = fixtures_dir() / "pg15";
  // This runs while tests are being registered, where an exception from a missing directory would
  // stop the whole program. An empty list is returned instead, and FixturePlansAreThere reports
  // it.
  if (fs::is_directory(root)) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      // The queries and the notes kept beside the plans are left out; every other regular file
      // counts as a plan, so a new kind of side file has to be excluded here.
      if (entry.is_regular_file() && entry.path().filename() != "README.md" &&
          entry.path().extension() != ".sql") {
        paths.push_back(entry.path());
      }
    }
  }
  // Directory order is unspecified, and the index is part of a test's name. Without sorting, a
  // name listed by one process could mean another file, or nothing, in the process that runs it.
  std::sort(paths.begin(), paths.end());
  std::vector<PlanFile> plans;
  for (const auto& path : paths) {
    // The size before the insertion is the index of the new entry. The path is taken relative to
    // the root so that names do not depend on where the sources lie.
    plans.push_back({case_name(plans.size(), path.lexically_relative(root).string()), path});
  }
  return plans;
}

std::vector<PlanFile> corpus_plans() {
  std::vector<PlanFile> plans;
  const auto dir = corpus_dir();
  // The corpus is optional: without it the list is empty and no case is made.
  if (!dir) return plans;
  // The manifest's order fixes the index, so unlike the fixtures these need no sorting.
  for (const auto& entry : corpus_manifest()) {
    plans.push_back({case_name(plans.size(), entry.path), *dir / entry.path});
  }
  return plans;
}

std::string plan_file_name(const ::testing::TestParamInfo<PlanFile>& info) {
  return info.param.name;
}

// The sweep below accepts an empty list without complaint, so this test is what fails when the
// fixtures are missing.
TEST(EndToEnd, FixturePlansAreThere) { EXPECT_FALSE(fixture_plans().empty()); }

class EveryFixtureInEveryMode : public ::testing::TestWithParam<PlanFile> {};

TEST_P(EveryFixtureInEveryMode, Reads) { run_every_mode(GetParam().path); }

// The list is built at start-up in every process, and each file becomes a test of its own named by
// `plan_file_name`.
INSTANTIATE_TEST_SUITE_P(Pg15, EveryFixtureInEveryMode, ::testing::ValuesIn(fixture_plans()),
                         plan_file_name);
// Without this, GoogleTest would report an empty list as a failure of its own.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EveryFixtureInEveryMode);

// Figures beyond what PostgreSQL prints, as a hand-edited plan may carry
// them: every output still reads.
TEST(EndToEnd, AbsurdFiguresInEveryMode) {
  // The file lies outside pg15, so the fixture sweep does not pick it up and it is run here.
  run_every_mode(fixtures_dir() / "crafted" / "absurd-figures.json");
}

TEST(EndToEnd, CorpusIsThere) {
  // A missing corpus skips the test, while one that is there but lists no plans fails it.
  if (!corpus_dir()) GTEST_SKIP() << "no corpus at " << TROB_CORPUS_DIR;
  EXPECT_FALSE(corpus_plans().empty());
}

class EveryCorpusPlanInEveryMode : public ::testing::TestWithParam<PlanFile> {};

TEST_P(EveryCorpusPlanInEveryMode, Reads) { run_every_mode(GetParam().path); }

INSTANTIATE_TEST_SUITE_P(Corpus, EveryCorpusPlanInEveryMode, ::testing::ValuesIn(corpus_plans()),
                         plan_file_name);
// Needed for machines without the corpus, where the list is empty.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EveryCorpusPlanInEveryMode);

}  // namespace
}  // namespace trob::testing
