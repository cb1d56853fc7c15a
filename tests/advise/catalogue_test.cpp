/*
 * Checks the built-in advice rules against four hand-written tables, one per rule family, holding
 * the answers and opening sentence expected of a rule. The first test renders the table rows and
 * the live rules through two overloads of one formatter and compares the texts, so the order of
 * rows within a table counts. The later tests go through the registry: it must hold the same ids
 * as the families together, in sorted order and without repeats, and must find a rule by its id.
 * The last one looks up the rule for a table row and checks how its explanation begins and is laid
 * out. Adding, renaming or reordering a rule therefore means editing its table too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "advise/plan_rules.h"
#include "advise/query_rules.h"
#include "advise/registry.h"
#include "advise/rule.h"
#include "advise/schema_rules.h"
#include "advise/statistics_rules.h"

namespace trob::advise {
namespace {

// The expected values for one rule. The middle three fields mirror the rule's accessors of the
// same names and are compared through answers(); first_sentence is used by the explanation test
// alone.
struct Entry {
  // The key for find_rule, and the start of the line that answers() renders, so a misspelt id
  // fails both the family test and the explanation test.
  std::string id;
  RuleContext required_context;
  // Empty for a rule whose findings do not give way to others. When set, lost_findings accepts
  // that a finding disappears if a rule needing at least this context reports on the same node.
  std::optional<RuleContext> superseded_in;
  // Rules with true here are left out of findings_shape, which compares findings across plan
  // sources.
  bool needs_statistics;
  // Matched as an exact prefix, with its backticks, dashes and closing full stop, so a reworded
  // explanation must be copied here as well.
  std::string first_sentence;
};

// The plan rules with their answers and the sentence each explanation opens with.
const std::vector<Entry>& plan_catalogue() {
  // Built on the first call and shared afterwards. The rows stand in id order and must follow the
  // order of plan_rules(), because the family test compares position by position. The three rows
  // with with_schema as their second context are the scans that discard most rows.
  static const std::vector<Entry> entries = {
      {"append-no-partition-pruning", RuleContext::plan_only, std::nullopt, false,
       "A query against a partitioned table should touch only the partitions its predicate can "
       "match; the planner reports the ones it discarded as `Subplans Removed`."},
      {"bitmap-heap-scan-discards-most-rows", RuleContext::plan_only, RuleContext::with_schema,
       false,
       "A bitmap heap scan takes the rows an index pointed at, fetches each one from the heap, "
       "then applies its `Filter`."},
      {"hash-join-batched", RuleContext::plan_only, std::nullopt, false,
       "A hash join builds a hash table from its inner side."},
      {"index-only-scan-heap-fetches", RuleContext::plan_only, std::nullopt, false,
       "An index-only scan answers from the index without touching the table — but only for rows "
       "whose page is marked all-visible in the visibility map."},
      {"index-scan-discards-most-rows", RuleContext::plan_only, RuleContext::with_schema, false,
       "An index scan seeks on its `Index Cond`, fetches each matching row from the heap, and "
       "then applies its `Filter`."},
      {"jit-time-dominates", RuleContext::plan_only, std::nullopt, false,
       "JIT compilation pays for itself on long analytical queries and costs pure overhead on "
       "short ones."},
      {"memoize-low-hit-ratio", RuleContext::plan_only, std::nullopt, false,
       "A Memoize node caches the inner side of a nested loop so repeated lookups with the same "
       "key are answered from memory."},
      {"nested-loop-high-loop-count", RuleContext::plan_only, std::nullopt, false,
       "A nested loop runs its inner side once per outer row."},
      {"parallel-workers-not-launched", RuleContext::plan_only, std::nullopt, false,
       "The planner costs a parallel plan assuming it gets the workers it asked for."},
      {"planning-time-exceeds-execution", RuleContext::plan_only, std::nullopt, false,
       "When planning takes longer than execution, the query itself is fine and the overhead is "
       "in getting to it."},
      {"row-estimate-off", RuleContext::plan_only, std::nullopt, false,
       "The planner chooses join strategies, join order, and memory sizing from its row "
       "estimates."},
      {"seq-scan-discards-most-rows", RuleContext::plan_only, RuleContext::with_schema, false,
       "A sequential scan reads every row of the table and then throws away the ones its Filter "
       "rejects."},
      {"sort-spilled-to-disk", RuleContext::plan_only, std::nullopt, false,
       "A sort that fits in `work_mem` is a quicksort in memory."},
      {"trigger-time-dominates", RuleContext::plan_only, std::nullopt, false,
       "Trigger time is reported separately from the plan tree, so a statement whose plan looks "
       "cheap can still be slow entirely inside triggers — and no amount of tuning the plan will "
       "help."},
  };
  return entries;
}

// The query rules, likewise.
const std::vector<Entry>& query_catalogue() {
  // All of these need with_query and none is superseded or needs statistics, so a row differs from
  // its neighbours just in id and sentence.
  static const std::vector<Entry> entries = {
      {"correlated-select-list-subquery", RuleContext::with_query, std::nullopt, false,
       "A scalar subquery in the select list is evaluated once per output row."},
      {"deep-offset-pagination", RuleContext::with_query, std::nullopt, false,
       "`OFFSET n` does not skip rows cheaply — the executor produces the first `n` rows in full "
       "and throws them away."},
      {"distinct-over-join", RuleContext::with_query, std::nullopt, false,
       "`SELECT DISTINCT` over a join is often not a deduplication requirement but a repair: the "
       "join fans a row out into several, and DISTINCT collapses them again."},
      {"function-wrapped-predicate", RuleContext::with_query, std::nullopt, false,
       "A b-tree index on a column stores the column's values."},
      {"leading-wildcard-like", RuleContext::with_query, std::nullopt, false,
       "A b-tree index is ordered by the whole value, so it can seek to a known prefix."},
      {"not-in-subquery", RuleContext::with_query, std::nullopt, false,
       "`x NOT IN (subquery)` has two problems, and the correctness one is worse than the "
       "performance one."},
      {"select-star-blocks-index-only-scan", RuleContext::with_query, std::nullopt, false,
       "An index-only scan answers entirely from the index, never touching the table."},
  };
  return entries;
}

// The statistics rules, likewise.
const std::vector<Entry>& statistics_catalogue() {
  // The one table whose rows set needs_statistics to true; they need with_schema as well.
  static const std::vector<Entry> entries = {
      {"low-cardinality-column", RuleContext::with_schema, std::nullopt, true,
       "A text column holding a handful of distinct values, repeated across millions of rows, "
       "stores the same few strings over and over."},
      {"low-correlation", RuleContext::with_schema, std::nullopt, true,
       "An index scan finds matching rows in index order and then fetches each one from the "
       "heap."},
      {"stale-statistics", RuleContext::with_schema, std::nullopt, true,
       "Every row estimate in a plan comes from statistics gathered by `ANALYZE`."},
      {"table-bloat", RuleContext::with_schema, std::nullopt, true,
       "PostgreSQL's MVCC leaves a dead tuple behind for every update and delete, and vacuum "
       "reclaims the space for reuse."},
      {"unused-index", RuleContext::with_schema, std::nullopt, true,
       "An index nothing reads is pure cost: every insert, update, and delete maintains it, it "
       "takes space in the buffer cache that working data could have, and it makes the table "
       "slower to write for no read benefit."},
      {"wide-column-dominates-heap", RuleContext::with_schema, std::nullopt, true,
       "A sequential scan reads whole pages, so it reads every column of every row it passes — "
       "including the ones the query does not select."},
  };
  return entries;
}

// The schema rules, likewise.
const std::vector<Entry>& schema_catalogue() {
  // These share with_schema with the statistics rules but have needs_statistics false, so
  // findings_shape keeps their findings.
  static const std::vector<Entry> entries = {
      {"foreign-key-without-index", RuleContext::with_schema, std::nullopt, false,
       "PostgreSQL indexes the *referenced* side of a foreign key automatically — it has to, "
       "since the target must be unique."},
      {"json-path-filter", RuleContext::with_schema, std::nullopt, false,
       "`data ->> 'status' = 'open'` in a scan's filter means PostgreSQL parses the JSON document "
       "and extracts that path for every row it reads, and then compares."},
      {"missing-index", RuleContext::with_schema, std::nullopt, false,
       "A sequential scan that discards most of what it reads would be an index seek if a "
       "suitable index existed."},
      {"redundant-index", RuleContext::with_schema, std::nullopt, false,
       "A b-tree on `(a)` answers nothing that a b-tree on `(a, b)` does not, so keeping both "
       "costs write throughput and disk for no read benefit — every insert, update, and delete "
       "maintains both."},
      {"table-without-primary-key", RuleContext::with_schema, std::nullopt, false,
       "A table with no primary key has no guaranteed way to address a single row."},
  };
  return entries;
}

// Turns a live rule into one line of text, so that a mismatch reads as a changed word rather than
// a failed comparison of objects. For hash-join-batched the line ends in "superseded in none,
// statistics no".
std::string answers(const Rule& rule) {
  return fmt::format("{} needs {}, superseded in {}, statistics {}", rule.id(),
                     word(rule.required_context()),
                     rule.superseded_in() ? word(*rule.superseded_in()) : "none",
                     rule.needs_statistics() ? "yes" : "no");
}

// The same line from a table row. Its format string and its words for absent and boolean values
// must stay identical to those of the overload for Rule, or matching rules would compare as
// different.
std::string answers(const Entry& entry) {
  return fmt::format("{} needs {}, superseded in {}, statistics {}", entry.id,
                     word(entry.required_context),
                     entry.superseded_in ? word(*entry.superseded_in) : "none",
                     entry.needs_statistics ? "yes" : "no");
}

// True for runs of the letters a to z joined by single hyphens. Digits, capitals and underscores
// fail: "top-10" is rejected at the 1, while "row-estimate-off" passes.
bool is_hyphenated_lower_words(std::string_view id) {
  // The empty check comes first because front() and back() need at least one character. Ruling out
  // a hyphen at the end also keeps the look-ahead in the loop within bounds.
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // A hyphen is judged by what follows it, any other character by its range. In "a--b" the
    // hyphen at index 1 sees another at index 2 and the id is refused.
    if (c == '-' ? id[i + 1] == '-' : (c < 'a' || c > 'z')) return false;
  }
  return true;
}

// Covers the families as they are handed out, before the registry merges them, so a rule placed in
// the wrong family fails here even if its answers are right.
TEST(RuleCatalogue, EachFamilyHoldsItsRulesWithTheirAnswers) {
  std::vector<std::string> expected;
  // The families are appended in the order plan, query, schema, statistics, and the loops over the
  // live rules below must keep that order.
  for (const Entry& entry : plan_catalogue()) expected.push_back(answers(entry));
  for (const Entry& entry : query_catalogue()) expected.push_back(answers(entry));
  for (const Entry& entry : schema_catalogue()) expected.push_back(answers(entry));
  for (const Entry& entry : statistics_catalogue()) expected.push_back(answers(entry));
  std::vector<std::string> built;
  for (const Rule* rule : plan_rules()) built.push_back(answers(*rule));
  for (const Rule* rule : query_rules()) built.push_back(answers(*rule));
  for (const Rule* rule : schema_rules()) built.push_back(answers(*rule));
  for (const Rule* rule : statistics_rules()) built.push_back(answers(*rule));
  // Joining the lines into one text lets the failure message show a line-by-line difference, where
  // a missing or extra rule appears as a single line instead of shifting all later elements.
  EXPECT_EQ(fmt::format("{}", fmt::join(built, "\n")),
            fmt::format("{}", fmt::join(expected, "\n")));
}

// Takes the ids from the families rather than from the tables, so it tests how the registry is put
// together and not what the rules answer.
TEST(RuleCatalogue, TheRegistryHoldsEveryFamilySortedById) {
  std::vector<std::string> family_ids;
  for (const Rule* rule : plan_rules()) family_ids.emplace_back(rule->id());
  for (const Rule* rule : query_rules()) family_ids.emplace_back(rule->id());
  for (const Rule* rule : schema_rules()) family_ids.emplace_back(rule->id());
  for (const Rule* rule : statistics_rules()) family_ids.emplace_back(rule->id());
  // Just the family side is sorted; the registry's ids are compared in the order it gives them.
  // The order is by byte, and since a hyphen sorts before letters, "a-z" would come before "ab".
  std::ranges::sort(family_ids);
  std::vector<std::string> registry_ids;
  for (const Rule* rule : rule_registry()) registry_ids.emplace_back(rule->id());
  EXPECT_EQ(registry_ids, family_ids);
  // The comparison above cannot catch an id used in two families, since it would appear twice on
  // both sides. A set drops the repeat, so its size would then fall below that of the vector.
  EXPECT_EQ(std::set<std::string>(registry_ids.begin(), registry_ids.end()).size(),
            registry_ids.size())
      << "ids are unique";
  // Two calls must give the same storage, which shows that the list is not assembled anew on each
  // call.
  EXPECT_EQ(rule_registry().data(), rule_registry().data()) << "built once";
}

TEST(RuleCatalogue, IdsAreLowerCaseWordsJoinedByHyphens) {
  for (const Rule* rule : rule_registry()) {
    SCOPED_TRACE(rule->id());
    EXPECT_TRUE(is_hyphenated_lower_words(rule->id()));
    // Compares addresses, not ids: the lookup must return the very object in the registry. If two
    // rules shared an id, at least one of them would fail here.
    EXPECT_EQ(find_rule(rule->id()), rule);
  }
  // The miss must be a null pointer, because evaluate_rule and lost_findings test for that before
  // they use the result.
  EXPECT_EQ(find_rule("no-such-rule"), nullptr);
}

TEST(RuleCatalogue, ExplanationsOpenWithTheirFirstSentence) {
  // A copy, so the inserts below extend this local list and leave the shared table as it was for
  // the other tests.
  std::vector<Entry> entries = plan_catalogue();
  entries.insert(entries.end(), query_catalogue().begin(), query_catalogue().end());
  entries.insert(entries.end(), schema_catalogue().begin(), schema_catalogue().end());
  entries.insert(entries.end(), statistics_catalogue().begin(), statistics_catalogue().end());
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.id);
    const Rule* rule = find_rule(entry.id);
    // ASSERT rather than EXPECT, since the next line dereferences the pointer; an unknown id ends
    // the whole test at this entry.
    ASSERT_NE(rule, nullptr);
    const std::string_view text = rule->explanation();
    EXPECT_TRUE(text.starts_with(entry.first_sentence)) << text;
    // Guards the table itself: a full stop followed by a space would mean that two sentences had
    // been pasted in. The closing full stop passes because nothing comes after it.
    EXPECT_EQ(entry.first_sentence.find(". "), std::string::npos);
    // The sentence goes on within its paragraph or ends it; nothing else may
    // follow it, or the listing would cut the summary elsewhere.
    const std::string_view after = text.substr(std::min(text.size(), entry.first_sentence.size()));
    // An explanation made of its first sentence alone fails, as the remainder is then empty. The
    // same holds for a text shorter than the sentence: the start is clamped to the text's length,
    // so substr yields an empty view instead of throwing.
    EXPECT_TRUE(after.starts_with(" ") || after.starts_with("\n\n")) << text;
    // Two line feeds in a row make one blank line, so three in a row would make a second.
    EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos) << "one blank line between paragraphs";
    EXPECT_FALSE(text.ends_with("\n")) << "no line feed at the end";
  }
}

}  // namespace
}  // namespace trob::advise
