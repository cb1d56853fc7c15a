#include "advise/predicate_operands.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "util/text.h"

namespace trob::advise {

namespace {

bool is_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '_' || c == '$' || u >= 0x80;
}

// The end of the quoted text that starts at `pos` (one past its closing
// quote), a doubled quote standing for one; npos when it is not closed.
std::size_t quoted_end(std::string_view text, std::size_t pos) {
  const char quote = text[pos];
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] != quote) continue;
    if (i + 1 < text.size() && text[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

// The position of the parenthesis that closes the one at `open`, skipping
// quoted text; npos when there is none.
std::size_t matching_paren(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      i = quoted_end(text, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The text without the parentheses that enclose all of it.
std::string_view unwrap(std::string_view text) {
  text = util::trim(text);
  while (!text.empty() && text.front() == '(' && matching_paren(text, 0) == text.size() - 1) {
    text = util::trim(text.substr(1, text.size() - 2));
  }
  return text;
}

// Each occurrence of `needle` outside quotes and parentheses, in order.
std::vector<std::size_t> top_level_positions(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> found;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      const std::size_t end = quoted_end(text, i);
      if (end == std::string_view::npos) break;
      i = end - 1;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && text.compare(i, needle.size(), needle) == 0) {
      found.push_back(i);
    }
  }
  return found;
}

// A name, possibly qualified, each part bare or in double quotes.
bool is_column_name(std::string_view text) {
  if (text.empty()) return false;
  bool part_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = quoted_end(text, i);
      if (end == std::string_view::npos || !part_start) return false;
      i = end - 1;
      part_start = false;
    } else if (c == '.') {
      if (part_start) return false;
      part_start = true;
    } else if (is_word_char(c)) {
      if (part_start && std::isdigit(static_cast<unsigned char>(c)) != 0) return false;
      part_start = false;
    } else {
      return false;
    }
  }
  return !part_start;
}

// A bare column, or one the plan shows under a cast, `(status)::text`.
bool is_column_operand(std::string_view operand) {
  const std::vector<std::size_t> casts = top_level_positions(operand, "::");
  if (!casts.empty()) operand = operand.substr(0, casts.front());
  return is_column_name(unwrap(operand));
}

// Functions PostgreSQL marks immutable for every argument type they commonly
// take, so an expression made of them can be indexed and given statistics.
// date_trunc, date_part, to_char and the like are left out: over a
// timestamptz they depend on the session's time zone.
constexpr std::array<std::string_view, 24> IMMUTABLE_FUNCTIONS = {
    "abs",        "btrim",   "ceil",    "char_length", "character_length",
    "coalesce",   "floor",   "initcap", "left",        "length",
    "lower",      "ltrim",   "md5",     "nullif",      "octet_length",
    "replace",    "reverse", "right",   "round",       "rtrim",
    "split_part", "substr",  "trim",    "upper",
};

bool is_immutable_function(std::string_view name) {
  std::string lowered(name);
  std::ranges::transform(lowered, lowered.begin(),
                         [](char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::find(IMMUTABLE_FUNCTIONS, lowered) != IMMUTABLE_FUNCTIONS.end();
}

bool is_qualifier(std::string_view word, const std::vector<std::string>& qualifiers) {
  return std::ranges::find(qualifiers, word) != qualifiers.end();
}

}  // namespace

std::vector<ComparedOperand> compared_operands(std::string_view condition) {
  static constexpr std::array<std::string_view, 10> OPERATORS = {
      " = ", " <> ", " >= ", " <= ", " > ", " < ", " ~~ ", " !~~ ", " ~~* ", " !~~* "};
  std::vector<ComparedOperand> operands;
  const std::string_view whole = unwrap(condition);
  std::vector<std::size_t> cuts = top_level_positions(whole, " AND ");
  cuts.push_back(whole.size());
  std::size_t start = 0;
  for (const std::size_t cut : cuts) {
    const std::string_view piece = unwrap(whole.substr(start, cut - start));
    start = cut + 5;
    std::size_t at = std::string_view::npos;
    for (const std::string_view op : OPERATORS) {
      const std::vector<std::size_t> found = top_level_positions(piece, op);
      if (!found.empty()) at = std::min(at, found.front());
    }
    if (at == std::string_view::npos) continue;
    const std::string_view left = unwrap(piece.substr(0, at));
    if (left.empty()) continue;
    const std::size_t op_end = piece.find(' ', at + 1);
    operands.push_back({.text = std::string(left),
                        .is_column = is_column_operand(left),
                        .op = std::string(piece.substr(at + 1, op_end - at - 1)),
                        .other = std::string(unwrap(piece.substr(op_end + 1)))});
  }
  return operands;
}

std::vector<std::string> outer_equality_columns(std::string_view condition,
                                                const std::vector<std::string>& own) {
  std::vector<std::string> columns;
  for (const ComparedOperand& operand : compared_operands(condition)) {
    if (!operand.is_column || operand.op != "=") continue;
    std::string_view other = operand.other;
    const std::vector<std::size_t> casts = top_level_positions(other, "::");
    if (!casts.empty()) other = unwrap(other.substr(0, casts.front()));
    bool outer = false;
    if (other.size() > 1 && other.front() == '$') {
      outer = std::all_of(other.begin() + 1, other.end(),
                          [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    } else if (is_column_name(other)) {
      const std::size_t dot = other.find('.');
      outer = dot != std::string_view::npos &&
              std::ranges::find(own, other.substr(0, dot)) == own.end();
    }
    if (!outer) continue;
    // The plan qualifies a column of the scan itself only in a verbose plan.
    std::string_view column = operand.text;
    const std::vector<std::size_t> own_casts = top_level_positions(column, "::");
    if (!own_casts.empty()) column = unwrap(column.substr(0, own_casts.front()));
    const std::size_t dot = column.rfind('.');
    if (dot != std::string_view::npos) column = column.substr(dot + 1);
    if (column.size() > 1 && column.front() == '"' && column.back() == '"') {
      column = column.substr(1, column.size() - 2);
    }
    columns.emplace_back(column);
  }
  return columns;
}

std::optional<std::string> statement_expression(std::string_view operand,
                                                const std::vector<std::string>& qualifiers) {
  std::string out;
  int depth = 0;
  bool after_literal = false;
  for (std::size_t i = 0; i < operand.size();) {
    const char c = operand[i];
    if (c == '\'' || c == '"') {
      const std::size_t end = quoted_end(operand, i);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(operand.substr(i, end - i));
      after_literal = c == '\'';
      i = end;
      continue;
    }
    if (operand.compare(i, 2, "::") == 0) {
      // Only a literal's cast is sure to be folded into a constant.
      if (!after_literal) return std::nullopt;
      std::size_t end = i + 2;
      while (end < operand.size() && (is_word_char(operand[end]) || operand[end] == ' ')) ++end;
      out.append(operand.substr(i, end - i));
      after_literal = false;
      i = end;
      continue;
    }
    after_literal = false;
    if (is_word_char(c)) {
      std::size_t end = i;
      while (end < operand.size() && is_word_char(operand[end])) ++end;
      const std::string_view word = operand.substr(i, end - i);
      const bool number = std::isdigit(static_cast<unsigned char>(word.front())) != 0;
      if (!number && end < operand.size() && operand[end] == '.') {
        // A qualifier that names the scanned relation goes; any other names
        // something a statement on that relation cannot reach.
        if (!is_qualifier(word, qualifiers)) return std::nullopt;
        i = end + 1;
        continue;
      }
      std::size_t next = end;
      while (next < operand.size() && operand[next] == ' ') ++next;
      if (next < operand.size() && operand[next] == '(' && !is_immutable_function(word)) {
        return std::nullopt;
      }
      out.append(word);
      i = end;
      continue;
    }
    if (operand.compare(i, 3, "->>") == 0 || operand.compare(i, 3, "#>>") == 0) {
      out.append(operand.substr(i, 3));
      i += 3;
      continue;
    }
    if (operand.compare(i, 2, "->") == 0 || operand.compare(i, 2, "#>") == 0) {
      out.append(operand.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return std::nullopt;
    } else if (c != ' ' && c != ',' && c != '.') {
      // Any other operator may be stable for some types (a timestamptz plus
      // an interval is), and a ";" or a comment could end the statement.
      return std::nullopt;
    }
    out += c;
    ++i;
  }
  if (depth != 0 || util::trim(out).empty()) return std::nullopt;
  return out;
}

}  // namespace trob::advise
