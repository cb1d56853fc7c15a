#include "main/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trob::cli {
namespace {

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// The parsed command line as one line, or how the parser ended the process.
std::string outcome(std::vector<std::string> args) {
  args.insert(args.begin(), "trob");
  const auto cli = parse_command_line(args);
  if (!cli) {
    return "exit " + std::to_string(cli.error().status) + (cli.error().out.empty() ? "" : " out") +
           (cli.error().err.empty() ? "" : " err");
  }
  if (cli->command) {
    const auto& explain = std::get<ExplainCommand>(*cli->command);
    return "explain " + explain.rule.value_or("-");
  }
  return "plan=" + (cli->plan ? cli->plan->native() : std::string("-")) +
         " format=" + std::string(clean::word(cli->format)) +
         " output=" + std::string(word(cli->output)) +
         " min=" + std::string(advise::word(cli->min_severity)) +
         " fail_on=" + (cli->fail_on ? std::string(advise::word(*cli->fail_on)) : "-") +
         " suppress=" + join(cli->suppress);
}

TEST(CommandLine, ParsesOrEndsTheProcess) {
  const std::string defaults = "format=auto output=report min=low fail_on=- suppress=";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string expected;
  };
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
      {"explain alone", {"explain"}, "explain -"},
      {"explain a rule", {"explain", "sort-spilled-to-disk"}, "explain sort-spilled-to-disk"},
      {"explain a rule that is not UTF-8", {"explain", "\xe2\x80"}, "exit 2 err"},
      {"explain with two rules", {"explain", "a", "b"}, "exit 2 err"},
      {"explain after a top-level option", {"-o", "json", "explain"}, "exit 2 err"},
      {"explain after a plan", {"plan.txt", "explain"}, "exit 2 err"},
      {"a top-level option after explain", {"explain", "-o", "json"}, "exit 2 err"},
      {"a top-level positional after explain", {"explain", "a", "plan.txt"}, "exit 2 err"},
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
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.args), c.expected);
  }
}

std::string parser_stream(std::vector<std::string> args, bool out) {
  args.insert(args.begin(), "trob");
  const auto cli = parse_command_line(args);
  if (cli) return "parsed";
  return out ? cli.error().out : cli.error().err;
}

TEST(CommandLine, HelpShowsEveryNameDefaultAndText) {
  const std::string help = parser_stream({"--help"}, true);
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
      "-V,--version",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_NE(help.find(text), std::string::npos) << help;
  }
}

TEST(CommandLine, ParserMessages) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool on_stdout;
    std::string expected;  // the whole stream when `whole`, else a part of it
    bool whole = false;
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = parser_stream(c.args, c.on_stdout);
    if (c.whole) {
      EXPECT_EQ(text, c.expected);
    } else {
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
  }
}

TEST(CommandLine, SuppressionsFormASortedSet) {
  const auto set = collect_suppressions(
      {"sort-spilled-to-disk", "hash-join-batched", "sort-spilled-to-disk", "Hash-join-batched"});
  EXPECT_EQ(join({set.begin(), set.end()}),
            "Hash-join-batched,hash-join-batched,sort-spilled-to-disk");
}

}  // namespace
}  // namespace trob::cli
