#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "advise/registry.h"
#include "advise/runner.h"
#include "advise_test_util.h"
#include "clean/plan_input.h"
#include "derive/metrics.h"
#include "schema/load/schema_load.h"
#include "schema/lookups.h"
#include "schema/normalize.h"
#include "support/test_support.h"

// One real PostgreSQL 15 database read three ways: its pg_dump -s, the
// directory tree of DDL it was built from, and a snapshot taken from it live
// by the collector script. The plans are of queries run against it.
namespace trob::advise {
namespace {

namespace fs = std::filesystem;

fs::path real_dir() { return trob::testing::fixtures_dir() / "schema" / "realdb"; }

schema::Schema load(const fs::path& path) {
  auto loaded = schema_load::load_schema_source(path.string(), std::nullopt);
  EXPECT_TRUE(loaded) << loaded.error().display();
  if (!loaded) return {};
  // The snapshot was taken right after a statistics reset; a month of
  // counting makes the usage rules speak.
  if (loaded->source.statistics_since_unix_seconds && loaded->source.collected_at_unix_seconds) {
    loaded->source.statistics_since_unix_seconds =
        *loaded->source.collected_at_unix_seconds - 30 * 86'400;
  }
  return std::move(*loaded);
}

struct Sources {
  schema::Schema dump = load(real_dir() / "pg_dump.sql");
  schema::Schema tree = load(real_dir() / "tree");
  schema::Schema snapshot = load(real_dir() / "snapshot.json");
};

const Sources& sources() {
  static const Sources loaded;
  return loaded;
}

model::Plan plan_of(const fs::path& path) {
  auto plan = clean::parse_plan_input(trob::testing::read_file(path), clean::InputFormat::auto_);
  EXPECT_TRUE(plan) << path << ": " << plan.error().display();
  return plan ? std::move(*plan) : model::Plan{};
}

std::vector<Finding> findings_of(const model::Plan& plan, const schema::Schema* schema) {
  const derive::DerivedMetrics derived = derive::derive_metrics(plan);
  if (schema == nullptr) {
    return run_rules(plan, derived, std::nullopt, std::nullopt, RuleContext::plan_only);
  }
  return run_rules(plan, derived, std::nullopt, *schema, RuleContext::with_schema);
}

std::vector<fs::path> plan_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(real_dir() / "plans")) {
    files.push_back(entry.path());
  }
  std::ranges::sort(files);
  return files;
}

TEST(RealSchema, TheDumpTheTreeAndTheSnapshotGiveTheSameFindings) {
  for (const fs::path& file : plan_files()) {
    // imports was made after the tree was built, to stay unanalyzed.
    if (file.filename().string().starts_with("imports.")) continue;
    SCOPED_TRACE(file.filename().string());
    const model::Plan plan = plan_of(file);
    const std::string from_snapshot =
        testing::findings_shape(findings_of(plan, &sources().snapshot));
    EXPECT_EQ(testing::findings_shape(findings_of(plan, &sources().dump)), from_snapshot);
    EXPECT_EQ(testing::findings_shape(findings_of(plan, &sources().tree)), from_snapshot);
  }
}

TEST(RealSchema, NoSourceHidesAPlanFinding) {
  for (const fs::path& file : plan_files()) {
    SCOPED_TRACE(file.filename().string());
    const model::Plan plan = plan_of(file);
    for (const schema::Schema* schema : {&sources().dump, &sources().tree, &sources().snapshot}) {
      SCOPED_TRACE(schema->source.description);
      EXPECT_EQ(testing::lost_findings(plan, *schema), "");
    }
  }
}

// Every index the server has, as each source reads it: the DDL reader's
// rendering of keys and predicates must say what the server's own
// pg_get_indexdef and pg_get_expr say, and an index made by the server for
// a key or a partition must be there under the server's name.
std::string indexes_of(const schema::Schema& schema, bool normalised) {
  std::string out;
  for (const auto& [key, relation] : schema.relations) {
    std::vector<std::string> lines;
    for (const schema::Index& index : relation.indexes) {
      // What the server's reading of a key leaves out cannot be compared.
      if (index.name == "exprs_collate" || index.name == "exprs_opclass") continue;
      std::vector<std::string> keys;
      for (const auto& column : index.columns) {
        keys.push_back(normalised ? schema::normalize_expression(column) : column);
      }
      std::string line =
          fmt::format("{}.{} {} [{}]{}", schema::qualified_relation_name(relation), index.name,
                      index.method, fmt::join(keys, ", "), index.unique ? " unique" : "");
      if (!index.include.empty())
        line += fmt::format(" include [{}]", fmt::join(index.include, ", "));
      if (index.predicate) {
        line += " where " +
                (normalised ? schema::normalize_expression(*index.predicate) : *index.predicate);
      }
      lines.push_back(std::move(line));
    }
    std::ranges::sort(lines);
    for (const auto& line : lines) out += line + "\n";
  }
  return out;
}

TEST(RealSchema, EveryIndexReadsAsTheServerHasIt) {
  const std::string server = indexes_of(sources().snapshot, true);
  EXPECT_EQ(indexes_of(sources().dump, true), server);
  EXPECT_EQ(indexes_of(sources().tree, true), server);
}

TEST(RealSchema, OnlyWhatTheReaderCannotRenderIsIncomparable) {
  // An operator class or collation is read as written; a key the reader
  // cannot render (a COLLATE clause inside an expression, as the tree writes
  // it) leaves its index comparable with nothing.
  const std::vector<std::pair<const schema::Schema*, std::set<std::string>>> cases = {
      {&sources().dump, {}},
      {&sources().tree, {"exprs_collate"}},
  };
  for (const auto& [schema, expected] : cases) {
    std::set<std::string> incomparable;
    for (const auto& [key, relation] : schema->relations) {
      for (const auto& index : relation.indexes) {
        if (!index.comparable) incomparable.insert(index.name);
        if (index.name == "exprs_opclass") {
          EXPECT_EQ(index.operator_classes, std::vector<std::string>{"text_pattern_ops"});
          EXPECT_EQ(index.collations, std::vector<std::string>{""});
        }
      }
    }
    EXPECT_EQ(incomparable, expected) << schema->source.description;
  }
  // pg_dump writes the collation of a column key after the column.
  const schema::Relation* exprs = schema::find_relation(sources().dump, "exprs");
  ASSERT_NE(exprs, nullptr);
  const schema::Index* collate = schema::find_index(*exprs, "exprs_collate");
  ASSERT_NE(collate, nullptr);
  EXPECT_EQ(collate->collations, std::vector<std::string>{"C"});
}

// Whether a finding of the rule, with the text in its title or statement,
// is among the findings.
bool has(const std::vector<Finding>& findings, std::string_view rule, std::string_view text) {
  return std::ranges::any_of(findings, [&](const Finding& f) {
    if (f.rule_id != rule) return false;
    if (f.texts->title.find(text) != std::string::npos) return true;
    return f.remedy && f.remedy->sql && f.remedy->sql->find(text) != std::string::npos;
  });
}

TEST(RealSchema, FindingsOverThePlans) {
  struct Case {
    std::string plan;
    std::string rule;
    std::string text;
    bool fires;
  };
  const std::vector<Case> cases = {
      // The index the plan scans is in use, however the plan spells it.
      {"mixed-case", "unused-index", "MixedCase_Idx", false},
      {"spaced-name", "unused-index", "order lines qty", false},
      // A partial index is never redundant, and never a longer one's cover.
      {"orders-total", "redundant-index", "orders_live_customer", false},
      {"orders-total", "redundant-index", "drop index concurrently public.orders_status_idx;",
       false},
      // Keeping half of the table is no case for an index; a two-hundredth is.
      {"orders-half", "missing-index", "orders", false},
      {"orders-total", "missing-index", "create index concurrently on public.orders (\"total\");",
       true},
      // The query names archive.orders, which has no total and no status.
      {"archive-orders", "missing-index", "create index concurrently on archive.orders (\"note\");",
       true},
      {"archive-orders", "unused-index", "drop index concurrently archive.orders_status_idx;",
       true},
      // Keys are indexes.
      {"countries-code", "missing-index", "countries", false},
      {"order-items", "foreign-key-without-index", "order_items(order_id)", false},
      {"order-items", "missing-index", "order_items", false},
      // The only index behind order_items_product_id_fkey stays.
      {"order-items-product", "unused-index", "order_items_product_idx", false},
      {"order-items-product", "foreign-key-without-index", "order_items(product_id)", false},
      // The partitions carry the parent's index on kind.
      {"events-rare", "missing-index", "events_2024", false},
      {"events-rare", "missing-index", "events_2025", false},
      // JSON keys keep their letter case, and a cast path is a path.
      {"json-status-key", "json-path-filter", "data ->> 'Status'", true},
      {"json-price-cast", "json-path-filter", "(data ->> 'price')::numeric", true},
      // Where the schema rule speaks for the node, the plan's own finding gives way.
      {"orders-total", "seq-scan-discards-most-rows", "orders", false},
      // What no schema rule reads is still reported.
      {"lower-email", "seq-scan-discards-most-rows", "customers", true},
      {"email-like", "seq-scan-discards-most-rows", "customers", true},
      {"obrien", "missing-index", R"(create index concurrently on public."O'Brien" ("name");)",
       true},
      {"cafe", "missing-index", R"(create index concurrently on public.café ("prix");)", true},
      {"dotted-name", "missing-index", R"(create index concurrently on public."my.table" ("id");)",
       true},
      // The delete's time goes to the trigger of customers_country_fkey, which
      // scans customers for each country deleted; the plan never names it.
      {"delete-countries", "foreign-key-without-index", "public.customers(country)", true},
      {"delete-countries", "trigger-time-dominates", "Triggers took", true},
      // A materialized view takes no primary key.
      {"order-totals", "table-without-primary-key", "order_totals", false},
  };
  const std::vector<std::pair<std::string, const schema::Schema*>> schemas = {
      {"dump", &sources().dump}, {"tree", &sources().tree}, {"snapshot", &sources().snapshot}};
  for (const Case& c : cases) {
    for (const std::string form : {"txt", "json", "yaml", "xml"}) {
      const model::Plan plan = plan_of(real_dir() / "plans" / (c.plan + "." + form));
      for (const auto& [name, schema] : schemas) {
        const Rule* rule = find_rule(c.rule);
        ASSERT_NE(rule, nullptr) << c.rule;
        if (rule->needs_statistics() && name != "snapshot") continue;
        SCOPED_TRACE(fmt::format("{}.{} with the {}: {} {}", c.plan, form, name, c.rule, c.text));
        EXPECT_EQ(has(findings_of(plan, schema), c.rule, c.text), c.fires);
      }
    }
  }
}

TEST(RealSchema, StatisticsThatOutliveAResetCountAsAnAnalyze) {
  // The snapshot was taken after pg_stat_reset(): no table has an analyze
  // time, and only imports, made after the ANALYZE, has no column statistics.
  for (const std::string form : {"txt", "json"}) {
    const std::vector<Finding> imports =
        findings_of(plan_of(real_dir() / "plans" / ("imports." + form)), &sources().snapshot);
    EXPECT_TRUE(has(imports, "stale-statistics", "public.imports has never been analyzed"));
    const std::vector<Finding> orders =
        findings_of(plan_of(real_dir() / "plans" / ("orders-total." + form)), &sources().snapshot);
    EXPECT_FALSE(has(orders, "stale-statistics", "never been analyzed"));
  }
}

}  // namespace
}  // namespace trob::advise
