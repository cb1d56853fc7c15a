// The same plan captured from one PostgreSQL server (14 to 18) in every form
// it can print must read into the same plan, whichever reader the input
// chooses.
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
  // differently in its text form, so they are left out or brought to one
  // shape first: the text form names nodes by strategy ("HashAggregate",
  // "Hash Left Join", "Update on t") where the structured forms say
  // "Aggregate", "Hash Join" and "ModifyTable" with the strategy in a key of
  // its own; and it prints a grouping set per line ("Group Key: ()") where
  // the structured forms keep the sets in one list of their own. Targets
  // (schema, name, alias, index), relationships and labels are compared as
  // they are.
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

std::string relationship_text(const PlanNode& node) {
  if (node.relationship.kind == RelationshipKind::other)
    return fmt::format("other \"{}\"", node.detail->rare->relationship_word.value_or(""));
  return std::string(model::word(node.relationship.kind));
}

std::string target_text(const PlanNode& node) {
  if (!node.target) return "-";
  const auto& t = *node.target;
  return fmt::format("schema={} name={} alias={} index={}", text_or_dash(t.schema),
                     text_or_dash(t.name), text_or_dash(t.alias), text_or_dash(t.index));
}

const char* present(bool has) { return has ? "yes" : "no"; }

// Node items every form names alike, with their values where a second run of
// the query gives the same ones.
constexpr std::pair<std::string_view, bool> ALIKE_EXTRAS[] = {
    {"Index Searches", true},   {"Disabled", true},         {"Window", true},
    {"Storage", true},          {"Maximum Storage", false}, {"Planned Partitions", true},
    {"HashAgg Batches", false}, {"Disk Usage", false},
};

// Whether the planning block is held against the other forms' (auto_explain
// logs none).
enum class Planning { compared, left_out };

std::string render(const Plan& plan, Across across, Planning planning) {
  std::string out;
  for (const auto& [name, value] : plan.settings)
    out += fmt::format("setting {} = {}\n", name, value);
  // auto_explain logs no planning block, and whether the planner read
  // anything from disk changes from run to run.
  if (const auto& p = plan.planning; p && planning == Planning::compared) {
    out += fmt::format("planning buffers={} memory={}\n", present(p->buffers.has_value()),
                       present(p->memory_used_kb.has_value()));
  }
  if (const auto& s = plan.serialization) {
    out +=
        fmt::format("serialization time={} output={} format={}\n", present(s->time_ms.has_value()),
                    present(s->output_kb.has_value()), text_or_dash(s->format));
  }
  // The text form keeps the JIT block's options among the plan's other
  // lines, the structured forms within their JIT object.
  if (across == Across::same_family) {
    for (const auto& [key, value] : plan.extra) out += fmt::format("plan extra {}\n", key);
  }
  out += fmt::format("root {}\n", plan.root);
  for (const auto& node : plan.nodes) {
    out += fmt::format("node {} parent={} children=[{}]\n", node.id,
                       node.parent ? fmt::format("{}", *node.parent) : "-",
                       fmt::join(node.children, ", "));
    out += fmt::format("  relationship {}\n", relationship_text(node));
    out += fmt::format("  kind {}\n", model::word(node.kind));
    if (across == Across::same_family)
      out += fmt::format("  raw type \"{}\"\n", std::string_view(*node.raw_type));
    out += fmt::format("  label {}\n", text_or_dash(node.detail->rare->label));
    out += fmt::format("  target {}\n", target_text(node));
    const auto& e = node.estimate;
    out += fmt::format("  estimate cost={}..{} rows={} width={}\n", real_or_dash(e.startup_cost),
                       real_or_dash(e.total_cost), real_or_dash(e.rows), count_or_dash(e.width));
    const auto& d = *node.detail;
    const std::pair<const char*, const util::CompactText*> conditions[] = {
        {"filter", &d.filter},
        {"index cond", &d.index_cond},
        {"recheck cond", &d.recheck_cond},
        {"join filter", &d.rare->join_filter},
        {"hash cond", &d.rare->hash_cond},
        {"merge cond", &d.rare->merge_cond},
        {"tid cond", &d.rare->tid_cond},
        {"one-time filter", &d.rare->one_time_filter},
        {"cache key", &d.rare->cache_key},
    };
    for (const auto& [name, value] : conditions) {
      if (*value) out += fmt::format("  {} {}\n", name, text_or_dash(*value));
    }
    const std::pair<const char*, const util::MadeOnUse<std::vector<std::string>>*> keys[] = {
        {"sort key", &d.rare->sort_key},
        {"group key", &d.rare->group_key},
        {"presorted key", &d.rare->presorted_key},
        {"output", &d.output},
    };
    const bool grouping_sets =
        node.extra->contains("Grouping Sets") || node.extra->contains("Hash Key") ||
        (node.kind == model::NodeKind::aggregate && node.extra->contains("Sort Key"));
    for (const auto& [name, items] : keys) {
      if (across == Across::text_and_structured && grouping_sets && items == &d.rare->group_key) {
        continue;
      }
      if (!(*items)->empty()) out += fmt::format("  {} {}\n", name, quoted_list(**items));
    }
    if (d.rare->wal)
      out += fmt::format("  wal buffers full {}\n", present(d.rare->wal->buffers_full > 0));
    if (across == Across::same_family) {
      // Every form of one family names the same items.
      for (const auto& [key, value] : *node.extra) out += fmt::format("  extra {}\n", key);
    } else {
      for (const auto& [key, stable] : ALIKE_EXTRAS) {
        const auto at = node.extra->find(std::string(key));
        // The text form leaves out what the structured forms give as 0 or
        // false.
        if (at == node.extra->end() || at->second == "0" || at->second == "false") continue;
        out += fmt::format("  extra {} {}\n", key, stable ? at->second : "");
      }
    }
  }
  // The text form names a constraint's trigger by its constraint alone, so
  // the constraint is what every form must agree on.
  for (const auto& t : plan.triggers) {
    out += fmt::format("trigger constraint={} calls={}\n", text_or_dash(t.constraint),
                       count_or_dash(t.calls));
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
  Planning planning = Planning::compared;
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
      EXPECT_EQ(render((*family)[i].plan, Across::same_family, c.planning),
                render((*family)[0].plan, Across::same_family, c.planning));
    }
  }
  if (!text.empty() && !structured.empty()) {
    SCOPED_TRACE(text[0].file + " against " + structured[0].file);
    EXPECT_EQ(render(text[0].plan, Across::text_and_structured, c.planning),
              render(structured[0].plan, Across::text_and_structured, c.planning));
  }
}

fs::path pg15_dir() { return testing::fixtures_dir() / "pg15"; }

// The captures of every server version, one parameter each.
class CrossFormVersion : public ::testing::TestWithParam<const char*> {};

TEST_P(CrossFormVersion, QueryInEveryForm) {
  const fs::path root = testing::fixtures_dir() / GetParam();
  std::vector<CrossFormCase> cases;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!fs::exists(entry.path() / "query.sql")) continue;
    CrossFormCase c{entry.path().filename().string(), {}};
    // The JSON capture first: every other form is held against it. Some
    // captures were taken in the text and JSON forms alone.
    for (const char* file : {"plan.json", "plan.txt", "plan.yaml", "plan.xml"}) {
      if (fs::exists(entry.path() / file)) c.files.push_back(entry.path() / file);
    }
    cases.push_back(std::move(c));
  }
  std::sort(cases.begin(), cases.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_FALSE(cases.empty()) << "no plan fixtures under " << root;
  for (const auto& c : cases) expect_forms_agree(c);
}

INSTANTIATE_TEST_SUITE_P(Servers, CrossFormVersion,
                         ::testing::Values("pg14", "pg15", "pg16", "pg17", "pg18"));

// One plan of a newer server as psql displays it, against its raw JSON form.
class CrossFormPasted : public ::testing::TestWithParam<const char*> {};

TEST_P(CrossFormPasted, PsqlDisplays) {
  const fs::path pasted = testing::fixtures_dir() / GetParam() / "pasted";
  CrossFormCase c{"psql displays of one plan", {pasted / "plan.json"}};
  for (const char* file :
       {"aligned-text.txt", "bordered-ascii-text.txt", "expanded-text.txt", "wrapped-json.txt",
        "wrapped-yaml.txt",
        // psql's \timing line after the plan, in every form.
        "timing-text.txt", "timing-json.txt", "timing-yaml.txt", "timing-xml.txt"}) {
    c.files.push_back(pasted / file);
  }
  // psql -Ax, captured from PostgreSQL 18 on.
  if (fs::exists(pasted / "unaligned-expanded-text.txt")) {
    c.files.push_back(pasted / "unaligned-expanded-text.txt");
  }
  expect_forms_agree(c);
}

// One plan as psql -o saved it unaligned and expanded (psql -Ax), and with the
// line numbers of cat -n and nl in front, against its raw JSON form.
TEST(CrossForm, UnalignedExpandedAndNumberedLines) {
  const fs::path dir = pg15_dir() / "psql-output";
  CrossFormCase c{"psql -Ax, cat -n and nl", {dir / "plan.json"}};
  for (const char* file : {"plan.txt", "unaligned-expanded-text.txt", "unaligned-expanded-json.txt",
                           "cat-n-text.txt", "nl-text.txt", "cat-n-json.txt"}) {
    c.files.push_back(dir / file);
  }
  expect_forms_agree(c);
}

INSTANTIATE_TEST_SUITE_P(Servers, CrossFormPasted, ::testing::Values("pg16", "pg17", "pg18"));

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
       },
       Planning::left_out},
  };
  for (const auto& c : cases) expect_forms_agree(c);
}

// Plans whose widest line holds CJK or emoji characters, in each psql
// display, and the first plan of a log of several in two forms.
TEST(CrossForm, WideCharactersAndSeveralPlans) {
  const auto wide = pg15_dir() / "pasted-wide";
  std::vector<CrossFormCase> cases;
  for (const std::string name : {"cjk", "emoji"}) {
    CrossFormCase c{name, {wide / (name + "-plan.json")}};
    for (const char* display : {"json-aligned", "json-border0", "json-border2", "json-expanded",
                                "yaml-border2", "text-border2"}) {
      c.files.push_back(wide / (name + "-" + display + ".txt"));
    }
    cases.push_back(std::move(c));
  }
  cases.push_back({"the first of several logged plans",
                   {wide / "auto-explain-several-text.log", wide / "auto-explain-several-json.log"},
                   Planning::left_out});
  for (const auto& c : cases) expect_forms_agree(c);
}

// Public plans captured in the text and the JSON form alike, in several psql
// displays: every text reading that gives a plan agrees with the JSON one.
TEST(CrossForm, CorpusTextAgainstJson) {
  const auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "no corpus folder in this checkout";
  const auto frames = *dir / "pev2" / "psql-frames";
  for (const char* number : {"0", "1", "2"}) {
    CrossFormCase c{
        std::string("psql frames ") + number,
        {frames / fmt::format("json-{}-aligned-ascii-double-double-double.txt", number)}};
    for (const auto& entry : fs::directory_iterator(frames)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(fmt::format("text-{}-", number))) continue;
      // The Unicode line style is refused, with its own message.
      if (name.find("unicode") != std::string::npos) continue;
      c.files.push_back(entry.path());
    }
    std::sort(c.files.begin() + 1, c.files.end());
    expect_forms_agree(c);
  }
}

// psql's Unicode line style is not taken apart by the cleaner; the refusal
// says so and what to do.
TEST(CrossForm, UnicodeBordersAreNotRead) {
  const auto plan = parse_plan_input(
      testing::read_file(pg15_dir() / "pasted" / "bordered-unicode-text.txt"), InputFormat::auto_);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().display(),
            "line 1: this is psql's Unicode line style, whose box-drawing frame trob does not "
            "take apart; run \\pset linestyle ascii in psql and copy the plan again");
}

}  // namespace
}  // namespace trob::clean
