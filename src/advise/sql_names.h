#pragma once

#include <string>
#include <string_view>

namespace trob::advise {

// A name as it may stand in a statement that the user is asked to run. A
// plain lower-case identifier, or one already written in double quotes,
// stays as it is; anything else is double-quoted with its quotes doubled, so
// that no text read from a plan can end the statement or start another.
std::string sql_identifier(std::string_view name);

}  // namespace trob::advise
