#include "snapshot/collector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.h"

namespace trob::snapshot {
namespace {

TEST(CollectorScript, ReadsAsOneCommentedStatement) {
  const std::vector<std::string_view> lines = util::split_lines(COLLECTOR_SQL);
  ASSERT_GT(lines.size(), 20u);
  EXPECT_EQ(lines[0], "-- trob snapshot collector.");
  for (std::size_t i = 0; i < 21; ++i) {
    EXPECT_TRUE(lines[i].starts_with("--")) << "line " << i + 1 << ": " << lines[i];
  }
  EXPECT_EQ(lines[21], "");
  EXPECT_TRUE(COLLECTOR_SQL.ends_with(";\n"));
  const std::size_t placeholder = COLLECTOR_SQL.find(COLLECTOR_PLACEHOLDER);
  ASSERT_NE(placeholder, std::string_view::npos);
  EXPECT_EQ(COLLECTOR_SQL.find(COLLECTOR_PLACEHOLDER, placeholder + 1), std::string_view::npos);
  // The settings come first, in the transaction the statement runs in, and
  // the live session makes the same ones itself before the statement alone.
  EXPECT_EQ(collector_settings(),
            "begin;\nset local search_path = pg_catalog, pg_temp;\n"
            "set local client_encoding = 'UTF8';\n\n");
  EXPECT_LT(COLLECTOR_SQL.find(collector_settings()),
            COLLECTOR_SQL.find(COLLECTOR_STATEMENT_START));
  EXPECT_TRUE(collector_statement().starts_with(COLLECTOR_STATEMENT_START));
  EXPECT_TRUE(COLLECTOR_SQL.ends_with(std::string(collector_statement()) + "\ncommit;\n"));
  EXPECT_NE(collector_statement().find(COLLECTOR_PLACEHOLDER), std::string_view::npos);
}

TEST(CollectorScript, WritesTheRelationsIntoTheWantedLine) {
  struct Case {
    std::string name;
    std::vector<std::string> relations;
    std::string wanted_line;
  };
  const std::vector<Case> cases = {
      {"every relation",
       {},
       "select pg_catalog.lower(name) as name from pg_catalog.unnest('{}'::pg_catalog.text[]) as "
       "name"},
      {"bare and qualified",
       {"orders", "public.customers"},
       "select pg_catalog.lower(name) as name from pg_catalog.unnest(array['orders', "
       "'public.customers']::pg_catalog.text[]) as name"},
      {"quote doubled, case and duplicates kept",
       {"O'Brien.t", "Orders", "Orders"},
       "select pg_catalog.lower(name) as name from pg_catalog.unnest(array['O''Brien.t', "
       "'Orders', 'Orders']::pg_catalog.text[]) as name"},
      {"backslash in the escape form",
       {"a\\b", "c'\\"},
       "select pg_catalog.lower(name) as name from pg_catalog.unnest(array[E'a\\\\b', "
       "E'c''\\\\']::pg_catalog.text[]) as name"},
  };
  const std::string_view before =
      COLLECTOR_SQL.substr(0, COLLECTOR_SQL.find("select pg_catalog.lower(name)"));
  const std::string_view after = COLLECTOR_SQL.substr(COLLECTOR_SQL.find(" as name\n") + 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collector_script(c.relations),
              std::string(before) + c.wanted_line + std::string(after));
  }
  EXPECT_EQ(collector_script({}), COLLECTOR_SQL);
}

TEST(EscapeSqlLiteral, QuotesTheTextSoItReadsBackUnchanged) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orders", "'orders'"},
      {"", "''"},
      {"O'Brien", "'O''Brien'"},
      {"''", "''''''"},
      {"a\\b", "E'a\\\\b'"},
      {"x\\'); drop table t; --", "E'x\\\\''); drop table t; --'"},
      {"Grüße \"q\"", "'Grüße \"q\"'"},
  };
  for (const auto& [text, literal] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(escape_sql_literal(text), literal);
  }
}

}  // namespace
}  // namespace trob::snapshot
