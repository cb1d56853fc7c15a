// The same plan captured from one PostgreSQL 15 server in every form it can
// print must read into the same plan, whichever reader the input chooses.
// Only what stays put between executions is compared: timings, buffer counts
// and row counts change from run to run, the tree and the planner's side do not.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clean/plan_input.h"
#include "model/plan.h"
#include "support/test_support.h"
#include "util/number.h"

namespace trob::clean {
namespace {

namespace fs = std::filesystem;
using model::Plan;
using model::PlanNode;
using model::RelationshipKind;
using model::SourceFormat;

// How two plans are held against each other.
enum class Across {
  // Two readings of one form family: every compared field must be equal.
  same_family,
  // A text plan against a structured one. EXPLAIN itself prints these fields
  // differently in its text form, so they are brought to one shape first:
  // the text form names nodes by strategy ("HashAggregate", "Hash Left Join",
  // "Update on t") where the structured forms say "Aggregate", "Hash Join" and
  // "ModifyTable" with the strategy in a key of its own; it places children by
  // position where the structured forms say "Member" or "Subquery"; it
  // announces a CTE by a line of its own where the structured forms make it
  // an InitPlan named "CTE name"; it leaves out an alias equal to the
  // relation name, which the structured forms always print; it quotes
  // identifiers that need it and names a subquery scan by its alias where
  // the structured forms give the alias alone; and it prints a grouping set
  // per line ("Group Key: ()") where the structured forms keep the sets in
  // one list of their own.
  text_and_structured,
};

std::string text_or_dash(const std::optional<std::string>& value) {
  return value ? fmt::format("\"{}\"", *value) : "-";
}

std::string real_or_dash(const std::optional<double>& value) {
  return value ? util::format_real(*value) : "-";
}

std::string count_or_dash(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("{}", *value) : "-";
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& item : items) quoted.push_back(fmt::format("\"{}\"", item));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

std::string relationship_text(const PlanNode& node, Across across) {
  const auto kind = node.relationship.kind;
  if (across == Across::text_and_structured) {
    switch (kind) {
      case RelationshipKind::outer:
      case RelationshipKind::inner:
      case RelationshipKind::member:
      case RelationshipKind::subquery:
      case RelationshipKind::other:
        return "child";
      case RelationshipKind::cte:
        return "init_plan";
      default:
        break;
    }
  }
  if (kind == RelationshipKind::other)
    return fmt::format("other \"{}\"", node.relationship.other_word);
  return std::string(model::word(kind));
}

std::optional<std::string> label_of(const PlanNode& node, Across across) {
  if (across == Across::text_and_structured && node.relationship.kind == RelationshipKind::cte &&
      node.label) {
    return "CTE " + *node.label;
  }
  return node.label;
}

std::optional<std::string> unquoted(const std::optional<std::string>& word) {
  if (word && word->size() >= 2 && word->front() == '"' && word->back() == '"') {
    return word->substr(1, word->size() - 2);
  }
  return word;
}

std::string target_text(const PlanNode& node, Across across) {
  if (!node.target) return "-";
  auto t = *node.target;
  if (across == Across::text_and_structured) {
    t.name = unquoted(t.name);
    if (!t.alias) t.alias = t.name;
    if (node.kind == model::NodeKind::subquery_scan) t.name.reset();
  }
  const auto& alias = t.alias;
  return fmt::format("schema={} name={} alias={} index={}", text_or_dash(t.schema),
                     text_or_dash(t.name), text_or_dash(alias), text_or_dash(t.index));
}

std::string render(const Plan& plan, Across across) {
  std::string out;
  for (const auto& [name, value] : plan.settings)
    out += fmt::format("setting {} = {}\n", name, value);
  out += fmt::format("root {}\n", plan.root);
  for (const auto& node : plan.nodes) {
    out += fmt::format("node {} parent={} children=[{}]\n", node.id,
                       node.parent ? fmt::format("{}", *node.parent) : "-",
                       fmt::join(node.children, ", "));
    out += fmt::format("  relationship {}\n", relationship_text(node, across));
    out += fmt::format("  kind {}\n", model::word(node.kind));
    if (across == Across::same_family) out += fmt::format("  raw type \"{}\"\n", node.raw_type);
    out += fmt::format("  label {}\n", text_or_dash(label_of(node, across)));
    out += fmt::format("  target {}\n", target_text(node, across));
    const auto& e = node.estimate;
    out += fmt::format("  estimate cost={}..{} rows={} width={}\n", real_or_dash(e.startup_cost),
                       real_or_dash(e.total_cost), real_or_dash(e.rows), count_or_dash(e.width));
    const auto& d = node.detail;
    const std::pair<const char*, const std::optional<std::string>*> conditions[] = {
        {"filter", &d.filter},
        {"index cond", &d.index_cond},
        {"recheck cond", &d.recheck_cond},
        {"join filter", &d.join_filter},
        {"hash cond", &d.hash_cond},
        {"merge cond", &d.merge_cond},
        {"tid cond", &d.tid_cond},
        {"one-time filter", &d.one_time_filter},
        {"cache key", &d.cache_key},
    };
    for (const auto& [name, value] : conditions) {
      if (*value) out += fmt::format("  {} {}\n", name, text_or_dash(*value));
    }
    const std::pair<const char*, const std::vector<std::string>*> keys[] = {
        {"sort key", &d.sort_key},
        {"group key", &d.group_key},
        {"presorted key", &d.presorted_key},
        {"output", &d.output},
    };
    const bool grouping_sets =
        node.extra.contains("Grouping Sets") || node.extra.contains("Hash Key");
    for (const auto& [name, items] : keys) {
      if (across == Across::text_and_structured && grouping_sets && items == &d.group_key) {
        continue;
      }
      if (!items->empty()) out += fmt::format("  {} {}\n", name, quoted_list(*items));
    }
  }
  return out;
}

struct Reading {
  std::string file;
  Plan plan;
};

struct CrossFormCase {
  std::string name;
  std::vector<fs::path> files;
};

// Reads every file of a case and holds each reading against the first of its
// form family, then the first text reading against the first structured one.
void expect_forms_agree(const CrossFormCase& c) {
  SCOPED_TRACE(c.name);
  std::vector<Reading> text;
  std::vector<Reading> structured;
  for (const auto& file : c.files) {
    const auto content = testing::read_file(file);
    auto plan = parse_plan_input(content, InputFormat::auto_);
    if (!plan) {
      ADD_FAILURE() << file.filename() << ": " << plan.error().display();
      continue;
    }
    auto& family = plan->source_format == SourceFormat::text ? text : structured;
    family.push_back({file.filename().string(), std::move(*plan)});
  }
  for (const auto* family : {&text, &structured}) {
    for (std::size_t i = 1; i < family->size(); ++i) {
      SCOPED_TRACE((*family)[i].file + " against " + (*family)[0].file);
      EXPECT_EQ(render((*family)[i].plan, Across::same_family),
                render((*family)[0].plan, Across::same_family));
    }
  }
  if (!text.empty() && !structured.empty()) {
    SCOPED_TRACE(text[0].file + " against " + structured[0].file);
    EXPECT_EQ(render(text[0].plan, Across::text_and_structured),
              render(structured[0].plan, Across::text_and_structured));
  }
}

fs::path pg15_dir() { return testing::fixtures_dir() / "pg15"; }

TEST(CrossForm, QueryInEveryForm) {
  std::vector<CrossFormCase> cases;
  for (const auto& entry : fs::directory_iterator(pg15_dir())) {
    if (!fs::exists(entry.path() / "query.sql")) continue;
    CrossFormCase c{entry.path().filename().string(), {}};
    for (const char* file : {"plan.txt", "plan.json", "plan.yaml", "plan.xml"}) {
      c.files.push_back(entry.path() / file);
    }
    cases.push_back(std::move(c));
  }
  std::sort(cases.begin(), cases.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_FALSE(cases.empty()) << "no plan fixtures under " << pg15_dir();
  for (const auto& c : cases) expect_forms_agree(c);
}

// One query as psql displays it and as auto_explain logs it, in every form.
TEST(CrossForm, PastedDisplays) {
  const auto pasted = pg15_dir() / "pasted";
  const std::vector<CrossFormCase> cases = {
      {"psql displays and server logs of one plan",
       {
           pasted / "aligned-text.txt",
           pasted / "bordered-ascii-text.txt",
           pasted / "expanded-text.txt",
           pasted / "auto-explain-text.log",
           pasted / "wrapped-json.txt",
           pasted / "wrapped-yaml.txt",
           pasted / "auto-explain-json.log",
           pasted / "auto-explain-yaml.log",
       }},
  };
  for (const auto& c : cases) expect_forms_agree(c);
}

// psql's Unicode line style is not taken apart by the cleaner: its
// box-drawing borders stay and hide the plan.
TEST(CrossForm, UnicodeBordersAreNotRead) {
  const auto plan = parse_plan_input(
      testing::read_file(pg15_dir() / "pasted" / "bordered-unicode-text.txt"), InputFormat::auto_);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().display(), "no plan nodes found");
}

}  // namespace
}  // namespace trob::clean
