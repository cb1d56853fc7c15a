#include "anonymize/server_log.h"

#include <array>
#include <cstddef>

#include "util/text.h"

namespace trob::anonymize {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The levels a server writes before a message.
constexpr std::array<std::string_view, 13> LEVELS = {
    "LOG:",    "STATEMENT:", "ERROR:", "DETAIL:", "HINT:",  "CONTEXT:", "WARNING:",
    "NOTICE:", "FATAL:",     "PANIC:", "INFO:",   "DEBUG:", "QUERY:"};

// Where the message of a log line starts (past its level), or npos for a line
// that is no log line.
std::size_t message_start(std::string_view line) {
  std::size_t best = std::string_view::npos;
  std::size_t after = 0;
  for (const std::string_view level : LEVELS) {
    const std::size_t at = line.find(level);
    if (at != std::string_view::npos && at < best) {
      best = at;
      after = at + level.size();
    }
  }
  if (best == std::string_view::npos) return best;
  while (after < line.size() && line[after] == ' ') ++after;
  return after;
}

bool is_plan_entry(std::string_view line) {
  const std::string_view t = util::trim_end(line);
  return t.ends_with("plan:") && (contains(t, "LOG:") || contains(t, "duration:"));
}

// The SQL of a statement message, or empty when the message logs none.
std::string_view statement_sql(std::string_view message) {
  for (const std::string_view label : {"statement: ", "duration: "}) {
    if (!message.starts_with(label)) continue;
    std::string_view rest = message.substr(label.size());
    if (label == "duration: ") {
      // "duration: 1.2 ms  statement: ..." as log_min_duration_statement has it.
      const std::size_t at = rest.find("statement: ");
      if (at == std::string_view::npos) return {};
      rest = rest.substr(at + 11);
    }
    return rest;
  }
  for (const std::string_view label : {"execute ", "parse ", "bind "}) {
    if (!message.starts_with(label)) continue;
    const std::size_t colon = message.find(": ");
    return colon == std::string_view::npos ? std::string_view() : message.substr(colon + 2);
  }
  return {};
}

}  // namespace

ServerLog split_server_log(std::string_view text) {
  ServerLog log;
  // A plan entry ends its first line in "plan:"; most texts hold none.
  if (!contains(text, "plan:")) return log;
  const std::vector<std::string_view> lines = util::split_lines(text);
  bool any_plan = false;
  for (const std::string_view line : lines) any_plan = any_plan || is_plan_entry(line);
  if (!any_plan) return log;

  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view first = lines[i];
    const std::size_t message = message_start(first);
    if (message == std::string_view::npos || first.starts_with('\t')) {
      ++i;
      continue;
    }
    // An entry goes on over the lines that start with a tab; a plan whose
    // lines do not goes on up to the next log line.
    std::size_t end = i + 1;
    const bool plan = is_plan_entry(first);
    const bool tabbed = end < lines.size() && lines[end].starts_with('\t');
    while (end < lines.size()) {
      const std::string_view line = lines[end];
      if (tabbed || !plan) {
        if (!line.starts_with('\t')) break;
      } else if (message_start(line) != std::string_view::npos) {
        break;
      }
      ++end;
    }
    const std::size_t begin_byte = static_cast<std::size_t>(first.data() - text.data());
    const std::string_view last = lines[end - 1];
    const std::size_t end_byte = static_cast<std::size_t>(last.data() - text.data()) + last.size();
    const std::string_view entry = text.substr(begin_byte, end_byte - begin_byte);
    if (plan) {
      log.plan_entries.push_back(entry);
    } else {
      // A STATEMENT or QUERY line logs the SQL as its whole message.
      const std::string_view level = util::trim_end(first.substr(0, message));
      const bool whole_sql = level.ends_with("STATEMENT:") || level.ends_with("QUERY:");
      const std::string_view sql =
          whole_sql ? entry.substr(message) : statement_sql(entry.substr(message));
      if (sql.empty()) {
        log.other_entries.push_back({entry, false});
      } else {
        log.other_entries.push_back({sql, true});
      }
    }
    i = end;
  }
  return log;
}

bool is_log_line(std::string_view line) { return message_start(line) != std::string_view::npos; }

}  // namespace trob::anonymize
