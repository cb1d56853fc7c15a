/*
 * Checks the text work behind advice on indexes over expressions: taking table names off columns,
 * judging whether an expression is immutable and so fit for an index, and turning a truncated date
 * comparison into a range that a plain index can serve. The functions take SQL text, and the
 * judgement also takes an optional relation that supplies column types. Where an answer cannot be
 * given they leave the text alone, say unknown or return nothing, and the tables hold cases of
 * each.
 */
#include "advise/index_expression.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trob::advise {
namespace {

// The same dotted form means different things by position. Before a parenthesis, after :: or after
// AS it names a function or type and keeps its schema, as pg_catalog.lower does; elsewhere it is a
// column and keeps just its last part, so public.t.a becomes a.
TEST(StripColumnQualifiers, LeavesColumnsBareAndNamesOfFunctionsAndTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lower(c.email)", "lower(email)"},
      {"date_trunc('day'::text, t.opened_at)", "date_trunc('day'::text, opened_at)"},
      {"public.t.a + s.b", "a + b"},
      {"pg_catalog.lower(c.name)", "pg_catalog.lower(name)"},
      {"(c.data ->> 'k'::text)::pg_catalog.numeric", "(data ->> 'k'::text)::pg_catalog.numeric"},
      {"CAST(o.id AS pg_catalog.text)", "CAST(id AS pg_catalog.text)"},
      {"\"T\".\"Mixed Case\"", "\"Mixed Case\""},
      {"o.amount DESC", "amount DESC"},
      {"lower(email)", "lower(email)"},
      // A text that does not scan is left as it is.
      {"lower('open", "lower('open"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_column_qualifiers(in), out) << in;
}

// The relation has a column for each type that matters. Note that d is a timestamptz under its
// short name, not a date, so CAST(d AS date) depends on the session's time zone just as date(ts)
// does.
TEST(ExpressionImmutability, FollowsTheTypesOfTheArguments) {
  schema::Relation t;
  t.name = "t";
  for (const auto& [name, type] :
       std::vector<std::pair<std::string, std::string>>{{"ts", "timestamp with time zone"},
                                                        {"plain", "timestamp without time zone"},
                                                        {"d", "timestamptz"},
                                                        {"email", "text"},
                                                        {"id", "integer"}}) {
    schema::Column column;
    column.name = name;
    column.type_name = type;
    t.columns.push_back(std::move(column));
  }
  struct Case {
    std::string expression;
    bool with_relation;
    Immutability expected;
  };
  // Each verdict as PostgreSQL 15 gives it for CREATE INDEX on such a table.
  const std::vector<Case> cases = {
      {"date_trunc('day', ts)", true, Immutability::not_immutable},
      {"date_trunc('day', plain)", true, Immutability::immutable},
      {"date_trunc('day', ts, 'UTC')", true, Immutability::immutable},
      {"date(ts)", true, Immutability::not_immutable},
      {"date(plain)", true, Immutability::immutable},
      {"ts::date", true, Immutability::not_immutable},
      {"CAST(d AS date)", true, Immutability::not_immutable},
      {"ts::text", true, Immutability::not_immutable},
      {"plain::timestamptz", true, Immutability::not_immutable},
      {"CAST(id AS text)", true, Immutability::immutable},
      {"lower(email)", true, Immutability::immutable},
      {"lower(email)", false, Immutability::immutable},
      {"extract(year from ts)", true, Immutability::not_immutable},
      {"now() - ts", true, Immutability::not_immutable},
      {"ts > current_date", true, Immutability::not_immutable},
      {"my_function(email)", true, Immutability::unknown},
      // Without the column's type, a date function may be either.
      {"date_trunc('month', created_at)", false, Immutability::not_immutable},
      {"CAST(id AS text)", false, Immutability::unknown},
  };
  for (const Case& c : cases) {
    // A null relation means the column types are not known. lower(email) is judged immutable
    // either way, whereas CAST(id AS text) drops from immutable to unknown without the types.
    EXPECT_EQ(expression_immutability(c.expression, c.with_relation ? &t : nullptr), c.expected)
        << c.expression << (c.with_relation ? " with types" : " without types");
  }
}

// The range is half open, so every time of day within the last day is included: date(created_at) =
// '2024-03-15' becomes >= the 15th and < the 16th. The upper bound is one unit later by the
// calendar, which the cases push over a year's end and into 29 February 2024. A date that does not
// exist, such as 30 February, gives no rewrite.
TEST(RangeRewrite, TurnsATruncationToOneDateIntoARange) {
  struct Case {
    std::string predicate;
    std::string operand;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"date(created_at) = '2024-03-15'", "date(created_at)",
       "created_at >= '2024-03-15' and created_at < '2024-03-16'"},
      {"date_trunc('day', t.opened_at) = '2024-05-05'", "date_trunc('day', t.opened_at)",
       "t.opened_at >= '2024-05-05' and t.opened_at < '2024-05-06'"},
      {"created_at::date = '2023-12-31'", "created_at::date",
       "created_at >= '2023-12-31' and created_at < '2024-01-01'"},
      {"CAST(ts AS date) = '2024-02-28'", "CAST(ts AS date)",
       "ts >= '2024-02-28' and ts < '2024-02-29'"},
      {"date_trunc('month', ts) = '2024-12-01'", "date_trunc('month', ts)",
       "ts >= '2024-12-01' and ts < '2025-01-01'"},
      {"date_trunc('year', ts) = '2024-01-01 00:00:00'", "date_trunc('year', ts)",
       "ts >= '2024-01-01' and ts < '2025-01-01'"},
      // A month truncation is never the 15th; other comparisons, other units
      // and other shapes are left alone.
      {"date_trunc('month', ts) = '2024-12-15'", "date_trunc('month', ts)", std::nullopt},
      {"date(ts) > '2024-03-15'", "date(ts)", std::nullopt},
      {"date_trunc('hour', ts) = '2024-03-15'", "date_trunc('hour', ts)", std::nullopt},
      {"lower(email) = 'x'", "lower(email)", std::nullopt},
      {"date(ts) = '2024-02-30'", "date(ts)", std::nullopt},
  };
  for (const Case& c : cases) {
    // The operand is passed exactly as it is spelled in the predicate, qualifier included, and
    // t.opened_at keeps its qualifier in the result.
    EXPECT_EQ(range_rewrite(c.predicate, c.operand), c.expected) << c.predicate;
  }
}

}  // namespace
}  // namespace trob::advise
