#include "schema/ddl/ddl.h"

#include <optional>
#include <vector>

#include "pgquery/parse.h"
#include "pgquery/split.h"
#include "schema/ddl/statements.h"
#include "util/text.h"

namespace trob::ddl {

namespace {

bool is_tag_character(char32_t c) { return c == U'_' || util::is_alphanumeric(c); }

// The tag ($$, $body$) when a dollar quote opens at pos, which holds a "$".
std::optional<std::string_view> dollar_tag_at(std::string_view sql, std::size_t pos) {
  const auto close = sql.find('$', pos + 1);
  if (close == std::string_view::npos) return std::nullopt;
  for (std::size_t i = pos + 1; i < close;) {
    const auto decoded = util::decode_utf8(sql, i);
    if (!is_tag_character(decoded.scalar)) return std::nullopt;
    i += decoded.length;
  }
  return sql.substr(pos, close - pos + 1);
}

}  // namespace

std::string strip_meta_commands(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  bool line_start = true;
  bool in_single = false;
  bool in_double = false;
  std::optional<std::string_view> tag;
  std::size_t pos = 0;
  while (pos < sql.size()) {
    const auto [c, length] = util::decode_utf8(sql, pos);
    if (tag) {
      if (c == U'$' && sql.substr(pos).starts_with(*tag)) {
        out.append(*tag);
        pos += tag->size();
        tag.reset();
      } else {
        out.append(sql.substr(pos, length));
        pos += length;
      }
      continue;
    }
    if (line_start && c == U'\\' && !in_single && !in_double) {
      const auto newline = sql.find('\n', pos);
      pos = newline == std::string_view::npos ? sql.size() : newline + 1;
      out.push_back('\n');
      continue;
    }
    if (c == U'\'' && !in_double) {
      in_single = !in_single;
    } else if (c == U'"' && !in_single) {
      in_double = !in_double;
    } else if (c == U'$' && !in_single && !in_double) {
      if (auto opened = dollar_tag_at(sql, pos)) {
        // The opening tag is taken whole, so that its own closing "$" is not
        // mistaken for the start of the closing tag ($$$$ is an empty body).
        out.append(*opened);
        pos += opened->size();
        tag = opened;
        line_start = false;
        continue;
      }
    }
    out.append(sql.substr(pos, length));
    pos += length;
    line_start = c == U'\n' || (line_start && util::is_white_space(c));
  }
  return out;
}

std::size_t read_ddl(schema::Schema& schema, std::string_view sql) {
  const std::string cleaned = strip_meta_commands(sql);
  if (auto parsed = pgquery::parse_sql(cleaned)) {
    std::size_t changed = 0;
    for (const auto& raw : parsed->result().stmts()) {
      if (raw.has_stmt() && apply_ddl_statement(schema, raw.stmt())) ++changed;
    }
    return changed;
  }
  // One statement that does not parse fails the whole text; the scanner
  // finds the statements without parsing them, so the others still count.
  std::vector<std::string_view> statements;
  const std::string_view text(cleaned);
  if (auto spans = pgquery::split_statements(text)) {
    for (const auto& span : *spans) {
      if (span.location > text.size()) continue;
      const auto statement = text.substr(span.location, span.length);
      if (!util::is_blank(statement)) statements.push_back(statement);
    }
  } else {
    statements.push_back(text);
  }
  return apply_statement_texts(schema, statements);
}

}  // namespace trob::ddl
