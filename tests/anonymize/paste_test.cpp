// What a paste holds around and beside the plan's own expressions: the lines
// around it, the comments and numbers of its query texts, dollar quotes. None
// of it may reach the anonymized text; each case names the secrets its input
// holds, and they are looked for as plain bytes in what comes out.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anonymize/anonymize.h"
#include "anonymize/plan_text.h"
#include "anonymize/sql_text.h"
#include "clean/plan_input.h"
#include "pgquery/scan.h"

namespace trob::anonymize {
namespace {

// Feeds small hand-written pastes through anonymize_plan_text and compares what comes back, byte
// for byte, with the text a reader should get. Two tables drive the larger tests: paste cases run
// with names kept and have their counts checked through render, while name cases run with names
// replaced and compare the bare text. Both then search the result for known secrets and parse it
// again, so an output that hides the data but no longer reads as a plan fails too. The last test
// leaves plans aside and holds the string scanner against the server's lexer. No state passes
// between tests.
struct PasteCase {
  std::string name;
  std::string input;
  // Searched for as substrings, so an entry must not occur by chance in text that rightly stays.
  // An empty entry would be found in any text and fail its case. Where escaping could change a
  // literal, the list gives a part that no escaping touches, such as Brien for O'Brien, or gives
  // several spellings, as with the backslash in the JSON log entry.
  std::vector<std::string> secrets;
  // The whole rewritten text, then one line of counts.
  std::string expected;
};

// Folds text and counts into one string, so a single comparison covers them all and a mismatch
// prints them together.
std::string render(const std::expected<AnonymizedPlan, std::string>& result) {
  // A refusal becomes ordinary text, so the comparison in expect_pastes shows the reason instead
  // of reading a result that holds no value.
  if (!result) return "error: " + result.error();
  // The counts must start on their own line. A text that already ends in a newline gets no second
  // one, while the JSON cases, which end at a brace, get one added; that is why their expected
  // counts begin with a newline. As a result, render cannot tell a text with one final newline
  // from the same text without it.
  return fmt::format("{}{}-- {} value(s), {} line(s) and {} comment(s) dropped", result->text,
                     result->text.ends_with('\n') ? "" : "\n", result->value_count,
                     result->dropped_lines, result->dropped_comments);
}

// Returns the secrets that were found, not a yes or no, so comparing with an empty string names
// the leaked ones in the failure message.
std::string left_secrets(const std::string& text, const std::vector<std::string>& secrets) {
  std::vector<std::string> left;
  for (const std::string& secret : secrets) {
    if (text.find(secret) != std::string::npos) left.push_back(secret);
  }
  // An empty list joins to an empty string, which is what callers take as a pass.
  return fmt::format("{}", fmt::join(left, ", "));
}

// Shared by the tests that keep names. The order of checks matters: the rendered comparison comes
// first and only records a failure, so a refusal is reported with its message before the assertion
// below ends the run.
void expect_pastes(const std::vector<PasteCase>& cases) {
  for (const PasteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto anonymized =
        anonymize_plan_text(c.input, clean::InputFormat::auto_, WithIdentifiers::no);
    // Exact comparison also catches what a search for secrets would not: a kept line that
    // vanished, a placeholder with another number, or changed spacing.
    EXPECT_EQ(render(anonymized), c.expected);
    // The lines below dereference the result, so this has to stop when there is none. It returns
    // from this helper alone, which skips the remaining cases of the list but not the rest of the
    // calling test.
    ASSERT_TRUE(anonymized.has_value());
    // Not made needless by the exact comparison: if someone updates an expected text and copies a
    // secret into it, this check still fails.
    EXPECT_EQ(left_secrets(anonymized->text, c.secrets), "");
    // What is left still reads as the plan.
    const auto reread = clean::parse_plan_input(anonymized->text, clean::InputFormat::auto_);
    // The message is only evaluated when the check fails, so error() is not called on a result
    // that holds a value.
    EXPECT_TRUE(reread.has_value()) << reread.error().display();
  }
}

TEST(Paste, LinesAroundThePlanThatAreNoPartOfItAreDropped) {
  // Placeholders are numbered by length, longest literal first, not by place. In the log case the
  // address has 17 bytes and becomes value1, though it stands last, and shipped has 7 and becomes
  // value2. Literals on dropped lines are not counted, so the psql case reports 0 values. In the
  // case with a second entry in JSON, the 11 dropped lines are its log header and the ten lines of
  // its document, and the comment that goes with them is not counted as a dropped comment.
  expect_pastes({
      {"a psql prompt echoing the statement, and prose with a literal above the frame",
       "Here is the plan for the customer 'alice.secret@client.example':\n"
       "shop=# EXPLAIN INSERT INTO customers (email, ssn) VALUES "
       "('alice.secret@client.example', '078-05-1120');\n"
       "                     QUERY PLAN\n"
       "-----------------------------------------------------\n"
       " Insert on customers  (cost=0.00..0.01 rows=0 width=0)\n"
       "   ->  Result  (cost=0.00..0.01 rows=1 width=64)\n"
       "(2 rows)\n"
       "\n",
       {"alice.secret", "078-05-1120"},
       "                     QUERY PLAN\n"
       "-----------------------------------------------------\n"
       " Insert on customers  (cost=0.00..0.01 rows=0 width=0)\n"
       "   ->  Result  (cost=0.00..0.01 rows=1 width=64)\n"
       "(2 rows)\n"
       "\n"
       "-- 0 value(s), 2 line(s) and 0 comment(s) dropped"},
      {"a log's error and its detail after an auto_explain entry; the statement stays masked",
       "2026-12-16 05:42:55.438 UTC [12859] LOG:  duration: 0.050 ms  plan:\n"
       "\tQuery Text: select * from orders where status = 'shipped'\n"
       "\tSeq Scan on orders  (cost=0.00..1.01 rows=1 width=4)\n"
       "\t  Filter: (status = 'shipped'::text)\n"
       "2026-12-16 05:42:56.438 UTC [12859] ERROR:  duplicate key value violates unique "
       "constraint \"users_email_key\"\n"
       "2026-12-16 05:42:56.438 UTC [12859] DETAIL:  Key (email)=(alice@example.com) already "
       "exists.\n"
       "2026-12-16 05:42:56.438 UTC [12859] STATEMENT:  insert into users values "
       "('alice@example.com')\n",
       {"alice@example.com", "shipped"},
       "2026-12-16 05:42:55.438 UTC [12859] LOG:  duration: 0.050 ms  plan:\n"
       "\tQuery Text: select * from orders where status = 'value2'\n"
       "\tSeq Scan on orders  (cost=0.00..1.01 rows=1 width=4)\n"
       "\t  Filter: (status = 'value2'::text)\n"
       "2026-12-16 05:42:56.438 UTC [12859] STATEMENT:  insert into users values ('value1')\n"
       "-- 2 value(s), 2 line(s) and 0 comment(s) dropped"},
      {"a later log entry in another form than the first, as auto_explain.log_format allows",
       "2026-12-17 15:53:06.837 UTC [10754] LOG:  duration: 0.014 ms  plan:\n"
       "\tQuery Text: select * from t where a = 'x';\n"
       "\tSeq Scan on t  (cost=0.00..27.00 rows=7 width=32) (actual time=0.011..0.011 rows=0 "
       "loops=1)\n"
       "\t  Filter: (a = 'x'::text)\n"
       "2026-12-17 15:53:06.837 UTC [10754] LOG:  duration: 0.003 ms  plan:\n"
       "\t{\n"
       "\t  \"Query Text\": \"select * from t /* json-comment-secret */ where a = "
       "E'json\\\\\\\\secret';\",\n"
       "\t  \"Plan\": {\n"
       "\t    \"Node Type\": \"Seq Scan\",\n"
       "\t    \"Relation Name\": \"t\",\n"
       "\t    \"Alias\": \"t\",\n"
       "\t    \"Filter\": \"(a = 'json\\\\secret'::text)\",\n"
       "\t    \"Rows Removed by Filter\": 0\n"
       "\t  }\n"
       "\t}\n",
       {"json-comment-secret", "json\\secret", "json\\\\secret"},
       "2026-12-17 15:53:06.837 UTC [10754] LOG:  duration: 0.014 ms  plan:\n"
       "\tQuery Text: select * from t where a = 'value1';\n"
       "\tSeq Scan on t  (cost=0.00..27.00 rows=7 width=32) (actual time=0.011..0.011 rows=0 "
       "loops=1)\n"
       "\t  Filter: (a = 'value1'::text)\n"
       "-- 1 value(s), 11 line(s) and 0 comment(s) dropped"},
      {"prose below a text plan",
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: (a = 'x'::text)\n"
       "The slow one was for account acct-99817 again\n",
       {"acct-99817"},
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: (a = 'value1'::text)\n"
       "-- 1 value(s), 1 line(s) and 0 comment(s) dropped"},
      {"a plan saved as it is loses nothing",
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: (a = 'x'::text)\n",
       {},
       "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: (a = 'value1'::text)\n"
       "-- 1 value(s), 0 line(s) and 0 comment(s) dropped"},
  });
}

// YAML writers other than the server's give strings single-quoted, with a
// doubled quote for a quote, and wrap long ones over lines; plain scalars
// may wrap too. Each is decoded, rewritten and written back readable.
TEST(Paste, YamlScalarsOfEveryStyle) {
  // The expected texts show which scalars get new quoting: those wrapped over lines or written as
  // blocks come back double-quoted on one line, while the one-line plain Index Cond stays plain
  // and untouched scalars keep their quotes. O'Brien has four quotes in the input because SQL
  // doubles the quote and YAML doubles it again, so both layers must be undone before the literal
  // matches. In the block case the break after the emptied comment must survive as \n, or the
  // where clause would become part of the comment.
  expect_pastes({
      {"single-quoted, wrapped, with an escaped quote",
       "- Plan:\n"
       "    Node Type: 'Seq Scan'\n"
       "    Relation Name: 'people'\n"
       "    Alias: 'people'\n"
       "    Filter: '((surname = ''O''''Brien''::text) OR (note =\n"
       "      ''secret note''::text))'\n",
       {"Brien", "secret note"},
       "- Plan:\n"
       "    Node Type: 'Seq Scan'\n"
       "    Relation Name: 'people'\n"
       "    Alias: 'people'\n"
       "    Filter: \"((surname = 'value2'::text) OR (note = 'value1'::text))\"\n"
       "-- 2 value(s), 0 line(s) and 0 comment(s) dropped"},
      {"a plain scalar wrapped, and one on its line",
       "- Plan:\n"
       "    Node Type: Seq Scan\n"
       "    Relation Name: people\n"
       "    Alias: people\n"
       "    Filter: ((surname = 'Smith'::text) AND (note = \"x\" OR note =\n"
       "      'wrapped secret'::text))\n"
       "    Index Cond: (id = 'one-line'::text)\n",
       {"Smith", "wrapped secret", "one-line"},
       "- Plan:\n"
       "    Node Type: Seq Scan\n"
       "    Relation Name: people\n"
       "    Alias: people\n"
       "    Filter: \"((surname = 'value3'::text) AND (note = \\\"x\\\" OR note = "
       "'value1'::text))\"\n"
       "    Index Cond: (id = 'value2'::text)\n"
       "-- 3 value(s), 0 line(s) and 0 comment(s) dropped"},
      {"literal and folded blocks",
       "- Plan:\n"
       "    Node Type: \"Seq Scan\"\n"
       "    Relation Name: \"people\"\n"
       "    Alias: \"people\"\n"
       "    Filter: >-\n"
       "      ((surname = 'folded secret'::text)\n"
       "      OR (note = 'x'::text))\n"
       "  Query Text: |\n"
       "    select * from people -- ssn 078-05-1120\n"
       "    where surname = 'folded secret' or note = 'x'\n",
       {"folded secret", "078-05-1120"},
       "- Plan:\n"
       "    Node Type: \"Seq Scan\"\n"
       "    Relation Name: \"people\"\n"
       "    Alias: \"people\"\n"
       "    Filter: \"((surname = 'value1'::text) OR (note = 'value2'::text))\"\n"
       "  Query Text: \"select * from people --\\nwhere surname = 'value1' or note = "
       "'value2'\\n\"\n"
       "-- 2 value(s), 0 line(s) and 1 comment(s) dropped"},
  });
}

// Differs from PasteCase in that expected holds the rewritten text alone, without a line of
// counts, and is compared directly.
struct NameCase {
  std::string name;
  std::string input;
  // Names of one or two letters, such as r, t and id, are left out because the substring search
  // would find them inside ordinary words like rows or width; the exact comparison covers them.
  // The last case also lists a literal, secret, which must go along with the names.
  std::vector<std::string> names;
  std::string expected;
};

// With names replaced, every name the plan carries goes: quoted names that
// are no words, the tables of a foreign scan's remote statement, the schemas
// of a search_path, the names in a remote plan a node holds.
TEST(Paste, EveryNameThePlanCarriesIsReplaced) {
  // One name must get one placeholder wherever it stands, or the plan would no longer hang
  // together: in the postgres_fdw case oncology is ident4 both in the remote statement and in the
  // search_path, and public is ident5 both there and before the scanned table. Numbers again run
  // from the longest name down, with equal lengths in order of appearance, so patients comes
  // before oncology. Quotes around a replaced name stay, and "$user" is kept, as it is no schema's
  // own name.
  const std::vector<NameCase> cases = {
      {"quoted names with a hyphen and a space, in text",
       "Seq Scan on \"patient-records\" r  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: ((r.\"Oncology Ward\" = 'x'::text) AND (r.records > 1))\n",
       {"patient-records", "Oncology Ward", "records"},
       "Seq Scan on \"ident1\" ident4  (cost=0.00..1.01 rows=1 width=4)\n"
       "  Filter: ((ident4.\"ident2\" = 'value1'::text) AND (ident4.ident3 > 1))\n"},
      {"the same in JSON",
       R"j([{"Plan": {"Node Type": "Seq Scan", "Relation Name": "patient-records", "Alias": "r",)j"
       R"j( "Filter": "(r.\"Oncology Ward\" = 'x'::text)"}}])j",
       {"patient-records", "Oncology Ward"},
       R"j([{"Plan": {"Node Type": "Seq Scan", "Relation Name": "ident1", "Alias": "ident3",)j"
       R"j( "Filter": "(ident3.\"ident2\" = 'value1'::text)"}}])j"},
      {"the same in XML",
       "<explain xmlns=\"http://www.postgresql.org/2009/explain\"><Query><Plan>"
       "<Node-Type>Seq Scan</Node-Type><Relation-Name>patient-records</Relation-Name>"
       "<Alias>r</Alias><Filter>(r.\"Oncology Ward\" = 'x'::text)</Filter></Plan></Query>"
       "</explain>",
       {"patient-records", "Oncology Ward"},
       "<explain xmlns=\"http://www.postgresql.org/2009/explain\"><Query><Plan>"
       "<Node-Type>Seq Scan</Node-Type><Relation-Name>ident1</Relation-Name>"
       "<Alias>ident3</Alias><Filter>(ident3.\"ident2\" = 'value1'::text)</Filter></Plan></Query>"
       "</explain>"},
      {"postgres_fdw's remote statement and a search_path",
       "Foreign Scan on public.patients  (cost=100.00..150.00 rows=10 width=36)\n"
       "  Output: id\n"
       "  Remote SQL: SELECT id, diagnosis FROM oncology.patient_notes WHERE ((ward = 'B'))\n"
       "Settings: search_path = 'oncology, public'\n",
       {"patients", "diagnosis", "patient_notes", "oncology", "ward"},
       "Foreign Scan on ident5.ident3  (cost=100.00..150.00 rows=10 width=36)\n"
       "  Output: ident7\n"
       "  Remote SQL: SELECT ident7, ident2 FROM ident4.ident1 WHERE ((ident6 = 'value1'))\n"
       "Settings: search_path = 'ident4, ident5'\n"},
      {"a search_path with quoted schemas, as the server prints it",
       "Seq Scan on t  (cost=0.00..27.00 rows=7 width=32)\n"
       "  Filter: (a = 'x'::text)\n"
       "Settings: search_path = '\"$user\", \"secret schema\", hidden_tenant, public'\n",
       {"secret schema", "hidden_tenant", "public"},
       "Seq Scan on ident4  (cost=0.00..27.00 rows=7 width=32)\n"
       "  Filter: (ident5 = 'value1'::text)\n"
       "Settings: search_path = '\"$user\", \"ident1\", ident2, ident3'\n"},
      {"a remote plan a node holds",
       R"j([{"Plan": {"Node Type": "Custom Scan", "Custom Plan Provider": "Citus Adaptive",)j"
       R"j( "Distributed Query": {"Job": {"Task Count": 1, "Tasks": [{"Node": "host=w1",)j"
       R"j( "Remote Plan": [[{"Plan": {"Node Type": "Seq Scan", "Relation Name": "lineitem_360000",)j"
       R"j( "Alias": "lineitem", "Filter": "(l_comment = 'secret'::text)"}}]]}]}}}}])j",
       {"lineitem_360000", "lineitem", "l_comment", "secret"},
       R"j([{"Plan": {"Node Type": "Custom Scan", "Custom Plan Provider": "Citus Adaptive",)j"
       R"j( "Distributed Query": {"Job": {"Task Count": 1, "Tasks": [{"Node": "host=w1",)j"
       R"j( "Remote Plan": [[{"Plan": {"Node Type": "Seq Scan", "Relation Name": "ident1",)j"
       R"j( "Alias": "ident3", "Filter": "(ident2 = 'value1'::text)"}}]]}]}}}}])j"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto anonymized =
        anonymize_plan_text(c.input, clean::InputFormat::auto_, WithIdentifiers::yes);
    // Ends the whole test at the first refusal, so later cases do not run, and prints the
    // anonymizer's reason.
    ASSERT_TRUE(anonymized.has_value()) << anonymized.error();
    EXPECT_EQ(anonymized->text, c.expected);
    // Looks for the names themselves, whatever the expected text says, so a name left by mistake
    // in both texts is still noticed.
    EXPECT_EQ(left_secrets(anonymized->text, c.names), "");
    // Placeholders now stand where relations, aliases and columns stood; this checks that the
    // reader still accepts them there.
    const auto reread = clean::parse_plan_input(anonymized->text, clean::InputFormat::auto_);
    EXPECT_TRUE(reread.has_value()) << reread.error().display();
  }
}

// The name in the plan is a, a backslash and b. When one name cannot be replaced, the call as a
// whole must fail instead of returning a text that still holds it.
TEST(Paste, ANameNoPlaceholderCanStandInForIsRefused) {
  const auto anonymized =
      anonymize_plan_text("Seq Scan on \"a\\b\"  (cost=0.00..1.01 rows=1 width=4)\n",
                          clean::InputFormat::auto_, WithIdentifiers::yes);
  // Has to be an assertion, since error() below may only be read when there is no value.
  ASSERT_FALSE(anonymized.has_value());
  // Matches a part of the message, so its remaining wording can change without breaking the test.
  EXPECT_NE(anonymized.error().find("cannot replace every name"), std::string::npos)
      << anonymized.error();
  // Without names asked for, it is no matter.
  EXPECT_TRUE(anonymize_plan_text("Seq Scan on \"a\\b\"  (cost=0.00..1.01 rows=1 width=4)\n",
                                  clean::InputFormat::auto_, WithIdentifiers::no)
                  .has_value());
}

TEST(Paste, CommentsOfAQueryTextAreEmptied) {
  // Markers and inner line breaks stay and only the words between them go, so a block comment over
  // two lines still takes two lines and a line comment still ends where it did. The first case
  // counts three comments but one value, because the address quoted inside a comment is not a
  // literal of the query. Two cases put an apostrophe in a comment ahead of a dollar quote: read
  // as an opening quote, it would hide where the real constants begin. The last case is the
  // reverse, with markers inside literals and so no comment to count.
  expect_pastes({
      {"an auto_explain entry in text",
       "2026-12-16 05:42:55.438 UTC [12859] LOG:  duration: 0.050 ms  plan:\n"
       "\tQuery Text: /*controller='billing',user_email='carol@x.example'*/ select * from "
       "orders -- lookup for ssn 078-05-1120\n"
       "\t  where status = 'shipped' /* a\n"
       "\t  b */\n"
       "\tSeq Scan on orders  (cost=0.00..1.01 rows=1 width=4)\n"
       "\t  Filter: (status = 'shipped'::text)\n",
       {"billing", "carol", "078-05-1120", "lookup"},
       "2026-12-16 05:42:55.438 UTC [12859] LOG:  duration: 0.050 ms  plan:\n"
       "\tQuery Text: /**/ select * from orders --\n"
       "\t  where status = 'value1' /*\n"
       "\t  */\n"
       "\tSeq Scan on orders  (cost=0.00..1.01 rows=1 width=4)\n"
       "\t  Filter: (status = 'value1'::text)\n"
       "-- 1 value(s), 0 line(s) and 3 comment(s) dropped"},
      {"an auto_explain entry in JSON",
       R"j({"Query Text": "select 1 /* user_email='carol@x.example' */ from t -- ssn 078-05-1120\nwhere a = 'x'",)j"
       "\n"
       R"j( "Plan": {"Node Type": "Seq Scan", "Relation Name": "t", "Alias": "t", "Filter": "(a = 'x'::text)"}})j",
       {"carol", "078-05-1120"},
       R"j({"Query Text": "select 1 /**/ from t --\nwhere a = 'value1'",)j"
       "\n"
       R"j( "Plan": {"Node Type": "Seq Scan", "Relation Name": "t", "Alias": "t", "Filter": "(a = 'value1'::text)"}})j"
       "\n-- 1 value(s), 0 line(s) and 2 comment(s) dropped"},
      {"an auto_explain entry in XML",
       "<explain xmlns=\"http://www.postgresql.org/2009/explain\">\n"
       "  <Query>\n"
       "    <Query-Text>select 1 -- ssn 078-05-1120&#10;from t where a = 'x'</Query-Text>\n"
       "    <Plan><Node-Type>Seq Scan</Node-Type><Relation-Name>t</Relation-Name>"
       "<Filter>(a = 'x'::text)</Filter></Plan>\n"
       "  </Query>\n"
       "</explain>\n",
       {"078-05-1120"},
       "<explain xmlns=\"http://www.postgresql.org/2009/explain\">\n"
       "  <Query>\n"
       "    <Query-Text>select 1 --\nfrom t where a = 'value1'</Query-Text>\n"
       "    <Plan><Node-Type>Seq Scan</Node-Type><Relation-Name>t</Relation-Name>"
       "<Filter>(a = 'value1'::text)</Filter></Plan>\n"
       "  </Query>\n"
       "</explain>\n"
       "-- 1 value(s), 0 line(s) and 1 comment(s) dropped"},
      {"an apostrophe in a comment before dollar-quoted constants, in text and in JSON",
       "2026-12-17 15:53:06.837 UTC [10754] LOG:  duration: 0.014 ms  plan:\n"
       "\tQuery Text: select * from t /* it's */ where a = $$secret-x$$ or a = $q$secret-y$q$;\n"
       "\tSeq Scan on t  (cost=0.00..27.00 rows=7 width=32)\n"
       "\t  Filter: ((a = 'secret-x'::text) OR (a = 'secret-y'::text))\n",
       {"secret-x", "secret-y", "it's"},
       "2026-12-17 15:53:06.837 UTC [10754] LOG:  duration: 0.014 ms  plan:\n"
       "\tQuery Text: select * from t /**/ where a = 'value1' or a = 'value2';\n"
       "\tSeq Scan on t  (cost=0.00..27.00 rows=7 width=32)\n"
       "\t  Filter: ((a = 'value1'::text) OR (a = 'value2'::text))\n"
       "-- 2 value(s), 0 line(s) and 1 comment(s) dropped"},
      {"the same in JSON",
       R"j({"Query Text": "select 1 -- don't\nfrom t where a = $$secret-x$$",)j"
       "\n"
       R"j( "Plan": {"Node Type": "Seq Scan", "Relation Name": "t", "Alias": "t", "Filter": "(a = 'secret-x'::text)"}})j",
       {"secret-x", "don't"},
       R"j({"Query Text": "select 1 --\nfrom t where a = 'value1'",)j"
       "\n"
       R"j( "Plan": {"Node Type": "Seq Scan", "Relation Name": "t", "Alias": "t", "Filter": "(a = 'value1'::text)"}})j"
       "\n-- 1 value(s), 0 line(s) and 1 comment(s) dropped"},
      {"a comment marker inside a literal is the literal's",
       "2026-12-16 05:42:55.438 UTC [12859] LOG:  duration: 0.050 ms  plan:\n"
       "\tQuery Text: select * from t where a = 'x--y' and b = '/*z'\n"
       "\tSeq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "\t  Filter: ((a = 'x--y'::text) AND (b = '/*z'::text))\n",
       {"x--y", "/*z"},
       "2026-12-16 05:42:55.438 UTC [12859] LOG:  duration: 0.050 ms  plan:\n"
       "\tQuery Text: select * from t where a = 'value1' and b = 'value2'\n"
       "\tSeq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "\t  Filter: ((a = 'value1'::text) AND (b = 'value2'::text))\n"
       "-- 2 value(s), 0 line(s) and 0 comment(s) dropped"},
  });
}

TEST(Paste, ANumberTheQueryTextHoldsIsMaskedWhereThePlanQuotedIt) {
  // A bare number is masked only if the plan holds the same number as a quoted literal. The filter
  // has '-5' and '12345', so -5 with its sign and 12345 become quoted placeholders in the query
  // text, while 7, unquoted in the filter, stays in both. A match must cover the whole number:
  // 12345.5 is left as it is. That is also why the secret is written with a space after 12345,
  // since without it the search would hit 12345.5.
  expect_pastes({
      {"a negative integer the plan prints quoted, and a quoted number",
       "2026-12-16 05:42:55.438 UTC [12859] LOG:  duration: 0.050 ms  plan:\n"
       "\tQuery Text: select * from t where a = -5 and b = 12345 and c = 7 and d = 12345.5 and "
       "t1 = 1\n"
       "\tSeq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "\t  Filter: ((a = '-5'::integer) AND (b = '12345'::integer) AND (c = 7))\n",
       {"-5", "12345 "},
       "2026-12-16 05:42:55.438 UTC [12859] LOG:  duration: 0.050 ms  plan:\n"
       "\tQuery Text: select * from t where a = 'value2' and b = 'value1' and c = 7 and d = "
       "12345.5 and t1 = 1\n"
       "\tSeq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
       "\t  Filter: ((a = 'value2'::integer) AND (b = 'value1'::integer) AND (c = 7))\n"
       "-- 2 value(s), 0 line(s) and 0 comment(s) dropped"},
  });
}

TEST(Paste, AQueryGivenBesideThePlanLosesItsCommentsAndMaskedNumbers) {
  // The filter writes one constant with a dollar quote whose tag is a non-ASCII letter, so the
  // plan's own expressions are tested for that form too, not just the query.
  const std::string plan =
      "Seq Scan on t  (cost=0.00..1.01 rows=1 width=4)\n"
      "  Filter: ((a = '-5'::integer) AND (b = $é$secret three$é$::text))\n";
  // The query is passed as a separate argument and comes back in query_text, apart from the plan's
  // text.
  const auto anonymized =
      anonymize_plan_text(plan, clean::InputFormat::auto_, WithIdentifiers::no,
                          "select * from t -- for ssn 078-05-1120\n"
                          "where a = -5 and b = $é$secret three$é$ and c = $x$secret four$x$");
  ASSERT_TRUE(anonymized.has_value());
  // Plan and query share one numbering. The constant secret three, found in both, is value1;
  // secret four, found only in the query, is value2; and -5, the shortest, is value3. The
  // dollar-quoted constants come back in plain single quotes. If no query came back, the
  // comparison would show the word none.
  EXPECT_EQ(anonymized->query_text.value_or("none"),
            "select * from t --\n"
            "where a = 'value3' and b = 'value1' and c = 'value2'");
  // Covers the plan's text alone; the query was already compared in full above.
  EXPECT_EQ(left_secrets(anonymized->text, {"secret"}), "");
  // The plan holds no comment, so this one can only come from the query, which shows that its
  // comments are added to the same count.
  EXPECT_EQ(anonymized->dropped_comments, 1u);
}

// The server's own lexer is the judge of where a string constant stands,
// whatever comments, quoted names, escape strings, bit strings stand around
// it: a quote inside a comment or a name opens nothing, and a dollar quote
// opens where the server's tag rule says (a non-ASCII letter is one, a
// parameter or a word's last "$" is none). The one reading of SQL text that
// the anonymizer's scans share must agree. (The lexer gives no place for a
// U&'...' constant.)
TEST(Paste, StringConstantsAreWhereTheServerFindsThem) {
  // No expected answers are written here, so a new text can be added without working out its
  // constants by hand. Some entries should give none at all: in x$$y$$ and a$b$ the dollars belong
  // to a word, and $1 is a parameter. Others mix kinds: nested comments must close at the right
  // depth, so that only 'c' is found, and a doubled or escaped quote must not end its constant
  // early.
  const std::vector<std::string> texts = {
      "select $é$secret three$é$",
      "select $$x$$",
      "select $a1$x$a1$",
      "select $_$x$_$",
      "select a$b$ from t",
      "select $1 + $2",
      "select $ü1$x$ü1$",
      "select x$$y$$",
      "select $a b$",
      "select $日本$x$日本$",
      "select 1 /* it's */ where a = $$x$$ or b = $q$y$q$",
      "select 1 -- don't\nwhere a = 'x'",
      "select /* nested /* 'a' */ 'b' */ 'c'",
      "select \"it's\" from t where a = 'x''y'",
      "select E'a\\'b' || 'c', e'\\\\' || 'd'",
      "select B'0101', X'1f', 'e'",
      "select case when a then 'x' end, $1, a$b, $é$z$é$",
      "select 'a' -- 'b'\n, 'c' /* 'd'\n*/",
      "select 'x'::text, 1.5e3 || 'y'",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto tokens = pgquery::scan_tokens(text);
    // A text the lexer rejects would give nothing to compare with, so it fails here instead of
    // passing as two empty lists.
    ASSERT_TRUE(tokens.has_value());
    std::vector<std::string> server;
    for (const pgquery::Token& token : *tokens) {
      // Bit and hex strings have token kinds of their own, so of B'0101', X'1f' and 'e' only the
      // last is collected, and the scanner has to leave out the other two as well.
      if (token.kind == pg_query::SCONST) {
        // Offsets count bytes, as substr does, so tags such as é or 日本 need no conversion. The
        // slice is the constant as written, delimiters included, which makes a wrong start or end
        // visible.
        server.push_back(text.substr(token.start, token.end - token.start));
      }
    }
    std::vector<std::string> ours;
    // Only the bounds of a run are used here, so the scan is asked for no values.
    for (const QuotedRun& run : scan_string_constants(text, RunValues::none)) {
      ours.push_back(text.substr(run.begin, run.end - run.begin));
    }
    // Joining the lists compares number, order and spelling at once and prints both sides on
    // failure. None of the constants above contains the separator; one that did could make two
    // different splits look alike.
    EXPECT_EQ(fmt::format("{}", fmt::join(ours, " | ")),
              fmt::format("{}", fmt::join(server, " | ")));
  }
}

}  // namespace
}  // namespace trob::anonymize
