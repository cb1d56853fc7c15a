#pragma once

#include <string>
#include <string_view>

namespace trob::schema {

// A canonical form of an SQL expression, for comparison only: white space
// dropped, lower-cased, casts and parentheses around plain atoms removed, so
// lower(email) and lower((email)::text) compare equal.
std::string normalize_expression(std::string_view expression);

}  // namespace trob::schema
