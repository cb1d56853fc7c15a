#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "advise/rule.h"
#include "model/plan.h"

namespace trob::advise {

// Why an index or bitmap heap scan looks like it lacks a column: it fetched
// many rows and its filter threw nearly all of them away.
struct DiscardsEvidence {
  // What the index answered.
  std::string condition;
  std::string filter;
  // The plan's "Heap Blocks" text, when it printed one.
  std::optional<std::string> heap_blocks;
  double rows_read = 0;
  double rows_kept = 0;
  double rows_removed = 0;
  bool operator==(const DiscardsEvidence&) const = default;
};

// Present when the node is an index or bitmap heap scan that read at least
// 1000 rows, kept under a tenth of them and filtered on a readable column.
std::optional<DiscardsEvidence> discards_evidence(const RuleInput& input,
                                                  const model::PlanNode& node);

// One conjunct of a plan condition, as an index would see it.
struct PredicateTerm {
  enum class Kind { equality, range, containment, other };
  Kind kind = Kind::other;
  // The bare column it tests; absent for an expression.
  std::optional<std::string> column;
  bool operator==(const PredicateTerm&) const = default;
};

// The conjuncts of a plan condition (split at " AND "), in order.
std::vector<PredicateTerm> read_predicate_terms(std::string_view condition);

// The columns a plan condition compares: equality columns first, then range
// columns, neighbouring repeats collapsed.
std::vector<std::string> split_predicate_columns(std::string_view condition);

}  // namespace trob::advise
