// Real plans, anonymized with and without names, must still read as the same
// plan: the same tree, the same figures, only the texts changed; and none of
// the literals (or names) that the plan's expressions held may be left in them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "anonymize/anonymize.h"
#include "anonymize/plan_text.h"
#include "clean/plan_input.h"
#include "model/plan.h"
#include "model/plan_json.h"
#include "support/test_support.h"
#include "util/text.h"

namespace trob::anonymize {
namespace {

namespace fs = std::filesystem;

void blank(std::optional<std::string>& text) {
  if (text) text->clear();
}

void blank(std::vector<std::string>& texts) {
  for (auto& text : texts) text.clear();
}

// A pasted plan that the text reader half misreads can hold names and
// literals in its keys too; only their number must stay.
void blank(model::TextMap& map) { map = {{"keys", fmt::format("{}", map.size())}}; }

// The plan with every text emptied (but its presence kept), so that what is
// left is what anonymizing must not change.
model::Plan shape_of(model::Plan plan) {
  for (auto& node : plan.nodes) {
    // Header texts such as "Update on events" name the relation.
    node.raw_type.clear();
    blank(node.label);
    if (node.target) {
      blank(node.target->schema);
      blank(node.target->name);
      blank(node.target->alias);
      blank(node.target->index);
    }
    auto& detail = node.detail;
    for (auto* text : {&detail.filter, &detail.index_cond, &detail.recheck_cond,
                       &detail.join_filter, &detail.hash_cond, &detail.merge_cond, &detail.tid_cond,
                       &detail.one_time_filter, &detail.cache_key}) {
      blank(*text);
    }
    for (auto* list :
         {&detail.sort_key, &detail.group_key, &detail.presorted_key, &detail.output}) {
      blank(*list);
    }
    blank(node.extra);
  }
  for (auto& trigger : plan.triggers) {
    trigger.name.clear();
    blank(trigger.relation);
  }
  blank(plan.query_text);
  // A setting's value is a quoted literal too, and is replaced where an
  // expression holds the same literal.
  for (auto& [key, value] : plan.settings) value.clear();
  blank(plan.extra);
  return plan;
}

std::vector<std::string> expressions_of(const model::Plan& plan) {
  std::vector<std::string> expressions;
  for (const auto& node : plan.nodes) {
    const auto& detail = node.detail;
    for (const auto* text : {&detail.filter, &detail.index_cond, &detail.recheck_cond,
                             &detail.join_filter, &detail.hash_cond, &detail.merge_cond,
                             &detail.tid_cond, &detail.one_time_filter, &detail.cache_key}) {
      if (*text) expressions.push_back(**text);
    }
    for (const auto* list :
         {&detail.sort_key, &detail.group_key, &detail.presorted_key, &detail.output}) {
      expressions.insert(expressions.end(), list->begin(), list->end());
    }
  }
  return expressions;
}

std::set<std::string> literals_of(const model::Plan& plan) {
  std::set<std::string> literals;
  for (const auto& expression : expressions_of(plan)) {
    for (auto& literal : expression_string_literals(expression)) literals.insert(literal);
  }
  return literals;
}

bool is_word(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto decoded = util::decode_utf8(name, pos);
    if (decoded.scalar != U'_' && !util::is_alphanumeric(decoded.scalar)) return false;
    pos += decoded.length;
  }
  return true;
}

std::set<std::string> names_of(const model::Plan& plan) {
  std::set<std::string> names;
  for (const auto& node : plan.nodes) {
    if (!node.target) continue;
    for (const auto* name :
         {&node.target->name, &node.target->alias, &node.target->index, &node.target->schema}) {
      if (*name && is_word(**name)) names.insert(**name);
    }
  }
  for (const auto& expression : expressions_of(plan)) {
    for (auto& name : expression_identifiers(expression)) {
      if (is_word(name)) names.insert(name);
    }
  }
  return names;
}

std::string common(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  return fmt::format("{}", fmt::join(both, ", "));
}

void expect_same_plan_after_anonymizing(const fs::path& path) {
  SCOPED_TRACE(path.string());
  const std::string text = testing::read_file(path);
  const auto original = clean::parse_plan_input(text, clean::InputFormat::auto_);
  if (!original) {
    // Not the anonymizer's to read: it must refuse it the same way.
    const auto refused = anonymize_plan_text(text, clean::InputFormat::auto_, WithIdentifiers::no);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), original.error().display());
    return;
  }
  const std::string expected_shape = model::plan_to_json(shape_of(*original));
  for (const auto identifiers : {WithIdentifiers::no, WithIdentifiers::yes}) {
    SCOPED_TRACE(identifiers == WithIdentifiers::yes ? "with names" : "values only");
    const auto anonymized = anonymize_plan_text(text, clean::InputFormat::auto_, identifiers);
    ASSERT_TRUE(anonymized.has_value()) << anonymized.error();
    const auto reread = clean::parse_plan_input(anonymized->text, clean::InputFormat::auto_);
    ASSERT_TRUE(reread.has_value()) << reread.error().display();
    EXPECT_EQ(model::plan_to_json(shape_of(*reread)), expected_shape);
    EXPECT_EQ(common(literals_of(*original), literals_of(*reread)), "");
    if (identifiers == WithIdentifiers::yes) {
      EXPECT_EQ(common(names_of(*original), names_of(*reread)), "");
    } else {
      EXPECT_EQ(anonymized->identifier_count, 0u);
    }
  }
}

TEST(RealPlans, CapturedFixtures) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(testing::fixtures_dir() / "pg15")) {
    const auto name = entry.path().filename().string();
    if (entry.is_regular_file() &&
        (name.starts_with("plan.") || entry.path().parent_path().filename() == "pasted")) {
      paths.push_back(entry.path());
    }
  }
  std::sort(paths.begin(), paths.end());
  ASSERT_FALSE(paths.empty());
  for (const auto& path : paths) expect_same_plan_after_anonymizing(path);
}

TEST(RealPlans, Corpus) {
  const auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "no corpus in this checkout";
  for (const auto& entry : testing::corpus_manifest()) {
    expect_same_plan_after_anonymizing(*dir / entry.path);
  }
}

}  // namespace
}  // namespace trob::anonymize
