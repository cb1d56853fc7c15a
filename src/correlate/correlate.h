#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "correlate/correlation.h"
#include "model/plan.h"

namespace trob::correlate {

// Relates the query text to the plan: its clauses, which clauses each plan
// condition comes from, and the query's shape. The text is used as given
// (untrimmed); every offset refers to it. Absent only when the parser refuses
// the text.
std::optional<Correlation> correlate_query(const model::Plan& plan, std::string_view query_text);

// The lower-cased column names of a plan condition, read as the WHERE
// condition of a SELECT. Absent when it does not parse that way or names no
// column.
std::optional<std::set<std::string>> condition_columns(std::string_view condition);

}  // namespace trob::correlate
