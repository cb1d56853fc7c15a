#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "advise/finding.h"
#include "clean/plan_input.h"

namespace trob::cli {

// What a run prints.
enum class OutputMode { report, findings, tree, table, rollups, json };

// The word of a mode on the command line ("report", "json", ...).
std::string_view word(OutputMode mode);
std::optional<OutputMode> parse_output_mode(std::string_view word);

struct ExplainCommand {
  std::optional<std::string> rule;
};

struct AnonymizeCommand {
  std::optional<std::filesystem::path> plan;
  bool identifiers = false;
};

// The parser lets through exactly one of `sql` and `dsn`.
struct SnapshotCommand {
  bool sql = false;
  std::optional<std::string> dsn;
  std::vector<std::string> relations;  // in command-line order
};

using CliCommand = std::variant<ExplainCommand, AnonymizeCommand, SnapshotCommand>;

// The parsed command line.
struct Cli {
  std::optional<std::filesystem::path> plan;
  clean::InputFormat format = clean::InputFormat::auto_;
  OutputMode output = OutputMode::report;
  std::optional<std::filesystem::path> query;
  std::optional<std::string> schema;
  std::optional<std::string> schema_ref;
  advise::Severity min_severity = advise::Severity::low;
  std::optional<advise::Severity> fail_on;
  std::vector<std::string> suppress;  // in command-line order
  bool anonymize = false;
  bool anonymize_identifiers = false;
  std::optional<CliCommand> command;
};

// The parser's own ending of the process: help or version (status 0), or a
// usage error (status 2), with what it has to say on either stream.
struct ParserExit {
  int status = 0;
  std::string out;
  std::string err;
};

// `args` are the process arguments, the program name first.
std::expected<Cli, ParserExit> parse_command_line(std::span<const std::string> args);

// The --suppress values as a set: bytewise order, duplicates dropped.
std::set<std::string> collect_suppressions(const std::vector<std::string>& suppress);

}  // namespace trob::cli
