#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trob::snapshot {

// The read-only script: its comment, the transaction that pins the
// search_path and the client encoding, and in it the statement that returns a
// whole snapshot document as one text column named "snapshot". Its
// wanted-relations expression is the one part that ever changes.
extern const std::string_view COLLECTOR_SQL;

// Where the statement begins in the script, and how it ends.
inline constexpr std::string_view COLLECTOR_STATEMENT_START = "with wanted as (";
inline constexpr std::string_view COLLECTOR_STATEMENT_END = ") as snapshot;\n";

// The statement alone, for a session that makes the script's settings in its
// own transaction.
std::string_view collector_statement();

// The script's opening, from its "begin;" to the statement: the transaction
// and the settings the statement runs under.
std::string_view collector_settings();

// The wanted-relations expression as it stands in COLLECTOR_SQL: an empty
// array, which collects every relation the role can read.
inline constexpr std::string_view COLLECTOR_PLACEHOLDER = "'{}'::pg_catalog.text[]";

// The script to print: COLLECTOR_SQL unchanged without relations, else with
// the relations written into its wanted-relations expression as literals.
std::string collector_script(const std::vector<std::string>& relations);

// The text as an SQL string literal that reads back as exactly that text
// whatever standard_conforming_strings is set to.
std::string escape_sql_literal(std::string_view text);

}  // namespace trob::snapshot
