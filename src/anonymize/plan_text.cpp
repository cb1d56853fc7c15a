#include "anonymize/plan_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "anonymize/server_log.h"
#include "clean/clean.h"
#include "model/plan_json.h"
#include "parse/text/text_reader.h"
#include "util/text.h"

namespace trob::anonymize {

namespace {

// A line of a paste by its bytes [begin, end), line feed not included.
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// What a line of a paste was found to be.
enum class Seen { other, plan, prose_below };

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back({start, end});
    start = end + 1;
  }
  return lines;
}

bool is_frame_char(char32_t c) {
  return c == U'-' || c == U'+' || c == U'=' || c == U'|' || (c >= 0x2500 && c <= 0x257F) ||
         util::is_white_space(c);
}

// The text without the frame characters it starts with.
std::string_view after_frame(std::string_view t) {
  std::size_t pos = 0;
  while (pos < t.size()) {
    const util::Decoded decoded = util::decode_utf8(t, pos);
    if (!is_frame_char(decoded.scalar)) break;
    pos += decoded.length;
  }
  return t.substr(pos);
}

// What pasting puts around a plan that tells nothing about the data: blank
// lines, psql's frame, its column header, record titles and row count, a
// code fence.
bool is_empty_noise(std::string_view line) {
  std::string_view t = util::trim(line);
  if (after_frame(t).empty()) return true;
  // "-[ RECORD 12 ]-----" of the expanded display.
  if (const std::string_view record = after_frame(t); record.starts_with("[ RECORD ")) {
    const std::string_view rest = record.substr(9);
    const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    if (digits > 0 && rest.substr(digits).starts_with(" ]") &&
        after_frame(rest.substr(digits + 2)).empty()) {
      return true;
    }
  }
  // The header line of a framed paste holds the column name between its
  // borders.
  while (!t.empty() && (t.front() == '|' || t.back() == '|')) {
    t = util::trim(t.front() == '|' ? t.substr(1) : t.substr(0, t.size() - 1));
  }
  if (util::starts_with_ascii_ci(t, "query plan") && t.size() == 10) return true;
  if (t.starts_with("```") || t.starts_with("~~~")) {
    return std::all_of(t.begin() + 3, t.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '`' || c == '~';
    });
  }
  if (t.starts_with('(') && t.ends_with(')')) {
    const std::string_view inner = t.substr(1, t.size() - 2);
    const std::size_t digits = std::min(inner.find_first_not_of("0123456789"), inner.size());
    const std::string_view word = inner.substr(digits);
    return digits > 0 && (word == " row" || word == " rows");
  }
  return false;
}

// The input line that holds byte `at`.
std::size_t line_at(const std::vector<Line>& lines, std::size_t at) {
  auto line = std::upper_bound(lines.begin(), lines.end(), at,
                               [](std::size_t byte, const Line& l) { return byte < l.begin; });
  return line == lines.begin() ? 0 : static_cast<std::size_t>(line - lines.begin()) - 1;
}

// Marks the lines that a view into the text touches.
void mark_lines(std::string_view text, std::string_view part, const std::vector<Line>& lines,
                std::vector<Seen>& seen, Seen as) {
  if (lines.empty() || part.data() < text.data() || part.data() > text.data() + text.size()) {
    return;
  }
  const auto begin = static_cast<std::size_t>(part.data() - text.data());
  const std::size_t end = begin + part.size();
  for (std::size_t i = line_at(lines, begin); i < lines.size() && lines[i].begin <= end; ++i) {
    seen[i] = as;
  }
}

// One line of the cleaned text and the input line it came from.
struct CleanedLine {
  std::size_t input_line = 0;
  std::string_view text;
};

std::vector<CleanedLine> cleaned_lines(std::string_view text, const std::vector<Line>& lines,
                                       const clean::CleanedView& cleaned, bool copied) {
  std::vector<CleanedLine> out;
  const std::vector<std::string_view> split = util::split_lines(cleaned.text);
  // The offsets count from after a byte-order mark.
  const std::string_view unmarked = clean::without_byte_order_mark(text);
  const auto base = static_cast<std::size_t>(unmarked.data() - text.data());
  for (std::size_t i = 0; i < split.size(); ++i) {
    std::size_t at = 0;
    if (!copied) {
      at = static_cast<std::size_t>(split[i].data() - text.data());
    } else if (cleaned.line_starts.empty()) {
      // The cleaned lines are the first ones of the input, where they stood.
      at = base + static_cast<std::size_t>(split[i].data() - cleaned.text.data());
    } else if (i < cleaned.line_starts.size()) {
      at = base + cleaned.line_starts[i];
    } else {
      break;
    }
    out.push_back({line_at(lines, std::min(at, text.size())), split[i]});
  }
  return out;
}

// A text plan's reader passes over what stands above its first node (the
// EXPLAIN statement, a prompt, a note), but for auto_explain's query text
// right above it; below it, a line that is no node, no subplan's heading
// and no "key: value" line is prose that the reader passes over too.
void mark_text_plan(const std::vector<CleanedLine>& cleaned, std::vector<Seen>& seen) {
  bool in_tree = false;
  bool in_query = false;
  for (const CleanedLine& line : cleaned) {
    std::string_view t = util::trim(line.text);
    const bool header =
        parse_text::parse_node_header(t.starts_with("->") ? util::trim_start(t.substr(2)) : t)
            .has_value();
    if (!in_tree) {
      in_tree = header;
      in_query = in_query || t.starts_with("Query Text:");
      seen[line.input_line] = in_tree || in_query ? Seen::plan : Seen::other;
      continue;
    }
    const bool prose = !header && t.find(':') == std::string_view::npos &&
                       !parse_text::parse_subplan_header(t) && !t.starts_with("->");
    seen[line.input_line] = prose ? Seen::prose_below : Seen::plan;
  }
}

// The lines of the paste the anonymizer understands: those the cleaning
// kept as the plan, the plan and statement entries of a server log, and the
// noise that tells nothing. Every other line (prose, a psql prompt that
// echoes the statement, an error's detail in a log) is dropped rather than
// passed on: its values are no plan's, so nothing would find them.
std::vector<Seen> seen_lines(std::string_view text, const std::vector<Line>& lines) {
  std::vector<Seen> seen(lines.size(), Seen::other);
  std::optional<clean::CleanedInput> storage;
  const auto cleaned = clean::clean_input_view(text, storage);
  if (!cleaned) return std::vector<Seen>(lines.size(), Seen::plan);
  const std::vector<CleanedLine> kept = cleaned_lines(text, lines, *cleaned, storage.has_value());
  if (cleaned->format == model::SourceFormat::text) {
    mark_text_plan(kept, seen);
  } else {
    for (const CleanedLine& line : kept) seen[line.input_line] = Seen::plan;
  }
  // auto_explain.log_format may change from one entry to the next; the
  // rewriting reads every plan entry in the form of the first, so an entry
  // logged in another form is dropped rather than passed on half read.
  const ServerLog log = split_server_log(text);
  for (const std::string_view entry : log.plan_entries) {
    std::optional<clean::CleanedInput> entry_storage;
    const auto logged = clean::clean_input_view(entry, entry_storage);
    if (logged && logged->format == cleaned->format) {
      mark_lines(text, entry, lines, seen, Seen::plan);
    }
  }
  for (const ServerLog::Entry& entry : log.other_entries) {
    if (entry.sql) mark_lines(text, entry.text, lines, seen, Seen::plan);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (seen[i] != Seen::plan &&
        is_empty_noise(text.substr(lines[i].begin, lines[i].end - lines[i].begin))) {
      seen[i] = Seen::plan;
    }
  }
  return seen;
}

// The text without the lines that `drop` picks.
PlanLines without_lines(std::string_view text, const std::vector<Line>& lines,
                        const std::vector<Seen>& seen, bool drop_prose_below) {
  PlanLines kept;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (seen[i] == Seen::plan || (seen[i] == Seen::prose_below && !drop_prose_below)) continue;
    kept.text.append(text.substr(copied, lines[i].begin - copied));
    copied = std::min(lines[i].end + 1, text.size());
    ++kept.dropped;
  }
  if (kept.dropped == 0) return kept;
  kept.text.append(text.substr(copied));
  return kept;
}

}  // namespace

PlanLines plan_lines(std::string_view text, const model::Plan& plan, clean::InputFormat format) {
  const std::vector<Line> lines = lines_of(text);
  const std::vector<Seen> seen = seen_lines(text, lines);
  PlanLines kept = without_lines(text, lines, seen, true);
  if (kept.dropped == 0) return kept;
  // Prose below a text plan is only taken for prose where the plan reads
  // the same without it: a line that a paste wrapped is part of the line
  // above it.
  auto reread = clean::parse_plan_input(kept.text, format);
  const bool below = std::find(seen.begin(), seen.end(), Seen::prose_below) != seen.end();
  if (below && (!reread || model::plan_to_json(*reread) != model::plan_to_json(plan))) {
    kept = without_lines(text, lines, seen, false);
    if (kept.dropped == 0) return kept;
    reread = clean::parse_plan_input(kept.text, format);
  }
  if (reread) kept.plan = std::move(*reread);
  return kept;
}

std::expected<AnonymizedPlan, std::string> anonymize_plan_text(
    std::string_view text, clean::InputFormat format, WithIdentifiers identifiers,
    std::optional<std::string_view> query) {
  auto plan = clean::parse_plan_input(text, format);
  if (!plan) return std::unexpected(plan.error().display());
  PlanLines kept = plan_lines(text, *plan, format);
  std::optional<AnonymizedPlan> anonymized;
  if (kept.dropped == 0) {
    anonymized = anonymize_plan(text, std::move(*plan), identifiers, query);
  } else {
    // What is left reads as the plan the whole text gave; it is what is
    // rewritten.
    if (!kept.plan) {
      return std::unexpected(
          std::string("the plan does not read without the lines around it that are no part of it"));
    }
    anonymized = anonymize_plan(kept.text, std::move(*kept.plan), identifiers, query);
    anonymized->dropped_lines = kept.dropped;
  }
  if (!anonymized->unplaced_names.empty()) {
    return std::unexpected(fmt::format(
        "cannot replace every name: {} holds a character no placeholder can stand in for (a "
        "double quote, a backslash or a control character) or no letter or digit; the plan is "
        "not fit to share with its names replaced",
        fmt::join(anonymized->unplaced_names, ", ")));
  }
  return std::move(*anonymized);
}

std::string dropped_notice(const AnonymizedPlan& anonymized) {
  std::vector<std::string> parts;
  if (anonymized.dropped_lines > 0) {
    parts.push_back(
        fmt::format("{} line(s) that are not part of the plan", anonymized.dropped_lines));
  }
  if (anonymized.dropped_comments > 0) {
    parts.push_back(fmt::format("{} comment(s) in query text", anonymized.dropped_comments));
  }
  if (parts.empty()) return {};
  return fmt::format("trob: dropped {}\n", fmt::join(parts, " and "));
}

}  // namespace trob::anonymize
