/*
 * Feeds argument lists to parse_command_line and compares the result as text. The parser hands
 * back either the parsed settings or an exit status with the text for both streams, and does not
 * end the process itself, so a whole table of cases runs in one test. One helper flattens that
 * result to a single line, so a row states its expected parse as a string; another returns one
 * stream's text for the checks of help and messages. A new option needs a place in the flattened
 * line, rows in the parse table and its text in the help list.
 */
#include "main/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trob::cli {
namespace {

std::string join(const std::vector<std::string>& items) {
  std::string text;
  // The comma depends on the text so far, so none leads or trails: {"a", "b"} goes from "" to "a"
  // to "a,b", and an empty list gives "".
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

std::string path_or_dash(const std::optional<std::filesystem::path>& path) {
  // native() gives the path's bytes unconverted on POSIX, so a row can expect "pl\xff.txt" back
  // unchanged. The "-" marks a path that was not given.
  return path ? path->native() : std::string("-");
}

std::string yes_no(bool flag) { return flag ? "yes" : "no"; }

// The first word names the alternative held, so a row also fails when the parser picks the wrong
// subcommand.
std::string command_line(const CliCommand& command) {
  if (const auto* explain = std::get_if<ExplainCommand>(&command)) {
    return "explain " + explain->rule.value_or("-");
  }
  if (const auto* anonymize = std::get_if<AnonymizeCommand>(&command)) {
    return "anonymize plan=" + path_or_dash(anonymize->plan) +
           " identifiers=" + yes_no(anonymize->identifiers);
  }
  // The last alternative is taken without a test: std::get throws std::bad_variant_access if the
  // variant holds something else, so a new subcommand needs its own branch above this line.
  const auto& snapshot = std::get<SnapshotCommand>(command);
  // Unset values print too, so `snapshot --sql` gives "snapshot sql=yes dsn=- relations=" and a
  // stray value would show.
  return "snapshot sql=" + yes_no(snapshot.sql) + " dsn=" + snapshot.dsn.value_or("-") +
         " relations=" + join(snapshot.relations);
}

// The parsed command line as one line, or how the parser ended the process.
// The inputs beside the plan and the anonymizing flags show only when given.
std::string outcome(std::vector<std::string> args) {
  // Rows leave out the program's name, which stands first as it does in argv. args is a copy, so
  // the table's own vector is not changed.
  args.insert(args.begin(), "trob");
  const auto cli = parse_command_line(args);
  // Help and version come back this way too, with status 0, so this branch is not just for usage
  // errors.
  if (!cli) {
    // Records whether each stream has text, not what it says. "exit 2 err" thus also claims that
    // standard output stayed empty, or " out" would stand before " err".
    return "exit " + std::to_string(cli.error().status) + (cli.error().out.empty() ? "" : " out") +
           (cli.error().err.empty() ? "" : " err");
  }
  if (cli->command) return command_line(*cli->command);
  // These fields print in this order whether given or not, and the expected strings rely on it.
  // With suppress last, an empty list leaves the line ending in "suppress=", just where the
  // defaults string of the test ends.
  std::string line = "plan=" + path_or_dash(cli->plan) +
                     " format=" + std::string(clean::word(cli->format)) +
                     " output=" + std::string(word(cli->output)) +
                     " min=" + std::string(advise::word(cli->min_severity)) +
                     " fail_on=" + (cli->fail_on ? std::string(advise::word(*cli->fail_on)) : "-") +
                     " suppress=" + join(cli->suppress);
  // From here on a field is added only when set, so rows that do not use it can stop at suppress=,
  // and a value that turns up unasked breaks the equality.
  if (cli->query) line += " query=" + cli->query->native();
  if (cli->schema) line += " schema=" + *cli->schema;
  if (cli->schema_ref) line += " schema_ref=" + *cli->schema_ref;
  if (cli->anonymize) line += " anonymize";
  // The order is this function's, not the command line's: `--anonymize-identifiers --anonymize`
  // also gives " anonymize anonymize_identifiers".
  if (cli->anonymize_identifiers) line += " anonymize_identifiers";
  return line;
}

TEST(CommandLine, ParsesOrEndsTheProcess) {
  // Shared by the rows that leave these five settings alone; a row that changes one spells out the
  // whole line. The plan stays outside because it varies: no arguments give "plan=- " followed by
  // this.
  const std::string defaults = "format=auto output=report min=low fail_on=- suppress=";
  struct Case {
    std::string name;
    // A \x escape takes in all the hex digits after it, so a byte such as \xff must be followed by
    // a character outside 0-9, a-f and A-F, or end the literal.
    std::vector<std::string> args;
    std::string expected;
  };
  // The rows pin contrasts that are easy to lose. Plan and query paths accept bytes that are not
  // UTF-8, while suppress, schema, schema ref, rule, connection and relation values refuse them.
  // Severities match in capitals, but formats and outputs must be lower case. suppress and
  // relation may repeat, whereas output, query or anonymize given twice ends with status 2.
  const std::vector<Case> cases{
      {"no arguments: every default", {}, "plan=- " + defaults},
      {"a plan path", {"plan.txt"}, "plan=plan.txt " + defaults},
      {"a plan path that is not UTF-8", {"pl\xff.txt"}, "plan=pl\xff.txt " + defaults},
      {"a second positional", {"a.txt", "b.txt"}, "exit 2 err"},
      {"an unknown option", {"--bogus"}, "exit 2 err"},
      {"format by short name",
       {"-f", "json"},
       "plan=- format=json output=report min=low fail_on=- suppress="},
      {"format by long name with =",
       {"--format=xml"},
       "plan=- format=xml output=report min=low fail_on=- suppress="},
      {"format in upper case", {"-f", "JSON"}, "exit 2 err"},
      {"format outside the list", {"--format", "csv"}, "exit 2 err"},
      {"format without its value", {"--format"}, "exit 2 err"},
      {"output rollups",
       {"-o", "rollups"},
       "plan=- format=auto output=rollups min=low fail_on=- suppress="},
      {"output json",
       {"--output", "json"},
       "plan=- format=auto output=json min=low fail_on=- suppress="},
      {"output with a capital", {"-o", "Tree"}, "exit 2 err"},
      {"output given twice", {"-o", "json", "-o", "tree"}, "exit 2 err"},
      {"min-severity in capitals",
       {"--min-severity", "HIGH"},
       "plan=- format=auto output=report min=high fail_on=- suppress="},
      {"min-severity with a capital initial",
       {"--min-severity", "Critical"},
       "plan=- format=auto output=report min=critical fail_on=- suppress="},
      {"min-severity with a trailing blank", {"--min-severity", "high "}, "exit 2 err"},
      {"min-severity cut short", {"--min-severity", "med"}, "exit 2 err"},
      {"fail-on",
       {"--fail-on", "medium", "--min-severity", "info"},
       "plan=- format=auto output=report min=info fail_on=medium suppress="},
      {"fail-on an unknown word", {"--fail-on", "urgent"}, "exit 2 err"},
      {"suppress repeated, in command-line order",
       {"--suppress", "b-rule", "--suppress", "a-rule", "--suppress", "b-rule", "p.json"},
       "plan=p.json format=auto output=report min=low fail_on=- suppress=b-rule,a-rule,b-rule"},
      {"suppress takes one value per occurrence",
       {"--suppress", "a-rule", "p.json"},
       "plan=p.json format=auto output=report min=low fail_on=- suppress=a-rule"},
      {"suppress without a value", {"--suppress"}, "exit 2 err"},
      {"suppress that is not UTF-8", {"--suppress", "a\xc3"}, "exit 2 err"},
      {"a query file by short name",
       {"-q", "q.sql", "p.json"},
       "plan=p.json " + defaults + " query=q.sql"},
      {"a query path that is not UTF-8",
       {"--query", "q\xff.sql"},
       "plan=- " + defaults + " query=q\xff.sql"},
      {"a query without its value", {"--query"}, "exit 2 err"},
      {"a query given twice", {"-q", "a.sql", "-q", "b.sql"}, "exit 2 err"},
      {"a schema by short name", {"-s", "db/schema"}, "plan=- " + defaults + " schema=db/schema"},
      {"a schema that is not UTF-8", {"--schema", "db\xff"}, "exit 2 err"},
      {"a git schema with its ref",
       {"--schema", "https://example.com/db.git", "--schema-ref", "v2"},
       "plan=- " + defaults + " schema=https://example.com/db.git schema_ref=v2"},
      {"a schema ref without a schema", {"--schema-ref", "v2", "p.json"}, "exit 2 err"},
      {"a schema ref that is not UTF-8", {"-s", "x", "--schema-ref", "v\xff"}, "exit 2 err"},
      {"anonymize", {"--anonymize", "p.txt"}, "plan=p.txt " + defaults + " anonymize"},
      {"anonymize with identifiers",
       {"--anonymize-identifiers", "--anonymize"},
       "plan=- " + defaults + " anonymize anonymize_identifiers"},
      {"identifiers without anonymize", {"--anonymize-identifiers", "p.txt"}, "exit 2 err"},
      {"anonymize given twice", {"--anonymize", "--anonymize"}, "exit 2 err"},
      {"explain alone", {"explain"}, "explain -"},
      {"explain a rule", {"explain", "sort-spilled-to-disk"}, "explain sort-spilled-to-disk"},
      {"explain a rule that is not UTF-8", {"explain", "\xe2\x80"}, "exit 2 err"},
      {"explain with two rules", {"explain", "a", "b"}, "exit 2 err"},
      {"explain after a top-level option", {"-o", "json", "explain"}, "exit 2 err"},
      {"explain after a plan", {"plan.txt", "explain"}, "exit 2 err"},
      {"a top-level option after explain", {"explain", "-o", "json"}, "exit 2 err"},
      {"a top-level positional after explain", {"explain", "a", "plan.txt"}, "exit 2 err"},
      {"anonymize alone", {"anonymize"}, "anonymize plan=- identifiers=no"},
      {"anonymize a file with identifiers",
       {"anonymize", "--identifiers", "pl\xff.txt"},
       "anonymize plan=pl\xff.txt identifiers=yes"},
      {"anonymize with two plans", {"anonymize", "a.txt", "b.txt"}, "exit 2 err"},
      {"anonymize with a top-level option", {"anonymize", "--anonymize-identifiers"}, "exit 2 err"},
      {"anonymize after a top-level flag", {"--anonymize", "anonymize"}, "exit 2 err"},
      {"snapshot script", {"snapshot", "--sql"}, "snapshot sql=yes dsn=- relations="},
      {"snapshot script of relations in command-line order",
       {"snapshot", "--relation", "sales.orders", "--sql", "--relation", "Customers"},
       "snapshot sql=yes dsn=- relations=sales.orders,Customers"},
      {"snapshot over a connection",
       {"snapshot", "--dsn", "host=db dbname=shop", "--relation", "orders"},
       "snapshot sql=no dsn=host=db dbname=shop relations=orders"},
      {"snapshot with neither", {"snapshot"}, "exit 2 err"},
      {"snapshot with relations only", {"snapshot", "--relation", "orders"}, "exit 2 err"},
      {"snapshot with both", {"snapshot", "--sql", "--dsn", "host=db"}, "exit 2 err"},
      {"snapshot with a connection that is not UTF-8",
       {"snapshot", "--dsn", "h\xff"},
       "exit 2 err"},
      {"snapshot with a relation that is not UTF-8",
       {"snapshot", "--sql", "--relation", "\xc3("},
       "exit 2 err"},
      {"snapshot relation takes one value",
       {"snapshot", "--sql", "--relation", "a", "b"},
       "exit 2 err"},
      {"snapshot with a query", {"snapshot", "--sql", "-q", "q.sql"}, "exit 2 err"},
      {"help of snapshot by flag", {"snapshot", "-h"}, "exit 0 out"},
      {"help of anonymize", {"help", "anonymize"}, "exit 0 out"},
      {"short help", {"-h"}, "exit 0 out"},
      {"long help", {"--help"}, "exit 0 out"},
      {"help subcommand", {"help"}, "exit 0 out"},
      {"help of a subcommand", {"help", "explain"}, "exit 0 out"},
      {"help of an unknown subcommand", {"help", "bogus"}, "exit 2 err"},
      {"help of explain by flag", {"explain", "--help"}, "exit 0 out"},
      {"short version", {"-V"}, "exit 0 out"},
      {"long version", {"--version"}, "exit 0 out"},
  };
  for (const auto& c : cases) {
    // A failure points at the same source line for each row; the trace adds the row's name to tell
    // them apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.args), c.expected);
  }
}

std::string parser_stream(std::vector<std::string> args, bool out) {
  args.insert(args.begin(), "trob");
  const auto cli = parse_command_line(args);
  // error() is read only when there is no parsed value. A row that parses against expectation gets
  // this marker word, which then shows in the failure.
  if (cli) return "parsed";
  return out ? cli.error().out : cli.error().err;
}

// The help with every run of white space made one space: its lines are
// broken to fit a terminal, wherever a text falls.
std::string one_spaced(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // A tab is not counted and would be copied through as it is.
    const bool space = c == ' ' || c == '\n';
    // Drops a blank at the start or after one already written: "What\n   to  print" becomes "What
    // to print".
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  // A run at the end still leaves one space. The "--anonymize " entry below depends on that: its
  // space keeps it from matching "--anonymize-identifiers".
  return out;
}

// Each text is looked up on its own, so neither the order of the help nor wording beyond the list
// is checked.
TEST(CommandLine, HelpShowsEveryNameDefaultAndText) {
  // Help arrives as the parser's early end, with its text meant for standard output, hence true.
  // The subcommands' options are looked for in this same text.
  const std::string help = one_spaced(parser_stream({"--help"}, true));
  // An option's entry holds its names, value name, accepted values and default as the help prints
  // them, so adding a format or changing a default means a change here too.
  const std::vector<std::string> texts{
      "Analyzes PostgreSQL EXPLAIN plans and suggests optimizations",
      "Usage: trob [OPTIONS] [PLAN]",
      "trob <SUBCOMMAND>",
      "PLAN",
      "Plan file to analyze; reads standard input when omitted",
      "-f,--format FORMAT:{auto,text,json,yaml,xml}=auto",
      "Input format. Detected from the content by default, which also copes with the noise a "
      "pasted plan carries",
      "-o,--output OUTPUT:{report,findings,tree,table,rollups,json}=report",
      "What to print",
      "report    Summary, findings, tree, table, and rollups",
      "findings  The findings alone",
      "tree      The plan tree alone",
      "table     The node table alone, costliest first",
      "rollups   The per-relation / per-index / per-node-type rollups alone",
      "json      The full analysis as JSON — the shape the API returns",
      "--min-severity LEVEL=low",
      "Hide findings below this severity",
      "--fail-on LEVEL",
      "Exit 2 when a finding at or above this severity is reported, so a pipeline can gate on "
      "one. Narrowed by --min-severity too: what fails the run is always something the run "
      "showed you",
      "--suppress RULE-ID",
      "Drop this rule's findings, repeatable. For a rule that is wrong about your schema; `trob "
      "explain <rule-id>` documents when each one is",
      "Explain what a rule looks for, why it matters, and when it is wrong. With no rule, lists "
      "every rule",
      "RULE",
      "Rule identifier, as printed on a finding",
      "-q,--query FILE",
      "The SQL the plan is for. Supplying it adds clause attribution and the query-shape rules; a "
      "query that will not parse is ignored, not fatal",
      "-s,--schema PATH|URL",
      "The schema behind the plan: a tree of SQL files, a pg_dump file, a trob snapshot, or a git "
      "URL. A tree is read as the database it builds, each file applied in its tool's order: "
      "Flyway V<version>__ by version as numbers, then R__ files; golang-migrate, dbmate, Django, "
      "Liquibase and other numbered files by their leading number (10_ after 2_); any other file "
      "by path. *.down.sql files, Flyway U<version>__ files and dbmate's -- migrate:down sections "
      "are not applied. With a query, this enables the schema rules — including index proposals "
      "verified against what already exists",
      "--schema-ref REF",
      "Ref to check out when --schema is a git URL",
      "--anonymize ",
      "Replace literal values before analyzing, so nothing downstream — the tree, the findings, "
      "their evidence — carries production data",
      "--anonymize-identifiers",
      "With --anonymize, also replace relation, column, and index names",
      "Replace the literal values in a plan and print it back, so it can be shared. Numbers are "
      "kept — they are the analysis",
      "Plan file; reads standard input when omitted",
      "--identifiers",
      "Also replace relation, column, and index names",
      "Collect a schema snapshot — the schema plus the statistics a declared one cannot have. Feed "
      "it back with `--schema <file>.json`",
      "--sql",
      "Print the read-only collector script instead of connecting, to run yourself: `trob snapshot "
      "--sql | psql -X -tAq DBNAME > snap.json`, DBNAME being the database's name or a connection "
      "URI (-X leaves ~/.psqlrc out, whose \\timing or pager would spoil the JSON). Read it first "
      "— that is the point of it being a script",
      "--dsn DSN",
      "Connect and collect. Any libpq connection string, including its sslmode and certificate "
      "parameters",
      "--relation NAME",
      "Collect only this relation, repeatable. Bare or schema-qualified. Without any, every "
      "relation the role can read is collected — which on a real database is a great deal more "
      "than one plan needs; the hint trob prints under a plan's findings names the ones it wants",
      "-V,--version",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // Both sides go through one_spaced, so entries may keep column gaps such as "report
    // Summary". The help is printed on failure because find yields just a position.
    EXPECT_NE(help.find(one_spaced(text)), std::string::npos) << help;
  }
}

TEST(CommandLine, ParserMessages) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Passed to parser_stream as `out`, so a message sent to the other stream fails the row.
    bool on_stdout;
    std::string expected;  // the whole stream when `whole`, else a part of it
    bool whole = false;
  };
  // The two blanks in the severity row are exact: "MEDIUM " is lower-cased but not trimmed, so its
  // own blank comes before the message's. Rows with "\n" in the middle pin that one line directly
  // follows the other. The version row holds the number itself and has to change with it.
  const std::vector<Case> cases{
      {"version", {"--version"}, true, "trob 0.7.1\n", true},
      {"an unknown format names the accepted values",
       {"-f", "JSON"},
       false,
       "JSON not in {auto,text,json,yaml,xml}"},
      {"an unknown severity gets its reader's message, lower-cased",
       {"--min-severity", "MEDIUM "},
       false,
       "unknown severity medium  (expected info, low, medium, high, or critical)"},
      {"a usage error shows the usage", {"--bogus"}, false, "Usage: trob [OPTIONS] [PLAN]"},
      {"help of a subcommand", {"help", "explain"}, true, "Usage: trob explain"},
      {"help of anonymize shows its positional",
       {"help", "anonymize"},
       true,
       "Usage: trob anonymize [OPTIONS] [PLAN]"},
      {"identifiers need anonymize",
       {"--anonymize-identifiers"},
       false,
       "--anonymize-identifiers requires --anonymize"},
      {"a schema ref needs a schema",
       {"--schema-ref", "v1"},
       false,
       "--schema-ref requires --schema"},
      {"a usage error of a subcommand shows that subcommand's usage",
       {"explain", "a", "b"},
       false,
       "trob: unexpected argument b\nUsage: trob explain [OPTIONS] [RULE]\n"},
      {"an analysis option after a subcommand",
       {"anonymize", "-o", "json"},
       false,
       "Usage: trob anonymize [OPTIONS] [PLAN]\n"},
      {"a subcommand after a plan names PLAN, not the option's id",
       {"plan.json", "explain"},
       false,
       "explain runs on its own, without PLAN: give the subcommand first\n"
       "Usage: trob explain [OPTIONS] [RULE]\n"},
      {"a subcommand after an option names the option",
       {"-o", "json", "explain"},
       false,
       "explain runs on its own, without --output: give the subcommand first\n"},
      {"a snapshot with neither names the missing --dsn", {"snapshot"}, false, "--dsn is required"},
      {"a snapshot with both names the conflict",
       {"snapshot", "--sql", "--dsn", "host=db"},
       false,
       "--sql excludes --dsn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = parser_stream(c.args, c.on_stdout);
    // A whole match also catches extra text around the expected one, which find would let pass.
    if (c.whole) {
      EXPECT_EQ(text, c.expected);
    } else {
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
  }
}

// The parsed list keeps repeats and command-line order, as the parse table shows; merging and
// sorting happen in this separate step.
TEST(CommandLine, SuppressionsFormASortedSet) {
  // Four names go in and three come out: the exact repeat merges, while the two that differ in the
  // case of one letter stay apart.
  const auto set = collect_suppressions(
      {"sort-spilled-to-disk", "hash-join-batched", "sort-spilled-to-disk", "Hash-join-batched"});
  // join keeps the set's own order, so this checks the sorting by byte: "H" (0x48) comes before
  // "h" (0x68).
  EXPECT_EQ(join({set.begin(), set.end()}),
            "Hash-join-batched,hash-join-batched,sort-spilled-to-disk");
}

}  // namespace
}  // namespace trob::cli
