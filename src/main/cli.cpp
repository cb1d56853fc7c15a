/*
 * Turns the process arguments into a `Cli`, or into a `ParserExit` when the run ends at the
 * parser. parse_command_line has the declare functions bind CLI11 options to one RawArgs, parses,
 * then converts the raw strings to typed fields, asking the options' counts whether an optional
 * value was given at all. Help, version and usage errors leave by the unexpected side, with
 * fit_help wrapping help and failure_text wording errors. The parser owns the options and writes
 * through references into RawArgs, so both matter only within that one call.
 */
#include "main/cli.h"

#include <CLI/CLI.hpp>
#include <array>
#include <sstream>

#include "util/text.h"
#include "util/valid_utf8.h"

namespace trob::cli {

namespace {

constexpr std::string_view VERSION_TEXT = "trob 0.7.1";
constexpr std::string_view ABOUT = "Analyzes PostgreSQL EXPLAIN plans and suggests optimizations";

struct OutputModeInfo {
  OutputMode mode;
  std::string_view word;
  std::string_view help;
};

// One row per mode drives the accepted words, the help text and both conversions, `word` and
// `parse_output_mode`. A mode without a row could not be chosen and would have an empty word. The
// order here is the order the help shows.
constexpr std::array<OutputModeInfo, 6> OUTPUT_MODES{{
    {OutputMode::report, "report", "Summary, findings, tree, table, and rollups"},
    {OutputMode::findings, "findings", "The findings alone"},
    {OutputMode::tree, "tree", "The plan tree alone"},
    {OutputMode::table, "table", "The node table alone, costliest first"},
    {OutputMode::rollups, "rollups", "The per-relation / per-index / per-node-type rollups alone"},
    {OutputMode::json, "json", "The full analysis as JSON — the shape the API returns"},
}};

// The words --format accepts are built from this list, so a format left out of it is refused by
// the parser even if the rest of the program can read it.
constexpr std::array<clean::InputFormat, 5> INPUT_FORMATS{
    clean::InputFormat::auto_, clean::InputFormat::text, clean::InputFormat::json,
    clean::InputFormat::yaml, clean::InputFormat::xml};

// The defaults the help shows and the parser starts from, built once.
const std::string& default_format() {
  static const std::string text(clean::word(clean::InputFormat::auto_));
  return text;
}

const std::string& default_output() {
  static const std::string text(word(OutputMode::report));
  return text;
}

constexpr std::string_view DEFAULT_MIN_SEVERITY = "low";

// CLI11 takes an empty string from a validator as success and any other text as the error message.
// The empty description keeps the check out of the displayed value name, which would otherwise
// read like NAME:description.
CLI::Validator utf8_text() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        return util::is_valid_utf8(value) ? std::string() : std::string("not valid UTF-8 text");
      },
      "");
}

// Runs the same parse_severity that parse_command_line calls again after parsing, so a word that
// passes here also converts there, and a refused word is reported in that function's own message.
CLI::Validator severity_word() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        auto severity = advise::parse_severity(value);
        return severity ? std::string() : std::move(severity.error());
      },
      "");
}

std::vector<std::string> input_format_words() {
  std::vector<std::string> words;
  for (const auto format : INPUT_FORMATS) words.emplace_back(clean::word(format));
  return words;
}

std::vector<std::string> output_mode_words() {
  std::vector<std::string> words;
  for (const auto& info : OUTPUT_MODES) words.emplace_back(info.word);
  return words;
}

// The parser shows no help per value, so the values and their texts go into
// the option's own description.
std::string output_description() {
  // The longest word, "findings", has 8 letters, so each help text starts at column 12 of its
  // line: 2 spaces, then the word padded to 10. The padding leaves at least two spaces after a
  // word, the gap help_text_column looks for when a long line is wrapped.
  std::size_t width = 0;
  for (const auto& info : OUTPUT_MODES) width = std::max(width, info.word.size());
  std::string text = "What to print";
  for (const auto& info : OUTPUT_MODES) {
    text += "\n  ";
    text += info.word;
    text.append(width + 2 - info.word.size(), ' ');
    text += info.help;
  }
  return text;
}

// The top-level usage has two forms: an analysis, or a subcommand on its own.
std::string top_level_usage(const std::string& name) {
  return "Usage: " + name + " [OPTIONS] [PLAN]\n       " + name + " <SUBCOMMAND>\n";
}

class TrobFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    // The root app is the one without a parent; the subcommands get a usage built from their own
    // positionals.
    if (app->get_parent() == nullptr) return top_level_usage(name);
    // Positionals by their value names, as the rest of the help shows them.
    std::string usage = "Usage: " + name + " [OPTIONS]";
    for (const auto* positional :
         app->get_options([](const CLI::Option* option) { return option->get_positional(); })) {
      // CLI11 appends a validator's description to the type name, as in
      // "SUBCOMMAND:{explain,...}". Cutting at the colon leaves SUBCOMMAND; without a colon, find
      // gives npos and the whole name stays.
      const std::string value_name = positional->get_type_name();
      usage += " [" + value_name.substr(0, value_name.find(':')) + "]";
    }
    return usage + "\n";
  }
};

constexpr std::size_t HELP_WIDTH = 80;

// Where the text of a help line starts: after the widest gap of two spaces
// or more that the line opens with (an option's name and its column), else
// after its leading spaces.
std::size_t help_text_column(std::string_view line) {
  const std::size_t lead = line.find_first_not_of(' ');
  // A blank or empty line has no text to align under.
  if (lead == std::string_view::npos) return 0;
  std::size_t column = lead;
  // A gap has to begin before byte 50 to count, so double spaces far into a description do not
  // push the indent to the right.
  const std::size_t limit = std::min<std::size_t>(line.size(), HELP_WIDTH / 2 + 10);
  // Each gap found moves the column on, so the last one before the limit decides. In "  json
  // The full analysis" the search starts at 2, finds the gap at 6 and sets the column to 12.
  for (std::size_t gap = line.find("  ", lead); gap != std::string_view::npos && gap < limit;
       gap = line.find("  ", gap)) {
    const std::size_t text = line.find_first_not_of(' ', gap);
    if (text == std::string_view::npos) break;
    column = text;
    gap = text;
  }
  return column;
}

// The parser does not wrap its help: every line longer than the terminal's
// 80 columns is broken at spaces, its continuation lines aligned under the
// start of its text.
std::string fit_help(std::string_view help) {
  std::string out;
  for (std::size_t start = 0; start < help.size();) {
    // The last line may lack a newline: find then gives npos, which is clamped to the size, and
    // `start` moves past the end and stops the loop.
    const std::size_t end = std::min(help.find('\n', start), help.size());
    std::string_view line = help.substr(start, end - start);
    start = end + 1;
    // Width is counted in Unicode scalars, not bytes, so a dash of three UTF-8 bytes takes one
    // column. A line of exactly 80 is left as it is.
    if (util::count_scalars(line) <= HELP_WIDTH) {
      out.append(line);
      if (end < help.size()) out += '\n';
      continue;
    }
    const std::string indent(help_text_column(line), ' ');
    bool first = true;
    while (!line.empty()) {
      // The first piece still contains its own leading spaces and may use all 80 columns; later
      // pieces get the indent added, so it comes off their share. With text at column 30 they hold
      // up to 50 characters each.
      const std::string_view head =
          util::take_scalars(line, HELP_WIDTH - (first ? 0 : indent.size()));
      std::size_t cut = line.size();
      if (head.size() < line.size()) {
        cut = head.rfind(' ');
        // A space within the first piece's indent is no place to break, since that would leave the
        // option's name or nothing alone on the line. Later pieces carry no indent in `line`, so
        // there it is position 0 that is refused; an empty cut would not shorten the line.
        if (cut == std::string_view::npos || cut <= (first ? indent.size() : 0)) {
          cut = line.find(' ', head.size());  // a word longer than the line stays whole
          if (cut == std::string_view::npos) cut = line.size();
        }
      }
      if (!first) out += indent;
      out.append(line.substr(0, cut));
      out += '\n';
      // The spaces at the break are dropped, so that the next piece starts exactly at the indent.
      line.remove_prefix(cut);
      while (line.starts_with(' ')) line.remove_prefix(1);
      first = false;
    }
    // Each piece was given a newline, but the source's last line had none when `end` reached the
    // size, so the extra one is taken back.
    if (end >= help.size()) out.pop_back();
  }
  return out;
}

// Values as the parser hands them over; turned into a `Cli` once parsing succeeded.
struct RawArgs {
  std::string plan;
  std::string format = default_format();
  std::string output = default_output();
  std::string min_severity{DEFAULT_MIN_SEVERITY};
  std::string fail_on;
  std::string query;
  std::string schema;
  std::string schema_ref;
  std::vector<std::string> suppress;
  bool anonymize = false;
  bool anonymize_identifiers = false;
  std::string rule;
  std::string anonymize_plan;
  bool identifiers = false;
  bool sql = false;
  std::string dsn;
  std::vector<std::string> relations;
  std::string help_topic;
};

// Pointers into the app, which owns the options. The named ones are asked for their count after
// parsing; `all` lists what a subcommand excludes, so a new top-level option has to be pushed
// there too, or it could be combined with a subcommand that ignores it.
struct TopLevel {
  CLI::Option* plan;
  CLI::Option* query;
  CLI::Option* schema;
  CLI::Option* schema_ref;
  CLI::Option* fail_on;
  std::vector<CLI::Option*> all;
};

// A flag, like every option but --suppress, is given at most once.
CLI::Option* add_single_flag(CLI::App& app, const std::string& name, bool& value,
                             const std::string& help) {
  return app.add_flag(name, value, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

TopLevel declare_top_level(CLI::App& app, RawArgs& raw) {
  TopLevel top{};
  top.plan =
      app.add_option("plan", raw.plan, "Plan file to analyze; reads standard input when omitted")
          ->type_name("PLAN");
  top.all.push_back(top.plan);
  top.all.push_back(
      app.add_option("-f,--format", raw.format,
                     "Input format. Detected from the content by default, which also copes with "
                     "the noise a pasted plan carries")
          ->type_name("FORMAT")
          ->default_str(default_format())
          ->check(CLI::IsMember(input_format_words())));
  top.all.push_back(app.add_option("-o,--output", raw.output, output_description())
                        ->type_name("OUTPUT")
                        ->default_str(default_output())
                        ->check(CLI::IsMember(output_mode_words())));
  // The path is taken as the system gives it, whatever its bytes.
  top.query = app.add_option("-q,--query", raw.query,
                             "The SQL the plan is for. Supplying it adds clause attribution and "
                             "the query-shape rules; a query that will not parse is ignored, not "
                             "fatal")
                  ->type_name("FILE");
  top.all.push_back(top.query);
  top.schema = app.add_option("-s,--schema", raw.schema,
                              "The schema behind the plan: a tree of SQL files, a pg_dump file, a "
                              "trob snapshot, or a git URL. A tree is read as the database it "
                              "builds, each file applied in its tool's order: Flyway V<version>__ "
                              "by version as numbers, then R__ files; golang-migrate, dbmate, "
                              "Django, Liquibase and other numbered files by their leading number "
                              "(10_ after 2_); any other file by path. *.down.sql files, Flyway "
                              "U<version>__ files and dbmate's -- migrate:down sections are not "
                              "applied. With a query, this enables the schema "
                              "rules — including index proposals verified against what already "
                              "exists")
                   ->type_name("PATH|URL")
                   ->check(utf8_text());
  top.all.push_back(top.schema);
  // `needs` makes a ref without --schema a usage error, so `schema_ref` is never set alone.
  top.schema_ref =
      app.add_option("--schema-ref", raw.schema_ref, "Ref to check out when --schema is a git URL")
          ->type_name("REF")
          ->check(utf8_text())
          ->needs(top.schema);
  top.all.push_back(top.schema_ref);
  top.all.push_back(
      app.add_option("--min-severity", raw.min_severity, "Hide findings below this severity")
          ->type_name("LEVEL")
          ->default_str(std::string(DEFAULT_MIN_SEVERITY))
          ->check(severity_word()));
  top.fail_on = app.add_option("--fail-on", raw.fail_on,
                               "Exit 2 when a finding at or above this severity is reported, so a "
                               "pipeline can gate on one. Narrowed by --min-severity too: what "
                               "fails the run is always something the run showed you")
                    ->type_name("LEVEL")
                    ->check(severity_word());
  top.all.push_back(top.fail_on);
  // A vector option would otherwise go on taking the values after it: in `--suppress some-rule
  // plan.txt` the plan file would become a second rule. With extra arguments off, each --suppress
  // takes one value.
  top.all.push_back(
      app.add_option("--suppress", raw.suppress,
                     "Drop this rule's findings, repeatable. For a rule that is wrong about your "
                     "schema; `trob explain <rule-id>` documents when each one is")
          ->type_name("RULE-ID")
          ->allow_extra_args(false)
          ->check(utf8_text()));
  auto* anonymize = add_single_flag(app, "--anonymize", raw.anonymize,
                                    "Replace literal values before analyzing, so nothing "
                                    "downstream — the tree, the findings, their evidence — "
                                    "carries production data");
  top.all.push_back(anonymize);
  top.all.push_back(add_single_flag(app, "--anonymize-identifiers", raw.anonymize_identifiers,
                                    "With --anonymize, also replace relation, column, and index "
                                    "names")
                        ->needs(anonymize));
  return top;
}

CLI::App* declare_explain(CLI::App& app, RawArgs& raw) {
  auto* explain = app.add_subcommand(
      "explain",
      "Explain what a rule looks for, why it matters, and when it is wrong. With no rule, lists "
      "every rule");
  explain->add_option("rule", raw.rule, "Rule identifier, as printed on a finding")
      ->type_name("RULE")
      ->check(utf8_text());
  return explain;
}

CLI::App* declare_anonymize(CLI::App& app, RawArgs& raw) {
  auto* anonymize = app.add_subcommand(
      "anonymize",
      "Replace the literal values in a plan and print it back, so it can be shared. Numbers are "
      "kept — they are the analysis");
  anonymize->add_option("plan", raw.anonymize_plan, "Plan file; reads standard input when omitted")
      ->type_name("PLAN");
  add_single_flag(*anonymize, "--identifiers", raw.identifiers,
                  "Also replace relation, column, and index names");
  return anonymize;
}

// Kept so that parse_command_line can check, after the parse, that one of the two sources was
// given.
struct SnapshotOptions {
  CLI::App* app;
  CLI::Option* sql;
  CLI::Option* dsn;
};

SnapshotOptions declare_snapshot(CLI::App& app, RawArgs& raw) {
  SnapshotOptions snapshot{};
  snapshot.app = app.add_subcommand(
      "snapshot",
      "Collect a schema snapshot — the schema plus the statistics a declared one cannot have. "
      "Feed it back with `--schema <file>.json`");
  snapshot.sql = add_single_flag(
      *snapshot.app, "--sql", raw.sql,
      "Print the read-only collector script instead of connecting, to run yourself: `trob "
      "snapshot --sql | psql -X -tAq DBNAME > snap.json`, DBNAME being the database's name or a "
      "connection URI (-X leaves ~/.psqlrc out, whose \\timing or pager would spoil the JSON). "
      "Read it first — that is the point of it being a script");
  // `excludes` refuses --sql and --dsn together; the case of neither is caught in
  // parse_command_line. Both checks are needed for the promise that exactly one reaches
  // SnapshotCommand.
  snapshot.dsn = snapshot.app
                     ->add_option("--dsn", raw.dsn,
                                  "Connect and collect. Any libpq connection string, including "
                                  "its sslmode and certificate parameters")
                     ->type_name("DSN")
                     ->check(utf8_text())
                     ->excludes(snapshot.sql);
  // As with --suppress, one value per use, so several relations need the option repeated.
  snapshot.app
      ->add_option("--relation", raw.relations,
                   "Collect only this relation, repeatable. Bare or schema-qualified. Without any, "
                   "every relation the role can read is collected — which on a real database is "
                   "a great deal more than one plan needs; the hint trob prints under a plan's "
                   "findings names the ones it wants")
      ->type_name("NAME")
      ->allow_extra_args(false)
      ->check(utf8_text());
  return snapshot;
}

CLI::App* declare_help(CLI::App& app, RawArgs& raw, const std::vector<std::string>& topics) {
  auto* help = app.add_subcommand("help", "Print the help of trob or of the given subcommand");
  help->add_option("subcommand", raw.help_topic, "The subcommand to show the help of")
      ->type_name("SUBCOMMAND")
      ->check(CLI::IsMember(topics));
  return help;
}

// An option as a person typed it: its value name for a positional (PLAN),
// else the flag the parser names it by.
std::string option_display(const CLI::App& app, const std::string& name) {
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_name() != name) continue;
    if (option->get_positional()) {
      const std::string type = option->get_type_name();
      return type.substr(0, type.find(':'));
    }
    return name;
  }
  return name;
}

// The parser lists every argument it could not place, the blameless ones
// beside the one at fault (a misspelt option lets its value take the place of
// PLAN, and the plan is then the one left over): an unknown option is named
// first, else the first argument left over.
std::string extras_message(const std::vector<std::string>& extras, const std::string& message) {
  for (const std::string& extra : extras) {
    // A lone "-" is not an option but the name for standard input, hence the length test. For
    // `trob --ouput json plan.txt`, json has taken the place of PLAN and the leftovers are --ouput
    // and plan.txt; the message names --ouput.
    if (extra.size() > 1 && extra.starts_with('-')) return "unknown option " + extra;
  }
  if (extras.empty()) return message;
  return "unexpected argument " + extras.front();
}

// "--output: 1 required OUTPUT:{report,...} missing": the option, and what
// its value may be.
std::string missing_value_message(const std::string& message) {
  const std::string lead = ": 1 required ";
  const std::size_t at = message.find(lead);
  // Wording that does not have the expected shape is passed through unchanged, so a different
  // parser message is still shown, just not reworded.
  if (at == std::string::npos || !message.ends_with(" missing")) return message;
  const std::string option = message.substr(0, at);
  std::string type = message.substr(at + lead.size());
  type.resize(type.size() - std::string_view(" missing").size());
  const std::size_t open = type.find(":{");
  // Without a list of choices the value name is enough: "--query: 1 required FILE missing" becomes
  // "--query needs a FILE".
  if (open == std::string::npos || !type.ends_with('}')) return option + " needs a " + type;
  // The 3 covers ":{" and "}". From "OUTPUT:{report,findings}", 24 long with `open` at 6, it takes
  // the 15 characters "report,findings", which the loop turns into "report, findings".
  std::string values = type.substr(open + 2, type.size() - open - 3);
  // The search resumes behind the inserted ", ", as starting again at the same comma would never
  // end.
  for (std::size_t comma = values.find(','); comma != std::string::npos;
       comma = values.find(',', comma + 2)) {
    values.replace(comma, 1, ", ");
  }
  return option + " needs a value: one of " + values;
}

// The message of a parse error, with the usage of the subcommand it arose
// in, or the top-level one.
std::string failure_text(const CLI::App& app, const std::vector<CLI::App*>& subcommands,
                         const CLI::Error& error) {
  // At most one subcommand can run, so the one marked as parsed is where the error arose; null
  // means the top level.
  const CLI::App* in = nullptr;
  for (const CLI::App* sub : subcommands) {
    if (sub->parsed()) in = sub;
  }
  std::string message = error.what();
  // "explain excludes plan": the parser's words for a subcommand given after
  // a part of an analysis.
  if (in != nullptr && dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
    const std::string lead = in->get_name() + " excludes ";
    // The prefix test singles out a clash with a top-level argument: "explain excludes plan"
    // becomes "explain runs on its own, without PLAN: give the subcommand first". A clash inside a
    // subcommand, such as --dsn with --sql, starts with an option's name and keeps the parser's
    // words.
    if (message.starts_with(lead)) {
      message = in->get_name() + " runs on its own, without " +
                option_display(app, message.substr(lead.size())) + ": give the subcommand first";
    }
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // Leftover arguments are kept by the app that met them, so a subcommand's have to be read from
    // the subcommand.
    message = extras_message(in != nullptr ? in->remaining() : app.remaining(), message);
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    message = missing_value_message(message);
  }
  const std::string usage =
      in != nullptr ? TrobFormatter().make_usage(in, app.get_name() + " " + in->get_name())
                    : top_level_usage(app.get_name());
  return "trob: " + message + "\n" + usage + "Run with -h or --help for more information.\n";
}

// A plan path as given ("-" among them, which the run reads as standard input).
std::optional<std::filesystem::path> plan_path(const CLI::Option& option,
                                               const std::string& value) {
  // The count, not the text, decides: an empty path that was given stays a path and does not turn
  // into "omitted".
  if (option.count() == 0) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::string_view word(OutputMode mode) {
  for (const auto& info : OUTPUT_MODES) {
    if (info.mode == mode) return info.word;
  }
  return {};
}

std::optional<OutputMode> parse_output_mode(std::string_view text) {
  for (const auto& info : OUTPUT_MODES) {
    if (info.word == text) return info.mode;
  }
  return std::nullopt;
}

// The unexpected side does not always mean failure: help and version also come back that way, with
// status 0, because the run has nothing more to do.
std::expected<Cli, ParserExit> parse_command_line(std::span<const std::string> args) {
  CLI::App app(std::string(ABOUT), "trob");
  // Subcommands copy the formatter and the help flags from their parent when they are added, so
  // these settings must come before the declare calls.
  app.formatter(std::make_shared<TrobFormatter>());

  // CLI11 starts with one flag for both -h and --help. Redefining it as -h alone frees the name
  // --help, which the next call would otherwise find taken.
  app.set_help_flag("-h", "Print help");
  app.set_help_all_flag("--help", "Print help, with the arguments of every subcommand");
  app.set_version_flag("-V,--version", std::string(VERSION_TEXT), "Print version");
  // No subcommand means an analysis; two are refused.
  app.require_subcommand(0, 1);

  RawArgs raw;
  const TopLevel top = declare_top_level(app, raw);
  auto* explain = declare_explain(app, raw);
  auto* anonymize = declare_anonymize(app, raw);
  const SnapshotOptions snapshot = declare_snapshot(app, raw);
  std::vector<CLI::App*> subcommands{explain, anonymize, snapshot.app};

  // "help" is added by hand because its own subcommand does not exist yet: its validator needs the
  // finished list first. This makes `trob help help` valid too.
  std::vector<std::string> topics;
  for (const auto* sub : subcommands) topics.push_back(sub->get_name());
  topics.emplace_back("help");
  auto* help = declare_help(app, raw, topics);
  subcommands.push_back(help);

  // A subcommand runs alone: its name must come before any top-level argument.
  for (auto* sub : subcommands) {
    for (auto* option : top.all) sub->excludes(option);
  }

  // This overload of parse expects the arguments last to first. The program name, first in `args`,
  // is therefore last here, and ending one before rend() drops it. With empty `args` there is
  // nothing to drop, and stepping back would leave the range.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
  try {
    app.parse(reversed);
    // The parser has no "required unless": a snapshot needs one of the two.
    if (snapshot.app->parsed() && snapshot.sql->count() == 0 && snapshot.dsn->count() == 0) {
      throw CLI::RequiredError("--dsn is required unless --sql is given",
                               CLI::ExitCodes::RequiredError);
    }
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    app.failure_message(
        [&](const CLI::App*, const CLI::Error& e) { return failure_text(app, subcommands, e); });
    // CLI11 reports -h, --help and --version as exceptions too: exit writes their text to `out`
    // and returns 0. Its various error codes are all folded into 2. The help is wrapped, the error
    // text is not.
    const int code = app.exit(error, out, err);
    return std::unexpected(ParserExit{code == 0 ? 0 : 2, fit_help(out.str()), err.str()});
  } catch (const std::exception& error) {
    return std::unexpected(ParserExit{2, {}, "trob: " + std::string(error.what()) + "\n"});
  }

  if (help->parsed()) {
    std::string text;
    if (raw.help_topic.empty()) {
      // The formatter is called directly because app.help() hands over to the subcommand that was
      // parsed, here `help` itself, and would print that one's help instead of the top level's.
      text = app.get_formatter()->make_help(&app, "trob", CLI::AppFormatMode::All);
    } else {
      text = app.get_subcommand(raw.help_topic)->help("trob", CLI::AppFormatMode::All);
    }
    return std::unexpected(ParserExit{0, fit_help(text), {}});
  }

  Cli cli;
  if (explain->parsed()) {
    ExplainCommand command;
    // Without a rule the field stays empty, which is how the request to list every rule is told
    // from an empty identifier.
    if (explain->count("rule") > 0) command.rule = raw.rule;
    cli.command = std::move(command);
    return cli;
  }
  if (anonymize->parsed()) {
    AnonymizeCommand command;
    // Looked up on the subcommand, so its own PLAN is counted and not the top-level one.
    command.plan = plan_path(*anonymize->get_option("plan"), raw.anonymize_plan);
    command.identifiers = raw.identifiers;
    cli.command = std::move(command);
    return cli;
  }
  if (snapshot.app->parsed()) {
    SnapshotCommand command;
    command.sql = raw.sql;
    if (snapshot.dsn->count() > 0) command.dsn = raw.dsn;
    command.relations = std::move(raw.relations);
    cli.command = std::move(command);
    return cli;
  }
  // From here on no subcommand was given, and `command` stays empty to mark an analysis.
  cli.plan = plan_path(*top.plan, raw.plan);
  cli.format = clean::parse_input_format(raw.format).value_or(clean::InputFormat::auto_);
  // IsMember has already limited the word to the same table that parse_output_mode searches, so
  // the fallback only satisfies the type.
  cli.output = parse_output_mode(raw.output).value_or(OutputMode::report);
  if (top.query->count() > 0) cli.query = std::filesystem::path(raw.query);
  if (top.schema->count() > 0) cli.schema = raw.schema;
  if (top.schema_ref->count() > 0) cli.schema_ref = raw.schema_ref;
  cli.min_severity = advise::parse_severity(raw.min_severity).value_or(advise::Severity::low);
  // value() throws on a failed parse, and this is outside the try above. It relies on
  // severity_word having accepted the text, so that check must stay on --fail-on.
  if (top.fail_on->count() > 0) cli.fail_on = advise::parse_severity(raw.fail_on).value();
  cli.suppress = std::move(raw.suppress);
  cli.anonymize = raw.anonymize;
  cli.anonymize_identifiers = raw.anonymize_identifiers;
  return cli;
}

std::set<std::string> collect_suppressions(const std::vector<std::string>& suppress) {
  return {suppress.begin(), suppress.end()};
}

}  // namespace trob::cli
