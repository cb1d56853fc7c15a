#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "schema/schema.h"

namespace trob::advise {

// The expression with every column reference stripped of the relation or
// alias that qualifies it (`lower(c.email)` becomes `lower(email)`): a CREATE
// INDEX or CREATE STATISTICS names one table, and a query's alias is unknown
// there. Qualified function and type names stay. The text unchanged when it
// does not scan.
std::string strip_column_qualifiers(std::string_view expression);

// Whether PostgreSQL takes the expression as an index key: every function and
// cast in it must be immutable for the types of its arguments.
enum class Immutability {
  immutable,
  // Refused: "functions in index expression must be marked IMMUTABLE".
  not_immutable,
  // A function trob does not know; the server decides.
  unknown,
};

// The relation gives the columns' types; without it, a date or time function
// whose verdict turns on its argument's type (date_trunc of a timestamptz is
// not immutable, of a timestamp it is) counts as not immutable.
Immutability expression_immutability(std::string_view expression, const schema::Relation* relation);

// A predicate that wraps a date or time column in a day, month or year
// truncation and compares it with one date, rewritten as the range on the
// bare column that an ordinary index serves: `date(created_at) = '2024-03-15'`
// gives "created_at >= '2024-03-15' and created_at < '2024-03-16'". Absent
// for any other predicate.
std::optional<std::string> range_rewrite(std::string_view predicate, std::string_view operand);

// The column a range rewrite leaves bare, by the same reading.
std::optional<std::string> range_rewrite_column(std::string_view operand);

}  // namespace trob::advise
