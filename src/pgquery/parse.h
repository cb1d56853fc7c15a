#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "pgquery/nodes.h"

namespace google::protobuf {
class Arena;
}  // namespace google::protobuf

namespace trob::pgquery {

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
  friend std::optional<ParsedQuery> parse_sql(std::string_view sql);
  ParsedQuery(std::unique_ptr<google::protobuf::Arena> arena, pg_query::ParseResult* result);

  std::unique_ptr<google::protobuf::Arena> arena_;
  pg_query::ParseResult* result_;
};

// Parses SQL text with PostgreSQL's grammar. Absent when the parser refuses
// the text, when the text holds a NUL byte (the library reads C strings) or
// when the tree cannot be decoded. A text of comments alone parses into no
// statement.
std::optional<ParsedQuery> parse_sql(std::string_view sql);

}  // namespace trob::pgquery
