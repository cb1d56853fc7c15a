#include "schema/ddl/ddl.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <span>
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

namespace {

// The words a statement opens with, upper-cased, comments and white space
// passed over: as many as `count`, fewer where something other than a word
// comes first.
std::vector<std::string> leading_words(std::string_view statement, std::size_t count) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (words.size() < count && pos < statement.size()) {
    const char c = statement[pos];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++pos;
    } else if (const std::size_t end = comment_end(statement, pos); end != pos) {
      pos = end;
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      std::string word;
      while (pos < statement.size() &&
             (std::isalpha(static_cast<unsigned char>(statement[pos])) || statement[pos] == '_')) {
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(statement[pos++])));
      }
      words.push_back(std::move(word));
    } else {
      break;
    }
  }
  return words;
}

bool contains_word(std::string_view statement, std::string_view upper_word) {
  std::string upper(statement);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::size_t at = upper.find(upper_word); at != std::string::npos;
       at = upper.find(upper_word, at + 1)) {
    const auto boundary = [&](std::size_t i) {
      return i >= upper.size() ||
             !(std::isalnum(static_cast<unsigned char>(upper[i])) || upper[i] == '_');
    };
    if ((at == 0 || boundary(at - 1)) && boundary(at + upper_word.size())) return true;
  }
  return false;
}

// Whether a statement may be one that changes what the schema holds, or the
// search_path that places the names of those that do, told from its first
// words alone. Most statements of a dump are none of these (SET, COMMENT,
// GRANT, OWNER TO, functions, sequences), and their parse trees would cost
// more than all the rest.
bool may_shape_the_schema(std::string_view statement) {
  static constexpr std::string_view OTHER_OBJECTS[] = {
      "AGGREGATE",    "CAST",     "COLLATION", "CONVERSION", "DOMAIN", "EVENT",
      "EXTENSION",    "FUNCTION", "LANGUAGE",  "OPERATOR",   "POLICY", "PROCEDURE",
      "PUBLICATION",  "ROLE",     "RULE",      "SEQUENCE",   "SERVER", "STATISTICS",
      "SUBSCRIPTION", "TRIGGER",  "TYPE",      "USER",       "VIEW",
  };
  static constexpr std::string_view DROPPED[] = {"TABLE", "INDEX", "MATERIALIZED", "SCHEMA"};
  static constexpr std::string_view SESSION[] = {"BEGIN",    "START", "COMMIT", "END",
                                                 "ROLLBACK", "ABORT", "DO",     "CALL"};
  std::vector<std::string> words = leading_words(statement, 4);
  if (words.empty()) return false;
  const auto among = [](const std::string& word, std::span<const std::string_view> list) {
    return std::ranges::find(list, word) != list.end();
  };
  if (among(words[0], SESSION)) return true;
  if (words[0] == "SET" || words[0] == "RESET") {
    const std::size_t at = words.size() > 1 && (words[1] == "LOCAL" || words[1] == "SESSION");
    return words.size() > at + 1 &&
           (words[at + 1] == "SEARCH_PATH" || (words[0] == "RESET" && words[at + 1] == "ALL"));
  }
  if (words[0] == "DROP") return words.size() > 1 && among(words[1], DROPPED);
  if (words[0] == "SELECT") return contains_word(statement, "INTO");
  if (words[0] == "ALTER") {
    // ALTER TABLE t OWNER TO role: one command, which changes nothing here.
    std::string_view rest = util::trim(statement);
    if (rest.ends_with(';')) rest = util::trim(rest.substr(0, rest.size() - 1));
    const std::size_t last_space = rest.find_last_of(" \t\n");
    if (last_space == std::string_view::npos || rest.find(',') != std::string_view::npos) {
      return true;
    }
    std::string head(util::trim(rest.substr(0, last_space)));
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return !head.ends_with(" OWNER TO");
  }
  if (words[0] != "CREATE") return false;
  std::size_t kind = 1;
  if (words.size() > 2 && words[1] == "OR" && words[2] == "REPLACE") kind = 3;
  if (kind >= words.size()) return true;
  return !among(words[kind], OTHER_OBJECTS);
}

// Where the statement's own text starts: past white space and comments.
std::size_t statement_start(std::string_view statement) {
  std::size_t pos = 0;
  while (pos < statement.size()) {
    if (std::isspace(static_cast<unsigned char>(statement[pos]))) {
      ++pos;
    } else if (const std::size_t end = comment_end(statement, pos); end != pos) {
      pos = end;
    } else {
      break;
    }
  }
  return pos;
}

// The first line of a statement, cut to a length a note can carry.
std::string statement_opening(std::string_view statement) {
  constexpr std::size_t MOST = 60;
  std::string_view line = statement.substr(0, statement.find('\n'));
  line = util::trim(line);
  std::string opening(line.substr(0, line.size() > MOST ? MOST : line.size()));
  // A cut never splits a character.
  while (!opening.empty() && line.size() > MOST &&
         (static_cast<unsigned char>(line[opening.size()]) & 0xC0) == 0x80) {
    opening.pop_back();
  }
  if (opening.size() < line.size() || line.size() < util::trim(statement).size()) {
    opening += "\u2026";
  }
  return opening;
}

bool marker_line(std::string_view line, std::string_view marker) {
  line = util::trim(line);
  return line.starts_with(marker) &&
         (line.size() == marker.size() ||
          std::isspace(static_cast<unsigned char>(line[marker.size()])));
}

}  // namespace

std::size_t read_ddl(schema::Schema& schema, std::string_view sql) {
  return DdlReader(schema).read(sql);
}

DdlReader::DdlReader(schema::Schema& schema) : catalogue_(std::make_unique<Catalogue>(schema)) {}

DdlReader::~DdlReader() = default;

std::string up_sections(std::string_view sql) {
  constexpr std::string_view UP = "-- migrate:up";
  constexpr std::string_view DOWN = "-- migrate:down";
  if (sql.find(DOWN) == std::string_view::npos) return std::string(sql);
  // As dbmate reads them: whole lines, with no regard to quotes.
  std::string out;
  out.reserve(sql.size());
  bool down = false;
  std::size_t pos = 0;
  while (pos < sql.size()) {
    const std::size_t newline = sql.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? sql.size() : newline + 1;
    const std::string_view line = sql.substr(pos, end - pos);
    if (marker_line(line, DOWN)) {
      down = true;
    } else if (marker_line(line, UP)) {
      down = false;
    }
    if (down) {
      if (newline != std::string_view::npos) out.push_back('\n');
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

std::size_t DdlReader::read(std::string_view sql, std::string_view origin) {
  Catalogue& catalogue = *catalogue_;
  catalogue.reset_session();
  const std::string cleaned = strip_meta_commands(up_sections(sql));
  // Statement by statement, and only those that may shape the schema: the
  // parse tree of a whole dump takes tens of times its size, and one
  // statement that does not parse would fail the whole text. The scanner
  // finds the statements without parsing them.
  std::vector<std::string_view> statements;
  const std::string_view text(cleaned);
  if (auto spans = pgquery::split_statements(text)) {
    for (const auto& span : *spans) {
      if (span.location > text.size()) continue;
      const auto statement = text.substr(span.location, span.length);
      if (!util::is_blank(statement) && may_shape_the_schema(statement)) {
        statements.push_back(statement);
      }
    }
  } else {
    statements.push_back(text);
  }
  // Lines are counted forward from the last statement passed over, which
  // comes before the next one.
  std::size_t counted_to = 0;
  std::size_t line = 1;
  const auto passed_over = [&](std::string_view statement) {
    const std::size_t start = statement_start(statement);
    const auto at = static_cast<std::size_t>(statement.data() - text.data()) + start;
    line +=
        static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                            text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    counted_to = at;
    catalogue.schema.passed_over.push_back(
        fmt::format("{}:{}: {}", origin.empty() ? std::string_view("SQL") : origin, line,
                    statement_opening(statement.substr(start))));
  };
  // Most statements of a dump name one relation or index: room for a name
  // each spares the name tables their growth, each a pass over all names.
  // A tree of many small files grows them as they fill.
  if (statements.size() > 1024) {
    catalogue.names.reserve(catalogue.names.size() + statements.size());
    catalogue.index_owners.reserve(catalogue.index_owners.size() + statements.size());
  }
  return apply_statement_texts(catalogue, statements, passed_over);
}

}  // namespace trob::ddl
