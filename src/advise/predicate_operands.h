#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trob::advise {

// What one comparison of a plan condition compares on its left: a bare
// column (possibly cast, as `(status)::text`), or an expression over columns.
struct ComparedOperand {
  std::string text;  // as the plan writes it, outer parentheses removed
  bool is_column = false;
  std::string op;     // the comparison operator, without its blanks ("=")
  std::string other;  // what it is compared with, outer parentheses removed
  bool operator==(const ComparedOperand&) const = default;
};

// The left operands of the comparisons joined by " AND " in a plan
// condition, in order; a piece without a comparison operator gives none.
std::vector<ComparedOperand> compared_operands(std::string_view condition);

// The columns of a scan's condition that are compared for equality with a
// value from outside the scan: a column qualified by a name not in `own`
// (the scan's relation and alias), or a parameter ($1). These are what a
// correlated subquery looks its rows up by.
std::vector<std::string> outer_equality_columns(std::string_view condition,
                                                const std::vector<std::string>& own);

// The expression as a CREATE STATISTICS or CREATE INDEX statement may carry
// it: every "name." qualifier in `qualifiers` removed (a query's alias names
// nothing in DDL), and present only when PostgreSQL is sure to accept it
// there, whatever the column types. That takes functions and operators that
// are immutable for every type they usually meet (lower, `->>`, arithmetic),
// casts only of quoted literals (a cast of a column, such as a timestamptz
// to date, may depend on the session), and a text that cannot end the
// statement: quotes and parentheses balanced, no ";" and no comment outside
// a literal.
std::optional<std::string> statement_expression(std::string_view operand,
                                                const std::vector<std::string>& qualifiers);

}  // namespace trob::advise
