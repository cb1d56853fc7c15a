#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/plan.h"
#include "util/json_writer.h"

namespace trob::correlate {

enum class ClauseKind { where, join_on, having, order_by, group_by };

// The JSON word ("join_on").
std::string_view word(ClauseKind kind);
// How people see it ("JOIN ... ON").
std::string_view clause_kind_display(ClauseKind kind);

// One condition or sort item of the query: a conjunct of a WHERE, JOIN ... ON
// or HAVING condition, of the statement or of any subquery in it, or an ORDER
// BY item.
struct Clause {
  ClauseKind kind = ClauseKind::where;
  // Exactly as the query text has it, from its first token to its last.
  std::string text;
  // Lower-cased column names; never empty.
  std::set<std::string> columns;
  // Byte offset in the query text.
  std::uint64_t start = 0;
  bool operator==(const Clause&) const = default;
};

// A plan condition traced back to a clause of the query.
struct Attribution {
  // "Filter", "Index Cond", "Recheck Cond", "Join Filter", "Hash Cond" or "Merge Cond".
  std::string condition_kind;
  // Exactly as the plan node holds it.
  std::string condition;
  // A copy, not a reference into Correlation::clauses.
  Clause clause;
  bool operator==(const Attribution&) const = default;
};

// Query-level facts that the query rules read.
struct QueryShape {
  bool selects_star = false;
  bool has_distinct = false;
  bool has_join = false;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
  std::vector<std::string> function_wrapped_predicates;
  std::vector<std::string> leading_wildcard_patterns;
  bool has_not_in_subquery = false;
  std::uint64_t select_list_subqueries = 0;
  bool has_top_level_or = false;
  // Not written to the JSON document: what the rules need beside the facts
  // above. The wrapped operand of each function-wrapped predicate, in the same
  // order: the expression an index would have to hold.
  std::vector<std::string> function_wrapped_operands;
  // For each leading-wildcard pattern, in the same order: the text of its LIKE
  // and of what the LIKE tests.
  std::vector<std::string> leading_wildcard_predicates;
  std::vector<std::string> leading_wildcard_operands;
  // The lower-cased names and aliases of the relations whose columns a star in
  // a select list selects.
  std::set<std::string> star_relations;
  bool operator==(const QueryShape&) const = default;
};

struct Correlation {
  // Ascending by start; starts are unique.
  std::vector<Clause> clauses;
  // Only nodes with at least one attribution have an entry.
  std::map<model::NodeId, std::vector<Attribution>> attributions;
  QueryShape shape;
  bool operator==(const Correlation&) const = default;
};

void serialize_clause(util::JsonWriter& out, const Clause& clause);
void serialize_correlation(util::JsonWriter& out, const Correlation& correlation);

}  // namespace trob::correlate
