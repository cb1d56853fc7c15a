#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "advise/runner.h"
#include "clean/plan_input.h"
#include "correlate/correlate.h"
#include "derive/metrics.h"
#include "schema/ddl/ddl.h"
#include "schema/load/schema_load.h"
#include "support/test_support.h"

// A small help desk on PostgreSQL 15 (tests/fixtures/capture_advice.sh): an
// english ICU collation, a partitioned table, jsonb, skewed statuses. Each
// query's plan is read with its text and with the schema as pg_dump -s gives
// it and as trob's collector reads it live. Where the advice proposes an
// index, the capture made that index and kept the plan the same query got
// with it; where an index is kept from a drop, the capture dropped it and
// kept that plan too.
namespace trob::advise {
namespace {

namespace fs = std::filesystem;

fs::path desk() { return trob::testing::fixtures_dir() / "advice"; }

schema::Schema load(const fs::path& path) {
  auto loaded = schema_load::load_schema_source(path.string(), std::nullopt);
  EXPECT_TRUE(loaded) << loaded.error().display();
  return loaded ? std::move(*loaded) : schema::Schema{};
}

const schema::Schema& dump() {
  static const schema::Schema loaded = load(desk() / "pg_dump.sql");
  return loaded;
}

const schema::Schema& snapshot() {
  static const schema::Schema loaded = load(desk() / "snapshot.json");
  return loaded;
}

model::Plan plan_of(const fs::path& path) {
  auto plan = clean::parse_plan_input(trob::testing::read_file(path), clean::InputFormat::auto_);
  EXPECT_TRUE(plan) << path << ": " << plan.error().display();
  return plan ? std::move(*plan) : model::Plan{};
}

// The findings of one captured plan, read with its query text and, when
// given, a schema; as the analysis runs them.
std::vector<Finding> findings_of(const std::string& name, std::string_view form,
                                 const schema::Schema* schema) {
  const model::Plan plan = plan_of(desk() / "plans" / fmt::format("{}.{}", name, form));
  const std::string query = trob::testing::read_file(desk() / "plans" / (name + ".sql"));
  const derive::DerivedMetrics derived = derive::derive_metrics(plan);
  const std::optional<correlate::Correlation> correlation = correlate::correlate_query(plan, query);
  std::optional<schema::Schema> loaded;
  if (schema != nullptr) loaded = *schema;
  const RuleContext context = schema != nullptr ? RuleContext::with_schema
                              : correlation     ? RuleContext::with_query
                                                : RuleContext::plan_only;
  return run_rules(plan, derived, correlation, loaded, context);
}

std::vector<std::string> remedies(const std::vector<Finding>& findings) {
  std::vector<std::string> sql;
  for (const Finding& finding : findings) {
    if (finding.remedy && finding.remedy->sql) sql.push_back(*finding.remedy->sql);
  }
  return sql;
}

std::string listed(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& finding : findings) {
    out += fmt::format("{}: {}\n", finding.rule_id, finding.texts->title);
    if (finding.remedy && finding.remedy->sql) out += "  " + *finding.remedy->sql + "\n";
  }
  return out;
}

bool has_remedy_line(const std::vector<Finding>& findings, std::string_view line) {
  return std::ranges::any_of(remedies(findings), [&](const std::string& sql) {
    return sql.find(line) != std::string::npos;
  });
}

// The statement the capture ran in place of the one printed: the same,
// made inside a transaction and so without CONCURRENTLY.
std::string as_captured(std::string statement) {
  const std::string concurrently = "concurrently ";
  if (auto at = statement.find(concurrently); at != std::string::npos) {
    statement.erase(at, concurrently.size());
  }
  return statement;
}

// Whether the plan reads the relation through an index, and through which.
std::optional<std::string> index_used_on(const model::Plan& plan, std::string_view relation) {
  for (const model::PlanNode& node : plan.nodes) {
    if (!node.target || !node.target->index) continue;
    if (node.target->name && !node.target->name->starts_with(relation)) continue;
    return *node.target->index;
  }
  return std::nullopt;
}

bool seq_scans(const model::Plan& plan, std::string_view relation) {
  return std::ranges::any_of(plan.nodes, [&](const model::PlanNode& node) {
    return node.kind == model::NodeKind::seq_scan && node.target && node.target->name &&
           node.target->name->starts_with(relation);
  });
}

struct Proposal {
  std::string query;
  // The captured plan of the query once the index existed.
  std::string after;
  // The statement trob prints, as it must print it.
  std::string statement;
  // The relation the new index serves, and whether every source proposes it
  // (a declared schema has no statistics for some judgements).
  std::string relation;
};

const std::vector<Proposal>& proposals() {
  static const std::vector<Proposal> cases = {
      // The containment does the filtering; the date keeps most rows.
      {"urgent-recent", "urgent-recent",
       "create index on public.tickets using gin (\"payload\" jsonb_path_ops);", "tickets"},
      // status = 'closed' keeps nine rows in ten; the snapshot says a third.
      {"closed-urgent", "closed-urgent",
       "create index on public.tickets using gin (\"payload\" jsonb_path_ops);", "tickets"},
      // Both columns of the filter: the plan's own figures size it.
      {"account-open", "account-open",
       "create index on public.tickets (\"account_id\", \"status\");", "tickets"},
  };
  return cases;
}

TEST(AdviceWorkload, EachProposedIndexIsTheOneThePlannerThenUsed) {
  for (const Proposal& p : proposals()) {
    SCOPED_TRACE(p.query);
    const std::string made = trob::testing::read_file(desk() / "after" / (p.after + ".sql"));
    EXPECT_TRUE(made.starts_with(p.statement)) << made;
    const model::Plan before = plan_of(desk() / "plans" / (p.query + ".txt"));
    const model::Plan after = plan_of(desk() / "after" / (p.after + ".txt"));
    EXPECT_TRUE(seq_scans(before, p.relation));
    EXPECT_FALSE(seq_scans(after, p.relation));
    EXPECT_TRUE(index_used_on(after, p.relation).has_value());
    for (const schema::Schema* schema : {&dump(), &snapshot()}) {
      for (const std::string_view form : {"txt", "json"}) {
        SCOPED_TRACE(fmt::format("{} {}", schema->source.description, form));
        const std::vector<Finding> findings = findings_of(p.query, form, schema);
        const std::vector<std::string> sql = remedies(findings);
        // The partitions each scanned ask for the one index on their table.
        EXPECT_EQ(std::ranges::count_if(
                      sql, [&](const std::string& s) { return as_captured(s) == p.statement; }),
                  1)
            << listed(findings);
        // No proposal names a partition.
        EXPECT_FALSE(has_remedy_line(findings, "tickets_2024")) << listed(findings);
        // Nor a b-tree on a column whose own condition keeps most rows.
        EXPECT_FALSE(has_remedy_line(findings, "(\"opened_at\")")) << listed(findings);
        EXPECT_FALSE(has_remedy_line(findings, "public.tickets (\"status\")")) << listed(findings);
      }
    }
  }
}

TEST(AdviceWorkload, TheBTreesNoLongerProposedGoUnused) {
  // The date keeps five rows in six, and status = 'closed' nine in ten: with
  // a b-tree on either in place, the planner still reads every partition.
  for (const std::string name : {"urgent-recent-opened-at", "closed-urgent-status"}) {
    SCOPED_TRACE(name);
    const model::Plan after = plan_of(desk() / "after" / (name + ".txt"));
    EXPECT_TRUE(seq_scans(after, "tickets"));
    EXPECT_FALSE(index_used_on(after, "tickets").has_value());
  }
}

TEST(AdviceWorkload, AnIndexWithItsOwnOperatorClassIsNeverDropped) {
  // Under the english collation only the pattern index serves the prefix
  // LIKE: without it the same query reads the whole table.
  const model::Plan before = plan_of(desk() / "plans" / "handle-prefix.txt");
  const model::Plan after = plan_of(desk() / "after" / "handle-prefix-without-pattern-index.txt");
  EXPECT_EQ(index_used_on(before, "accounts"), "accounts_handle_pattern_idx");
  EXPECT_TRUE(seq_scans(after, "accounts"));
  for (const std::string query : {"handle-prefix", "email-lower"}) {
    for (const schema::Schema* schema : {&dump(), &snapshot()}) {
      SCOPED_TRACE(fmt::format("{} {}", query, schema->source.description));
      const std::vector<Finding> findings = findings_of(query, "json", schema);
      EXPECT_FALSE(has_remedy_line(findings, "accounts_handle_pattern_idx")) << listed(findings);
      // The truly redundant prefix and the copy of the unique constraint's
      // index are still reported.
      EXPECT_TRUE(has_remedy_line(findings, "drop index concurrently public.accounts_tier_idx;"))
          << listed(findings);
      EXPECT_TRUE(has_remedy_line(findings, "drop index concurrently public.accounts_email_idx;"))
          << listed(findings);
    }
  }
}

TEST(AdviceWorkload, TheDumpAndTheSnapshotReadTheSameOperatorClassesAndCollations) {
  // The collector reports what the catalogue holds and the DDL reader what
  // pg_dump writes: the same for every index of the desk, which keys no
  // expression.
  for (const auto& [key, relation] : snapshot().relations) {
    const auto dumped = dump().relations.find(key);
    ASSERT_NE(dumped, dump().relations.end()) << key;
    for (const schema::Index& index : relation.indexes) {
      SCOPED_TRACE(index.name);
      const auto same = std::ranges::find(dumped->second.indexes, index.name, &schema::Index::name);
      ASSERT_NE(same, dumped->second.indexes.end());
      ASSERT_TRUE(index.operator_classes.has_value());
      EXPECT_EQ(same->operator_classes, index.operator_classes);
      EXPECT_EQ(same->collations, index.collations);
    }
  }
  const schema::Relation& accounts = snapshot().relations.at("public.accounts");
  const auto pattern =
      std::ranges::find(accounts.indexes, "accounts_handle_pattern_idx", &schema::Index::name);
  ASSERT_NE(pattern, accounts.indexes.end());
  EXPECT_EQ(pattern->operator_classes, std::vector<std::string>{"text_pattern_ops"});
}

TEST(AdviceWorkload, AnIndexThePlanScansIsNeverProposedForDropping) {
  // Without the operator classes, as a snapshot of an older trob records
  // it, the pattern index compares with nothing; and the plan scans it.
  schema::Schema old = snapshot();
  for (auto& [key, relation] : old.relations) {
    for (schema::Index& index : relation.indexes) {
      index.operator_classes.reset();
      index.collations.reset();
    }
  }
  const std::vector<Finding> findings = findings_of("handle-prefix", "txt", &old);
  EXPECT_FALSE(has_remedy_line(findings, "drop index")) << listed(findings);
}

struct Rewrite {
  std::string query;
  std::string form;
  bool with_schema = true;
  // What the remedy must say, and what it must not.
  std::vector<std::string> wanted;
  std::vector<std::string> unwanted;
};

TEST(AdviceWorkload, FunctionWrappedPredicatesGetRemediesPostgresqlTakes) {
  const std::vector<Rewrite> cases = {
      // date_trunc of a timestamptz is refused as an index key: the range
      // rewrite is the remedy, with the alias the query gave the column.
      {"tickets-day",
       "txt",
       true,
       {"-- as:      t.opened_at >= '2024-05-05' and t.opened_at < '2024-05-06'",
        "create index on public.tickets (\"opened_at\");"},
       {"date_trunc('day', t.opened_at)))", "tickets_2024h1 ("}},
      {"tickets-day",
       "json",
       false,
       {"t.opened_at >= '2024-05-05' and t.opened_at < '2024-05-06'"},
       {"create index"}},
      // Over an index-only scan that filters out all but 411 of 300,000
      // rows; an index on created_at exists, so none is proposed.
      {"events-day",
       "txt",
       true,
       {"created_at >= '2024-03-15' and created_at < '2024-03-16'"},
       {"create index"}},
      {"events-day",
       "json",
       false,
       {"created_at >= '2024-03-15' and created_at < '2024-03-16'"},
       {"create index"}},
      // lower() is immutable: the index goes on the table, not the alias.
      {"email-lower",
       "txt",
       true,
       {"create index on public.accounts ((lower(email)));"},
       {"a.email))"}},
  };
  for (const Rewrite& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.query, c.form, c.with_schema));
    const std::vector<Finding> findings =
        findings_of(c.query, c.form, c.with_schema ? &snapshot() : nullptr);
    const auto wrapped =
        std::ranges::find(findings, "function-wrapped-predicate", &Finding::rule_id);
    ASSERT_NE(wrapped, findings.end()) << listed(findings);
    const std::string sql = wrapped->remedy->sql.value_or("");
    for (const std::string& line : c.wanted) EXPECT_NE(sql.find(line), std::string::npos) << sql;
    for (const std::string& line : c.unwanted) EXPECT_EQ(sql.find(line), std::string::npos) << sql;
  }
}

TEST(AdviceWorkload, AnExpressionIndexTheSchemaHoldsIsNeverProposedAgain) {
  // The dump, and then the statement the capture ran: the server named the
  // index accounts_lower_idx, as the plan made with it shows.
  schema::Schema indexed = dump();
  ddl::DdlReader(indexed).read(trob::testing::read_file(desk() / "after" / "email-lower.sql"));
  const model::Plan after = plan_of(desk() / "after" / "email-lower.txt");
  ASSERT_EQ(index_used_on(after, "accounts"), "accounts_lower_idx");
  for (const std::string form : {"txt", "json"}) {
    SCOPED_TRACE(form);
    const std::vector<Finding> findings = findings_of("email-lower", form, &indexed);
    const auto wrapped =
        std::ranges::find(findings, "function-wrapped-predicate", &Finding::rule_id);
    ASSERT_NE(wrapped, findings.end()) << listed(findings);
    const std::string sql = wrapped->remedy->sql.value_or("");
    EXPECT_EQ(sql.find("create index"), std::string::npos) << sql;
    EXPECT_NE(sql.find("-- already indexed: accounts_lower_idx on (lower(email))"),
              std::string::npos)
        << sql;
  }
}

TEST(AdviceWorkload, WithoutASchemaAPartitionsIndexIsSaidToBelongOnItsTable) {
  const std::vector<Finding> findings = findings_of("pending-lower", "json", nullptr);
  const auto wrapped = std::ranges::find(findings, "function-wrapped-predicate", &Finding::rule_id);
  ASSERT_NE(wrapped, findings.end()) << listed(findings);
  EXPECT_NE(wrapped->remedy->sql->find("create index on tickets_2024h1 ((lower(status)));"),
            std::string::npos)
      << *wrapped->remedy->sql;
  EXPECT_NE(wrapped->remedy->action.find("If tickets_2024h1 is a partition, make the index on its "
                                         "partitioned table instead"),
            std::string::npos)
      << wrapped->remedy->action;
  // With one, the index goes there and nothing needs saying.
  const std::vector<Finding> known = findings_of("pending-lower", "json", &snapshot());
  EXPECT_TRUE(has_remedy_line(known, "create index on public.tickets ((lower(status)));"))
      << listed(known);
  EXPECT_FALSE(has_remedy_line(known, "tickets_2024h1")) << listed(known);
}

TEST(AdviceWorkload, TheRewritesAreWhatThePlannerServes) {
  // The captured plans of the rewritten predicates: the range reaches the
  // index (events) or prunes to one partition (tickets).
  const model::Plan events = plan_of(desk() / "after" / "events-day.txt");
  EXPECT_EQ(index_used_on(events, "events"), "events_created_at_idx");
  const std::string tickets = trob::testing::read_file(desk() / "after" / "tickets-day.txt");
  EXPECT_EQ(tickets.find("tickets_2024h2"), std::string::npos) << tickets;
  EXPECT_TRUE(index_used_on(plan_of(desk() / "after" / "tickets-day.txt"), "tickets").has_value());
  for (const std::string name : {"tickets-day", "email-lower", "pending-lower"}) {
    const std::string made = trob::testing::read_file(desk() / "after" / (name + ".sql"));
    const std::vector<Finding> findings = findings_of(name, "txt", &snapshot());
    const std::string statement = made.substr(0, made.find('\n'));
    EXPECT_TRUE(has_remedy_line(findings, statement)) << statement << "\n" << listed(findings);
  }
  EXPECT_TRUE(index_used_on(plan_of(desk() / "after" / "email-lower.txt"), "accounts").has_value());
  EXPECT_TRUE(
      index_used_on(plan_of(desk() / "after" / "pending-lower.txt"), "tickets").has_value());
  const std::string refused = trob::testing::read_file(desk() / "after" / "refused.txt");
  // What the server said of the statements the advice no longer prints.
  for (const std::string_view error :
       {"functions in index expression must be marked IMMUTABLE",
        "cannot create index on partitioned table \"tickets\" concurrently",
        "missing FROM-clause entry for table \"a\""}) {
    EXPECT_NE(refused.find(error), std::string::npos) << refused;
  }
}

TEST(AdviceWorkload, ASortOnATimestamptzTruncationProposesNoIndexOnIt) {
  for (const schema::Schema* schema : {static_cast<const schema::Schema*>(nullptr), &snapshot()}) {
    const std::vector<Finding> findings = findings_of("tickets-by-month", "txt", schema);
    const auto sort = std::ranges::find(findings, "sort-spilled-to-disk", &Finding::rule_id);
    ASSERT_NE(sort, findings.end()) << listed(findings);
    EXPECT_EQ(sort->remedy->action.find("index on"), std::string::npos) << sort->remedy->action;
  }
}

}  // namespace
}  // namespace trob::advise
