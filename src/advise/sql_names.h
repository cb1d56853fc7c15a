#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trob::advise {

// A name as it may stand in a statement that the user is asked to run. A
// plain lower-case identifier, or one already written in double quotes,
// stays as it is; anything else is double-quoted with its quotes doubled, so
// that no text read from a plan can end the statement or start another.
std::string sql_identifier(std::string_view name);

// The name always in double quotes, its own quotes doubled: for column names,
// whose letter case the statement must keep as the catalogue or plan gives it.
std::string sql_quoted_identifier(std::string_view name);

// Each name in double quotes, joined by ", ".
std::string sql_quoted_identifiers(const std::vector<std::string>& names);

// "schema.name", or the name alone, each part as `sql_identifier` writes it.
std::string sql_relation_name(const std::optional<std::string>& schema, std::string_view name);

// A text as a single-quoted SQL literal, its quotes doubled.
std::string sql_string_literal(std::string_view text);

}  // namespace trob::advise
