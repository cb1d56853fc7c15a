/*
 * Tests that parsing, token scanning, statement splitting and the tree walk give the expected
 * results on small SQL texts and on generated texts nested or listed thousands deep. Most tests
 * loop over a local table of named cases and put the name in a SCOPED_TRACE, so a failure says
 * which row broke. Where a result has several parts, it is rendered to one string and compared
 * whole, which checks order and content together. The tree-walk tests need a parsed tree first,
 * while the splitter and scanner work straight on the text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pgquery/parse.h"
#include "pgquery/scan.h"
#include "pgquery/split.h"
#include "pgquery/walk.h"

namespace trob::pgquery {
namespace {

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// context. The words returned here are part of the expected walk texts below; changing one means
// changing those too.
std::string_view context_word(StatementContext context) {
  switch (context) {
    case StatementContext::select:
      return "select";
    case StatementContext::data_modifying:
      return "dml";
    case StatementContext::other:
      return "other";
  }
  // Reached only by a value that matches no case; without it control would run off the end of a
  // function that must return a value.
  return "?";
}

// One line per node: depth, kind, context and the WHERE mark.
std::string render_walk(std::string_view sql) {
  const auto parsed = parse_sql(sql);
  // No expected walk contains this line, so a case whose SQL is refused fails with a readable
  // difference instead of reading an absent result.
  if (!parsed) return "no parse\n";
  std::string out;
  for (const WalkedNode& w : walk_parse_tree(parsed->result())) {
    // A node's kind is used as a field number of the Node message, and the field's message type
    // gives the printed name, such as SelectStmt. A number without a field gives a null
    // descriptor, printed as "none".
    const auto* field = pg_query::Node::descriptor()->FindFieldByNumber(w.kind);
    out += fmt::format("{} {} {} {}{}\n", w.statement, w.depth,
                       field != nullptr ? field->message_type()->name() : "none",
                       context_word(w.context), w.in_where ? " where" : "");
  }
  return out;
}

// Appends link to head the given number of times, so the result holds one operand more than links:
// 1999 UNION ALL links after a first select make 2000 branches. With an empty head it gives just
// the repeated closers, which must match the count of the openers before them.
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
  // The long cases come in two kinds. Chains that nest, such as sums, casts or NOTs, pass at 9000
  // or 10000 links and are refused at 30000 or more; flat lists of entries, ANDs or ORs must pass
  // at 20000 and beyond. In the escaped quote case, a measure that took the backslash for plain
  // text would end the string early, open another at the next quote and miss the 40000 sums inside
  // it.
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
      {"a chain of 9000 sums, nested 9000 deep", chain("select a", " + a", 9000), 1},
      {"a chain of 10000 concatenations", chain("select a", " || a", 10000), 1},
      {"a chain of 40000 sums is refused unread", chain("select a", " + a", 40000), -1},
      {"a chain of 30000 casts is refused unread", chain("select a", "::text", 30000), -1},
      {"a chain of 30000 NOTs is refused unread", chain("select 1 where", " not", 30000) + " a",
       -1},
      {"an escaped quote hides no chain from the measure", chain("select E'\\'', a", " + a", 40000),
       -1},
      {"a comment hides no chain from the measure", chain("select a /* ) */", " + a", 40000), -1},
      {"100000 flat select-list entries", chain("select a", ", a", 100000), 1},
      {"a flat AND of 20000 conditions", chain("select 1 from t where a = 0", " and a = 1", 20000),
       1},
      {"a flat OR of 20000 conditions", chain("select 1 from t where a = 0", " or a = 1", 20000),
       1},
      {"BETWEEN ... AND inside a flat AND",
       chain("select 1 where a = 0", " and a between 1 and 2", 5000), 1},
      {"an IN list of 20000 values", chain("select 1 from t where a in (0", ", 1", 20000) + ")", 1},
      {"a UNION ALL of 2000 branches",
       chain("select 1 from t where id = 0", " union all select 1 from t where id = 1", 1999), 1},
      {"a UNION ALL of 30000 branches is refused unread",
       chain("select 1", " union all select 1", 30000), -1},
      {"a chain of 2000 joins", chain("select 1 from t0", " join t on t.a = 1", 2000), 1},
      {"3000 nested parentheses", chain("select ", "(", 3000) + "1" + chain("", ")", 3000), 1},
      {"200 nested subqueries",
       chain("select 1 where a in ", "(select a from t where a in ", 200) + "(1)" +
           chain("", ")", 200),
       1},
      {"400 nested CASEs",
       chain("select ", "case when a then ", 400) + "1" + chain("", " else 0 end", 400), 1},
      {"an unterminated quote", "select 'abc", -1},
      {"an unterminated quote in a long text", chain("select 1", " + 1", 100) + " + 'abc", -1},
      {"a short text as deeply nested as its measure by bytes allows",
       chain("select ", "-(", 25) + "1" + chain("", ")", 25), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_sql(c.sql);
    // Zero is a successful parse without statements, as for a lone comment, so refusal needs a
    // value no count can have.
    EXPECT_EQ(parsed ? parsed->result().stmts_size() : -1, c.statements);
  }
}

// The é takes two bytes in UTF-8, so x stands at byte 13 but at character 12. find also counts
// bytes, which makes it the right yardstick. The location of an operator expression is that of its
// operator, here the equals sign at byte 30, not of its left operand.
TEST(ParseSql, LocationsAreByteOffsets) {
  const std::string sql = "select 'é', x from t where y = 1";
  const auto parsed = parse_sql(sql);
  ASSERT_TRUE(parsed);
  const auto& select = parsed->result().stmts(0).stmt().select_stmt();
  EXPECT_EQ(select.target_list(1).res_target().val().column_ref().location(), sql.find("x from"));
  EXPECT_EQ(select.where_clause().a_expr().location(), sql.find('='));
}

// Each refusal must carry its message, its position where one is known, and whether the grammar
// raised it. The NUL byte and depth cases leave by_grammar at its default, and the depth case has
// no position at all. For the wide character, the colon is at byte 22 though it is character 21.
TEST(ParseQuery, SaysWhyATextWasRefused) {
  struct Case {
    std::string name;
    std::string sql;
    ParseError expected;
  };
  // Messages and positions as PostgreSQL 15 gives them; a position is a byte
  // offset, also after a character of several bytes.
  const std::vector<Case> cases = {
      {"syntax error",
       "select from where",
       {.message = "syntax error at or near \"where\"", .position = 12, .by_grammar = true}},
      {"a later grammar's digit separator",
       "select 1_000",
       {.message = "trailing junk after numeric literal at or near \"1_\"",
        .position = 7,
        .by_grammar = true}},
      {"a psql variable after a wide character",
       "select 'é' where a > :min",
       {.message = "syntax error at or near \":\"", .position = 22, .by_grammar = true}},
      {"NUL byte",
       std::string("select 1\0", 9),
       {.message = "the text holds a NUL byte", .position = 8}},
      {"too deep",
       chain("select a", " + a", 40000),
       {.message = "it nests more deeply than the 20000 levels that are read safely",
        .position = std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_query(c.sql);
    ASSERT_FALSE(parsed);
    // Joins the three fields so that one comparison covers them and a mismatch prints in full, as
    // in: syntax error at or near "where" @12 (grammar). A missing position shows as "none",
    // distinct from position 0.
    const auto shown = [](const ParseError& e) {
      return fmt::format("{} @{}{}", e.message,
                         e.position ? fmt::format("{}", *e.position) : "none",
                         e.by_grammar ? " (grammar)" : "");
    };
    EXPECT_EQ(shown(parsed.error()), shown(c.expected));
  }
}

// The semicolon inside the quotes must stay within its string token, and the one after the line
// comment must still be found, since the newline ends that comment. An unclosed quote fails the
// whole scan rather than giving the tokens before it.
TEST(ScanTokens, TokensWithoutComments) {
  const std::string sql = "select a /* x */ + 'b;' -- c\n;";
  const auto tokens = scan_tokens(sql);
  ASSERT_TRUE(tokens);
  std::vector<std::string> texts;
  // Tokens hold byte offsets with an exclusive end, so end minus start is the length.
  for (const Token& token : *tokens)
    texts.push_back(sql.substr(token.start, token.end - token.start));
  EXPECT_EQ(texts, (std::vector<std::string>{"select", "a", "+", "'b;'", ";"}));
  EXPECT_FALSE(scan_tokens("select 'open"));
}

// A span leaves out the closing semicolon but keeps the blanks around the statement, as the
// leading newline and spaces in the expected texts show. Pieces that hold only blanks or comments
// give no span.
TEST(SplitStatements, SpansOfEachStatement) {
  struct Case {
    std::string name;
    std::string sql;
    std::string expected;  // one "text|" per statement, or "fails"
  };
  // The length passed for the NUL case counts the NUL itself, 9 + 1 + 8 = 18; built from the bare
  // literal, the string would stop at the NUL and split normally.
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
      // Written without the closing bar, so it differs from every rendered span and from the empty
      // text that no statements would give.
      got = "fails";
    } else {
      for (const StatementSpan& span : *spans) {
        got += c.sql.substr(span.location, span.length) + "|";
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Nodes come level by level, and one statement is finished before the next begins. A subquery's
// SelectStmt carries the mark of the outer WHERE it sits in, but its select list and FROM start
// unmarked, and only its own WHERE marks nodes again. Its context changes to select as well, while
// the operand x outside it stays dml.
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

// The sums group to the left, each one a level below the next. With the comparison at depth 1, the
// 900 additions fill depths 2 to 901 and the innermost column lies below them, hence a deepest
// node past 900.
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
