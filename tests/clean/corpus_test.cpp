/*
 * Runs each plan file of the corpus through the parser and compares the result with what the
 * corpus manifest promises. A plan that parses becomes its format word and node count, such as
 * "json 3", and one that fails becomes "error: " plus the parser's message. A table of exceptions,
 * keyed by path or bare file name, overrides the manifest for files that read differently. Since
 * messages are compared as whole strings, a change to the parser's wording has to be repeated in
 * the constants and helpers here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "clean/plan_input.h"
#include "support/test_support.h"

namespace trob::clean {
namespace {

// Carries no line number, unlike the other refusals in the table, because it speaks of the input
// as a whole.
const std::string UNRECOGNISED =
    "error: input doesn't look like EXPLAIN output in any format (text, JSON, YAML, or XML)";
const std::string NO_NODES = "error: no plan nodes found";
// Starts at the colon so that unicode_refusal can put the line number in front of it.
const std::string UNICODE_REFUSAL_AT =
    ": this is psql's Unicode line style, whose box-drawing frame trob does not take apart; run "
    "\\pset linestyle ascii in psql and copy the plan again";
const std::string COLUMN_REFUSAL =
    "error: line 1: psql's column header reads \"explain_filter\", not QUERY PLAN, so this is the "
    "result of a query rather than of EXPLAIN; paste what EXPLAIN itself printed";

std::string wrapped_refusal(int line) {
  return "error: line " + std::to_string(line) +
         ": this line is not part of the plan, yet more of the plan's tree follows it; long lines "
         "seem to have been wrapped by a terminal or an editor: save the plan to a file (psql's "
         "\\o FILE, or psql -o FILE) and give trob that file";
}

// The first node's line holds a node's figures behind something that is no
// node type.
std::string first_node_refusal(int line) {
  return "error: line " + std::to_string(line) +
         ": this line holds the figures of a plan node, but what stands before them is no node "
         "type trob knows (a line cut short, a stray character in front of it), so the plan's "
         "first node cannot be read; paste the plan again from the start of its first line, as "
         "EXPLAIN printed it";
}

std::string unicode_refusal(int line) {
  return "error: line " + std::to_string(line) + UNICODE_REFUSAL_AT;
}

// Why the cleaning leaves a file unreadable.
const std::string UNICODE_FRAME = "psql's Unicode line style: its box-drawing sides are not read";
const std::string SESSION_ECHO = "psql prompts and commands stand above the result";
const std::string QUOTED = "a grid copy wraps every line in double quotes";
const std::string COLUMN_NAME = "the column header names a function, not QUERY PLAN";
const std::string WRAPPED = "a terminal broke its long lines, so the tree stops short";
// Shares its refusal with the QUOTED files, since in both cases the parser finds node figures
// behind something it cannot take for a node type.
const std::string UNKNOWN_ROOT = "its first node is of a type no server prints";

struct Expected {
  // Must equal the whole text the test builds for the file, either "error: " and the message or
  // form and node count, as in "json 3".
  std::string outcome;
  // Tells the reader why the row exists; the comparison uses the outcome alone.
  std::string reason;
};

// Files that do not read as their manifest line says, with what they give instead.
const std::map<std::string, Expected>& exceptions() {
  // Built once, on the first call, and then shared. The test compares an iterator from one call
  // with end() from another, which is valid only because every call returns this same map. A key
  // entered twice would silently keep just its first row.
  static const std::map<std::string, Expected> table = {
      {"pev2/from-text/20.txt", {first_node_refusal(1), QUOTED}},
      {"pev2/from-text/22.txt", {first_node_refusal(1), QUOTED}},
      {"pev2/from-text/23.txt", {first_node_refusal(1), QUOTED}},
      {"pev2/from-text/24.txt", {first_node_refusal(1), QUOTED}},
      {"pev2/from-text/38.txt", {wrapped_refusal(8), WRAPPED}},
      {"pev2/line-wrapped/01.txt", {wrapped_refusal(4), WRAPPED}},
      {"pev2/line-wrapped/02.txt", {wrapped_refusal(4), WRAPPED}},
      {"pev2/line-wrapped/05.txt", {wrapped_refusal(6), WRAPPED}},
      {"pev2/line-wrapped/06.txt", {wrapped_refusal(5), WRAPPED}},
      {"pev2/line-wrapped/07.txt", {wrapped_refusal(7), WRAPPED}},
      {"pev2/line-wrapped/10.txt", {wrapped_refusal(3), WRAPPED}},
      {"1-parse-error-line-break-L33.txt", {first_node_refusal(2), UNKNOWN_ROOT}},
      {"pev2/from-text/37.txt",
       {"error: line 1: \"[14003](2038152)postgres@pgbench_100=#\" is a psql prompt, not part of "
        "a plan; paste only what EXPLAIN printed",
        SESSION_ECHO}},
      {"pev2/psql-frames/json-0-aligned-unicode-double-double-single.txt",
       {unicode_refusal(2), UNICODE_FRAME}},
      {"pev2/psql-frames/json-1-aligned-unicode-double-double-double.txt",
       {unicode_refusal(2), UNICODE_FRAME}},
      {"pev2/psql-frames/json-2-aligned-unicode-double-double-double.txt",
       {unicode_refusal(1), UNICODE_FRAME}},
      {"pev2/psql-frames/json-2-aligned-unicode-double-double-single.txt",
       {unicode_refusal(1), UNICODE_FRAME}},
      {"pev2/psql-frames/json-2-aligned-unicode-single-double-double.txt",
       {unicode_refusal(1), UNICODE_FRAME}},
      {"pev2/psql-frames/json-2-aligned-unicode-single-double-single.txt",
       {unicode_refusal(1), UNICODE_FRAME}},
      {"pev2/psql-frames/text-2-aligned-unicode-double-double-double.txt",
       {unicode_refusal(1), UNICODE_FRAME}},
      {"pev2/psql-frames/text-2-aligned-unicode-double-double-single.txt",
       {unicode_refusal(1), UNICODE_FRAME}},
      {"pev2/psql-frames/text-2-aligned-unicode-single-double-double.txt",
       {unicode_refusal(1), UNICODE_FRAME}},
      {"pev2/psql-frames/text-2-aligned-unicode-single-double-single.txt",
       {unicode_refusal(1), UNICODE_FRAME}},
      {"pev2/samples/plan6_source.txt", {first_node_refusal(1), QUOTED}},
      {"16-quote-last-line-L10.txt", {first_node_refusal(2), QUOTED}},
      {"09-plan-json-double-doule-quotes-L8.txt",
       {UNRECOGNISED, "a CSV field: wrapped in quotes with every inner quote doubled"}},
      {"15-subquery-scan-L10.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"23-serialization-and-planning-L61.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pg-explain/json-1.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pg-explain/json-4.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pg-explain/xml-1.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pg-explain/xml-4.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pg-explain/yaml-1.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pg-explain/yaml-4.txt", {UNRECOGNISED, SESSION_ECHO}},
      {"pg-explain/yaml-7.txt",
       {"error: line 1: \"proxytest=#\" is a psql prompt, not part of a plan; paste only what "
        "EXPLAIN printed",
        SESSION_ECHO}},
      {"pganalyze-collector/bad_format.txt", {UNRECOGNISED, "not a plan at all"}},
      {"pganalyze-collector/json_custom_plan_citus.json",
       {"json 3", "the two nodes of its remote plan sit in a property, not under \"Plans\""}},
      {"postgres-regress/explain-03-xml-analyze-buffers.txt", {COLUMN_REFUSAL, COLUMN_NAME}},
      {"postgres-regress/explain-04-yaml-analyze-serialize-buffers.txt",
       {COLUMN_REFUSAL, COLUMN_NAME}},
      {"postgres-regress/explain-05-json-buffers-costs.txt", {COLUMN_REFUSAL, COLUMN_NAME}},
      {"postgres-regress/explain-06-json-analyze-buffers-io-timing.txt",
       {COLUMN_REFUSAL, COLUMN_NAME}},
      {"postgres-regress/explain-09-yaml-memory-summary.txt", {COLUMN_REFUSAL, COLUMN_NAME}},
      {"postgres-regress/explain-11-json-jsonb-pretty-parallel.txt",
       {"error: line 1: psql's column header reads \"jsonb_pretty\", not QUERY PLAN, so this is "
        "the result of a query rather than of EXPLAIN; paste what EXPLAIN itself printed",
        COLUMN_NAME}},
      {"postgres-regress/explain-14-json-analyze-buffers-io-timing-older.txt",
       {COLUMN_REFUSAL, COLUMN_NAME}},
  };
  return table;
}

// Every plan of the corpus gives the form and node count of its manifest line,
// or the outcome listed for it above. One line per file, so a failure shows
// every file that moved.
TEST(Corpus, EveryPlanReadsAsItsManifestSays) {
  // The corpus is optional, so a checkout without it skips the test instead of failing.
  const auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "no corpus folder in this checkout";
  std::string expected;
  std::string actual;
  // Counts the manifest entries that matched a row of the exceptions table, for the check after
  // the loop.
  std::size_t listed = 0;
  for (const auto& entry : testing::corpus_manifest()) {
    // With auto_ the parser has to work out the format itself, so a wrongly detected form shows up
    // as a mismatch too.
    const auto plan = parse_plan_input(testing::read_file(*dir / entry.path), InputFormat::auto_);
    const std::string got = plan ? std::string(model::word(plan->source_format)) + " " +
                                       std::to_string(plan->nodes.size())
                                 : "error: " + plan.error().display();
    std::string want;
    // Files of the samples folder are listed by their file name alone.
    auto listed_entry = exceptions().find(entry.path);
    // The full path is tried first, so a row with folders in its key, such as
    // "pev2/line-wrapped/01.txt", never applies to another 01.txt. A row keyed by file name alone
    // matches that name in any folder.
    if (listed_entry == exceptions().end()) {
      listed_entry = exceptions().find(std::filesystem::path(entry.path).filename().string());
    }
    // An exception wins over the manifest even where the manifest gives a node count.
    if (listed_entry != exceptions().end()) {
      want = listed_entry->second.outcome;
      ++listed;
    } else if (entry.nodes) {
      // Without a manifest count, the branch below borrows the count just parsed, so only the form
      // is really checked; a failed parse yields "?" there, which can't equal an error text.
      want = entry.form + " " + std::to_string(*entry.nodes);
    } else {
      // The manifest counts the nodes of a text plan only when it has no noise.
      want = entry.form + " " + (plan ? std::to_string(plan->nodes.size()) : "?");
    }
    // Both strings get one line per entry in the same order, so the diff lines up by path.
    expected += entry.path + ": " + want + "\n";
    actual += entry.path + ": " + got + "\n";
  }
  EXPECT_EQ(actual, expected);
  // A row whose file was renamed or removed leaves the count short, while a bare file name found
  // in two folders pushes it over.
  EXPECT_EQ(listed, exceptions().size()) << "a listed file is not in the manifest";
}

}  // namespace
}  // namespace trob::clean
