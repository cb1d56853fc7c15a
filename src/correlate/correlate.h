#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "correlate/correlation.h"
#include "model/plan.h"

namespace trob::correlate {

// A correlation, and a note for every part of the query text that was not
// used ("the query text was not used: ...").
struct CorrelationOutcome {
  std::optional<Correlation> correlation;
  std::vector<std::string> notes;
};

// Relates the query text to the plan: its clauses, which clauses each plan
// condition comes from, and the query's shape. The text is used as given
// (untrimmed); every offset refers to it. A statement that does not parse is
// left out with a note and the others are used; without any statement that
// parses there is no correlation.
CorrelationOutcome correlate_query_text(const model::Plan& plan, std::string_view query_text);

// The correlation alone.
std::optional<Correlation> correlate_query(const model::Plan& plan, std::string_view query_text);

// The lower-cased column names of a plan condition, read as the WHERE
// condition of a SELECT. Absent when it does not parse that way or names no
// column.
std::optional<std::set<std::string>> condition_columns(std::string_view condition);

}  // namespace trob::correlate
