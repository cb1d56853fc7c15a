/*
 * Tables of inputs and expected text for two pure text functions: one reads column names out of a
 * plan's filter condition, the other writes a name so that it can stand in an SQL statement. Each
 * row is checked on its own, with the input in the trace.
 */
#include "advise/discards.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "advise/sql_names.h"

namespace trob::advise {
namespace {

// Equality columns come first whatever their place: a = 1, b > 2, t.c = 3 gives a, c, b. A
// repeated equality column stays twice, while the two bounds on x give it once. Expressions and
// lowercase "and" yield no further column.
TEST(SplitPredicateColumns, ReadsEqualityColumnsThenRangeColumns) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"((status)::text = 'open'::text)", "status"},
      {"(a = 1) AND (b > 2) AND (t.c = 3)", "a, c, b"},
      {"lower(email) = 'x'", ""},
      {"(lower((email)::text) = 'x'::text)", ""},
      {"((o.created_at)::date >= '2024-01-01'::date)", "created_at"},
      {"(\"Region\" = 7)", "Region"},
      {"((x >= 1) AND (x <= 5))", "x"},
      {"((a = 1) AND (b = 2) AND (a = 3))", "a, b, a"},
      {"(amount + tax > 100)", ""},
      {"(note ~~ 'urgent%'::text)", ""},
      {"(a = 1) and (b = 2)", "a"},
      {"", ""},
  };
  for (const auto& [condition, expected] : cases) {
    SCOPED_TRACE(condition);
    EXPECT_EQ(fmt::format("{}", fmt::join(split_predicate_columns(condition), ", ")), expected);
  }
}

// A name already well quoted is kept. One with a lone quote inside is quoted whole, so its outer
// quotes are doubled too.
TEST(SqlIdentifier, QuotesOnlyWhatIsNoPlainName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orders", "orders"},
      {"Orders", "\"Orders\""},  // unquoted, the server would fold it to orders
      {"order_items$2", "order_items$2"},
      {"bücher", "bücher"},
      {"\"Order Items\"", "\"Order Items\""},
      {"Order Items", "\"Order Items\""},
      {"orders; drop table users", "\"orders; drop table users\""},
      {"a\"b", "\"a\"\"b\""},
      {"\"a\"b\"", "\"\"\"a\"\"b\"\"\""},
      {"2024_events", "\"2024_events\""},
      {"", "\"\""},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sql_identifier(name), expected);
  }
}

}  // namespace
}  // namespace trob::advise
