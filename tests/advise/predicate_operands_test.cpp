/*
 * Checks the string parsing that takes plan conditions apart, on inputs written the way PostgreSQL
 * prints them. The tests cover splitting a condition into compared operands, turning an operand
 * into an expression a statement can use, and picking the columns set equal to a value from
 * outside. They share no state, and each compares the whole result, so an extra operand fails a
 * case just as a missing one does.
 */
#include "advise/predicate_operands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trob::advise {
namespace {

TEST(ComparedOperands, ReadsTheLeftSideOfEachComparison) {
  struct Case {
    std::string condition;
    std::string expected;  // text:column-or-expression op other; one per line
  };
  // A cast around a bare column still counts as a column, while a function call or a JSON operator
  // makes an expression. The AND inside a string literal must not split the condition, and a
  // condition without a comparison gives no operand.
  const std::vector<Case> cases = {
      {"((region = 7) AND (channel = 7))", "region:column = 7\nchannel:column = 7\n"},
      {"((metadata ->> 'channel'::text) = 'web'::text)",
       "metadata ->> 'channel'::text:expression = 'web'::text\n"},
      {"(lower(email) = 'a AND b'::text)", "lower(email):expression = 'a AND b'::text\n"},
      {"((status)::text <> 'done'::text)", "(status)::text:column <> 'done'::text\n"},
      {"(note ~~ 'urgent%'::text)", "note:column ~~ 'urgent%'::text\n"},
      {"(account_id = a.id)", "account_id:column = a.id\n"},
      {"(flag)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    std::string got;
    for (const ComparedOperand& operand : compared_operands(c.condition)) {
      got += operand.text + (operand.is_column ? ":column " : ":expression ") + operand.op + " " +
             operand.other + "\n";
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(StatementExpression, StripsQualifiersAndRefusesWhatTheServerMightRefuse) {
  struct Case {
    std::string operand;
    std::string expected;  // "-" when refused
  };
  // The alias and the table name both count as the relation's own, so v.email and
  // advice_visits.email each become email, whereas c.email is refused.
  const std::vector<std::string> qualifiers = {"v", "advice_visits"};
  const std::vector<Case> cases = {
      {"lower(v.email)", "lower(email)"},
      {"lower(advice_visits.email)", "lower(email)"},
      {"metadata ->> 'channel'::text", "metadata ->> 'channel'::text"},
      {"(payload -> 'a') ->> 'b'", "(payload -> 'a') ->> 'b'"},
      {"upper(btrim(name))", "upper(btrim(name))"},
      // Another relation's column, which a statement on this one cannot name.
      {"lower(c.email)", "-"},
      // Stable for a timestamptz: the server refuses it in an index or in
      // statistics.
      {"date_trunc('day'::text, created_at)", "-"},
      {"(created_at)::date", "-"},
      {"created_at + '1 day'::interval", "-"},
      {"lower(email); drop table t", "-"},
      {"lower(email", "-"},
      {"lower('unclosed)", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operand);
    const std::optional<std::string> got = statement_expression(c.operand, qualifiers);
    EXPECT_EQ(got.value_or("-"), c.expected);
  }
}

TEST(OuterEqualityColumns, FindsTheColumnsLookedUpByAnOuterValue) {
  const std::vector<std::string> own = {"advice_notes", "n"};
  EXPECT_EQ(outer_equality_columns("(account_id = a.id)", own),
            std::vector<std::string>{"account_id"});
  EXPECT_EQ(outer_equality_columns("((n.account_id = $1) AND (body = 'x'::text))", own),
            std::vector<std::string>{"account_id"});
  // The qualifier n is listed in own, so n.id belongs to the same relation and is no outer value.
  // The next check finds nothing because > is not equality.
  EXPECT_EQ(outer_equality_columns("(account_id = n.id)", own), std::vector<std::string>{});
  EXPECT_EQ(outer_equality_columns("(account_id > a.id)", own), std::vector<std::string>{});
}

}  // namespace
}  // namespace trob::advise
