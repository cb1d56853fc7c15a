#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pgquery/parse.h"
#include "pgquery/split.h"
#include "pgquery/walk.h"

namespace trob::pgquery {
namespace {

std::string_view context_word(StatementContext context) {
  switch (context) {
    case StatementContext::select:
      return "select";
    case StatementContext::data_modifying:
      return "dml";
    case StatementContext::other:
      return "other";
  }
  return "?";
}

// One line per node: depth, kind, context and the WHERE mark.
std::string render_walk(std::string_view sql) {
  const auto parsed = parse_sql(sql);
  if (!parsed) return "no parse\n";
  std::string out;
  for (const WalkedNode& w : walk_parse_tree(parsed->result())) {
    const auto* field = pg_query::Node::descriptor()->FindFieldByNumber(w.kind);
    out += fmt::format("{} {} {} {}{}\n", w.statement, w.depth,
                       field != nullptr ? field->message_type()->name() : "none",
                       context_word(w.context), w.in_where ? " where" : "");
  }
  return out;
}

std::string chain(std::string head, std::string_view link, int times) {
  for (int i = 0; i < times; ++i) head += link;
  return head;
}

TEST(ParseSql, AcceptsAndRefuses) {
  struct Case {
    std::string name;
    std::string sql;
    int statements;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"select", "select 1", 1},
      {"two statements", "select 1; update t set a = 2", 2},
      {"comment only", "-- nothing here", 0},
      {"empty", "", 0},
      {"syntax error", "select from where", -1},
      {"nul byte", std::string("select 1\0", 9), -1},
      {"a chain of 300 concatenations", chain("select a", " || a", 300), 1},
      {"a chain of 600 sums, read on a thread with a larger stack", chain("select a", " + a", 600),
       1},
      {"a chain of 9000 sums is too deep to decode", chain("select a", " + a", 9000), -1},
      {"a chain of 40000 sums is refused unread", chain("select a", " + a", 40000), -1},
      {"an escaped quote hides no chain from the measure", chain("select E'\\'', a", " + a", 40000),
       -1},
      {"100000 flat select-list entries", chain("select a", ", a", 100000), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_sql(c.sql);
    EXPECT_EQ(parsed ? parsed->result().stmts_size() : -1, c.statements);
  }
}

TEST(ParseSql, LocationsAreByteOffsets) {
  const std::string sql = "select 'é', x from t where y = 1";
  const auto parsed = parse_sql(sql);
  ASSERT_TRUE(parsed);
  const auto& select = parsed->result().stmts(0).stmt().select_stmt();
  EXPECT_EQ(select.target_list(1).res_target().val().column_ref().location(), sql.find("x from"));
  EXPECT_EQ(select.where_clause().a_expr().location(), sql.find('='));
}

TEST(SplitStatements, SpansOfEachStatement) {
  struct Case {
    std::string name;
    std::string sql;
    std::string expected;  // one "text|" per statement, or "fails"
  };
  const std::vector<Case> cases = {
      {"two statements", "create table a (x int);\ncreate table b (y int)",
       "create table a (x int)|\ncreate table b (y int)|"},
      {"last one runs to the end", "select 1;  select 2  ", "select 1|  select 2  |"},
      {"semicolon in a string", "select ';'; select 2;", "select ';'| select 2|"},
      {"a statement without a keyword dropped", "select 1; ; -- note\n", "select 1|"},
      {"does not need to parse", "create tabel x; select 1", "create tabel x| select 1|"},
      {"nul byte", std::string("select 1;\0select 2", 18), "fails"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spans = split_statements(c.sql);
    std::string got;
    if (!spans) {
      got = "fails";
    } else {
      for (const StatementSpan& span : *spans) {
        got += c.sql.substr(span.location, span.length) + "|";
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(WalkParseTree, BreadthFirstWithContextAndWhereMark) {
  struct Case {
    std::string name;
    std::string sql;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"where root and its operands marked, select list not", "select a from t where b = 1",
       "0 0 SelectStmt select\n"
       "0 1 ResTarget select\n"
       "0 1 RangeVar select\n"
       "0 1 A_Expr select where\n"
       "0 2 ColumnRef select\n"
       "0 2 String select where\n"
       "0 2 ColumnRef select where\n"
       "0 2 A_Const select where\n"
       "0 3 String select\n"
       "0 3 String select where\n"
       "0 3 Integer select where\n"},
      {"subquery in WHERE marks only its own WHERE",
       "delete from t where not x in (select y from u where z)",
       "0 0 DeleteStmt dml\n"
       "0 1 RangeVar dml\n"
       "0 1 BoolExpr dml where\n"
       "0 2 SubLink dml where\n"
       "0 3 ColumnRef dml where\n"
       "0 3 SelectStmt select where\n"
       "0 4 String dml where\n"
       "0 4 ResTarget select\n"
       "0 4 RangeVar select\n"
       "0 4 ColumnRef select where\n"
       "0 5 ColumnRef select\n"
       "0 5 String select where\n"
       "0 6 String select\n"},
      {"statement after statement; returning list in dml context",
       "select 1; update t set a = 2 returning *",
       "0 0 SelectStmt select\n"
       "0 1 ResTarget select\n"
       "0 2 A_Const select\n"
       "0 3 Integer select\n"
       "1 0 UpdateStmt dml\n"
       "1 1 RangeVar dml\n"
       "1 1 ResTarget dml\n"
       "1 1 ResTarget dml\n"
       "1 2 A_Const dml\n"
       "1 2 ColumnRef dml\n"
       "1 3 Integer dml\n"
       "1 3 A_Star dml\n"},
      {"join quals in FROM are not a WHERE", "select 1 from a join b on a.x = b.y",
       "0 0 SelectStmt select\n"
       "0 1 ResTarget select\n"
       "0 1 JoinExpr select\n"
       "0 2 A_Const select\n"
       "0 2 RangeVar select\n"
       "0 2 RangeVar select\n"
       "0 2 A_Expr select\n"
       "0 3 Integer select\n"
       "0 3 String select\n"
       "0 3 ColumnRef select\n"
       "0 3 ColumnRef select\n"
       "0 4 String select\n"
       "0 4 String select\n"
       "0 4 String select\n"
       "0 4 String select\n"},
      {"each branch of a union is a statement with its own WHERE",
       "select a from t where x union select b from u where y",
       "0 0 SelectStmt select\n"
       "0 1 SelectStmt select\n"
       "0 1 SelectStmt select\n"
       "0 2 ResTarget select\n"
       "0 2 RangeVar select\n"
       "0 2 ColumnRef select where\n"
       "0 2 ResTarget select\n"
       "0 2 RangeVar select\n"
       "0 2 ColumnRef select where\n"
       "0 3 ColumnRef select\n"
       "0 3 String select where\n"
       "0 3 ColumnRef select\n"
       "0 3 String select where\n"
       "0 4 String select\n"
       "0 4 String select\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_walk(c.sql), c.expected);
  }
}

TEST(WalkParseTree, DeepInputNeedsNoStack) {
  std::string sql = "select 1 where a";
  for (int i = 0; i < 900; ++i) sql += " + a";
  sql += " > 0";
  const auto parsed = parse_sql(sql);
  ASSERT_TRUE(parsed);
  const std::vector<WalkedNode> walked = walk_parse_tree(parsed->result());
  std::uint32_t deepest = 0;
  for (const WalkedNode& w : walked) deepest = std::max(deepest, w.depth);
  EXPECT_GT(deepest, 900u);
}

}  // namespace
}  // namespace trob::pgquery
