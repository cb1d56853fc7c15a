#include "main/cli.h"

#include <CLI/CLI.hpp>
#include <array>
#include <sstream>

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

constexpr std::array<OutputModeInfo, 6> OUTPUT_MODES{{
    {OutputMode::report, "report", "Summary, findings, tree, table, and rollups"},
    {OutputMode::findings, "findings", "The findings alone"},
    {OutputMode::tree, "tree", "The plan tree alone"},
    {OutputMode::table, "table", "The node table alone, costliest first"},
    {OutputMode::rollups, "rollups", "The per-relation / per-index / per-node-type rollups alone"},
    {OutputMode::json, "json", "The full analysis as JSON — the shape the API returns"},
}};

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

CLI::Validator utf8_text() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        return util::is_valid_utf8(value) ? std::string() : std::string("not valid UTF-8 text");
      },
      "");
}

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
    if (app->get_parent() == nullptr) return top_level_usage(name);
    // Positionals by their value names, as the rest of the help shows them.
    std::string usage = "Usage: " + name + " [OPTIONS]";
    for (const auto* positional :
         app->get_options([](const CLI::Option* option) { return option->get_positional(); })) {
      const std::string value_name = positional->get_type_name();
      usage += " [" + value_name.substr(0, value_name.find(':')) + "]";
    }
    return usage + "\n";
  }
};

// Values as the parser hands them over; turned into a `Cli` once parsing succeeded.
struct RawArgs {
  std::string plan;
  std::string format = default_format();
  std::string output = default_output();
  std::string min_severity{DEFAULT_MIN_SEVERITY};
  std::string fail_on;
  std::vector<std::string> suppress;
  std::string rule;
  std::string help_topic;
};

struct TopLevel {
  CLI::Option* plan;
  CLI::Option* fail_on;
  std::vector<CLI::Option*> all;
};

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
  top.all.push_back(
      app.add_option("--suppress", raw.suppress,
                     "Drop this rule's findings, repeatable. For a rule that is wrong about your "
                     "schema; `trob explain <rule-id>` documents when each one is")
          ->type_name("RULE-ID")
          ->allow_extra_args(false)
          ->check(utf8_text()));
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

CLI::App* declare_help(CLI::App& app, RawArgs& raw, const std::vector<std::string>& topics) {
  auto* help = app.add_subcommand("help", "Print the help of trob or of the given subcommand");
  help->add_option("subcommand", raw.help_topic, "The subcommand to show the help of")
      ->type_name("SUBCOMMAND")
      ->check(CLI::IsMember(topics));
  return help;
}

std::string failure_text(const CLI::App* app, const CLI::Error& error) {
  return std::string(error.what()) + "\n" + top_level_usage(app->get_name()) +
         "Run with -h or --help for more information.\n";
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

std::expected<Cli, ParserExit> parse_command_line(std::span<const std::string> args) {
  CLI::App app(std::string(ABOUT), "trob");
  app.formatter(std::make_shared<TrobFormatter>());
  app.failure_message(failure_text);
  app.set_help_flag("-h", "Print help");
  app.set_help_all_flag("--help", "Print help, with the arguments of every subcommand");
  app.set_version_flag("-V,--version", std::string(VERSION_TEXT), "Print version");
  app.require_subcommand(0, 1);

  RawArgs raw;
  const TopLevel top = declare_top_level(app, raw);
  std::vector<CLI::App*> subcommands{declare_explain(app, raw)};

  std::vector<std::string> topics;
  for (const auto* sub : subcommands) topics.push_back(sub->get_name());
  topics.emplace_back("help");
  subcommands.push_back(declare_help(app, raw, topics));

  // A subcommand runs alone: its name must come before any top-level argument.
  for (auto* sub : subcommands) {
    for (auto* option : top.all) sub->excludes(option);
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = app.exit(error, out, err);
    return std::unexpected(ParserExit{code == 0 ? 0 : 2, out.str(), err.str()});
  } catch (const std::exception& error) {
    return std::unexpected(ParserExit{2, {}, std::string(error.what()) + "\n"});
  }

  if (subcommands.back()->parsed()) {
    std::string text;
    if (raw.help_topic.empty()) {
      text = app.get_formatter()->make_help(&app, "trob", CLI::AppFormatMode::All);
    } else {
      text = app.get_subcommand(raw.help_topic)->help("trob", CLI::AppFormatMode::All);
    }
    return std::unexpected(ParserExit{0, std::move(text), {}});
  }

  Cli cli;
  if (subcommands.front()->parsed()) {
    ExplainCommand explain;
    if (!raw.rule.empty() || subcommands.front()->count("rule") > 0) explain.rule = raw.rule;
    cli.command = std::move(explain);
    return cli;
  }
  if (top.plan->count() > 0) cli.plan = std::filesystem::path(raw.plan);
  cli.format = clean::parse_input_format(raw.format).value_or(clean::InputFormat::auto_);
  cli.output = parse_output_mode(raw.output).value_or(OutputMode::report);
  cli.min_severity = advise::parse_severity(raw.min_severity).value_or(advise::Severity::low);
  if (top.fail_on->count() > 0) cli.fail_on = advise::parse_severity(raw.fail_on).value();
  cli.suppress = std::move(raw.suppress);
  return cli;
}

std::set<std::string> collect_suppressions(const std::vector<std::string>& suppress) {
  return {suppress.begin(), suppress.end()};
}

}  // namespace trob::cli
