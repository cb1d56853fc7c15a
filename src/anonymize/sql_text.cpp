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

// What a piece of SQL text is, as the server's lexer tells them apart.
enum class Piece {
  comment,
  quoted_name,
  // A string constant: '...', E'...', U&'...' or $tag$...$tag$.
  string,
  // A bit string (B'...', X'...'), which holds no text.
  bits,
  word,
  number,
  cast,
  other,
};

struct SqlPiece {
  Piece kind = Piece::other;
  std::size_t begin = 0;
  std::size_t end = 0;
  // Of a string constant: where its body's quote or tag opens, its tag (a
  // dollar quote's) and whether it reads backslash escapes.
  std::size_t quote = 0;
  std::string_view tag;
  bool escapes = false;
};

SqlPiece piece_of(Piece kind, std::size_t begin, std::size_t end) {
  SqlPiece piece;
  piece.kind = kind;
  piece.begin = begin;
  piece.end = end;
  return piece;
}

// The single-quoted constant whose quote opens at `quote`, its prefix
// starting at `begin`.
SqlPiece quoted_piece(std::string_view sql, std::size_t begin, std::size_t quote, Piece kind,
                      bool escapes) {
  const std::size_t close = closing_quote(sql, quote, escapes);
  SqlPiece piece = piece_of(kind, begin, close == std::string_view::npos ? sql.size() : close + 1);
  piece.quote = quote;
  piece.escapes = escapes;
  return piece;
}

// The piece of the text that starts at `pos`: the one reading of SQL text
// that the scans below share, so that none of them can take a comment, a
// quoted name or a constant for something else than the others do. A
// constant or comment that never closes runs to the end of the text.
SqlPiece sql_piece_at(std::string_view sql, std::size_t pos) {
  const char c = sql[pos];
  if (const std::size_t after = skip_comment(sql, pos); after != pos) {
    return piece_of(Piece::comment, pos, after);
  }
  if (c == '"') return piece_of(Piece::quoted_name, pos, skip_quoted_name(sql, pos, nullptr));
  if (c == '\'') return quoted_piece(sql, pos, pos, Piece::string, false);
  if (c == '$') {
    if (const std::string_view tag = dollar_tag(sql, pos); !tag.empty()) {
      const std::size_t close = sql.find(tag, pos + tag.size());
      SqlPiece piece = piece_of(Piece::string, pos,
                                close == std::string_view::npos ? sql.size() : close + tag.size());
      piece.quote = pos;
      piece.tag = tag;
      return piece;
    }
  }
  if (sql.substr(pos, 2) == "::") return piece_of(Piece::cast, pos, pos + 2);
  if (is_digit(c) || (c == '.' && pos + 1 < sql.size() && is_digit(sql[pos + 1]))) {
    return piece_of(Piece::number, pos, number_end(sql, pos));
  }
  if (!is_name_byte(c)) return piece_of(Piece::other, pos, pos + 1);
  std::size_t end = pos;
  while (end < sql.size() && is_name_byte(sql[end])) ++end;
  // A prefix that opens a constant: E'...', U&'...', B'...', X'...'.
  if (end == pos + 1 && end < sql.size() && sql[end] == '\'') {
    if (c == 'E' || c == 'e') return quoted_piece(sql, pos, end, Piece::string, true);
    if (std::string_view("bBxX").find(c) != std::string_view::npos) {
      return quoted_piece(sql, pos, end, Piece::bits, false);
    }
  }
  if (end == pos + 1 && (c == 'U' || c == 'u') && sql.substr(end, 2) == "&'") {
    return quoted_piece(sql, pos, end + 1, Piece::string, false);
  }
  return piece_of(Piece::word, pos, end);
}

// What a string constant stands for.
std::string constant_value(std::string_view sql, const SqlPiece& piece) {
  if (!piece.tag.empty()) {
    const std::size_t body = piece.quote + piece.tag.size();
    const std::size_t body_end = piece.end == sql.size() && !sql.substr(body).ends_with(piece.tag)
                                     ? piece.end
                                     : piece.end - piece.tag.size();
    return std::string(sql.substr(body, std::max(body_end, body) - body));
  }
  return quoted_value(sql.substr(piece.quote, piece.end - piece.quote), piece.escapes);
}

// The first `most` string constants of a SQL text.
std::vector<QuotedRun> scan_runs(std::string_view sql, RunValues values, std::size_t most) {
  std::vector<QuotedRun> runs;
  for (std::size_t pos = 0; pos < sql.size() && runs.size() < most;) {
    const SqlPiece piece = sql_piece_at(sql, pos);
    if (piece.kind == Piece::string) {
      runs.push_back(
          {piece.begin, piece.end, values == RunValues::decoded ? constant_value(sql, piece) : ""});
    }
    pos = piece.end;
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
  // 0: not in a type name; 1: right after "::"; 2: after a type name's word.
  int in_type = 0;
  for (std::size_t pos = 0; pos < sql.size();) {
    const SqlPiece piece = sql_piece_at(sql, pos);
    pos = piece.end;
    switch (piece.kind) {
      case Piece::comment:
        break;
      case Piece::quoted_name:
        if (in_type == 1) {
          in_type = 2;
        } else {
          in_type = 0;
          std::string name;
          skip_quoted_name(sql, piece.begin, &name);
          names.push_back(std::move(name));
        }
        break;
      case Piece::cast:
        in_type = 1;
        break;
      case Piece::word: {
        const std::string_view word = sql.substr(piece.begin, piece.end - piece.begin);
        if (in_type == 1 || (in_type == 2 && std::find(TYPE_WORDS.begin(), TYPE_WORDS.end(),
                                                       word) != TYPE_WORDS.end())) {
          in_type = 2;
          break;
        }
        in_type = 0;
        if (word[0] == '$') break;
        std::size_t next = pos;
        while (next < sql.size() && (sql[next] == ' ' || sql[next] == '\t')) ++next;
        const bool call = next < sql.size() && sql[next] == '(';
        if (!call && !is_keyword(word)) names.emplace_back(word);
        break;
      }
      case Piece::other: {
        const char c = sql[piece.begin];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') in_type = 0;
        break;
      }
      case Piece::string:
      case Piece::bits:
      case Piece::number:
        in_type = 0;
        break;
    }
  }
  return names;
}

namespace {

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

MaskedSql mask_sql_text(std::string_view sql, const ValuePlaceholder& placeholder) {
  MaskedSql masked;
  std::string& out = masked.text;
  out.reserve(sql.size());
  std::size_t copied = 0;
  const auto put = [&](std::size_t begin, std::size_t end, std::string_view value) {
    out.append(sql.substr(copied, begin - copied));
    out += '\'';
    out += value;
    out += '\'';
    copied = end;
  };
  for (std::size_t pos = 0; pos < sql.size();) {
    const SqlPiece piece = sql_piece_at(sql, pos);
    pos = piece.end;
    if (piece.kind == Piece::comment) {
      out.append(sql.substr(copied, piece.begin - copied));
      const std::string_view comment = sql.substr(piece.begin, piece.end - piece.begin);
      const std::string_view body = comment.substr(
          2, comment.size() - 2 - (comment.ends_with("*/") && comment.size() >= 4 ? 2 : 0));
      if (!util::is_blank(body)) ++masked.comments;
      append_emptied_comment(out, comment);
      copied = piece.end;
    } else if (piece.kind == Piece::string) {
      // A constant that the walk over the text could not pair (a quote in
      // a comment before it shifted the pairing) still gets its placeholder.
      const std::string value = constant_value(sql, piece);
      const bool placed = value.starts_with("value") && value.size() > 5 &&
                          value.find_first_not_of("0123456789", 5) == std::string::npos;
      if (const auto replacement = placed ? std::nullopt : placeholder(value)) {
        const std::string_view within = sql.substr(piece.begin, piece.end - piece.begin);
        std::string breaks;
        append_line_breaks(breaks, within);
        put(piece.begin, piece.end, *replacement + breaks);
      }
    } else if (piece.kind == Piece::number) {
      const std::size_t end = piece.end;
      std::size_t begin = piece.begin;
      std::optional<std::string> replacement;
      if (begin > 0 && sql[begin - 1] == '-' && is_sign(sql, begin - 1)) {
        replacement = placeholder(sql.substr(begin - 1, end - begin + 1));
        if (replacement) --begin;
      }
      if (!replacement) replacement = placeholder(sql.substr(piece.begin, end - piece.begin));
      if (replacement && !(end < sql.size() && is_name_byte(sql[end]))) {
        put(begin, end, *replacement);
      }
    }
  }
  out.append(sql.substr(copied));
  return masked;
}

}  // namespace trob::anonymize
