#pragma once

#include <string>
#include <string_view>

namespace trob::schema {

// A canonical form of an SQL expression, for comparison only: parsed and
// written back in one style where it parses, then white space dropped and
// lower-cased outside quotes, casts and parentheses around plain atoms
// removed, so lower(email) and lower((email)::text) compare equal while
// data->>'Status' and data->>'status' do not.
std::string normalize_expression(std::string_view expression);

}  // namespace trob::schema
