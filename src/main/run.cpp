#include "main/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "anonymize/plan_text.h"
#include "clean/plan_input.h"
#include "main/cli.h"
#include "main/explain.h"
#include "render/analysis.h"
#include "render/json_document.h"
#include "render/report.h"
#include "render/rollups.h"
#include "render/table.h"
#include "render/tree.h"
#include "schema/load/schema_load.h"
#include "snapshot/collector.h"
#include "snapshot/connect/connect.h"
#include "snapshot/snapshot.h"
#include "util/binary_input.h"
#include "util/control_chars.h"
#include "util/file.h"
#include "util/huge_pages.h"
#include "util/valid_utf8.h"

namespace trob::cli {

namespace {

constexpr std::string_view NO_PLAN_GIVEN =
    "no plan given. Pass a file, or pipe EXPLAIN output in: psql -c 'explain (analyze, buffers) "
    "…' | trob";

// How messages name the plan when it came from standard input.
constexpr std::string_view STANDARD_INPUT = "standard input";

// From this size a plan file whose text is given up once read is mapped:
// below it, the copy costs less than the mapping.
constexpr std::size_t MAPPED_PLAN_FROM = std::size_t{1} << 20;

// "-" names standard input, as it does for cat and psql -f; a file of that
// name is still reached as ./-.
bool names_standard_input(const std::filesystem::path& path) { return path == "-"; }

// The plan's source as messages name it: the path as given, or standard input.
std::string plan_source(const std::optional<std::filesystem::path>& path) {
  return path && !names_standard_input(*path) ? path->native() : std::string(STANDARD_INPUT);
}

// What a run hands to the writer: a line for standard error that goes out
// first, the text for standard output, and whether --fail-on tripped.
struct RunOutput {
  std::string text;
  // Where set, it writes standard output instead of `text`, handing the text
  // to the sink piece by piece as it is made: the output of a large plan is
  // never held whole.
  std::function<void(const util::JsonWriter::Sink&)> stream;
  bool failed = false;
  std::string notice;
  // Written to standard error after the output, when --fail-on tripped.
  std::string gate;
};

using RunResult = std::expected<RunOutput, std::string>;

RunOutput printed(std::string text) {
  RunOutput output;
  output.text = std::move(text);
  return output;
}

std::string error_text(int error) { return std::strerror(error); }

std::string not_utf8(std::string_view text, std::size_t offset) {
  return fmt::format(
      "the input is not UTF-8 text: {}; convert it to UTF-8 (for example with "
      "iconv -f LATIN1 -t UTF-8) and try again",
      util::not_utf8_position(text, offset));
}

// Why an input was not read: the system's message, or for an input past its
// bound ("the file holds more than 16 MiB, the most trob reads as a query").
std::string read_error_text(int error, std::string_view subject, std::size_t bound,
                            std::string_view kind) {
  return error == EFBIG ? util::too_large_text(subject, bound, kind) : error_text(error);
}

// Why a file was not read, naming it.
std::string file_read_error(const std::filesystem::path& path, int error, std::size_t bound,
                            std::string_view kind) {
  return fmt::format("could not read {}: {}", path.native(),
                     read_error_text(error, "the file", bound, kind));
}

// Why a file's bytes are not taken as text: a binary file, or bytes that
// are not UTF-8.
std::optional<std::string> refused_plan_bytes(std::string_view bytes, std::string_view source) {
  if (auto binary = util::binary_input_text(bytes, source, util::TextInput::plan)) {
    return fmt::format("{}: {}", source, *binary);
  }
  if (const auto bad = util::first_invalid_utf8(bytes)) {
    return fmt::format("{}: {}", source, not_utf8(bytes, *bad));
  }
  return std::nullopt;
}

// A whole file as UTF-8 text of at most `bound` bytes, or what stopped its
// reading.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                       std::size_t bound, std::string_view kind) {
  auto content = util::read_file_bytes(path, bound);
  if (!content) {
    return std::unexpected(file_read_error(path, content.error(), bound, kind));
  }
  if (auto refused = refused_plan_bytes(*content, path.native())) {
    return std::unexpected(std::move(*refused));
  }
  return std::move(*content);
}

// Writes all of the text, or returns the errno that stopped it.
std::optional<int> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return std::nullopt;
}

// The first --suppress value that names no rule ends the run.
std::optional<std::string> check_suppressions(const std::vector<std::string>& suppress) {
  const auto ids = rule_ids();
  for (const auto& value : suppress) {
    bool known = false;
    for (const auto& id : ids) {
      if (id == value) {
        known = true;
        break;
      }
    }
    if (!known)
      return fmt::format("no rule {} to suppress. Known rules:{}", value, known_rules_text());
  }
  return std::nullopt;
}

// Hands the output to `sink` in pieces as it is made: the report, the tree,
// the table, the rollups and the JSON document of a large plan run to
// megabytes, and none is held whole.
void stream_output(const render::Analysis& analysis, OutputMode mode, advise::Severity min_severity,
                   const util::JsonWriter::Sink& sink) {
  switch (mode) {
    case OutputMode::report:
      render::stream_report(analysis, min_severity, sink);
      return;
    case OutputMode::findings:
      render::stream_findings(analysis, min_severity, sink);
      return;
    case OutputMode::tree:
      render::stream_tree(analysis, sink);
      return;
    case OutputMode::table:
      render::stream_table(analysis, sink);
      return;
    case OutputMode::rollups:
      // The sections' leading blank line goes; the rest stays where it is.
      render::stream_rollups(analysis.plan, analysis.derived, render::LeadingLine::no, sink);
      return;
    case OutputMode::json:
      render::stream_json(analysis, sink);
      return;
  }
}

// What fails the run is always something the run could show: the threshold
// never sits below --min-severity. When the gate trips, the line for standard
// error says so, so that a pipeline's log tells a failed gate from a wrong
// command line (both end with status 2): how many findings reached the
// threshold and which rules made them, each rule once, in the findings' order.
std::optional<std::string> fail_on_trips(const std::vector<advise::Finding>& findings,
                                         std::optional<advise::Severity> fail_on,
                                         advise::Severity min_severity) {
  if (!fail_on) return std::nullopt;
  const auto threshold = std::max(*fail_on, min_severity);
  std::size_t count = 0;
  std::vector<std::string_view> rules;
  for (const auto& finding : findings) {
    if (finding.severity < threshold) continue;
    ++count;
    if (std::find(rules.begin(), rules.end(), finding.rule_id) == rules.end()) {
      rules.push_back(finding.rule_id);
    }
  }
  if (count == 0) return std::nullopt;
  return fmt::format("trob: --fail-on {}: {} finding{} at or above {}: {}\n",
                     advise::word(*fail_on), count, count == 1 ? "" : "s", advise::word(threshold),
                     fmt::join(rules, ", "));
}

// Taking a large analysis apart, record by record, costs as much as a good
// part of making it, and the process ends once its output is written: the
// system takes the memory back at once then. The last analysis stays
// reachable from here, so leak checkers do not count it; one made before it
// in the same process is released.
const render::Analysis& kept_until_exit(render::Analysis analysis) {
  static render::Analysis* kept = nullptr;
  delete kept;
  kept = new render::Analysis(std::move(analysis));
  return *kept;
}

anonymize::WithIdentifiers with_identifiers(bool identifiers) {
  return identifiers ? anonymize::WithIdentifiers::yes : anonymize::WithIdentifiers::no;
}

// Each input is taken in turn, and the first that fails ends the run: the
// plan, its rewriting, the query, the schema, then the suppressions.
RunResult run_analysis(const Cli& cli) {
  auto plan_text = read_plan_input(cli.plan, PlanTextUse::given_up_once_read);
  if (!plan_text) return std::unexpected(std::move(plan_text.error()));
  // The query is read before the plan is rewritten, since it is rewritten
  // with the same placeholders, but a plan that cannot be read is still the
  // first failure reported.
  std::optional<std::expected<std::string, std::string>> query_text;
  if (cli.query) {
    // A query that is not UTF-8 is refused by the correlator with a note, as
    // one that does not parse is: only a file that cannot be read ends the run.
    auto text = util::read_file_bytes(*cli.query, util::MAX_QUERY_BYTES);
    if (text) {
      query_text = std::move(*text);
    } else {
      query_text = std::unexpected(
          file_read_error(*cli.query, text.error(), util::MAX_QUERY_BYTES, "a query"));
    }
  }
  std::string dropped;
  if (cli.anonymize) {
    std::optional<std::string_view> query;
    if (query_text && *query_text) query = **query_text;
    auto rewritten = anonymize::anonymize_plan_text(
        plan_text->view(), cli.format, with_identifiers(cli.anonymize_identifiers), query);
    if (!rewritten) {
      return std::unexpected(fmt::format("{}: {}", plan_source(cli.plan), rewritten.error()));
    }
    dropped = anonymize::dropped_notice(*rewritten);
    plan_text->replace(std::move(rewritten->text));
    if (rewritten->query_text) **query_text = std::move(*rewritten->query_text);
  }
  if (query_text && !*query_text) return std::unexpected(std::move(query_text->error()));
  std::optional<schema::Schema> schema;
  std::string schema_notice;
  if (cli.schema) {
    auto loaded = schema_load::load_schema_source(*cli.schema, cli.schema_ref);
    if (!loaded) return std::unexpected(loaded.error().display());
    schema_notice = schema_load::passed_over_notice(*loaded);
    schema = std::move(*loaded);
  }
  if (!cli.suppress.empty()) {
    if (auto error = check_suppressions(cli.suppress)) return std::unexpected(std::move(*error));
  }

  render::AnalysisOptions options;
  options.schema = std::move(schema);
  if (query_text) options.query_text = std::move(**query_text);
  options.suppress = collect_suppressions(cli.suppress);
  options.format = cli.format;
  options.texts_when_written = true;
  RunOutput output;
  const std::string reading = clean::reading_notice(plan_text->view());
  output.notice = dropped + schema_notice + reading;
  // A paste already said to be cut, or a log of several plans, is not looked
  // at again for a cut at its end; the plan is looked at while its text is
  // there, which is then let go.
  std::string cut_notice;
  auto analysis =
      render::analyze_plan(plan_text->view(), std::move(options), [&](const model::Plan& plan) {
        if (reading.empty()) cut_notice = clean::cut_tree_notice(plan, plan_text->view());
        plan_text->release();
      });
  if (!analysis) {
    return std::unexpected(
        fmt::format("{}: {}", plan_source(cli.plan), analysis.error().display()));
  }

  const render::Analysis& kept = kept_until_exit(std::move(*analysis));
  output.notice += cut_notice;
  // A query that was set aside changes what the run could find: the report
  // says so under its headline, every other output on standard error, where
  // it reaches the reader of a pipeline's log too.
  if (cli.output != OutputMode::report) {
    for (const std::string& note : kept.query_notes) output.notice += "trob: " + note + '\n';
  }
  if (auto gate = fail_on_trips(kept.findings, cli.fail_on, cli.min_severity)) {
    output.failed = true;
    output.gate = std::move(*gate);
  }
  output.stream = [&kept, mode = cli.output,
                   min_severity = cli.min_severity](const util::JsonWriter::Sink& sink) {
    stream_output(kept, mode, min_severity, sink);
  };
  return output;
}

RunResult run_anonymize(const AnonymizeCommand& command) {
  auto plan_text = read_plan_input(command.plan, PlanTextUse::kept);
  if (!plan_text) return std::unexpected(std::move(plan_text.error()));
  // Without --format of its own, the detected form picks the reader.
  auto rewritten = anonymize::anonymize_plan_text(plan_text->view(), clean::InputFormat::auto_,
                                                  with_identifiers(command.identifiers));
  if (!rewritten) {
    return std::unexpected(fmt::format("{}: {}", plan_source(command.plan), rewritten.error()));
  }
  RunOutput output;
  output.notice =
      fmt::format("trob: replaced {} value(s){}\n", rewritten->value_count,
                  rewritten->identifier_count > 0
                      ? fmt::format(" and {} identifier(s)", rewritten->identifier_count)
                      : std::string()) +
      anonymize::dropped_notice(*rewritten);
  // The rewritten plan can be as large as the input: it gets its final line
  // break in place rather than a copy.
  output.text = std::move(rewritten->text);
  // A name the plan carries (an ESC, a BEL, a lone CR in it) would act on
  // the terminal; written out, it reads back as the same plan but for that
  // name.
  util::escape_control_chars_but_layout(output.text);
  output.text += '\n';
  return output;
}

RunResult run_snapshot(const SnapshotCommand& command) {
  if (command.sql) return printed(snapshot::collector_script(command.relations));
  if (!command.dsn) return std::unexpected(std::string("snapshot needs either --dsn or --sql"));
  auto collected = snapshot_connect::collect_snapshot(*command.dsn, command.relations);
  if (!collected) return std::unexpected(collected.error().display());
  return printed(snapshot::write_snapshot_json(*collected) + "\n");
}

RunResult run_command(const CliCommand& command) {
  return std::visit(
      [](const auto& sub) -> RunResult {
        using Sub = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<Sub, ExplainCommand>) {
          auto text = run_explain(sub.rule);
          if (!text) return std::unexpected(std::move(text.error()));
          return printed(std::move(*text));
        } else if constexpr (std::is_same_v<Sub, AnonymizeCommand>) {
          return run_anonymize(sub);
        } else {
          static_assert(std::is_same_v<Sub, SnapshotCommand>);
          return run_snapshot(sub);
        }
      },
      command);
}

// Messages quote the input (a file name, a line of the plan, a server's
// error): every one goes to standard error through here, with the control
// characters it brings escaped and its own line breaks kept.
void write_message(std::string_view message) {
  write_all(STDERR_FILENO, util::control_escaped_lines(message));
}

int finish(const RunResult& result) {
  if (!result) {
    write_message("trob: " + result.error() + "\n");
    return 1;
  }
  if (!result->notice.empty()) write_message(result->notice);
  std::optional<int> error;
  if (result->stream) {
    // After the first failed write nothing more is sent.
    const util::JsonWriter::Sink sink = [&](std::string_view piece) {
      if (!error) error = write_all(STDOUT_FILENO, piece);
    };
    try {
      result->stream(sink);
    } catch (const std::exception& e) {
      write_message(fmt::format("trob: could not serialize the analysis: {}\n", e.what()));
      return 1;
    }
  } else {
    error = write_all(STDOUT_FILENO, result->text);
  }
  // A reader that went away early (`trob plan | head`) is not an error.
  if (error && *error != EPIPE) {
    write_message("trob: " + error_text(*error) + "\n");
    return 1;
  }
  if (!result->gate.empty()) write_all(STDERR_FILENO, result->gate);
  return result->failed ? 2 : 0;
}

std::expected<std::string, std::string> read_plan_text(
    const std::optional<std::filesystem::path>& path) {
  if (path && !names_standard_input(*path)) {
    auto text = read_text_file(*path, util::MAX_PLAN_BYTES, "a plan");
    if (!text) {
      return std::unexpected(text.error());
    }
    return text;
  }
  // Without any PLAN a terminal is refused, so that `trob` alone does not sit
  // waiting; "-" asks for standard input, a terminal too (a paste ended by
  // Ctrl-D).
  if (!path && isatty(STDIN_FILENO)) return std::unexpected(std::string(NO_PLAN_GIVEN));
  auto content = util::read_all(STDIN_FILENO, util::MAX_PLAN_BYTES);
  if (!content) {
    return std::unexpected(
        fmt::format("could not read standard input: {}",
                    read_error_text(content.error(), "the input", util::MAX_PLAN_BYTES, "a plan")));
  }
  if (auto binary = util::binary_input_text(*content, std::nullopt, util::TextInput::plan)) {
    return std::unexpected(fmt::format("{}: {}", STANDARD_INPUT, *binary));
  }
  if (const auto bad = util::first_invalid_utf8(*content)) {
    return std::unexpected(fmt::format("{}: {}", STANDARD_INPUT, not_utf8(*content, *bad)));
  }
  return std::move(*content);
}

}  // namespace

void PlanText::replace(std::string text) {
  mapped_.reset();
  text_ = std::move(text);
}

void PlanText::release() {
  mapped_.reset();
  std::string().swap(text_);
}

std::expected<PlanText, std::string> read_plan_input(
    const std::optional<std::filesystem::path>& path, PlanTextUse use) {
  std::error_code ignored;
  if (use == PlanTextUse::given_up_once_read && path && !names_standard_input(*path) &&
      std::filesystem::is_regular_file(*path, ignored)) {
    util::take_large_blocks_from_heap();
    // A large file's text is mapped, not copied into fresh memory: the
    // plan made from it fills the heap instead, with many times its size.
    auto mapped = util::MappedFile::map(
        *path, MAPPED_PLAN_FROM, util::MAX_PLAN_BYTES,
        util::control_escaped_lines(fmt::format(
            "trob: could not read {}: the file was cut short or could not be read while trob "
            "read it; run trob again once it is whole\n",
            path->native())));
    if (!mapped) {
      return std::unexpected(
          file_read_error(*path, mapped.error(), util::MAX_PLAN_BYTES, "a plan"));
    }
    if (*mapped) {
      if (auto refused = refused_plan_bytes((*mapped)->bytes(), path->native())) {
        return std::unexpected(std::move(*refused));
      }
      util::prefer_huge_pages_for_heap((*mapped)->bytes().size());
      return PlanText(std::move(**mapped));
    }
  }
  auto text = read_plan_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // What is made from a large plan fills the heap with many times its size.
  util::prefer_huge_pages_for_heap(text->size());
  return PlanText(std::move(*text));
}

namespace {

constexpr std::string_view OUT_OF_MEMORY =
    "trob: out of memory: the system refused the memory this run needs; give trob more (a "
    "higher ulimit -v, or a larger container) or a smaller input\n";

}  // namespace

void on_allocation_failure() {
  if (util::undo_heap_tuning()) return;
  write_all(STDERR_FILENO, OUT_OF_MEMORY);
  _exit(1);
}

namespace {

int run_main(int argc, const char* const* argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto cli = parse_command_line(args);
  if (!cli) {
    write_all(STDOUT_FILENO, cli.error().out);
    write_message(cli.error().err);
    return cli.error().status;
  }
  if (cli->command) return finish(run_command(*cli->command));
  return finish(run_analysis(*cli));
}

}  // namespace

int main_driver(int argc, const char* const* argv) {
  // A write into a closed pipe must come back as EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::set_new_handler(on_allocation_failure);
  try {
    return run_main(argc, argv);
  } catch (const std::bad_alloc&) {
    // What the handler did not see: a size no allocation can have.
    write_all(STDERR_FILENO, OUT_OF_MEMORY);
    return 1;
  }
}

}  // namespace trob::cli
