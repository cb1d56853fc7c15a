#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pgquery/nodes.h"

namespace trob::correlate {

// The last name part of every column reference in the tree, lower-cased; a
// reference ending in a star adds nothing.
std::set<std::string> collect_column_names(const pg_query::ParseResult& result);

// What one expression says, read from its subtree.
struct ExpressionFacts {
  // The smallest and the largest position recorded anywhere in it.
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
  // As collect_column_names gives them.
  std::set<std::string> columns;
  // Its constants as text (42, 1.5, abc, true), not those of its subqueries.
  // The elements of an array literal ('{1,2}') count one by one, so that an
  // IN list and the = ANY that the plan shows for it carry the same
  // constants. Parameters are left out: a plan's $1 may be a subquery's
  // result as well as the query's own parameter.
  std::set<std::string> constants;
};

ExpressionFacts expression_facts(const pg_query::Node& node);

// What kind of condition the expression is, so that two spellings of one
// condition compare equal: the operator's name for an operator ("=", "~~"),
// "= any" for IN and = ANY, "<> all" for NOT IN, "or", "is null" ...
std::string condition_operator(const pg_query::Node& node);

// The conjuncts of a condition: the arguments of its AND, nested ANDs
// flattened, or the condition itself.
std::vector<const pg_query::Node*> conjuncts(const pg_query::Node& condition);

// Whether an expression is, or directly holds through operators, casts or a
// select-list entry, a subquery.
bool expression_has_sublink(const pg_query::Node& node);

}  // namespace trob::correlate
