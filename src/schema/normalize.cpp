#include "schema/normalize.h"

#include <re2/re2.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "schema/expression.h"
#include "util/text.h"

namespace trob::schema {

namespace {

// "::type", "::schema.type" and "::type[]" after an expression.
const RE2& cast_suffix_pattern() {
  static const RE2 CAST_SUFFIX_PATTERN(R"re(::[a-z_][a-z0-9_.]*(?:\[\])*)re");
  return CAST_SUFFIX_PATTERN;
}

// The characters of a plain atom: what a pair of parentheses may hold and
// still be dropped ("(email)" becomes "email").
bool atom_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '"';
}

// Drops every pair of parentheses whose content is, once the pairs inside it
// are dropped, a non-empty run of atom characters. Done as one pass with a
// stack: replacing "(atom)" by "atom" and rescanning until nothing changes
// gives the same text, but costs a pass per nesting level, and a condition
// from the plan can nest as deep as it likes.
std::string drop_atom_parens(std::string_view text) {
  struct Open {
    std::size_t at;  // position of the "(" in `kept`
    bool atoms_only = true;
    bool nonempty = false;
  };
  std::string kept;
  std::vector<bool> dropped;
  std::vector<Open> open;
  auto note_in_parent = [&](bool atom) {
    if (open.empty()) return;
    if (atom) {
      open.back().nonempty = true;
    } else {
      open.back().atoms_only = false;
    }
  };
  for (char c : text) {
    if (c == '(') {
      open.push_back({kept.size()});
      kept.push_back(c);
      dropped.push_back(false);
      continue;
    }
    if (c == ')' && !open.empty()) {
      const Open pair = open.back();
      open.pop_back();
      if (pair.atoms_only && pair.nonempty) {
        // The parent now holds the atom itself.
        dropped[pair.at] = true;
        note_in_parent(true);
        continue;
      }
      kept.push_back(c);
      dropped.push_back(false);
      note_in_parent(false);
      continue;
    }
    kept.push_back(c);
    dropped.push_back(false);
    note_in_parent(atom_char(c));
  }
  std::string out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!dropped[i]) out.push_back(kept[i]);
  }
  return out;
}

// Peels pairs of parentheses that wrap the whole text, "((a+b))" to "a+b".
// Each "(" is matched to its ")" once, so peeling many levels stays linear.
std::string_view peel_outer_parens(std::string_view text) {
  std::vector<std::size_t> close_of(text.size(), std::string_view::npos);
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      stack.push_back(i);
    } else if (text[i] == ')' && !stack.empty()) {
      close_of[stack.back()] = i;
      stack.pop_back();
    }
  }
  std::size_t first = 0;
  std::size_t last = text.size();  // one past the end
  while (last - first >= 2 && text[first] == '(' && close_of[first] == last - 1) {
    ++first;
    --last;
  }
  return text.substr(first, last - first);
}

}  // namespace

std::string normalize_expression(std::string_view expression) {
  const std::optional<std::string> canonical = canonical_expression(expression);
  const std::string_view source = canonical ? std::string_view(*canonical) : expression;
  // Letter case and blanks count only outside quotes: 'Status' is not
  // 'status', and "Val" is not val.
  std::string text;
  text.reserve(source.size());
  char quote = 0;
  for (std::size_t pos = 0; pos < source.size();) {
    const auto d = util::decode_utf8(source, pos);
    const std::string_view bytes = source.substr(pos, d.length);
    pos += d.length;
    if (quote != 0) {
      text.append(bytes);
      if (d.scalar == static_cast<char32_t>(quote)) quote = 0;
      continue;
    }
    if (d.scalar == U'\'' || d.scalar == U'"') {
      quote = static_cast<char>(d.scalar);
      text.append(bytes);
      continue;
    }
    if (!util::is_white_space(d.scalar)) util::append_utf8(text, util::lower_char(d.scalar));
  }
  if (!canonical) RE2::GlobalReplace(&text, cast_suffix_pattern(), "");
  // Peeling the outer pair never makes an inner pair droppable (a droppable
  // outer pair is dropped by the first step already), so one round of each
  // reaches the fixed point.
  return std::string(peel_outer_parens(drop_atom_parens(text)));
}

}  // namespace trob::schema
