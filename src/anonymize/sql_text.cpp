#include "anonymize/sql_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "util/text.h"

namespace trob::anonymize {

namespace {

bool is_ascii_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A byte that can be part of a bare SQL name: ASCII letters, digits, "_",
// "$" and every byte of a non-ASCII character.
bool is_name_byte(char c) {
  return is_ascii_word_byte(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool ends_word(std::string_view text, std::size_t pos) {
  return pos > 0 && is_name_byte(text[pos - 1]);
}

int digit_value(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// Up to `most` digits of `base` from `pos`; advances `pos` past them.
std::optional<std::uint32_t> read_digits(std::string_view text, std::size_t& pos, int base,
                                         int most) {
  std::uint32_t value = 0;
  int read = 0;
  while (read < most && pos < text.size() && digit_value(text[pos], base) >= 0) {
    value = value * static_cast<std::uint32_t>(base) +
            static_cast<std::uint32_t>(digit_value(text[pos], base));
    ++pos;
    ++read;
  }
  if (read == 0) return std::nullopt;
  return value;
}

// The end of the comment at `pos`, or `pos` when none starts there.
std::size_t skip_comment(std::string_view text, std::size_t pos) {
  if (text.substr(pos, 2) == "--") {
    const std::size_t feed = text.find('\n', pos);
    return feed == std::string_view::npos ? text.size() : feed;
  }
  if (text.substr(pos, 2) != "/*") return pos;
  std::size_t depth = 0;
  while (pos < text.size()) {
    if (text.substr(pos, 2) == "/*") {
      ++depth;
      pos += 2;
    } else if (text.substr(pos, 2) == "*/") {
      pos += 2;
      if (--depth == 0) return pos;
    } else {
      ++pos;
    }
  }
  return text.size();
}

// The end of the double-quoted name that opens at `open`, and its text.
std::size_t skip_quoted_name(std::string_view text, std::size_t open, std::string* name) {
  std::size_t pos = open + 1;
  while (pos < text.size()) {
    if (text[pos] == '"') {
      if (pos + 1 < text.size() && text[pos + 1] == '"') {
        if (name) *name += '"';
        pos += 2;
        continue;
      }
      return pos + 1;
    }
    if (name) *name += text[pos];
    ++pos;
  }
  return text.size();
}

// Whether a run the scan must step over or take may start at a byte: a
// comment, a quoted name or a string constant.
bool may_open_run(char c) { return c == '\'' || c == '"' || c == '$' || c == '-' || c == '/'; }

// Words the server prints around names in expressions and queries; a column
// named like one of them is quoted, and read as a quoted name.
constexpr auto KEYWORDS = std::to_array<std::string_view>(
    {"all",      "alternatives", "and",          "any",      "array",     "as",
     "asc",      "at",           "between",      "by",       "case",      "cast",
     "collate",  "conflict",     "cross",        "cube",     "current",   "default",
     "delete",   "desc",         "distinct",     "do",       "else",      "end",
     "escape",   "except",       "exists",       "false",    "fetch",     "filter",
     "first",    "following",    "for",          "from",     "full",      "group",
     "grouping", "hashed",       "having",       "ilike",    "in",        "initplan",
     "inner",    "insert",       "intersect",    "interval", "into",      "is",
     "isnull",   "join",         "last",         "lateral",  "left",      "like",
     "limit",    "locked",       "materialized", "natural",  "next",      "not",
     "nothing",  "notnull",      "nowait",       "null",     "nulls",     "of",
     "offset",   "on",           "only",         "or",       "order",     "outer",
     "over",     "partition",    "preceding",    "range",    "recursive", "returning",
     "returns",  "right",        "rollup",       "row",      "rows",      "select",
     "set",      "sets",         "similar",      "some",     "subplan",   "symmetric",
     "then",     "true",         "unbounded",    "union",    "update",    "using",
     "values",   "when",         "where",        "window",   "with",      "zone",
     "time"});

bool is_keyword(std::string_view word) {
  std::string lower;
  for (const char c : word) {
    lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::find(KEYWORDS.begin(), KEYWORDS.end(), lower) != KEYWORDS.end();
}

}  // namespace

std::string_view dollar_tag(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '$' || ends_word(text, pos)) return {};
  std::size_t end = pos + 1;
  if (end < text.size() && text[end] >= '0' && text[end] <= '9') return {};
  while (end < text.size() && text[end] != '$' && is_name_byte(text[end])) ++end;
  if (end >= text.size() || text[end] != '$') return {};
  return text.substr(pos, end + 1 - pos);
}

void append_scalar(std::string& out, std::uint32_t scalar) {
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = 0xFFFD;
  util::append_utf8(out, static_cast<char32_t>(scalar));
}

bool is_escape_string_prefix(std::string_view text, std::size_t quote) {
  return quote > 0 && (text[quote - 1] == 'E' || text[quote - 1] == 'e') &&
         !ends_word(text, quote - 1);
}

std::size_t closing_quote(std::string_view text, std::size_t open, bool escapes) {
  std::size_t pos = open + 1;
  if (!escapes) {
    // Only quotes matter here, and the text between them is mostly long.
    while (true) {
      pos = text.find('\'', pos);
      if (pos == std::string_view::npos) return pos;
      if (pos + 1 < text.size() && text[pos + 1] == '\'') {
        pos += 2;
        continue;
      }
      return pos;
    }
  }
  while (pos < text.size()) {
    const char c = text[pos];
    if (escapes && c == '\\') {
      pos += 2;
    } else if (c == '\'') {
      if (pos + 1 < text.size() && text[pos + 1] == '\'') {
        pos += 2;
        continue;
      }
      return pos;
    } else {
      ++pos;
    }
  }
  return std::string_view::npos;
}

std::string quoted_value(std::string_view run, bool escapes) {
  std::string value;
  if (run.size() < 2) return value;
  const std::string_view body = run.substr(1, run.size() - (run.back() == '\'' ? 2 : 1));
  for (std::size_t pos = 0; pos < body.size();) {
    const char c = body[pos];
    if (c == '\'' && pos + 1 < body.size() && body[pos + 1] == '\'') {
      value += '\'';
      pos += 2;
      continue;
    }
    if (!escapes || c != '\\' || pos + 1 >= body.size()) {
      value += c;
      ++pos;
      continue;
    }
    const char e = body[pos + 1];
    pos += 2;
    switch (e) {
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case 'x':
        if (const auto hex = read_digits(body, pos, 16, 2)) {
          append_scalar(value, *hex);
        } else {
          value += 'x';
        }
        break;
      case 'u':
      case 'U':
        if (const auto scalar = read_digits(body, pos, 16, e == 'u' ? 4 : 8)) {
          append_scalar(value, *scalar);
        } else {
          value += e;
        }
        break;
      default:
        if (e >= '0' && e <= '7') {
          --pos;
          append_scalar(value, *read_digits(body, pos, 8, 3));
        } else {
          value += e;
        }
    }
  }
  return value;
}

namespace {

// The first `most` string constants of a SQL text.
std::vector<QuotedRun> scan_runs(std::string_view sql, RunValues values, std::size_t most) {
  const bool decode = values == RunValues::decoded;
  std::vector<QuotedRun> runs;
  std::size_t pos = 0;
  while (pos < sql.size() && runs.size() < most) {
    const char c = sql[pos];
    if (!may_open_run(c)) {
      ++pos;
      continue;
    }
    if (const std::size_t after = skip_comment(sql, pos); after != pos) {
      pos = after;
    } else if (c == '"') {
      pos = skip_quoted_name(sql, pos, nullptr);
    } else if (c == '$') {
      const std::string_view tag = dollar_tag(sql, pos);
      if (tag.empty()) {
        ++pos;
        continue;
      }
      const std::size_t body = pos + tag.size();
      const std::size_t close = sql.find(tag, body);
      const std::size_t end = close == std::string_view::npos ? sql.size() : close + tag.size();
      const std::size_t body_end = close == std::string_view::npos ? sql.size() : close;
      runs.push_back({pos, end, decode ? std::string(sql.substr(body, body_end - body)) : ""});
      pos = end;
    } else if (c == '\'') {
      std::size_t begin = pos;
      bool escapes = false;
      bool bits = false;
      if (is_escape_string_prefix(sql, pos)) {
        escapes = true;
        begin = pos - 1;
      } else if (pos >= 2 && sql[pos - 1] == '&' && (sql[pos - 2] == 'U' || sql[pos - 2] == 'u') &&
                 !ends_word(sql, pos - 2)) {
        begin = pos - 2;
      } else if (pos > 0 && std::string_view("bBxX").find(sql[pos - 1]) != std::string_view::npos &&
                 !ends_word(sql, pos - 1)) {
        bits = true;
      }
      const std::size_t close = closing_quote(sql, pos, escapes);
      const std::size_t end = close == std::string_view::npos ? sql.size() : close + 1;
      if (!bits) {
        runs.push_back(
            {begin, end, decode ? quoted_value(sql.substr(pos, end - pos), escapes) : ""});
      }
      pos = end;
    } else {
      ++pos;
    }
  }
  return runs;
}

}  // namespace

std::vector<QuotedRun> scan_string_constants(std::string_view sql, RunValues values) {
  return scan_runs(sql, values, SIZE_MAX);
}

std::vector<std::string> scan_names(std::string_view sql) {
  // The words that carry on a type name after its first ("character
  // varying", "timestamp with time zone").
  static constexpr std::array<std::string_view, 6> TYPE_WORDS = {"precision", "time",    "varying",
                                                                 "with",      "without", "zone"};
  std::vector<std::string> names;
  std::size_t pos = 0;
  // 0: not in a type name; 1: right after "::"; 2: after a type name's word.
  int in_type = 0;
  while (pos < sql.size()) {
    const char c = sql[pos];
    if (const std::size_t after = skip_comment(sql, pos); after != pos) {
      pos = after;
    } else if (c == '\'' || (c == '$' && !dollar_tag(sql, pos).empty())) {
      // Only the constant that opens here: the rest of the text is read on.
      const auto runs = scan_runs(sql.substr(pos), RunValues::none, 1);
      pos += runs.empty() ? 1 : runs.front().end;
      in_type = 0;
    } else if (c == '"') {
      std::string name;
      pos = skip_quoted_name(sql, pos, &name);
      if (in_type == 1) {
        in_type = 2;
      } else {
        in_type = 0;
        names.push_back(std::move(name));
      }
    } else if (sql.substr(pos, 2) == "::") {
      in_type = 1;
      pos += 2;
    } else if (is_name_byte(c)) {
      const std::size_t begin = pos;
      while (pos < sql.size() && is_name_byte(sql[pos])) ++pos;
      const std::string_view word = sql.substr(begin, pos - begin);
      if (in_type == 1 || (in_type == 2 && std::find(TYPE_WORDS.begin(), TYPE_WORDS.end(), word) !=
                                               TYPE_WORDS.end())) {
        in_type = 2;
        continue;
      }
      in_type = 0;
      if ((word[0] >= '0' && word[0] <= '9') || word[0] == '$') continue;
      std::size_t next = pos;
      while (next < sql.size() && (sql[next] == ' ' || sql[next] == '\t')) ++next;
      const bool call = next < sql.size() && sql[next] == '(';
      if (!call && !is_keyword(word)) names.emplace_back(word);
    } else {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') in_type = 0;
      ++pos;
    }
  }
  return names;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the number at `pos` as the server's lexer reads one: digits,
// a fraction, an exponent.
std::size_t number_end(std::string_view sql, std::size_t pos) {
  while (pos < sql.size() && is_digit(sql[pos])) ++pos;
  if (pos < sql.size() && sql[pos] == '.' && sql.substr(pos, 2) != "..") {
    ++pos;
    while (pos < sql.size() && is_digit(sql[pos])) ++pos;
  }
  if (pos < sql.size() && (sql[pos] == 'e' || sql[pos] == 'E')) {
    std::size_t exponent = pos + 1;
    if (exponent < sql.size() && (sql[exponent] == '+' || sql[exponent] == '-')) ++exponent;
    if (exponent < sql.size() && is_digit(sql[exponent])) {
      pos = exponent;
      while (pos < sql.size() && is_digit(sql[pos])) ++pos;
    }
  }
  return pos;
}

// Whether a "-" at `minus` is a sign rather than a subtraction: nothing
// that ends an operand stands before it.
bool is_sign(std::string_view sql, std::size_t minus) {
  std::size_t before = minus;
  while (before > 0 && (sql[before - 1] == ' ' || sql[before - 1] == '\t')) --before;
  if (before == 0) return true;
  const char c = sql[before - 1];
  return !is_name_byte(c) && c != ')' && c != ']' && c != '\'' && c != '"';
}

// The comment emptied: its markers and its line breaks.
void append_emptied_comment(std::string& out, std::string_view comment) {
  const bool block = comment.starts_with("/*");
  out += block ? "/*" : "--";
  append_line_breaks(out, comment);
  if (block && comment.ends_with("*/") && comment.size() >= 4) out += "*/";
}

}  // namespace

void append_line_breaks(std::string& out, std::string_view text) {
  for (std::size_t feed = text.find('\n'); feed != std::string_view::npos;
       feed = text.find('\n', feed + 1)) {
    std::size_t indent = feed + 1;
    while (indent < text.size() && (text[indent] == ' ' || text[indent] == '\t')) ++indent;
    out.append(text.substr(feed, indent - feed));
  }
}

MaskedSql mask_sql_text(std::string_view sql, const NumberPlaceholder& placeholder) {
  MaskedSql masked;
  std::string& out = masked.text;
  out.reserve(sql.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  const auto copy_to = [&](std::size_t end) {
    out.append(sql.substr(copied, end - copied));
    copied = end;
  };
  while (pos < sql.size()) {
    const char c = sql[pos];
    if (const std::size_t after = skip_comment(sql, pos); after != pos) {
      copy_to(pos);
      const std::string_view comment = sql.substr(pos, after - pos);
      const std::string_view body = comment.substr(
          2, comment.size() - 2 - (comment.ends_with("*/") && comment.size() >= 4 ? 2 : 0));
      if (!util::is_blank(body)) ++masked.comments;
      append_emptied_comment(out, comment);
      pos = copied = after;
    } else if (c == '"') {
      pos = skip_quoted_name(sql, pos, nullptr);
    } else if (c == '$' && !dollar_tag(sql, pos).empty()) {
      const std::string_view tag = dollar_tag(sql, pos);
      const std::size_t close = sql.find(tag, pos + tag.size());
      pos = close == std::string_view::npos ? sql.size() : close + tag.size();
    } else if (c == '\'') {
      const std::size_t close = closing_quote(sql, pos, is_escape_string_prefix(sql, pos));
      pos = close == std::string_view::npos ? sql.size() : close + 1;
    } else if (is_name_byte(c) && !is_digit(c)) {
      while (pos < sql.size() && is_name_byte(sql[pos])) ++pos;
    } else if ((is_digit(c) || (c == '.' && pos + 1 < sql.size() && is_digit(sql[pos + 1]))) &&
               !ends_word(sql, pos)) {
      const std::size_t end = number_end(sql, pos);
      std::size_t begin = pos;
      std::optional<std::string> replacement;
      if (pos > 0 && sql[pos - 1] == '-' && is_sign(sql, pos - 1)) {
        replacement = placeholder(sql.substr(pos - 1, end - pos + 1));
        if (replacement) begin = pos - 1;
      }
      if (!replacement) replacement = placeholder(sql.substr(pos, end - pos));
      if (replacement && !(end < sql.size() && is_name_byte(sql[end]))) {
        copy_to(begin);
        out += '\'';
        out += *replacement;
        out += '\'';
        copied = end;
      }
      pos = end;
    } else {
      ++pos;
    }
  }
  copy_to(sql.size());
  return masked;
}

}  // namespace trob::anonymize
