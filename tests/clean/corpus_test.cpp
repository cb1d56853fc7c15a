#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "clean/plan_input.h"
#include "support/test_support.h"

namespace trob::clean {
namespace {

const std::string UNRECOGNISED =
    "error: input doesn't look like EXPLAIN output in any format (text, JSON, YAML, or XML)";
const std::string NO_NODES = "error: no plan nodes found";

// Why the cleaning leaves a file unreadable.
const std::string UNICODE_FRAME =
    "psql's Unicode line style: box-drawing rules and sides are not taken off";
const std::string SESSION_ECHO = "psql prompts and commands stand above the result";
const std::string PROSE = "comment lines stand above the plan";
const std::string QUOTED = "a grid copy wraps every line in double quotes";
const std::string COLUMN_NAME = "the column header names a function, not QUERY PLAN";

struct Expected {
  std::string outcome;
  std::string reason;
};

// Files that do not read as their manifest line says, with what they give instead.
const std::map<std::string, Expected>& exceptions() {
  static const std::map<std::string, Expected> table = {
      {"pev2/cte-exclusive-time/02.txt", {NO_NODES, UNICODE_FRAME}},
      {"pev2/from-text/06.txt", {NO_NODES, SESSION_ECHO}},
      {"pev2/from-text/07.txt", {NO_NODES, SESSION_ECHO}},
      {"pev2/from-text/08.txt", {NO_NODES, SESSION_ECHO}},
      {"pev2/from-text/09.txt", {NO_NODES, SESSION_ECHO}},
      {"pev2/from-text/11.txt", {NO_NODES, SESSION_ECHO}},
      {"pev2/from-text/12.txt", {NO_NODES, SESSION_ECHO}},
      {"pev2/from-text/13.txt", {NO_NODES, SESSION_ECHO}},
      {"pev2/from-text/14.txt", {NO_NODES, PROSE}},
      {"pev2/from-text/20.txt", {NO_NODES, QUOTED}},
      {"pev2/from-text/22.txt", {NO_NODES, QUOTED}},
      {"pev2/from-text/23.txt", {NO_NODES, QUOTED}},
      {"pev2/from-text/24.txt", {NO_NODES, QUOTED}},
      {"pev2/from-text/29.txt", {NO_NODES, SESSION_ECHO}},
      {"pev2/from-text/30.txt", {NO_NODES, SESSION_ECHO}},
      {"pev2/from-text/31.txt", {NO_NODES, SESSION_ECHO}},
      {"pev2/from-text/33.txt", {NO_NODES, COLUMN_NAME}},
      {"pev2/from-text/37.txt",
       {"error: line 1: invalid JSON: the document root must not be followed by other values",
        "its psql prompt begins with '[', so the session reads as JSON"}},
      {"pev2/from-text/38.txt", {NO_NODES, PROSE}},
      {"pev2/from-text/46-buckets.txt", {NO_NODES, SESSION_ECHO}},
      {"pev2/from-text/47-planned-partitions.txt", {NO_NODES, PROSE}},
      {"pev2/io-timings/02-text.txt", {NO_NODES, UNICODE_FRAME}},
      {"pev2/io-timings/03-text.txt", {NO_NODES, UNICODE_FRAME}},
      {"pev2/io-timings/05-text.txt", {NO_NODES, UNICODE_FRAME}},
      {"pev2/io-timings/06-text.txt", {NO_NODES, UNICODE_FRAME}},
      {"pev2/io-timings/08-text.txt", {NO_NODES, UNICODE_FRAME}},
      {"pev2/io-timings/10-text.txt", {NO_NODES, UNICODE_FRAME}},
      {"pev2/line-wrapped/01.txt", {NO_NODES, UNICODE_FRAME}},
      {"pev2/line-wrapped/02.txt", {NO_NODES, UNICODE_FRAME}},
      {"pev2/line-wrapped/05.txt", {NO_NODES, "the terminal broke the QUERY PLAN header in two"}},
      {"pev2/psql-frames/json-0-aligned-unicode-double-double-single.txt",
       {UNRECOGNISED, UNICODE_FRAME}},
      {"pev2/psql-frames/json-1-aligned-unicode-double-double-double.txt",
       {UNRECOGNISED, UNICODE_FRAME}},
      {"pev2/psql-frames/json-2-aligned-unicode-double-double-double.txt",
       {UNRECOGNISED, UNICODE_FRAME}},
      {"pev2/psql-frames/json-2-aligned-unicode-double-double-single.txt",
       {UNRECOGNISED, UNICODE_FRAME}},
      {"pev2/psql-frames/json-2-aligned-unicode-single-double-double.txt",
       {UNRECOGNISED, UNICODE_FRAME}},
      {"pev2/psql-frames/json-2-aligned-unicode-single-double-single.txt",
       {UNRECOGNISED, UNICODE_FRAME}},
      {"pev2/psql-frames/text-0-aligned-unicode-double-double-double.txt",
       {NO_NODES, UNICODE_FRAME}},
      {"pev2/psql-frames/text-1-aligned-unicode-double-double-single.txt",
       {NO_NODES, UNICODE_FRAME}},
      {"pev2/psql-frames/text-2-aligned-unicode-double-double-double.txt",
       {NO_NODES, UNICODE_FRAME}},
      {"pev2/psql-frames/text-2-aligned-unicode-double-double-single.txt",
       {NO_NODES, UNICODE_FRAME}},
      {"pev2/psql-frames/text-2-aligned-unicode-single-double-double.txt",
       {NO_NODES, UNICODE_FRAME}},
      {"pev2/psql-frames/text-2-aligned-unicode-single-double-single.txt",
       {NO_NODES, UNICODE_FRAME}},
      {"pev2/psql-frames/text-3-dbeaver.txt",
       {NO_NODES, "every DBeaver line ends in '|', so its QUERY PLAN header stays"}},
      {"pev2/samples/plan6_source.txt", {NO_NODES, QUOTED}},
      {"pev2/samples/plan7_source.txt", {NO_NODES, UNICODE_FRAME}},
      {"09-plan-json-double-doule-quotes-L8.txt",
       {UNRECOGNISED, "a CSV field: wrapped in quotes with every inner quote doubled"}},
      {"1-parse-error-line-break-L33.txt",
       {NO_NODES, "its root is no real node type, so the tree never starts"}},
      {"14-wal-L10.txt", {NO_NODES, SESSION_ECHO}},
      {"14-wal-L45.txt", {NO_NODES, SESSION_ECHO}},
      {"15-subquery-scan-L10.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"15-subquery-scan-L66.txt", {NO_NODES, SESSION_ECHO}},
      {"16-quote-last-line-L10.txt", {NO_NODES, QUOTED}},
      {"18-fractional-rows-L8.txt", {NO_NODES, UNICODE_FRAME}},
      {"23-serialization-and-planning-L13.txt", {NO_NODES, SESSION_ECHO}},
      {"23-serialization-and-planning-L61.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pg-explain/json-1.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pg-explain/json-4.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pg-explain/xml-1.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pg-explain/xml-4.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pg-explain/yaml-1.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pg-explain/yaml-4.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pg-explain/yaml-7.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pganalyze-collector/bad_format.txt", {UNRECOGNISED, "not a plan at all"}},
      {"pganalyze-collector/json_custom_plan_citus.json",
       {"json 3", "the two nodes of its remote plan sit in a property, not under \"Plans\""}},
      {"postgres-regress/explain-01-text-costs.txt", {NO_NODES, COLUMN_NAME}},
      {"postgres-regress/explain-02-text-analyze-verbose.txt", {NO_NODES, COLUMN_NAME}},
      {"postgres-regress/explain-03-xml-analyze-buffers.txt", {UNRECOGNISED, COLUMN_NAME}},
      {"postgres-regress/explain-04-yaml-analyze-serialize-buffers.txt", {NO_NODES, COLUMN_NAME}},
      {"postgres-regress/explain-05-json-buffers-costs.txt", {UNRECOGNISED, COLUMN_NAME}},
      {"postgres-regress/explain-06-json-analyze-buffers-io-timing.txt",
       {UNRECOGNISED, COLUMN_NAME}},
      {"postgres-regress/explain-07-text-generic-plan.txt", {NO_NODES, COLUMN_NAME}},
      {"postgres-regress/explain-08-text-memory.txt", {NO_NODES, COLUMN_NAME}},
      {"postgres-regress/explain-09-yaml-memory-summary.txt", {NO_NODES, COLUMN_NAME}},
      {"postgres-regress/explain-10-text-generic-plan-partitions.txt", {NO_NODES, COLUMN_NAME}},
      {"postgres-regress/explain-11-json-jsonb-pretty-parallel.txt", {UNRECOGNISED, COLUMN_NAME}},
      {"postgres-regress/explain-12-text-serialize-timing-off.txt", {NO_NODES, COLUMN_NAME}},
      {"postgres-regress/explain-13-text-query-identifier.txt", {NO_NODES, COLUMN_NAME}},
      {"postgres-regress/explain-14-json-analyze-buffers-io-timing-older.txt",
       {UNRECOGNISED, COLUMN_NAME}},
  };
  return table;
}

// Every plan of the corpus gives the form and node count of its manifest line,
// or the outcome listed for it above. One line per file, so a failure shows
// every file that moved.
TEST(Corpus, EveryPlanReadsAsItsManifestSays) {
  const auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "no corpus folder in this checkout";
  std::string expected;
  std::string actual;
  std::size_t listed = 0;
  for (const auto& entry : testing::corpus_manifest()) {
    const auto plan = parse_plan_input(testing::read_file(*dir / entry.path), InputFormat::auto_);
    const std::string got = plan ? std::string(model::word(plan->source_format)) + " " +
                                       std::to_string(plan->nodes.size())
                                 : "error: " + plan.error().display();
    std::string want;
    // Files of the samples folder are listed by their file name alone.
    auto listed_entry = exceptions().find(entry.path);
    if (listed_entry == exceptions().end()) {
      listed_entry = exceptions().find(std::filesystem::path(entry.path).filename().string());
    }
    if (listed_entry != exceptions().end()) {
      want = listed_entry->second.outcome;
      ++listed;
    } else if (entry.nodes) {
      want = entry.form + " " + std::to_string(*entry.nodes);
    } else {
      // The manifest counts the nodes of a text plan only when it has no noise.
      want = entry.form + " " + (plan ? std::to_string(plan->nodes.size()) : "?");
    }
    expected += entry.path + ": " + want + "\n";
    actual += entry.path + ": " + got + "\n";
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(listed, exceptions().size()) << "a listed file is not in the manifest";
}

}  // namespace
}  // namespace trob::clean
