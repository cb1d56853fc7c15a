#include "clean/clean.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "model/node_kind.h"
#include "util/byte_blocks.h"
#include "util/huge_pages.h"
#include "util/number.h"
#include "util/text.h"

namespace trob::clean {
namespace {

using Lines = std::vector<std::string_view>;

// Pasted plans are almost all ASCII and deeply indented, and every step looks
// at the white space at both ends of every line: these take ASCII white space
// byte by byte and leave only what follows it to the Unicode-aware helpers.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_start(std::string_view text) {
  std::size_t n = util::count_leading_spaces(text);
  while (n < text.size() && is_ascii_space(text[n])) ++n;
  text.remove_prefix(n);
  if (text.empty() || static_cast<unsigned char>(text.front()) < 0x80) return text;
  return util::trim_start(text);
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  if (text.empty() || static_cast<unsigned char>(text.back()) < 0x80) return text;
  return util::trim_end(text);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

// The characters that a terminal, and psql when it pads a cell, draws two
// columns wide: the East Asian wide and full-width blocks and the emoji.
constexpr std::pair<char32_t, char32_t> WIDE_RANGES[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x3FFFD},
};

// Characters drawn in no column of their own: combining marks, zero-width
// spaces and joiners, variation selectors.
constexpr std::pair<char32_t, char32_t> ZERO_WIDTH_RANGES[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

template <std::size_t N>
bool in_ranges(char32_t c, const std::pair<char32_t, char32_t> (&ranges)[N]) {
  const auto* at = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                    [](char32_t v, const auto& r) { return v < r.first; });
  return at != std::begin(ranges) && c <= (at - 1)->second;
}

// The columns a line takes on a terminal.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++width;
      ++pos;
      continue;
    }
    const util::Decoded d = util::decode_utf8(text, pos);
    pos += d.length;
    if (in_ranges(d.scalar, ZERO_WIDTH_RANGES)) continue;
    width += in_ranges(d.scalar, WIDE_RANGES) ? 2 : 1;
  }
  return width;
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

bool is_log_wrapper_line(std::string_view line) {
  const std::string_view t = trim_end(line);
  return t.size() >= 5 && t.ends_with("plan:") && (contains(t, "LOG:") || contains(t, "duration:"));
}

// Keeps only the plan of the first log entry that carries one. In a server log
// every continuation line of an entry starts with a tab, so when the plan's
// lines do, the next entry's own log line ends the plan even without a
// STATEMENT line.
void cut_log_wrapper(Lines& lines) {
  const auto wrapper = std::find_if(lines.begin(), lines.end(), is_log_wrapper_line);
  if (wrapper == lines.end()) return;
  const auto first = wrapper + 1;
  const bool tab_continued = first != lines.end() && first->starts_with('\t');
  Lines body;
  for (auto it = first; it != lines.end(); ++it) {
    std::string_view line = *it;
    if (contains(line, "STATEMENT:")) break;
    if (tab_continued && !line.starts_with('\t') && !is_blank(line)) break;
    if (line.starts_with('\t')) line.remove_prefix(1);
    body.push_back(line);
  }
  lines = std::move(body);
}

bool is_quoted(std::string_view line) { return trim_start(line).starts_with('>'); }

void strip_mail_quoting(Lines& lines) {
  bool any = false;
  for (const auto line : lines) {
    if (is_blank(line)) continue;
    if (!is_quoted(line)) return;
    any = true;
  }
  if (!any) return;
  for (auto& line : lines) line = strip_quote_marker(line);
}

void strip_gutter(Lines& lines) {
  std::optional<std::uint64_t> previous;
  for (const auto line : lines) {
    if (is_blank(line)) continue;
    const auto gutter = split_line_number_gutter(line);
    if (!gutter || (previous && gutter->number <= *previous)) return;
    previous = gutter->number;
  }
  if (!previous) return;
  for (auto& line : lines) line = strip_gutter_line(line);
}

// psql draws a rule of dashes joined by '+' or '|' (borders 1 and 2), or of
// dash runs apart by spaces (border 0), never both: "- |-" is a YAML list
// item that opens a block scalar.
bool is_table_rule(std::string_view trimmed) {
  bool dash = false;
  bool space = false;
  bool bar = false;
  for (const char c : trimmed) {
    if (c == '-') {
      dash = true;
    } else if (c == ' ') {
      space = true;
    } else if (c == '|') {
      bar = true;
    } else if (c != '+') {
      return false;
    }
  }
  return dash && !(space && bar);
}

void strip_borders(Lines& lines) {
  Lines out;
  out.reserve(lines.size());
  bool records = false;
  for (const auto line : lines) {
    if (is_blank(line)) {
      out.push_back(line);
      continue;
    }
    std::string_view t = trim(line);
    if (is_table_rule(t)) continue;
    if (t.starts_with("-[ RECORD ")) {
      records = true;
      continue;
    }
    if (t.starts_with('|')) {
      t = trim_end(t.substr(1));
      if (t.ends_with('|')) t.remove_suffix(1);
      out.push_back(trim_end(t));
      continue;
    }
    out.push_back(line);
  }
  // psql's expanded display puts the column name in front of every row.
  if (records) {
    constexpr std::string_view column = "QUERY PLAN | ";
    for (auto& line : out) {
      if (util::starts_with_ascii_ci(line, column)) line.remove_prefix(column.size());
    }
  }
  lines = std::move(out);
}

// psql pads every line of a multi-line cell to the cell's width and puts its
// marker in the column after it, so the widest lines end directly in '+'.
// Every line whose '+' stands where the padded lines have theirs is marked.
// psql pads by display width, so that is what positions are counted in.
void strip_wrap_markers(Lines& lines) {
  constexpr std::size_t none = std::string_view::npos;
  // The character position of each line's final '+'.
  std::vector<std::size_t> plus(lines.size(), none);
  std::vector<std::size_t> marker_positions;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!line.ends_with('+')) continue;
    plus[i] = display_width(line) - 1;
    if (line.ends_with("  +") && !is_blank(line.substr(0, line.size() - 1))) {
      marker_positions.push_back(plus[i]);
    }
  }
  if (marker_positions.size() < 2) return;
  std::sort(marker_positions.begin(), marker_positions.end());
  marker_positions.erase(std::unique(marker_positions.begin(), marker_positions.end()),
                         marker_positions.end());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (plus[i] != none &&
        std::binary_search(marker_positions.begin(), marker_positions.end(), plus[i])) {
      lines[i] = strip_psql_wrap_marker(lines[i]);
    }
  }
}

// psql's unaligned expanded display (psql -Ax) prints each row as its column
// name, a '|' and the value, the rows apart by a blank line; a value of
// several lines (a JSON plan) carries the name on its first line alone.
void strip_unaligned_records(Lines& lines) {
  constexpr std::string_view column = "QUERY PLAN|";
  bool record_start = true;
  bool any = false;
  for (const auto line : lines) {
    if (is_blank(line)) {
      record_start = true;
      continue;
    }
    if (record_start && !util::starts_with_ascii_ci(line, column)) return;
    record_start = false;
    any = true;
  }
  if (!any) return;
  Lines out;
  out.reserve(lines.size());
  for (const auto line : lines) {
    if (is_blank(line)) continue;
    out.push_back(util::starts_with_ascii_ci(line, column) ? line.substr(column.size()) : line);
  }
  lines = std::move(out);
}

void remove_column_header(Lines& lines) {
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    if (is_blank(*it)) continue;
    const std::string_view t = trim(*it);
    if (t.size() == 10 && util::starts_with_ascii_ci(t, "query plan")) lines.erase(it);
    return;
  }
}

bool is_row_count_footer(std::string_view trimmed) {
  if (trimmed.size() < 2 || trimmed.front() != '(' || trimmed.back() != ')') return false;
  const std::string_view inner = trim(trimmed.substr(1, trimmed.size() - 2));
  const std::string_view digits = leading_digits(inner);
  if (digits.empty()) return false;
  const std::string_view unit = inner.substr(digits.size());
  return unit == " rows" || unit == " row";
}

// What psql's \timing prints after a result: "Time: 6.861 ms", with the
// time spelt out after it from a second on ("Time: 1234.567 ms (00:01.235)").
bool is_timing_footer(std::string_view trimmed) {
  if (!trimmed.starts_with("Time: ")) return false;
  std::string_view rest = trimmed.substr(6);
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos || !util::parse_real(rest.substr(0, space))) return false;
  rest = rest.substr(space);
  if (!rest.starts_with(" ms")) return false;
  rest = rest.substr(3);
  return rest.empty() || (rest.starts_with(" (") && rest.ends_with(')'));
}

// The lines psql prints after the plan, which are no part of it.
bool is_psql_footer(std::string_view trimmed) {
  return is_row_count_footer(trimmed) || is_timing_footer(trimmed);
}

void remove_row_count_footers(Lines& lines) {
  // Footers are taken off from the end; blank lines between them stay.
  std::vector<bool> removed(lines.size(), false);
  bool any = false;
  std::size_t end = lines.size();
  while (true) {
    while (end > 0 && is_blank(lines[end - 1])) --end;
    if (end == 0 || !is_psql_footer(trim(lines[end - 1]))) break;
    removed[--end] = true;
    any = true;
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!removed[i]) lines[kept++] = lines[i];
  }
  lines.resize(kept);
}

void remove_common_indentation(Lines& lines) {
  std::optional<std::size_t> smallest;
  for (const auto line : lines) {
    if (is_blank(line)) continue;
    const std::size_t n = util::count_leading_spaces(line);
    if (!smallest || n < *smallest) smallest = n;
    if (*smallest == 0) return;
  }
  if (!smallest) return;
  for (auto& line : lines) line = dedent_line(line, *smallest);
}

void remove_blank_edges(Lines& lines) {
  std::size_t end = lines.size();
  while (end > 0 && is_blank(lines[end - 1])) --end;
  std::size_t begin = 0;
  while (begin < end && is_blank(lines[begin])) ++begin;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(begin));
}

std::string join_lines(const Lines& lines) {
  std::size_t size = lines.empty() ? 0 : lines.size() - 1;
  for (const auto line : lines) size += line.size();
  std::string out;
  out.reserve(size);
  // The cleaned copy of a big paste is as big as the paste.
  util::prefer_huge_pages(out.data(), out.capacity());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Calls `visit` with each line of the text until it returns true.
template <typename Visit>
bool any_line(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (visit(text.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// Where the first line feed from `from` on is, or the text's size: looked for
// sixteen or eight bytes at a time, where the library's search is a call for each line.
std::size_t next_line_feed(std::string_view text, std::size_t from) {
  const char* const begin = text.data();
  const char* at = begin + from;
  const char* const end = begin + text.size();
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  for (; end - at >= 16; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    if (const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, feed)));
        feeds != 0) {
      return static_cast<std::size_t>(at - begin) +
             static_cast<std::size_t>(std::countr_zero(feeds));
    }
  }
#endif
  for (; end - at >= 8; at += 8) {
    if (const std::uint64_t feeds = util::bytes_equal(util::load_block(at), '\n'); feeds != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(at - begin) + util::bytes_before_flag(feeds);
      } else {
        break;
      }
    }
  }
  for (; at < end; ++at) {
    if (*at == '\n') break;
  }
  return static_cast<std::size_t>(at - begin);
}

// Most input is a plan saved straight from EXPLAIN, which every step above
// would return unchanged. One pass over the lines proves that, and the text is
// taken as it is; anything a step could touch leaves the decision to the
// steps themselves.
std::optional<std::string_view> already_clean(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(text.front());
  // A first line at the margin makes the common indentation zero; a marker,
  // gutter or header there would start a frame.
  if (first >= 0x80 || is_ascii_space(text.front()) || text.front() == '>') return std::nullopt;
  const std::string_view first_row = first_line(text);
  if (split_line_number_gutter(first_row)) return std::nullopt;
  if (util::starts_with_ascii_ci(trim(first_row), "query plan")) return std::nullopt;
  std::size_t kept_end = 0;
  std::size_t last_start = 0;
  std::size_t start = 0;
  const std::size_t n = text.size();
  while (start <= n) {
    // White space before a line's head holds no line feed, so the search
    // for the line's end starts at its head: a byte is looked at once.
    std::size_t lead = start + util::count_leading_spaces(text.substr(start));
    while (lead < n && text[lead] != '\n' && is_ascii_space(text[lead])) ++lead;
    const std::size_t end = lead < n ? next_line_feed(text, lead) : n;
    const bool last = end == n;
    const std::string_view line = text.substr(start, end - start);
    // Line splitting drops the CR of a CRLF, which would change the text.
    if (!last && line.ends_with('\r')) return std::nullopt;
    if (lead < end) {
      const char head = text[lead];
      const char tail = line.back();
      if (static_cast<unsigned char>(head) >= 0x80 || static_cast<unsigned char>(tail) >= 0x80 ||
          tail == '+' || head == '|') {
        return std::nullopt;
      }
      // The head is ASCII, so the line trimmed at its start is what follows
      // the lead; arrow lines begin with '-' and are many.
      const std::string_view trimmed = text.substr(lead, end - lead);
      if ((head == '-' || head == '+') &&
          (is_table_rule(trim_end(trimmed)) || trimmed.starts_with("-[ RECORD "))) {
        return std::nullopt;
      }
      // A log entry's line ends in "plan:", or in white space after it.
      if ((tail == ':' || is_ascii_space(tail)) && is_log_wrapper_line(line)) return std::nullopt;
      kept_end = end;
      last_start = start;
    }
    if (last) break;
    start = end + 1;
  }
  if (is_psql_footer(trim(text.substr(last_start, kept_end - last_start)))) {
    return std::nullopt;
  }
  return text.substr(0, kept_end);
}

std::optional<CleanedInput> cleaned_as(std::string joined,
                                       std::vector<std::size_t> line_starts = {}) {
  const auto format = sniff_format(joined);
  if (!format) return std::nullopt;
  return CleanedInput{std::move(joined), *format, std::move(line_starts)};
}

// Where each kept line begins in the text it was cut from: every line is a
// view into that text, kept in order.
std::vector<std::size_t> line_starts_in(std::string_view text, const Lines& lines) {
  std::vector<std::size_t> starts;
  starts.reserve(lines.size());
  const char* const begin = text.data();
  for (const auto line : lines) {
    const char* at = line.data();
    const bool inside = at != nullptr && at >= begin && at <= begin + text.size();
    starts.push_back(inside ? static_cast<std::size_t>(at - begin)
                            : (starts.empty() ? 0 : starts.back()));
  }
  return starts;
}

bool starts_unchanged(std::string_view joined, const std::vector<std::size_t>& starts) {
  std::size_t at = 0;
  for (const std::size_t start : starts) {
    if (start != at) return false;
    const std::size_t newline = joined.find('\n', at);
    if (newline == std::string_view::npos) return true;
    at = newline + 1;
  }
  return true;
}

}  // namespace

std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view mark = "\xEF\xBB\xBF";
  if (text.starts_with(mark)) text.remove_prefix(mark.size());
  return text;
}

std::optional<std::string> with_lone_carriage_returns_as_line_feeds(std::string_view text) {
  std::size_t at = text.find('\r');
  if (at == std::string_view::npos) return std::nullopt;
  const auto is_lone = [&](std::size_t cr) {
    return cr + 1 == text.size() || text[cr + 1] != '\n';
  };
  std::size_t lone = 0;
  for (; at != std::string_view::npos; at = text.find('\r', at + 1)) lone += is_lone(at) ? 1 : 0;
  // A stray one among lines that end in line feeds is part of a line.
  if (lone == 0 || lone <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'))) {
    return std::nullopt;
  }
  std::string out(text);
  for (std::size_t cr = out.find('\r'); cr != std::string::npos; cr = out.find('\r', cr + 1)) {
    if (cr + 1 == out.size() || out[cr + 1] != '\n') out[cr] = '\n';
  }
  return out;
}

// Whether the text holds "query plan" in any letter case, found from each
// 'q' or 'Q' the library's search comes to.
bool holds_query_plan(std::string_view text) {
  for (const char q : {'q', 'Q'}) {
    for (std::size_t at = text.find(q); at != std::string_view::npos; at = text.find(q, at + 1)) {
      if (util::starts_with_ascii_ci(text.substr(at), "query plan")) return true;
    }
  }
  return false;
}

std::optional<std::uint64_t> cut_paste_end(std::string_view text) {
  // Without psql's header there is nothing to tell, and a plan seldom
  // holds its words.
  if (!holds_query_plan(text)) return std::nullopt;
  // psql's header, alone on its line inside the borders of any line style,
  // then its rule.
  const auto header = [](std::string_view t) {
    // Trimmed, the header begins with a border or with its words; most
    // lines are told by their first byte.
    if (t.empty() ||
        (t.front() != '|' && t.front() != '\xE2' && t.front() != 'q' && t.front() != 'Q')) {
      return false;
    }
    for (const std::string_view border : {"|", "│", "║"}) {
      if (t.starts_with(border)) t = trim(t.substr(border.size()));
      if (t.ends_with(border)) t = trim(t.substr(0, t.size() - border.size()));
    }
    return t.size() == 10 && util::starts_with_ascii_ci(t, "query plan");
  };
  bool headed = false;
  bool after_header = false;
  std::uint64_t number = 0;
  std::uint64_t last = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::string_view t = trim(line);
    if (t.empty()) continue;
    last = number;
    if (after_header)
      headed = headed || t.starts_with('-') || t.starts_with('+') || t.starts_with("├") ||
               t.starts_with("╞");
    after_header = !headed && header(t);
    if (is_row_count_footer(t)) return std::nullopt;
  }
  if (!headed) return std::nullopt;
  // A plan's summary lines come last in every form; without ANALYZE there
  // are none, and nothing tells a cut.
  const auto holds = [&](std::string_view word) { return text.find(word) != text.npos; };
  const bool analyzed = holds("(actual ") || holds("\"Actual Total Time\"") ||
                        holds("Actual Total Time:") || holds("<Actual-Total-Time>");
  if (!analyzed || holds("Planning Time") || holds("Execution Time") || holds("Planning-Time") ||
      holds("Execution-Time") || holds("Total runtime")) {
    return std::nullopt;
  }
  return last;
}

namespace {

// The first line that is not blank.
std::string_view first_filled_line(std::string_view text) {
  std::string_view found;
  any_line(text, [&](std::string_view line) {
    if (is_blank(line)) return false;
    found = line;
    return true;
  });
  return found;
}

}  // namespace

std::optional<std::uint64_t> psql_wrapped_line(std::string_view text) {
  // psql heads its display with the column's name: only a text under that
  // header is searched for the markers.
  if (!util::starts_with_ascii_ci(trim(first_filled_line(text)), "query plan")) {
    return std::nullopt;
  }
  // Most input has no line that ends in '.' before one that begins with it,
  // and is told so by one search: for the lines that begin with '.', which
  // are rare, where the dots of a plan's figures are not.
  bool marked = false;
  for (std::size_t at = text.find("\n."); at != std::string_view::npos && !marked;
       at = text.find("\n.", at + 1)) {
    const std::string_view before = text.substr(0, at);
    marked = before.ends_with('.') || before.ends_with(".\r");
  }
  if (!marked) return std::nullopt;
  const Lines lines = util::split_lines(text);
  // psql fills a wrapped line to the table's width, so its marker stands in
  // the last column any line reaches, as does the rule under its header. A
  // terminal that wrapped an aligned display at "actual time=7.355..9667"
  // leaves the same pair of dots, but breaks the header from its rule too.
  std::size_t widest = 0;
  for (const auto line : lines) widest = std::max(widest, display_width(line));
  // The header's words were found above, on this same line.
  const auto header =
      std::ranges::find_if(lines, [](std::string_view line) { return !is_blank(line); });
  if (header == lines.end() || header + 1 == lines.end()) {
    return std::nullopt;
  }
  const std::string_view rule = header[1];
  if (rule.find_first_not_of('-') != std::string_view::npos || display_width(rule) != widest) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].ends_with('.') && lines[i + 1].starts_with('.') &&
        display_width(lines[i]) == widest) {
      return static_cast<std::uint64_t>(i + 1);
    }
  }
  return std::nullopt;
}

std::size_t count_logged_plans(std::string_view text) {
  // A log entry's line ends in "plan:", which a plan's own lines seldom
  // hold: only the lines that hold it are looked at, each once.
  std::size_t count = 0;
  for (std::size_t at = text.find("plan:"); at != std::string_view::npos;) {
    const std::size_t line_start = text.rfind('\n', at) + 1;  // npos + 1 is 0
    const std::size_t line_end = std::min(text.find('\n', at), text.size());
    if (is_log_wrapper_line(text.substr(line_start, line_end - line_start))) ++count;
    if (line_end >= text.size()) break;
    at = text.find("plan:", line_end + 1);
  }
  return count;
}

std::optional<CleanedInput> clean_input(std::string_view text) {
  text = without_byte_order_mark(text);
  if (const auto clean = already_clean(text)) return cleaned_as(std::string(*clean));
  return clean_input_by_lines(text);
}

std::optional<CleanedView> clean_input_view(std::string_view text,
                                            std::optional<CleanedInput>& storage) {
  text = without_byte_order_mark(text);
  if (const auto clean = already_clean(text)) {
    const auto format = sniff_format(*clean);
    if (!format) return std::nullopt;
    return CleanedView{*clean, *format, {}};
  }
  storage = clean_input_by_lines(text);
  if (!storage) return std::nullopt;
  return CleanedView{storage->text, storage->format, storage->line_starts};
}

std::optional<CleanedInput> clean_input_by_lines(std::string_view text) {
  text = without_byte_order_mark(text);
  Lines lines = util::split_lines(text);
  cut_log_wrapper(lines);
  strip_mail_quoting(lines);
  strip_gutter(lines);
  strip_unaligned_records(lines);
  strip_borders(lines);
  strip_wrap_markers(lines);
  remove_column_header(lines);
  remove_row_count_footers(lines);
  remove_common_indentation(lines);
  remove_blank_edges(lines);
  if (lines.empty()) return std::nullopt;
  std::string joined = join_lines(lines);
  auto starts = line_starts_in(text, lines);
  // Lines that stand where they stood need no map back to the input.
  if (starts_unchanged(joined, starts)) starts = {};
  return cleaned_as(std::move(joined), std::move(starts));
}

std::optional<model::SourceFormat> sniff_format(std::string_view text) {
  const std::string_view t = trim_start(text);
  if (t.empty()) return std::nullopt;
  if (t.starts_with('[') || t.starts_with('{')) return model::SourceFormat::json;
  if (t.starts_with("<?xml") || t.starts_with("<explain")) return model::SourceFormat::xml;
  const std::string_view first = trim(first_line(t));
  if (first.starts_with("- Plan:")) return model::SourceFormat::yaml;
  // auto_explain writes its YAML entries as one mapping, query text first.
  if (first.starts_with("Query Text:") || first.starts_with("Plan:")) {
    const std::string_view later = t.substr(std::min(t.size(), first_line(t).size() + 1));
    if (any_line(later,
                 [](std::string_view line) { return trim(line).starts_with("Node Type:"); })) {
      return model::SourceFormat::yaml;
    }
  }
  if (looks_like_text_plan(t)) return model::SourceFormat::text;
  return std::nullopt;
}

bool looks_like_text_plan(std::string_view text) {
  if (contains(text, "(cost=") || contains(text, "(actual ")) return true;
  if (any_line(text, [](std::string_view line) { return trim_start(line).starts_with("->"); })) {
    return true;
  }
  if (contains(text, "Planning Time:") || contains(text, "Execution Time:") ||
      contains(text, "Planning time:") || contains(text, "Total runtime:")) {
    return true;
  }
  return !text.empty() && model::classify_node_header(first_line(text)).has_value();
}

std::optional<GutterSplit> split_line_number_gutter(std::string_view line) {
  const std::string_view t = trim_start(line);
  const std::string_view digits = leading_digits(t);
  if (digits.empty()) return std::nullopt;
  std::string_view rest = t.substr(digits.size());
  const auto number = util::parse_u64(digits);
  if (!number) return std::nullopt;
  // cat -n and nl write the number and a tab.
  if (rest.starts_with('\t')) return GutterSplit{*number, rest.substr(1)};
  if (!rest.starts_with(" |")) return std::nullopt;
  rest.remove_prefix(2);
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  return GutterSplit{*number, rest};
}

std::string_view strip_quote_marker(std::string_view line) {
  std::string_view t = trim_start(line);
  if (!t.starts_with('>')) return line;
  t.remove_prefix(1);
  if (t.starts_with(' ')) t.remove_prefix(1);
  return t;
}

std::string_view strip_gutter_line(std::string_view line) {
  const auto gutter = split_line_number_gutter(line);
  return gutter ? gutter->rest : line;
}

std::string_view strip_psql_wrap_marker(std::string_view line) {
  if (!line.ends_with('+')) return line;
  return trim_end(line.substr(0, line.size() - 1));
}

std::string_view dedent_line(std::string_view line, std::size_t width) {
  if (is_blank(line)) return line.substr(0, 0);
  return line.substr(std::min(width, line.size()));
}

std::string_view leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return text.substr(0, n);
}

}  // namespace trob::clean
