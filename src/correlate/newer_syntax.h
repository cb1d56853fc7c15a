#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trob::correlate {

// The construct of a release after PostgreSQL 15 that stands where that
// release's grammar stopped reading `text` at byte `position` ("JSON_TABLE",
// "IS JSON", "MERGE ... RETURNING"), or absent where nothing known stands
// there. libpg_query here reads PostgreSQL 15's grammar, so valid SQL of a
// newer server is refused by it; naming the construct keeps trob from
// calling that SQL wrong.
std::optional<std::string> newer_construct(std::string_view text, std::size_t position);

}  // namespace trob::correlate
