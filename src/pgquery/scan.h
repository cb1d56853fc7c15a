#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "pgquery/nodes.h"

namespace trob::pgquery {

// One token of a text as PostgreSQL's scanner reads it, as byte offsets into
// the text: [start, end).
struct Token {
  std::size_t start = 0;
  std::size_t end = 0;
  pg_query::Token kind = pg_query::NUL;
  pg_query::KeywordKind keyword = pg_query::NO_KEYWORD;
  bool operator==(const Token&) const = default;
};

// The tokens of a text in order, comments left out. The scanner needs no
// grammar, so a text that does not parse still has tokens. Absent when the
// scanner fails (an unterminated quote or comment) or the text holds a NUL
// byte.
std::optional<std::vector<Token>> scan_tokens(std::string_view sql);

}  // namespace trob::pgquery
