#include "schema/ddl/ddl.h"

#include <cctype>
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

// Where the comment that starts at pos ends (after the newline of a line
// comment, after the closing "*/" of a block comment, which nests); pos when
// none starts there. An unclosed block comment runs to the end.
std::size_t comment_end(std::string_view sql, std::size_t pos) {
  if (sql.substr(pos).starts_with("--")) {
    const std::size_t newline = sql.find('\n', pos);
    return newline == std::string_view::npos ? sql.size() : newline;
  }
  if (!sql.substr(pos).starts_with("/*")) return pos;
  std::size_t depth = 0;
  while (pos < sql.size()) {
    if (sql.substr(pos).starts_with("/*")) {
      ++depth;
      pos += 2;
    } else if (sql.substr(pos).starts_with("*/")) {
      pos += 2;
      if (--depth == 0) return pos;
    } else {
      ++pos;
    }
  }
  return sql.size();
}

// Whether the quote at pos opens an E'' string: an E right before it that
// does not end a longer word.
bool escape_string_at(std::string_view sql, std::size_t pos) {
  if (pos == 0 || (sql[pos - 1] != 'E' && sql[pos - 1] != 'e')) return false;
  if (pos == 1) return true;
  const unsigned char before = static_cast<unsigned char>(sql[pos - 2]);
  return !(std::isalnum(before) || before == '_' || before == '$' || before >= 0x80);
}

// Just after the quote that closes the E'' string whose opening quote is at pos.
std::size_t escape_string_end(std::string_view sql, std::size_t pos) {
  for (++pos; pos < sql.size(); ++pos) {
    if (sql[pos] == '\\') {
      ++pos;
    } else if (sql[pos] == '\'') {
      if (pos + 1 < sql.size() && sql[pos + 1] == '\'') {
        ++pos;
      } else {
        return pos + 1;
      }
    }
  }
  return sql.size();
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
    if (!in_single && !in_double && (c == U'-' || c == U'/')) {
      // A comment ends no quote and opens none: pg_dump writes names in its
      // own "-- Name: O'Brien; Type: TABLE" lines as they are.
      if (const std::size_t end = comment_end(sql, pos); end != pos) {
        out.append(sql.substr(pos, end - pos));
        pos = end;
        line_start = false;
        continue;
      }
    }
    if (c == U'\'' && !in_double) {
      if (!in_single && escape_string_at(sql, pos)) {
        // An E'' string: a backslash takes the character after it, a quote
        // among them.
        const std::size_t end = escape_string_end(sql, pos);
        out.append(sql.substr(pos, end - pos));
        pos = end;
        line_start = false;
        continue;
      }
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
  return DdlReader(schema).read(sql);
}

DdlReader::DdlReader(schema::Schema& schema) : catalogue_(std::make_unique<Catalogue>(schema)) {}

DdlReader::~DdlReader() = default;

std::size_t DdlReader::read(std::string_view sql) {
  Catalogue& catalogue = *catalogue_;
  const std::string cleaned = strip_meta_commands(sql);
  if (auto parsed = pgquery::parse_sql(cleaned)) {
    std::size_t changed = 0;
    for (const auto& raw : parsed->result().stmts()) {
      if (raw.has_stmt() && apply_ddl_statement(catalogue, raw.stmt())) ++changed;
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
  return apply_statement_texts(catalogue, statements);
}

}  // namespace trob::ddl
