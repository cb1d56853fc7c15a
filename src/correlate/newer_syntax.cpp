/*
 * Names the SQL construct newer than PostgreSQL 15 that starts at a given byte position. Raw
 * characters are tested first for a number literal; after that the text is scanned into tokens,
 * and the token at the position is judged by the tokens to its left. The first check that matches
 * supplies the answer, and a text that does not scan or matches nothing gives an absent result.
 */
#include "correlate/newer_syntax.h"

#include <algorithm>
#include <array>
#include <vector>

#include "pgquery/scan.h"
#include "util/text.h"

namespace trob::correlate {

namespace {

using pgquery::Token;

// The SQL/JSON functions of PostgreSQL 16 and 17 that take clauses of their
// own ("COLUMNS", "'k': v", "ABSENT ON NULL", "RETURNING", "PASSING").
constexpr std::array<std::string_view, 11> JSON_FUNCTIONS = {
    "json",       "json_array",  "json_arrayagg",  "json_exists", "json_object", "json_objectagg",
    "json_query", "json_scalar", "json_serialize", "json_table",  "json_value"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) {
  return is_digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string upper(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Compares the source bytes the token covers, not its kind. The size test is needed because a
// prefix test alone would let "json_table" pass for "json".
bool is_word(std::string_view text, const Token& token, std::string_view word) {
  const std::string_view t = text.substr(token.start, token.end - token.start);
  return t.size() == word.size() && util::starts_with_ascii_ci(t, word);
}

// PostgreSQL 16's integer literals: "1_000" and "0x1F", "0o17", "0b101",
// which PostgreSQL 15's scanner stops at before any token is read.
std::optional<std::string> newer_number(std::string_view text, std::size_t position) {
  if (position >= text.size() || !is_digit(text[position])) return std::nullopt;
  // A digit inside a longer word starts no literal: in "a1_0" the 1 follows a letter and is turned
  // down.
  if (position > 0 && is_word_char(text[position - 1])) return std::nullopt;
  std::size_t end = position;
  while (end < text.size() && is_word_char(text[end])) ++end;
  const std::string_view literal = text.substr(position, end - position);
  // More than two characters means something follows the prefix, so a bare "0x" does not count.
  // This test precedes the underscore test, so "0x1_F" is reported as non-decimal.
  if (literal.size() > 2 && literal[0] == '0' &&
      std::string_view("xXoObB").find(literal[1]) != std::string_view::npos) {
    return "the non-decimal integer " + std::string(literal);
  }
  if (literal.find('_') != std::string_view::npos) {
    return "the digit separators of " + std::string(literal);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> newer_construct(std::string_view text, std::size_t position) {
  // Must come before the scan: a text with such a literal may not scan, and the result would then
  // be absent.
  if (auto number = newer_number(text, position)) return number;
  const std::optional<std::vector<Token>> scanned = pgquery::scan_tokens(text);
  if (!scanned) return std::nullopt;
  const std::vector<Token>& tokens = *scanned;
  // Finds the first token at or after the position; the next check then insists on an exact start,
  // so a position in blank space or inside a token names nothing.
  const auto at = std::ranges::find_if(tokens, [&](const Token& t) { return t.start >= position; });
  if (at == tokens.end() || at->start != position) return std::nullopt;
  const std::size_t stop = static_cast<std::size_t>(at - tokens.begin());
  // Counts back from the stopping token, with null before the first token so that the unsigned
  // index cannot wrap.
  const auto before = [&](std::size_t back) -> const Token* {
    return stop >= back ? &tokens[stop - back] : nullptr;
  };
  const Token& here = tokens[stop];

  // "doc IS [NOT] JSON [OBJECT | ARRAY | SCALAR | VALUE]".
  if (is_word(text, here, "json")) {
    const Token* one = before(1);
    const Token* two = before(2);
    if ((one != nullptr && one->kind == pg_query::IS) ||
        (one != nullptr && one->kind == pg_query::NOT && two != nullptr &&
         two->kind == pg_query::IS)) {
      return "IS JSON";
    }
  }
  // "RETURNING WITH (OLD AS o, NEW AS n)" (PostgreSQL 18).
  if (here.kind == pg_query::WITH && before(1) != nullptr &&
      before(1)->kind == pg_query::RETURNING) {
    return "RETURNING WITH (OLD AS ..., NEW AS ...)";
  }
  // The SQL/JSON function whose brackets the grammar stopped in.
  int depth = 0;
  // Walks left through the brackets still open at the stop. A ")" raises the depth and its "("
  // lowers it again, so in "json_object(f(a) : 1", stopped at the colon, the pair after f is
  // skipped and json_object is found. An open bracket after another name does not end the search;
  // the next one outward is tried.
  for (std::size_t i = stop; i-- > 0;) {
    if (tokens[i].kind == pg_query::ASCII_41) ++depth;
    if (tokens[i].kind != pg_query::ASCII_40) continue;
    if (depth > 0) {
      --depth;
      continue;
    }
    if (i == 0) break;
    const Token& name = tokens[i - 1];
    for (const std::string_view function : JSON_FUNCTIONS) {
      if (is_word(text, name, function)) return upper(function);
    }
  }
  // PostgreSQL 17's MERGE: "RETURNING" and "WHEN NOT MATCHED BY SOURCE".
  bool in_merge = false;
  // Ends at the nearest semicolon, so a MERGE in an earlier statement does not count.
  for (std::size_t i = stop; i-- > 0 && tokens[i].kind != pg_query::ASCII_59;) {
    if (tokens[i].kind == pg_query::MERGE) in_merge = true;
  }
  if (in_merge && here.kind == pg_query::RETURNING) return "MERGE ... RETURNING";
  if (in_merge && here.kind == pg_query::BY && before(1) != nullptr &&
      before(1)->kind == pg_query::MATCHED) {
    return "MERGE ... WHEN NOT MATCHED BY SOURCE";
  }
  return std::nullopt;
}

}  // namespace trob::correlate
