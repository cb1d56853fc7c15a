#include "clean/other_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "util/text.h"

namespace trob::clean {

namespace {

using model::PlanInputError;

constexpr std::size_t SHOWN_CHARACTERS = 60;

// The first word of a line, as letters alone ("SELECT" of "SELECT *").
std::string_view first_word(std::string_view line) {
  std::size_t end = 0;
  while (end < line.size() && ((line[end] >= 'a' && line[end] <= 'z') ||
                               (line[end] >= 'A' && line[end] <= 'Z') || line[end] == '_')) {
    ++end;
  }
  return line.substr(0, end);
}

bool is_word_ci(std::string_view word, std::string_view expected) {
  return word.size() == expected.size() && util::starts_with_ascii_ci(word, expected);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The keywords a statement that EXPLAIN can run begins with.
bool starts_a_statement(std::string_view line) {
  constexpr auto KEYWORDS = std::to_array<std::string_view>(
      {"select", "with", "insert", "update", "delete", "merge", "values", "table"});
  const std::string_view word = first_word(line);
  if (word.size() == line.size() && line.size() < 6) return false;  // a lone short word
  for (const std::string_view keyword : KEYWORDS) {
    if (is_word_ci(word, keyword)) return true;
  }
  return false;
}

// A markdown table's rule under its header: "|---|", "| :--- |".
bool is_markdown_rule(std::string_view line) {
  if (!line.starts_with('|') || line.find("---") == std::string_view::npos) return false;
  return line.find_first_not_of("|-: ") == std::string_view::npos;
}

// A line of a CSV export: the whole line one quoted field.
bool is_quoted_field(std::string_view line) {
  return line.size() >= 2 && line.front() == '"' && line.back() == '"';
}

struct Lines {
  std::vector<std::string_view> trimmed;  // the non-blank lines, trimmed
  std::vector<std::uint64_t> numbers;     // their 1-based line numbers
};

Lines non_blank_lines(std::string_view input) {
  Lines lines;
  const auto all = util::split_lines(input);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string_view t = util::trim(all[i]);
    if (t.empty()) continue;
    lines.trimmed.push_back(t);
    lines.numbers.push_back(static_cast<std::uint64_t>(i + 1));
  }
  return lines;
}

std::optional<PlanInputError> server_error(const Lines& lines) {
  for (std::size_t i = 0; i < lines.trimmed.size(); ++i) {
    const std::string_view t = lines.trimmed[i];
    // "ERROR:  syntax error …", or "psql:q.sql:3: ERROR:  …" from psql -f.
    const std::size_t at = t.find("ERROR:");
    if (at == std::string_view::npos || (at > 0 && !t.starts_with("psql:"))) continue;
    return PlanInputError::AtLine(
        lines.numbers[i],
        fmt::format("\"{}\" is an error the server reported, not a plan; fix the statement, run "
                    "EXPLAIN (ANALYZE, BUFFERS) again and give trob what it prints",
                    util::take_scalars(t.substr(at), SHOWN_CHARACTERS)));
  }
  return std::nullopt;
}

std::optional<PlanInputError> other_layout(const Lines& lines,
                                           const std::vector<std::string_view>& raw_lines) {
  const std::string_view first = lines.trimmed.front();
  const std::uint64_t n = lines.numbers.front();
  if (util::starts_with_ascii_ci(first, "<table") || util::starts_with_ascii_ci(first, "<tr") ||
      util::starts_with_ascii_ci(first, "<th")) {
    return PlanInputError::AtLine(
        n,
        "this is psql's html format, which trob does not read; run \\pset format aligned in psql "
        "and copy the plan again");
  }
  // A plan inside markdown's fences or table is read; markdown gets here only
  // when there is no plan in it.
  for (std::size_t i = 0; i < lines.trimmed.size(); ++i) {
    const std::string_view t = lines.trimmed[i];
    if (t.starts_with("```") || is_markdown_rule(t) || t.starts_with("# ") ||
        t.starts_with("## ")) {
      return PlanInputError::AtLine(
          lines.numbers[i],
          "this is markdown with no plan in it that trob could find; paste the plan as EXPLAIN "
          "printed it (inside a ``` fence is fine)");
    }
  }
  // cat -n: the line's number, right-aligned, then a tab.
  if (std::all_of(raw_lines.begin(), raw_lines.end(), [](std::string_view line) {
        const std::string_view t = util::trim_start(line);
        const std::size_t digits = t.find_first_not_of("0123456789");
        return digits != 0 && digits != std::string_view::npos && t[digits] == '\t';
      })) {
    return PlanInputError::AtLine(
        n,
        "every line starts with its number and a tab, as cat -n writes them; give trob the file "
        "itself, or cat it without -n");
  }
  std::size_t quoted = 0;
  for (const std::string_view t : lines.trimmed) quoted += is_quoted_field(t) ? 1 : 0;
  if (lines.trimmed.size() >= 2 && quoted * 2 >= lines.trimmed.size() &&
      (util::starts_with_ascii_ci(first, "query plan") ||
       util::starts_with_ascii_ci(first, "\"query plan"))) {
    return PlanInputError::AtLine(
        n,
        "this looks like a CSV export, each line of the plan in quotes; in psql run \\pset "
        "format aligned, or save the plan from your tool as plain text");
  }
  return std::nullopt;
}

std::optional<PlanInputError> other_database(const Lines& lines) {
  for (std::size_t i = 0; i < lines.trimmed.size(); ++i) {
    const std::string_view t = lines.trimmed[i];
    const bool mysql_table = contains(t, "select_type") && contains(t, "possible_keys");
    const bool mysql_json = contains(t, "\"query_block\"");
    // EXPLAIN ANALYZE and FORMAT=TREE: "-> Table scan on t  (cost=…)".
    const bool mysql_tree = i == 0 && t.starts_with("-> ") && t.size() > 3 && t[3] != ' ';
    if (mysql_table || mysql_json || mysql_tree) {
      return PlanInputError::AtLine(
          lines.numbers[i],
          "this looks like MySQL's EXPLAIN; trob reads PostgreSQL's EXPLAIN output only");
    }
    const bool sqlite_tree = t.starts_with("|--") || t.starts_with("`--");
    const bool sqlite_program = contains(t, "opcode") && contains(t, "addr") && contains(t, "p1");
    if (sqlite_tree || sqlite_program) {
      return PlanInputError::AtLine(
          lines.numbers[i],
          "this looks like SQLite's EXPLAIN; trob reads PostgreSQL's EXPLAIN output only");
    }
  }
  return std::nullopt;
}

std::optional<PlanInputError> statement_alone(const Lines& lines) {
  const std::string_view first = lines.trimmed.front();
  // The statement and nothing after it: its last line ends it.
  if (is_word_ci(first_word(first), "explain") && lines.trimmed.back().ends_with(';')) {
    return PlanInputError::AtLine(
        lines.numbers.front(),
        "this is an EXPLAIN statement without its output; run it and give trob what it prints");
  }
  if (!starts_a_statement(first)) return std::nullopt;
  return PlanInputError::AtLine(
      lines.numbers.front(),
      "this is SQL, not a plan: run EXPLAIN (ANALYZE, BUFFERS) on it and give trob what that "
      "prints (the query itself goes in --query)");
}

}  // namespace

std::optional<PlanInputError> recognise_other_output(std::string_view input) {
  const Lines lines = non_blank_lines(input);
  if (lines.trimmed.empty()) return std::nullopt;
  if (auto why = server_error(lines)) return why;
  std::vector<std::string_view> raw_lines;
  for (const std::string_view line : util::split_lines(input)) {
    if (!util::trim(line).empty()) raw_lines.push_back(line);
  }
  if (auto why = other_layout(lines, raw_lines)) return why;
  if (auto why = other_database(lines)) return why;
  return statement_alone(lines);
}

}  // namespace trob::clean
