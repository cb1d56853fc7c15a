#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace trob::pgquery {

// One statement of a text, as byte offsets into it.
struct StatementSpan {
  std::size_t location = 0;
  // Already resolved: a statement that runs to the end of the text has the
  // length that reaches there.
  std::size_t length = 0;
  bool operator==(const StatementSpan&) const = default;
};

// Splits a text into statements with PostgreSQL's scanner, which does not
// need the statements to parse. A statement without any keyword (a lone comment,
// a stray ";") yields no statement. Absent when the scanner fails or the text
// holds a NUL byte.
std::optional<std::vector<StatementSpan>> split_statements(std::string_view sql);

}  // namespace trob::pgquery
