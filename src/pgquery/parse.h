#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pgquery/nodes.h"
#include "pgquery/scan.h"

namespace google::protobuf {
class Arena;
}  // namespace google::protobuf

namespace trob::pgquery {

// Why a text was not parsed.
struct ParseError {
  // The parser's own message ("syntax error at or near ...") or what kept the
  // text from the parser.
  std::string message;
  // Byte offset in the text at which the parser stopped, when it says.
  std::optional<std::size_t> position;
  // Whether PostgreSQL's grammar (or its scanner) refused the text, rather
  // than something that kept the text from it.
  bool by_grammar = false;
  bool operator==(const ParseError&) const = default;
};

class ParsedQuery;

// Parses SQL text with PostgreSQL's grammar. Fails when the parser refuses
// the text, when the text holds a NUL byte (the library reads C strings),
// when it nests too deeply to be parsed safely or when the tree cannot be
// decoded. A text of comments alone parses into no statement.
std::expected<ParsedQuery, ParseError> parse_query(std::string_view sql);

// parse_query for a text whose tokens are at hand (what scan_tokens gave for
// the same text), which the parser would otherwise scan once more for its
// measure of the text.
std::expected<ParsedQuery, ParseError> parse_query(std::string_view sql,
                                                   const std::optional<std::vector<Token>>& tokens);

// For a text long enough to be parsed in parts (hundreds of kilobytes of
// statements), parses it as parse_query would and hands its tree to `use` a
// part at a time: each part a run of whole statements, in order, whose
// positions are those of the whole text, kept until `use` returns. False,
// without a call, for a shorter text; false too when a part does not parse,
// and then what `use` was given is to be dropped and the text parsed whole,
// for its tree or its refusal.
bool parse_each_part(std::string_view sql, const std::vector<Token>& tokens,
                     const std::function<void(const pg_query::ParseResult&)>& use);

// parse_query without the reason.
std::optional<ParsedQuery> parse_sql(std::string_view sql);

// A decoded parse tree. The messages live in an arena that this value owns, so
// references into result() stay valid for as long as the value does.
class ParsedQuery {
 public:
  ParsedQuery(ParsedQuery&&) noexcept;
  ParsedQuery& operator=(ParsedQuery&&) noexcept;
  ParsedQuery(const ParsedQuery&) = delete;
  ParsedQuery& operator=(const ParsedQuery&) = delete;
  ~ParsedQuery();

  const pg_query::ParseResult& result() const { return *result_; }
  const pg_query::ParseResult* operator->() const { return result_; }

 private:
  friend struct ParseRun;
  ParsedQuery(std::unique_ptr<google::protobuf::Arena> arena, pg_query::ParseResult* result);

  std::unique_ptr<google::protobuf::Arena> arena_;
  pg_query::ParseResult* result_;
};

}  // namespace trob::pgquery
