/*
 * Writes a correlation as JSON and gives each clause kind its two spellings. Output runs top down:
 * the outer object opens, then clauses, attributions and shape follow in that order. One clause
 * writer serves both the clause list and the clause nested in each attribution, so the two have
 * the same form.
 */
#include "correlate/correlation.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>

namespace trob::correlate {

namespace {

struct ClauseKindNames {
  std::string_view word;
  std::string_view display;
};

// Row order must match the declaration order of ClauseKind, because both lookups index by the
// enum's numeric value: join_on is 1 and picks the second row. A new kind needs its row at the
// same position.
constexpr std::array<ClauseKindNames, 5> CLAUSE_KIND_NAMES = {{
    {"where", "WHERE"},
    {"join_on", "JOIN ... ON"},
    {"having", "HAVING"},
    {"order_by", "ORDER BY"},
    {"group_by", "GROUP BY"},
}};

// Every key is written in this fixed order. offset and limit are passed on as optionals, so the
// writer decides how an absent one looks.
void serialize_shape(util::JsonWriter& out, const QueryShape& shape) {
  out.begin_object();
  out.key("selects_star").value(shape.selects_star);
  out.key("has_distinct").value(shape.has_distinct);
  out.key("has_join").value(shape.has_join);
  out.key("offset").value(shape.offset);
  out.key("limit").value(shape.limit);
  out.key("function_wrapped_predicates").value(shape.function_wrapped_predicates);
  out.key("leading_wildcard_patterns").value(shape.leading_wildcard_patterns);
  out.key("has_not_in_subquery").value(shape.has_not_in_subquery);
  out.key("select_list_subqueries").value(shape.select_list_subqueries);
  out.key("has_top_level_or").value(shape.has_top_level_or);
  out.end_object();
}

}  // namespace

std::string_view word(ClauseKind kind) {
  return CLAUSE_KIND_NAMES[static_cast<std::size_t>(kind)].word;
}

std::string_view clause_kind_display(ClauseKind kind) {
  return CLAUSE_KIND_NAMES[static_cast<std::size_t>(kind)].display;
}

void serialize_clause(util::JsonWriter& out, const Clause& clause) {
  out.begin_object();
  out.key("kind").value(word(clause.kind));
  out.key("text").value(clause.text);
  out.key("columns").begin_array();
  for (const auto& column : clause.columns) out.value(column);
  out.end_array();
  out.key("start").value(clause.start);
  out.end_object();
}

void serialize_correlation(util::JsonWriter& out, const Correlation& correlation) {
  out.begin_object();
  out.key("clauses").begin_array();
  for (const auto& clause : correlation.clauses) serialize_clause(out, clause);
  out.end_array();
  // The map is keyed by number, so its order is the numeric order the
  // document asks for even though the keys are written as text.
  out.key("attributions").begin_object();
  for (const auto& [node, attributions] : correlation.attributions) {
    out.key(fmt::format("{}", node)).begin_array();
    for (const auto& a : attributions) {
      out.begin_object();
      out.key("condition_kind").value(a.condition_kind);
      out.key("condition").value(a.condition);
      // The key stays open here because serialize_clause writes the whole object that becomes its
      // value.
      out.key("clause");
      serialize_clause(out, a.clause);
      out.end_object();
    }
    out.end_array();
  }
  out.end_object();
  out.key("shape");
  serialize_shape(out, correlation.shape);
  out.end_object();
}

}  // namespace trob::correlate
