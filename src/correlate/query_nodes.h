#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "pgquery/nodes.h"

namespace trob::correlate {

// The last name part of every column reference in the tree, lower-cased; a
// reference ending in a star adds nothing.
std::set<std::string> collect_column_names(const pg_query::ParseResult& result);

// The node's own position, for the expression kinds whose position counts:
// BoolExpr, SubLink, ColumnRef, ParamRef, A_Expr, TypeCast, FuncCall, A_Const.
std::optional<std::uint64_t> own_location(const pg_query::Node& node);

// The smallest known position in an expression, looking through boolean and
// operator expressions, function arguments and casts only.
std::optional<std::uint64_t> min_node_location(const pg_query::Node& node);

// Whether an expression is, or directly holds through operators, casts or a
// select-list entry, a subquery.
bool expression_has_sublink(const pg_query::Node& node);

}  // namespace trob::correlate
