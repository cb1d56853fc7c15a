#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "advise/plan_rules.h"
#include "advise/registry.h"
#include "advise/rule.h"

namespace trob::advise {
namespace {

struct Entry {
  std::string id;
  RuleContext required_context;
  std::optional<RuleContext> superseded_in;
  bool needs_statistics;
  std::string first_sentence;
};

// The plan rules with their answers and the sentence each explanation opens with.
const std::vector<Entry>& plan_catalogue() {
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

std::string answers(const Rule& rule) {
  return fmt::format("{} needs {}, superseded in {}, statistics {}", rule.id(),
                     word(rule.required_context()),
                     rule.superseded_in() ? word(*rule.superseded_in()) : "none",
                     rule.needs_statistics() ? "yes" : "no");
}

std::string answers(const Entry& entry) {
  return fmt::format("{} needs {}, superseded in {}, statistics {}", entry.id,
                     word(entry.required_context),
                     entry.superseded_in ? word(*entry.superseded_in) : "none",
                     entry.needs_statistics ? "yes" : "no");
}

bool is_hyphenated_lower_words(std::string_view id) {
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (c == '-' ? id[i + 1] == '-' : (c < 'a' || c > 'z')) return false;
  }
  return true;
}

TEST(RuleCatalogue, EachFamilyHoldsItsRulesWithTheirAnswers) {
  std::vector<std::string> expected;
  for (const Entry& entry : plan_catalogue()) expected.push_back(answers(entry));
  std::vector<std::string> built;
  for (const Rule* rule : plan_rules()) built.push_back(answers(*rule));
  EXPECT_EQ(fmt::format("{}", fmt::join(built, "\n")),
            fmt::format("{}", fmt::join(expected, "\n")));
}

TEST(RuleCatalogue, TheRegistryHoldsEveryFamilySortedById) {
  std::vector<std::string> family_ids;
  for (const Rule* rule : plan_rules()) family_ids.emplace_back(rule->id());
  std::ranges::sort(family_ids);
  std::vector<std::string> registry_ids;
  for (const Rule* rule : rule_registry()) registry_ids.emplace_back(rule->id());
  EXPECT_EQ(registry_ids, family_ids);
  EXPECT_EQ(std::set<std::string>(registry_ids.begin(), registry_ids.end()).size(),
            registry_ids.size())
      << "ids are unique";
  EXPECT_EQ(rule_registry().data(), rule_registry().data()) << "built once";
}

TEST(RuleCatalogue, IdsAreLowerCaseWordsJoinedByHyphens) {
  for (const Rule* rule : rule_registry()) {
    SCOPED_TRACE(rule->id());
    EXPECT_TRUE(is_hyphenated_lower_words(rule->id()));
    EXPECT_EQ(find_rule(rule->id()), rule);
  }
  EXPECT_EQ(find_rule("no-such-rule"), nullptr);
}

TEST(RuleCatalogue, ExplanationsOpenWithTheirFirstSentence) {
  for (const Entry& entry : plan_catalogue()) {
    SCOPED_TRACE(entry.id);
    const Rule* rule = find_rule(entry.id);
    ASSERT_NE(rule, nullptr);
    const std::string_view text = rule->explanation();
    EXPECT_TRUE(text.starts_with(entry.first_sentence)) << text;
    EXPECT_EQ(entry.first_sentence.find(". "), std::string::npos);
    // The sentence goes on within its paragraph or ends it; nothing else may
    // follow it, or the listing would cut the summary elsewhere.
    const std::string_view after = text.substr(std::min(text.size(), entry.first_sentence.size()));
    EXPECT_TRUE(after.starts_with(" ") || after.starts_with("\n\n")) << text;
    EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos) << "one blank line between paragraphs";
    EXPECT_FALSE(text.ends_with("\n")) << "no line feed at the end";
  }
}

}  // namespace
}  // namespace trob::advise
