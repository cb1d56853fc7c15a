/*
 * Checks the text behind `trob explain`: the listing of rules, the page of one rule and the
 * refusal of an unknown id. The text helpers and the page layout are tested on fixed strings and a
 * stand-alone rule, so their expected output is exact. The other tests walk the real registry and
 * check properties such as width, indent and leftover markup, so a newly registered rule is
 * covered without a new row.
 */
#include "main/explain.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "advise/registry.h"
#include "render/analysis.h"
#include "render/json_document.h"
#include "support/test_support.h"
#include "util/text.h"

namespace trob::cli {
namespace {

TEST(RuleSummary, CutsAtTheFirstFullStopFollowedByASpace) {
  struct Case {
    std::string name;
    std::string explanation;
    std::string expected;
  };
  // A cut needs a full stop and then a space, so neither "1.5x" nor a stop before a paragraph
  // break ends the summary. Without such a place the text comes back whole.
  const std::vector<Case> cases{
      {"first sentence", "Sorts spill. Raise work_mem.", "Sorts spill."},
      {"one sentence without a space after its stop", "Sorts spill.", "Sorts spill."},
      {"no full stop at all", "Sorts spill", "Sorts spill"},
      {"a paragraph end is no cut", "Sorts spill.\n\nWhen work_mem is low. Raise it.",
       "Sorts spill.\n\nWhen work_mem is low."},
      {"a stop inside a number is no cut", "Uses 1.5x the memory. Then more.",
       "Uses 1.5x the memory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule_summary(c.explanation), c.expected);
  }
}

TEST(PlainEmphasis, TakesOutMarkdownEmphasisAndLeavesOtherStars) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // Stars go when they wrap words or code; those inside backquotes or between spaces stay, so
  // `count(*)` survives.
  const std::vector<Case> cases{
      {"strong", "a **unique** index", "a unique index"},
      {"strong with a colon inside", "**Correctness:** if", "Correctness: if"},
      {"emphasis", "the *referenced* side", "the referenced side"},
      {"a star in code stays", "`select *` and `count(*)`", "`select *` and `count(*)`"},
      {"a star between spaces stays", "a * b", "a * b"},
      {"strong around code", "**`Filter`** lines", "`Filter` lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain_emphasis(c.text), c.expected);
  }
}

TEST(Explain, EveryRuleSaysWhatItLooksForAndNoPageShowsMarkdownEmphasis) {
  const auto listing = run_explain(std::nullopt);
  ASSERT_TRUE(listing.has_value());
  for (const auto* rule : advise::rule_registry()) {
    SCOPED_TRACE(rule->id());
    const auto looks_for = rule_looks_for(rule->id());
    ASSERT_TRUE(looks_for.has_value());
    // One sentence, shown under the id.
    EXPECT_TRUE(looks_for->ends_with('.'));
    // A stop followed by a space would mean a second sentence; the one at the very end has nothing
    // after it.
    EXPECT_EQ(looks_for->find(". "), std::string_view::npos);
    // The listing wraps its summaries, so just the first 20 characters are compared: with the
    // indent of two they end at column 22, well before a break near 80.
    EXPECT_NE(listing->find("\n" + std::string(rule->id()) + "\n  " +
                            std::string(looks_for->substr(0, 20))),
              std::string::npos);
    EXPECT_EQ(render_rule_docs(*rule).find("**"), std::string::npos);
  }
  EXPECT_EQ(listing->find("**"), std::string::npos);
  EXPECT_FALSE(rule_looks_for("no-such-rule").has_value());
}

// The listing says how a plan's time is counted, a parallel plan's on the
// query's clock, and names the keys of the JSON document that hold it: each
// is a key the document of a parallel plan writes.
TEST(Explain, ListingSaysHowTimeIsCountedInTheDocumentsKeys) {
  const auto listing = run_explain(std::nullopt);
  ASSERT_TRUE(listing.has_value());
  const std::size_t times = listing->find("\ntimes\n  ");
  // ASSERT, because the searches below start from this position.
  ASSERT_NE(times, std::string::npos);
  EXPECT_LT(times, listing->find("\nseverity\n"));
  const auto analysis = render::analyze_plan(
      testing::read_file(testing::fixtures_dir() / "pg15" / "parallel-count" / "plan.txt"), {});
  ASSERT_TRUE(analysis);
  const std::string document = render::render_json(*analysis);
  for (const std::string_view key : {"exclusive_ms", "exclusive_share", "summed_process_ms",
                                     "exclusive_ms_clamped", "clamp_cause"}) {
    SCOPED_TRACE(key);
    // Starting at the times section keeps a mention under some rule from counting.
    EXPECT_NE(listing->find(fmt::format("`{}`", key), times), std::string::npos);
    // The closing quote and colon make this match a key, and keep "exclusive_ms" from matching
    // inside "exclusive_ms_clamped".
    EXPECT_NE(document.find(fmt::format("\"{}\": ", key)), std::string::npos);
  }
}

// Lets the page layout be tested apart from the registry's wording. id() and explanation() return
// views into the members, so the object must outlive them.
class DocumentedRule final : public advise::Rule {
 public:
  DocumentedRule(std::string id, std::string explanation)
      : id_(std::move(id)), explanation_(std::move(explanation)) {}
  std::string_view id() const override { return id_; }
  // Decides the last line of the expected pages, "needs: plan and schema context".
  advise::RuleContext required_context() const override { return advise::RuleContext::with_schema; }
  bool needs_statistics() const override { return false; }
  std::optional<advise::RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return explanation_; }
  std::vector<advise::Finding> evaluate(const advise::RuleInput&) const override { return {}; }

 private:
  std::string id_;
  std::string explanation_;
};

TEST(RuleDocs, WrapsEachParagraphAndNamesTheContext) {
  const std::string long_paragraph =
      "A sort that does not fit in work_mem writes its runs to temporary files and merges "
      "them back,\nwhich costs reads and writes the plan did not need.";
  struct Case {
    std::string name;
    std::string id;
    std::string explanation;
    std::string expected;
  };
  // In the first row the line ends after "files and" at 75 characters, since " merges" would make
  // it 82, over the limit of 80; the newline inside the paragraph becomes a space. The underline
  // of "règle" has 5 dashes although the id takes 6 bytes in UTF-8.
  const std::vector<Case> cases{
      {"three paragraphs, the first wrapped", "missing-index-ab",
       long_paragraph + "\n\nSecond.\n\nThird one.",
       "missing-index-ab\n----------------\n\n"
       "A sort that does not fit in work_mem writes its runs to temporary files and\n"
       "merges them back, which costs reads and writes the plan did not need.\n\n"
       "Second.\n\nThird one.\n\nneeds: plan and schema context\n"},
      {"an empty paragraph between separators is kept", "x", "One.\n\n\n\nTwo.",
       "x\n-\n\nOne.\n\n\n\nTwo.\n\nneeds: plan and schema context\n"},
      {"the underline counts characters", "règle", "Only.",
       "règle\n-----\n\nOnly.\n\nneeds: plan and schema context\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_rule_docs(DocumentedRule(c.id, c.explanation)), c.expected);
  }
}

TEST(Explain, ListsDocumentsOrRefusesOverTheRegistry) {
  const auto registry = advise::rule_registry();
  // front() on an empty registry is undefined, so the test stops here first.
  ASSERT_FALSE(registry.empty());
  const advise::Rule& first = *registry.front();
  const std::string id(first.id());
  std::string upper = id;
  // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const auto listing = run_explain(std::nullopt);
  ASSERT_TRUE(listing.has_value());
  // 13 is the length of "rules\n-----\n\n", so the first id must follow the heading directly.
  EXPECT_EQ(listing->substr(0, 13 + id.size()), "rules\n-----\n\n" + id);
  // The listing ends with the thresholds that rate a finding.
  EXPECT_TRUE(listing->ends_with(
      "\nseverity\n"
      "  Findings on a plan node are mostly rated by the node's share of the execution\n"
      "  time: critical from 50%, high from 25%, medium from 10%, else low. The node's\n"
      "  own time holds that down, since a share of a plan that takes no time is no\n"
      "  emergency: critical needs at least 100 ms of it, high at least 10 ms and\n"
      "  medium at least 1 ms, so a sub-millisecond plan has nothing above low but what\n"
      "  a rule's own floor sets. A speculative finding, read from the plan alone, is\n"
      "  at most high.\n"))
      << *listing;
  // Each rule's summary is wrapped to the report's width under its id, every
  // line indented alike; the pages wrap to the same width.
  const auto lines_of = [](std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
      // Without a further newline find gives npos, and min turns that into the text's end; start
      // then passes the size and the loop stops. A final newline adds no empty line.
      const std::size_t end = std::min(text.find('\n', start), text.size());
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  };
  const auto listed = lines_of(*listing);
  for (std::size_t i = 3; i < listed.size(); ++i) {
    EXPECT_LE(util::count_scalars(listed[i]), 80u) << listed[i];
    const bool is_id = !listed[i].empty() && listed[i - 1].empty();
    if (!listed[i].empty() && !is_id) {
      EXPECT_TRUE(listed[i].starts_with("  ")) << listed[i];
    }
  }
  for (const auto* rule : registry) {
    // Kept in a variable because lines_of returns views into it, which must stay valid through the
    // loop.
    const std::string docs = render_rule_docs(*rule);
    for (const auto line : lines_of(docs)) {
      EXPECT_LE(util::count_scalars(line), 80u) << line;
    }
  }

  const auto page = run_explain(id);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, render_rule_docs(first));

  // The same id in capitals is refused, so the lookup does not ignore case.
  const auto refused = run_explain(upper);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().substr(0, refused.error().find('\n')),
            "no rule " + upper + ". Known rules:");
  // The first newline belongs to known_rules_text(), so the message splits there with nothing left
  // over.
  EXPECT_EQ(refused.error().substr(refused.error().find('\n')), known_rules_text());
  EXPECT_EQ(known_rules_text().substr(0, 3 + id.size()), "\n  " + id);
}

}  // namespace
}  // namespace trob::cli
