/*
 * Pins the JSON text of clauses, attributions and query shape by comparing whole documents, so a
 * change in key order, indentation or null handling shows up as a failure. Values are built by
 * hand and passed to the serializers, which write into a JsonWriter; no SQL or plan is parsed
 * here. The first test covers the two word tables of the clause kinds instead.
 */
#include "correlate/correlation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trob::correlate {
namespace {

TEST(ClauseKind, WordsAndDisplayTexts) {
  std::string out;
  // The list is written by hand, so a new kind is covered once it is added both here and to the
  // expected text.
  for (auto kind : {ClauseKind::where, ClauseKind::join_on, ClauseKind::having,
                    ClauseKind::order_by, ClauseKind::group_by}) {
    out += std::string(word(kind)) + " = " + std::string(clause_kind_display(kind)) + "\n";
  }
  EXPECT_EQ(out,
            "where = WHERE\n"
            "join_on = JOIN ... ON\n"
            "having = HAVING\n"
            "order_by = ORDER BY\n"
            "group_by = GROUP BY\n");
}

std::string to_json(const Correlation& c) {
  util::JsonWriter w;
  serialize_correlation(w, c);
  // finish() is called on an rvalue, so the writer is spent here and must not be used again.
  return std::move(w).finish();
}

TEST(SerializeCorrelation, EmptyCorrelationWritesEveryKey) {
  // Unset limit and offset come out as null, an empty list as [] and the empty attribution map as
  // {}.
  EXPECT_EQ(to_json({}), R"doc({
  "clauses": [],
  "attributions": {},
  "shape": {
    "selects_star": false,
    "has_distinct": false,
    "has_join": false,
    "offset": null,
    "limit": null,
    "function_wrapped_predicates": [],
    "leading_wildcard_patterns": [],
    "has_not_in_subquery": false,
    "select_list_subqueries": 0,
    "has_top_level_or": false
  }
})doc");
}

// The record of "SELECT * FROM t WHERE a = 1 AND b = 2 ORDER BY c LIMIT 5"
// against a plan whose node 12 filters on both conditions and node 3 sorts.
TEST(SerializeCorrelation, AttributionsKeyedByIdInNumericOrder) {
  // The last field is a zero-based offset into the query: "SELECT * FROM t WHERE " is 22
  // characters long, which puts "a = 1" at 22, "b = 2" at 32 and the sort key at 47.
  const Clause a{ClauseKind::where, "a = 1", {"a"}, 22};
  const Clause b{ClauseKind::where, "b = 2", {"b"}, 32};
  const Clause c{ClauseKind::order_by, "c", {"c"}, 47};
  Correlation correlation;
  correlation.clauses = {a, b, c};
  // Node 12 is filled in before node 3, yet 3 is expected first. Sorting the keys as text would
  // put "12" before "3".
  correlation.attributions[12] = {{"Filter", "((a = 1) AND (b = 2))", a},
                                  {"Filter", "((a = 1) AND (b = 2))", b}};
  correlation.attributions[3] = {{"Index Cond", "(c > 0)", c}};
  correlation.shape.selects_star = true;
  correlation.shape.limit = 5;
  // The shape is set by hand and goes beyond the quoted query; the negative offset checks that the
  // sign is kept.
  correlation.shape.offset = -1;
  correlation.shape.function_wrapped_predicates = {"lower(email) = 'x'"};
  correlation.shape.leading_wildcard_patterns = {"%son"};
  correlation.shape.select_list_subqueries = 2;
  // The indentation is that of a clause nested in an attribution, so this text can't be reused for
  // the less indented "clauses" list.
  const std::string clause_a = R"doc({
          "kind": "where",
          "text": "a = 1",
          "columns": [
            "a"
          ],
          "start": 22
        })doc";
  EXPECT_EQ(to_json(correlation), R"doc({
  "clauses": [
    {
      "kind": "where",
      "text": "a = 1",
      "columns": [
        "a"
      ],
      "start": 22
    },
    {
      "kind": "where",
      "text": "b = 2",
      "columns": [
        "b"
      ],
      "start": 32
    },
    {
      "kind": "order_by",
      "text": "c",
      "columns": [
        "c"
      ],
      "start": 47
    }
  ],
  "attributions": {
    "3": [
      {
        "condition_kind": "Index Cond",
        "condition": "(c > 0)",
        "clause": {
          "kind": "order_by",
          "text": "c",
          "columns": [
            "c"
          ],
          "start": 47
        }
      }
    ],
    "12": [
      {
        "condition_kind": "Filter",
        "condition": "((a = 1) AND (b = 2))",
        "clause": )doc" + clause_a + R"doc(
      },
      {
        "condition_kind": "Filter",
        "condition": "((a = 1) AND (b = 2))",
        "clause": {
          "kind": "where",
          "text": "b = 2",
          "columns": [
            "b"
          ],
          "start": 32
        }
      }
    ]
  },
  "shape": {
    "selects_star": true,
    "has_distinct": false,
    "has_join": false,
    "offset": -1,
    "limit": 5,
    "function_wrapped_predicates": [
      "lower(email) = 'x'"
    ],
    "leading_wildcard_patterns": [
      "%son"
    ],
    "has_not_in_subquery": false,
    "select_list_subqueries": 2,
    "has_top_level_or": false
  }
})doc");
}

TEST(SerializeClause, ColumnsInAscendingBytewiseOrder) {
  util::JsonWriter w;
  // The columns are given out of order. By byte value "Z" (0x5A) precedes "c" (0x63) and "i"
  // (0x69); an order that ignored case would put it last.
  serialize_clause(w, {ClauseKind::join_on, "o.customer_id = c.ID", {"id", "customer_id", "Z"}, 0});
  EXPECT_EQ(w.text(), R"doc({
  "kind": "join_on",
  "text": "o.customer_id = c.ID",
  "columns": [
    "Z",
    "customer_id",
    "id"
  ],
  "start": 0
})doc");
}

}  // namespace
}  // namespace trob::correlate
