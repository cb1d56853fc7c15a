/*
 * Checks the rules that need a schema by running them one at a time over captured or inline plans
 * and hand-built schemas, and comparing the complete rendered findings. Small builders assemble
 * indexes, constraints and tables, schema_of files them under their lower-cased names, and
 * expect_findings parses each plan, evaluates the given rules in order and joins their output.
 * Rules are called directly through evaluate_with_schema, so the ranking and suppression of a full
 * run play no part here. The expected texts are exact, including the source note, the evidence
 * lines and the proposed SQL.
 */
#include "advise/schema_rules.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "advise/source_note.h"
#include "advise_test_util.h"
#include "schema/schema.h"
#include "support/test_support.h"
#include "util/text.h"

namespace trob::advise {
namespace {

using schema::ConstraintKind;
using schema::SourceKind;
using testing::render_findings;
using testing::text_plan;

// A plan of the captured set by its directory name, or an inline text or
// JSON plan.
model::Plan plan_of(std::string_view plan) {
  // This test comes first because inline JSON plans contain line breaks too and would otherwise be
  // taken for text plans.
  if (plan.starts_with("[")) return testing::json_plan(plan);
  // A line break is what marks an inline text plan. Even a plan of one line must therefore end in
  // one, or it would be looked up as a directory name.
  if (plan.find('\n') != std::string_view::npos) return text_plan(plan);
  return text_plan(trob::testing::read_file(trob::testing::fixtures_dir() / "pg15" /
                                            std::string(plan) / "plan.txt"));
}

// Runs one rule by its id, with a schema but no correlated query. The input refers to the plan,
// the metrics and the schema without owning them, and all three outlive the call to evaluate.
std::vector<Finding> evaluate_with_schema(std::string_view rule_id, const model::Plan& plan,
                                          const schema::Schema& schema) {
  const Rule* rule = find_rule(rule_id);
  // Reported as a failure and not just as an empty result, because many cases expect no findings
  // and would otherwise pass with a mistyped rule id or a plan that failed to yield nodes.
  if (rule == nullptr || plan.nodes.empty()) {
    ADD_FAILURE() << "no rule " << rule_id << " or an empty plan";
    return {};
  }
  const derive::DerivedMetrics derived = derive::derive_metrics(plan);
  return rule->evaluate(RuleInput{.plan = plan,
                                  .derived = derived,
                                  .correlation = nullptr,
                                  .schema = &schema,
                                  .context = RuleContext::with_schema});
}

// Builds a plain index: not unique, no predicate. An entry of columns may be an expression, as the
// JSON cases show. The later sizes are read from index.columns because the parameter has been
// moved from by then.
schema::Index btree(std::string name, std::vector<std::string> columns) {
  schema::Index index;
  index.name = std::move(name);
  index.columns = std::move(columns);
  index.method = "btree";
  // The defaults, as a source that says which writes them.
  index.operator_classes = std::vector<std::string>(index.columns.size());
  // Operator classes and collations run parallel to the key columns, one entry for each. Tests
  // that need another class, or a source that does not know it, overwrite or reset these lists.
  index.collations = std::vector<std::string>(index.columns.size());
  return index;
}

// Sets the flag on the index alone. It adds no constraint, so a table that should also declare a
// key needs a constraint beside it.
schema::Index unique_btree(std::string name, std::vector<std::string> columns) {
  schema::Index index = btree(std::move(name), std::move(columns));
  index.unique = true;
  return index;
}

schema::Constraint constraint(std::string name, ConstraintKind kind,
                              std::vector<std::string> columns) {
  schema::Constraint c;
  c.name = std::move(name);
  c.kind = kind;
  c.columns = std::move(columns);
  return c;
}

// Declares the constraint without an index behind it; captured_tables lists both, as a snapshot
// would.
schema::Constraint primary_key(std::string name, std::vector<std::string> columns) {
  return constraint(std::move(name), ConstraintKind::primary_key, std::move(columns));
}

// Builds the referencing side of a key. The parent is stored as written, with or without a schema
// name, and without a parent references stays unset, which the findings render as "its parent".
schema::Constraint foreign_key(std::string name, std::vector<std::string> columns,
                               std::optional<std::string> parent) {
  schema::Constraint c =
      constraint(std::move(name), ConstraintKind::foreign_key, std::move(columns));
  if (parent) {
    c.references = schema::ForeignKeyTarget{};
    c.references->relation = *parent;
  }
  return c;
}

// Builds a table without statistics. Without a schema name the findings call it plain t, with one
// public.orders. Column types are all text, so no case here depends on a type.
schema::Relation table(std::optional<std::string> schema_name, std::string name,
                       std::vector<std::string> columns, std::vector<schema::Index> indexes = {},
                       std::vector<schema::Constraint> constraints = {}) {
  schema::Relation relation;
  relation.schema = std::move(schema_name);
  relation.name = std::move(name);
  // Taken by reference so that each name can be moved out of the by-value vector.
  for (std::string& column : columns) {
    schema::Column c;
    c.name = std::move(column);
    c.type_name = "text";
    relation.columns.push_back(std::move(c));
  }
  relation.indexes = std::move(indexes);
  relation.constraints = std::move(constraints);
  return relation;
}

schema::SchemaSource source(SourceKind kind, std::string description) {
  schema::SchemaSource source;
  source.kind = kind;
  source.description = std::move(description);
  return source;
}

// Sets the row estimate and leaves the other figures at their defaults.
schema::RelationStats row_count(double rows) {
  schema::RelationStats stats;
  stats.estimated_rows = rows;
  return stats;
}

// Builds a schema whose source description follows from its kind: plans.json for a snapshot and
// schema.sql for the rest, which is what the expected texts quote after "Read from".
schema::Schema schema_of(SourceKind kind, std::vector<schema::Relation> relations) {
  schema::Schema schema;
  schema.source = source(kind, kind == SourceKind::snapshot ? "plans.json" : "schema.sql");
  for (schema::Relation& relation : relations) {
    // The key is the bare name in lower case, without the schema name, so tests reach a table with
    // at("orders"). It is made in its own statement, before the relation and its name are moved
    // away. Two tables of one name would share a key, and emplace would keep the first, so names
    // must be unique within a test.
    std::string key = util::to_lower(relation.name);
    schema.relations.emplace(std::move(key), std::move(relation));
  }
  return schema;
}

// Follows PostgreSQL's convention for n_distinct: a positive number is a count of values, a
// negative one is a share of the rows, and 0 means unknown. So -0.5 on a table of 10000 rows means
// 5000 values.
void set_n_distinct(schema::Relation& relation, std::string_view column, double n_distinct) {
  for (schema::Column& c : relation.columns) {
    // The name has to match exactly, including case. A column the table does not have changes
    // nothing and raises no failure.
    if (c.name != column) continue;
    // Starts from fresh statistics, so a second call for the same column replaces all of the
    // first.
    c.stats = schema::ColumnStats{};
    c.stats->n_distinct = n_distinct;
  }
}

// The tables of the database the captured plans ran against, as a snapshot
// of it lists them (the key of every primary key is an index too).
std::vector<schema::Relation> captured_tables() {
  // Two gaps here feed the relation rules: order_items.product_id is a foreign key that no index
  // leads with, and events has neither a primary key nor a unique index. The key on
  // order_items.order_id is covered, because order_items_pkey leads with that column, and
  // orders.customer_id has an index of its own.
  return {
      table("public", "customers", {"id", "name", "country", "city", "created_at", "order_count"},
            {unique_btree("customers_pkey", {"id"})}, {primary_key("customers_pkey", {"id"})}),
      table("public", "products", {"id", "name", "price"}, {unique_btree("products_pkey", {"id"})},
            {primary_key("products_pkey", {"id"})}),
      table(
          "public", "orders",
          {"id", "customer_id", "status", "amount", "region", "channel", "created_at", "note"},
          {unique_btree("orders_pkey", {"id"}), btree("orders_customer_id_idx", {"customer_id"}),
           btree("orders_created_at_idx", {"created_at"}), btree("orders_status_idx", {"status"})},
          {primary_key("orders_pkey", {"id"}),
           foreign_key("orders_customer_id_fkey", {"customer_id"}, "public.customers")}),
      table("public", "order_items", {"order_id", "line", "product_id", "quantity"},
            {unique_btree("order_items_pkey", {"order_id", "line"})},
            {primary_key("order_items_pkey", {"order_id", "line"}),
             foreign_key("order_items_order_id_fkey", {"order_id"}, "public.orders"),
             foreign_key("order_items_product_id_fkey", {"product_id"}, "public.products")}),
      table("public", "events", {"id", "kind", "payload", "happened_at"},
            {btree("events_kind_idx", {"kind"})}),
  };
}

schema::Schema captured_schema(SourceKind kind) { return schema_of(kind, captured_tables()); }

// The captured tables with the planner's figures for orders.
schema::Schema captured_snapshot_with_statistics() {
  std::vector<schema::Relation> tables = captured_tables();
  for (schema::Relation& relation : tables) {
    // The other tables stay without statistics, and so do the other columns of orders.
    if (relation.name != "orders") continue;
    relation.stats = row_count(1000000);
    // With a million rows, 100 regions give 10000 rows per value, the 1.00% of the table that the
    // missing-index finding quotes. The channel column gets no figure, so the evidence lists a
    // distinct count for region alone.
    set_n_distinct(relation, "region", 100);
  }
  return schema_of(SourceKind::snapshot, std::move(tables));
}

// One row of a table-driven test for expect_findings. The schema is held by value, so a case can
// take a copy of a variant built above it.
struct Case {
  std::string name;
  // A captured plan's directory name, or an inline text or JSON plan.
  std::string plan;
  schema::Schema schema;
  // The rendered findings of all the rules run, joined; an empty string means that none of them
  // may report anything.
  std::string expected;
};

// Evaluates every rule on every case and compares the joined text once. Findings come out grouped
// by rule in the order of rule_ids, and within a rule in the order the rule made them, so that
// order is under test as well.
void expect_findings(const std::vector<std::string>& rule_ids, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the case in failure messages, which matters because the loop goes on after a mismatch.
    SCOPED_TRACE(c.name);
    const model::Plan plan = plan_of(c.plan);
    std::string rendered;
    for (const std::string& rule_id : rule_ids) {
      rendered += render_findings(evaluate_with_schema(rule_id, plan, c.schema));
    }
    EXPECT_EQ(rendered, c.expected);
  }
}

TEST(SourceNote, DeclaredSchemasWarnOfDrift) {
  // The split is by where the facts come from: a tree, a dump file and a git repository get the
  // warning, a snapshot and a live database get just the short sentence. The description appears
  // as given, followed by the kind in words.
  const std::vector<std::pair<SourceKind, std::string>> cases = {
      {SourceKind::tree,
       "Read from db/ (schema tree) — this is the *declared* schema; if the database has drifted "
       "from it, a snapshot of the live database (`trob snapshot`) is what proves otherwise."},
      {SourceKind::dump_file,
       "Read from db/ (pg_dump file) — this is the *declared* schema; if the database has "
       "drifted from it, a snapshot of the live database (`trob snapshot`) is what proves "
       "otherwise."},
      {SourceKind::git,
       "Read from db/ (git repository) — this is the *declared* schema; if the database has "
       "drifted from it, a snapshot of the live database (`trob snapshot`) is what proves "
       "otherwise."},
      {SourceKind::snapshot, "Read from db/ (snapshot)."},
      {SourceKind::live, "Read from db/ (live database)."},
  };
  for (const auto& [kind, expected] : cases) {
    SCOPED_TRACE(schema::word(kind));
    EXPECT_EQ(source_note(source(kind, "db/")), expected);
  }
}

TEST(CollectNodeRelationNames, KeepsThePlansSpellingAndEveryRepeat) {
  // This plan reads orders in two places. Repeats are kept by the collecting function, so a rule
  // that judges each table once has to skip them itself; a case in RelationRules uses the same
  // plan to check that.
  const model::Plan plan = plan_of("union-subqueries");
  EXPECT_EQ(fmt::format("{}", fmt::join(collect_node_relation_names(plan.nodes), "|")),
            "orders|orders");
}

// A sequential scan of t that keeps `kept` rows and removes `removed`.
std::string seq_scan_of_t(std::string_view kept, std::string_view removed) {
  // The rows read are the sum of both numbers: "100" and "900" make 1000. They are passed as text
  // so that a case can use a fractional average such as 0.5, which puts the total at 999.5.
  return fmt::format(
      R"(Seq Scan on t  (cost=0.00..2000.00 rows=10 width=8) (actual time=0.010..5.000 rows={} loops=1)
  Filter: (a = 1)
  Rows Removed by Filter: {}
Execution Time: 50.000 ms
)",
      kept, removed);
}

TEST(MissingIndex, ProposesTheIndexOnlyWhenNoneLeadsWithThePredicate) {
  // Adds an index with the columns of the expected proposal but with region and channel swapped.
  // Both are compared for equality, so either may lead, while id, the range column, is still last;
  // the proposal must then disappear.
  schema::Schema reordered = captured_schema(SourceKind::snapshot);
  reordered.relations.at("orders").indexes.push_back(
      btree("orders_channel_region_id_idx", {"channel", "region", "id"}));
  schema::Schema sized = schema_of(SourceKind::dump_file, {table(std::nullopt, "t", {"a"})});
  sized.relations.at("t").stats = row_count(10000);
  // Half of 10000 rows gives 5000 distinct values, hence 2 rows per value and 0.02% of the table
  // in the expected evidence.
  set_n_distinct(sized.relations.at("t"), "a", -0.5);
  // Has neither a row count nor a usable distinct figure, so nothing can be sized from it. The
  // cases that use it expect silence.
  schema::Schema unsized = schema_of(SourceKind::dump_file, {table(std::nullopt, "t", {"a"})});
  set_n_distinct(unsized.relations.at("t"), "a", 0);

  // The proposal puts equality columns before ranges, whichever condition they come from: with
  // customer_id = 42 and a range on created_at in the recheck condition and status in the filter,
  // the order is customer_id, status, created_at. The thresholds are tested from both sides: 100
  // kept of 1000 read is exactly a tenth and reports, 101 of 1000 does not, and 999.5 rows read
  // are too few. Rows read count the removed ones, as in 120 + 4880 = 5000.
  expect_findings(
      {"missing-index"},
      {
          // It keeps three quarters of what it reads: reading the table in order is
          // cheaper than any index, and the planner would not use one.
          {"a parallel scan keeping most of the table, from a declared schema", "parallel-count",
           captured_schema(SourceKind::dump_file), ""},
          {"an index scan that answers part of the predicate, sized by statistics", "misestimate",
           captured_snapshot_with_statistics(),
           R"(missing-index high certain node=1
title: orders_pkey answers only part of this predicate — 297000 of 300000 rows are fetched and then discarded
detail: The index answered `(id <= 300000)` and narrowed the search, but does not carry the columns in `((region = 7) AND (channel = 7))` — so that test only runs after each row is fetched from the heap, and 297000 of 300000 fetches are wasted to return 3000 rows. No index in the schema leads with (region, channel, id), which is the order that would let one seek on both parts. Read from plans.json (snapshot).
evidence: relation = public.orders
evidence: predicate columns = region, channel, id
evidence: existing indexes = orders_pkey(id); orders_customer_id_idx(customer_id); orders_created_at_idx(created_at); orders_status_idx(status)
evidence: rows read = 300000
evidence: rows kept = 3000
evidence: table rows = 1000000
evidence: distinct region = 100
evidence: rows per value = 10000 — an equality seek would read about 1.00% of the table
action: Create the index below. Equality columns lead so the b-tree can seek on them; a range column can only be last.
sql:
create index concurrently on public.orders ("region", "channel", "id");
)"},
          {"an index on the same columns in another order covers it", "misestimate", reordered, ""},
          {"a bitmap heap scan is named by its bitmap index scan; a snapshot without statistics",
           R"(Bitmap Heap Scan on orders  (cost=10.00..200.00 rows=50 width=8) (actual time=0.500..4.000 rows=120 loops=1)
  Recheck Cond: (customer_id = 42)
  Filter: (status = 'open'::text)
  Rows Removed by Filter: 4880
  Heap Blocks: exact=120
  ->  Bitmap Index Scan on orders_customer_id_idx  (cost=0.00..10.00 rows=5000 width=0) (actual time=0.400..0.400 rows=5000 loops=1)
        Index Cond: (customer_id = 42)
Execution Time: 40.000 ms
)",
           captured_schema(SourceKind::snapshot),
           R"(missing-index medium certain node=0
title: orders_customer_id_idx answers only part of this predicate — 4880 of 5000 rows are fetched and then discarded
detail: The index answered `(customer_id = 42)` and narrowed the search, but does not carry the columns in `(status = 'open'::text)` — so that test only runs after each row is fetched from the heap, and 4880 of 5000 fetches are wasted to return 120 rows. No index in the schema leads with (customer_id, status), which is the order that would let one seek on both parts. Read from plans.json (snapshot).
evidence: relation = public.orders
evidence: predicate columns = customer_id, status
evidence: existing indexes = orders_pkey(id); orders_customer_id_idx(customer_id); orders_created_at_idx(created_at); orders_status_idx(status)
evidence: rows read = 5000
evidence: rows kept = 120
action: Create the index below — equality columns lead so the b-tree can seek on them, and a range column can only be last. The snapshot carries no statistics for customer_id, so trob cannot size the benefit; `analyze public.orders` would give it some.
sql:
create index concurrently on public.orders ("customer_id", "status");
)"},
          {"a bitmap heap scan over a BitmapAnd has no index name of its own or its child's",
           R"(Bitmap Heap Scan on orders  (cost=20.00..300.00 rows=50 width=8) (actual time=0.900..6.000 rows=40 loops=1)
  Recheck Cond: ((customer_id = 42) AND (created_at >= '2024-03-01'::date))
  Filter: (status = 'open'::text)
  Rows Removed by Filter: 2960
  Heap Blocks: exact=300
  ->  BitmapAnd  (cost=20.00..20.00 rows=50 width=0) (actual time=0.800..0.800 rows=0 loops=1)
        ->  Bitmap Index Scan on orders_customer_id_idx  (cost=0.00..10.00 rows=5000 width=0) (actual time=0.400..0.400 rows=5000 loops=1)
              Index Cond: (customer_id = 42)
        ->  Bitmap Index Scan on orders_created_at_idx  (cost=0.00..10.00 rows=9000 width=0) (actual time=0.400..0.400 rows=9000 loops=1)
              Index Cond: (created_at >= '2024-03-01'::date)
Execution Time: 40.000 ms
)",
           captured_schema(SourceKind::snapshot),
           R"(missing-index medium certain node=0
title: the index used answers only part of this predicate — 2960 of 3000 rows are fetched and then discarded
detail: The index answered `((customer_id = 42) AND (created_at >= '2024-03-01'::date))` and narrowed the search, but does not carry the columns in `(status = 'open'::text)` — so that test only runs after each row is fetched from the heap, and 2960 of 3000 fetches are wasted to return 40 rows. No index in the schema leads with (customer_id, status, created_at), which is the order that would let one seek on both parts. Read from plans.json (snapshot).
evidence: relation = public.orders
evidence: predicate columns = customer_id, status, created_at
evidence: existing indexes = orders_pkey(id); orders_customer_id_idx(customer_id); orders_created_at_idx(created_at); orders_status_idx(status)
evidence: rows read = 3000
evidence: rows kept = 40
action: Create the index below — equality columns lead so the b-tree can seek on them, and a range column can only be last. The snapshot carries no statistics for customer_id, so trob cannot size the benefit; `analyze public.orders` would give it some.
sql:
create index concurrently on public.orders ("customer_id", "status", "created_at");
)"},
          {"a LIKE filter names no column", "seq-scan-discards",
           captured_schema(SourceKind::snapshot), ""},
          {"an index scan that fetched too few rows", "index-scan-filter",
           captured_schema(SourceKind::snapshot), ""},
          {"a table the schema does not hold", "costs-off",
           schema_of(SourceKind::snapshot, {table("public", "orders", {"id"})}), ""},
          {"exactly a thousand rows read, a tenth kept, with the share of distinct values sized",
           seq_scan_of_t("100", "900"), sized,
           R"(missing-index medium certain node=0
title: No index on t covers (a) — the scan discards 90% of what it reads
detail: The scan reads 1000 rows and keeps 100. No index in the schema leads with (a), so the filter can only be applied after reading everything. Read from schema.sql (pg_dump file) — this is the *declared* schema; if the database has drifted from it, a snapshot of the live database (`trob snapshot`) is what proves otherwise.
evidence: relation = t
evidence: predicate columns = a
evidence: existing indexes = none
evidence: rows read = 1000
evidence: rows kept = 100
evidence: table rows = 10000
evidence: distinct a = 5000
evidence: rows per value = 2 — an equality seek would read about 0.02% of the table
action: Create the index below. Equality columns lead so the b-tree can seek on them; a range column can only be last.
sql:
create index concurrently on t ("a");
)"},
          {"just over a tenth kept", seq_scan_of_t("101", "899"), sized, ""},
          {"most rows kept", seq_scan_of_t("95000", "5000"), unsized, ""},
          {"just under a thousand rows read", seq_scan_of_t("999", "0.5"), unsized, ""},
          {"no row removed", seq_scan_of_t("5000", "0"), unsized, ""},
          {"a plan without ANALYZE",
           "Seq Scan on t  (cost=0.00..2000.00 rows=10 width=8)\n  Filter: (a = 1)\n", unsized, ""},
      });
}

// A sequential scan of tickets over 5000 rows with this filter.
std::string tickets_scan(std::string_view filter) {
  // With 50 rows kept and 4950 removed the scan reads 5000, the figure in the titles. The filter
  // is an argument and not part of the format string, so the braces of a JSON literal inside it
  // pass through unchanged.
  return fmt::format(
      R"(Seq Scan on tickets  (cost=0.00..300.00 rows=25 width=64) (actual time=0.020..6.000 rows=50 loops=1)
  Filter: {}
  Rows Removed by Filter: 4950
Execution Time: 8.000 ms
)",
      filter);
}

// The table lies in the schema app, while the plans name just tickets. The findings still say
// app.tickets, which shows that the name is completed from the schema.
schema::Schema tickets_schema(SourceKind kind, std::vector<schema::Index> indexes) {
  return schema_of(kind, {table("app", "tickets", {"id", "data"}, std::move(indexes))});
}

TEST(JsonPathFilter, ProposesAnExpressionIndexForEveryUncoveredPath) {
  // Paths are reported once each, with the cast on the key left out of the text. In the bitmap
  // case ->> 'status' occurs twice and gives one finding, and -> 'status' precedes it because a
  // space sorts before > bytewise. The email index is on an expression too, so it is listed as
  // evidence, but it covers neither path. The last case reads 50 + 949 = 999 rows, just short of a
  // thousand.
  expect_findings(
      {"json-path-filter"},
      {
          {"an extracted path compared in the filter",
           tickets_scan("((data ->> 'status'::text) = 'open'::text)"),
           tickets_schema(SourceKind::dump_file, {}),
           R"(json-path-filter medium certain node=0
title: data ->> 'status' is extracted from JSON on every one of 5000 rows, and no index covers it
detail: The filter compares `data ->> 'status'`, which is a function of the column rather than the column, so a plain index on it cannot be used and the scan reads everything. No index in the schema is on this expression. Read from schema.sql (pg_dump file) — this is the *declared* schema; if the database has drifted from it, a snapshot of the live database (`trob snapshot`) is what proves otherwise.
evidence: relation = app.tickets
evidence: expression = data ->> 'status'
evidence: rows read = 5000
evidence: existing expression indexes = none
action: Index the expression exactly as the query writes it. If this path is filtered on constantly, a generated column carrying it is better still — it can be constrained and it does not re-parse the document.
sql:
create index concurrently on app.tickets ((data ->> 'status'));
)"},
          {"an index on the expression covers it",
           tickets_scan("((data ->> 'status'::text) = 'open'::text)"),
           tickets_schema(SourceKind::dump_file,
                          {btree("tickets_status_idx", {"((data ->> 'status'::text))"})}),
           ""},
          {"paths once each in bytewise order, from a bitmap heap scan",
           R"(Bitmap Heap Scan on tickets  (cost=10.00..200.00 rows=50 width=64) (actual time=0.500..4.000 rows=120 loops=1)
  Recheck Cond: (id > 100)
  Filter: (((data ->> 'status'::text) = 'open'::text) AND ((data -> 'status'::text) <> '"x"'::jsonb) AND ((data ->> 'status'::text) <> 'closed'::text))
  Rows Removed by Filter: 4880
  ->  Bitmap Index Scan on tickets_pkey  (cost=0.00..10.00 rows=5000 width=0) (actual time=0.400..0.400 rows=5000 loops=1)
        Index Cond: (id > 100)
Execution Time: 40.000 ms
)",
           tickets_schema(SourceKind::snapshot,
                          {unique_btree("tickets_pkey", {"id"}),
                           btree("tickets_email_idx", {"lower((data ->> 'email'::text))"})}),
           R"(json-path-filter medium certain node=0
title: data -> 'status' is extracted from JSON on every one of 5000 rows, and no index covers it
detail: The filter compares `data -> 'status'`, which is a function of the column rather than the column, so a plain index on it cannot be used and the scan reads everything. No index in the schema is on this expression. Read from plans.json (snapshot).
evidence: relation = app.tickets
evidence: expression = data -> 'status'
evidence: rows read = 5000
evidence: existing expression indexes = tickets_email_idx
action: Index the expression exactly as the query writes it. If this path is filtered on constantly, a generated column carrying it is better still — it can be constrained and it does not re-parse the document.
sql:
create index concurrently on app.tickets ((data -> 'status'));
json-path-filter medium certain node=0
title: data ->> 'status' is extracted from JSON on every one of 5000 rows, and no index covers it
detail: The filter compares `data ->> 'status'`, which is a function of the column rather than the column, so a plain index on it cannot be used and the scan reads everything. No index in the schema is on this expression. Read from plans.json (snapshot).
evidence: relation = app.tickets
evidence: expression = data ->> 'status'
evidence: rows read = 5000
evidence: existing expression indexes = tickets_email_idx
action: Index the expression exactly as the query writes it. If this path is filtered on constantly, a generated column carrying it is better still — it can be constrained and it does not re-parse the document.
sql:
create index concurrently on app.tickets ((data ->> 'status'));
)"},
          {"a containment test is not an extraction",
           tickets_scan("(data @> '{\"status\": \"open\"}'::jsonb)"),
           tickets_schema(SourceKind::dump_file, {}), ""},
          {"too few rows read",
           R"(Seq Scan on tickets  (cost=0.00..30.00 rows=25 width=64) (actual time=0.020..0.600 rows=50 loops=1)
  Filter: ((data ->> 'status'::text) = 'open'::text)
  Rows Removed by Filter: 949
)",
           tickets_schema(SourceKind::dump_file, {}), ""},
      });
}

// These rules judge the tables a plan reads and not single nodes, so their findings carry no node
// and render as node=-. Running all three on every case also checks that the other two stay silent
// where one reports.
const std::vector<std::string> RELATION_RULES = {"redundant-index", "foreign-key-without-index",
                                                 "table-without-primary-key"};

TEST(RelationRules, JudgeTheTablesTheCapturedPlansRead) {
  // Only tables named in the plan are judged. In the last case events has two indexes on the same
  // column and no primary key, but the plan reads only orders, so nothing is said of it. orders is
  // read twice there and still gives a single finding.
  expect_findings(
      RELATION_RULES,
      {
          {"an item's product key has no index", "memoize", captured_schema(SourceKind::snapshot),
           R"(foreign-key-without-index medium certain node=-
title: Foreign key public.order_items(product_id) has no index
detail: PostgreSQL indexes the referenced side of a foreign key but not the referencing side. Without one, every delete or key update on public.products scans public.order_items to check for referencing rows, and joins along this key have nothing to drive from. Read from plans.json (snapshot).
evidence: constraint = order_items_product_id_fkey
evidence: referencing = public.order_items(product_id)
evidence: references = public.products
action: Index the referencing columns. The trade is maintenance on every write to this table, which is nearly always worth it.
sql:
create index concurrently on public.order_items ("product_id");
)"},
          // The partitions are left out of the schema: names it does not hold
          // are skipped.
          {"the partitioned table has no key", "partitioned-update",
           captured_schema(SourceKind::tree),
           R"(table-without-primary-key low certain node=-
title: public.events declares no primary key
detail: There is no primary key and no unique constraint, so no guaranteed way to address a single row. Logical replication cannot replicate updates or deletes without a replica identity, and duplicates are possible. Legitimate for an append-only or staging table — a question rather than a defect. Read from schema.sql (schema tree) — this is the *declared* schema; if the database has drifted from it, a snapshot of the live database (`trob snapshot`) is what proves otherwise.
evidence: relation = public.events
evidence: columns = 4
evidence: unique constraints = none
action: If rows should be individually addressable, add a primary key. If this is deliberately an append-only table, no change is needed — but check that logical replication does not need a replica identity for it.
)"},
          {"orders and customers are in order", "misestimate",
           captured_schema(SourceKind::snapshot), ""},
          {"a table read twice is judged once; one the plan does not read is never judged",
           "union-subqueries",
           schema_of(SourceKind::snapshot,
                     {table("public", "orders", {"id"}),
                      table("public", "events", {"id"}, {btree("e1", {"id"}), btree("e2", {"id"})},
                            {foreign_key("", {"id"}, std::nullopt)})}),
           R"(table-without-primary-key low certain node=-
title: public.orders declares no primary key
detail: There is no primary key and no unique constraint, so no guaranteed way to address a single row. Logical replication cannot replicate updates or deletes without a replica identity, and duplicates are possible. Legitimate for an append-only or staging table — a question rather than a defect. Read from plans.json (snapshot).
evidence: relation = public.orders
evidence: columns = 1
evidence: unique constraints = none
action: If rows should be individually addressable, add a primary key. If this is deliberately an append-only table, no change is needed — but check that logical replication does not need a replica identity for it.
)"},
      });
}

// A table t with a primary key, read by one sequential scan.
constexpr std::string_view SCAN_OF_T = "Seq Scan on t  (cost=0.00..20.00 rows=100 width=8)\n";

// Adds a primary key to whatever a case supplies, which keeps table-without-primary-key silent and
// leaves the output to the index and foreign-key rules. No index for that key is listed, so the
// index lists hold exactly what the case wrote.
schema::Schema keyed_t(std::vector<schema::Index> indexes,
                       std::vector<schema::Constraint> constraints = {}) {
  constraints.push_back(primary_key("t_pkey", {"id"}));
  return schema_of(SourceKind::snapshot, {table(std::nullopt, "t", {"id", "a", "b", "c"},
                                                std::move(indexes), std::move(constraints))});
}

// Takes the index by value and returns the changed copy, so calls can be nested inside an index
// list.
schema::Index with_method(schema::Index index, std::string method) {
  index.method = std::move(method);
  return index;
}

// Makes the index partial. It then holds just part of the rows, so having the same leading column
// as a longer index does not make it comparable to one.
schema::Index partial(schema::Index index) {
  index.predicate = "(a IS NOT NULL)";
  return index;
}

TEST(RelationRules, FollowTheShapeOfIndexesAndKeys) {
  // Has no key of any kind and serves as the base of unique_constraint below; no case uses it as
  // it stands.
  schema::Schema unkeyed = schema_of(SourceKind::snapshot, {table(std::nullopt, "t", {"a"})});
  // The uniqueness comes from an index without a matching constraint, as when it was made by
  // create unique index.
  schema::Schema unique_only = schema_of(
      SourceKind::snapshot, {table(std::nullopt, "t", {"a"}, {unique_btree("t_a_key", {"a"})})});
  // The mirror image of unique_only: the constraint is there and no index is listed. Either one is
  // enough to keep the missing primary key from being reported.
  schema::Schema unique_constraint = unkeyed;
  unique_constraint.relations.at("t").constraints.push_back(
      constraint("t_a_key", ConstraintKind::unique, {"a"}));
  // A table whose columns are unknown or absent must not be reported as lacking a key.
  schema::Schema no_columns = schema_of(SourceKind::snapshot, {table(std::nullopt, "t", {})});

  // A redundant index is reported once, against the first index in the list that covers it: t_a
  // against t_ac, not t_ab. Of two equal plain indexes the later goes, but beside a unique one the
  // plain copy goes even when it is listed first. For foreign keys the index has to lead with the
  // column: t_c_a(c, a) does not serve a, while t_b_c(b, c) serves the key written as B. In the
  // SQL a quote is doubled within its own kind of quoting, giving 't''s a' as a string and
  // "we""ird" as an identifier.
  expect_findings(
      RELATION_RULES,
      {
          {"a chain of prefixes", std::string(SCAN_OF_T),
           keyed_t(
               {btree("t_a", {"a"}), btree("t_ab", {"a", "b"}), btree("t_abc", {"A", "B", "c"})}),
           R"(redundant-index low certain node=-
title: Index t_a is redundant — t_ab already covers it
detail: `t_a(a)` is a leading prefix of `t_ab(a, b)`, so it answers nothing the longer index does not, while every write maintains both. Read from plans.json (snapshot).
evidence: redundant = t_a(a)
evidence: covered by = t_ab(a, b)
evidence: relation = t
action: Confirm it is genuinely unused before dropping — this reasons from shape, not from usage, and dropping an index in production is a one-way door.
sql:
select idx_scan from pg_stat_user_indexes where schemaname = 'public' and indexrelname = 't_a';
-- if idx_scan is 0 and has been since the last reset:
drop index concurrently t_a;
)"},
          {"reported once, against the first covering index", std::string(SCAN_OF_T),
           keyed_t({btree("t_ac", {"a", "c"}), btree("t_ab", {"a", "b"}), btree("t_a", {"a"})}),
           R"(redundant-index low certain node=-
title: Index t_a is redundant — t_ac already covers it
detail: `t_a(a)` is a leading prefix of `t_ac(a, c)`, so it answers nothing the longer index does not, while every write maintains both. Read from plans.json (snapshot).
evidence: redundant = t_a(a)
evidence: covered by = t_ac(a, c)
evidence: relation = t
action: Confirm it is genuinely unused before dropping — this reasons from shape, not from usage, and dropping an index in production is a one-way door.
sql:
select idx_scan from pg_stat_user_indexes where schemaname = 'public' and indexrelname = 't_a';
-- if idx_scan is 0 and has been since the last reset:
drop index concurrently t_a;
)"},
          {"unique, partial and GIN prefixes earn their keep", std::string(SCAN_OF_T),
           keyed_t({unique_btree("t_a_unique", {"a"}), partial(btree("t_a_partial", {"a"})),
                    with_method(btree("t_a_gin", {"a"}), "gin"), btree("t_ab", {"a", "b"})}),
           ""},
          {"an index the plan scans is in use, whatever its shape",
           "Index Scan using t_a on t  (cost=0.29..8.31 rows=1 width=8)\n"
           "  Index Cond: (a = 1)\n",
           keyed_t({btree("t_a", {"a"}), btree("t_ab", {"a", "b"})}), ""},
          {"another operator class or collation answers other questions", std::string(SCAN_OF_T),
           keyed_t({[] {
                      // The first column of t_ab has the default class, so although t_a_pattern is
                      // a prefix by name, the longer index cannot take over its pattern searches.
                      schema::Index i = btree("t_a_pattern", {"a"});
                      i.operator_classes = std::vector<std::string>{"text_pattern_ops"};
                      return i;
                    }(),
                    [] {
                      // An index sorted by another collation gives another order, so the shared
                      // column name is not enough here either.
                      schema::Index i = btree("t_a_c", {"a"});
                      i.collations = std::vector<std::string>{"C"};
                      return i;
                    }(),
                    btree("t_ab", {"a", "b"})}),
           ""},
          {"a source that does not say which operator classes compares nothing",
           std::string(SCAN_OF_T),
           keyed_t({[] {
                      // An unset list means that the source did not say, which differs from a list
                      // of defaults. The rule must then not claim that t_ab covers this index.
                      schema::Index i = btree("t_a", {"a"});
                      i.operator_classes.reset();
                      return i;
                    }(),
                    btree("t_ab", {"a", "b"})}),
           ""},
          {"a plain copy of a unique index", std::string(SCAN_OF_T),
           keyed_t({btree("t_a_idx", {"a"}), unique_btree("t_a_key", {"a"})}),
           R"(redundant-index low certain node=-
title: Index t_a_idx is redundant — t_a_key already covers it
detail: `t_a_idx(a)` has the same keys as `t_a_key(a)`, which is unique, so it answers nothing the other index does not, while every write maintains both. Read from plans.json (snapshot).
evidence: redundant = t_a_idx(a)
evidence: covered by = t_a_key(a)
evidence: relation = t
action: Confirm it is genuinely unused before dropping — this reasons from shape, not from usage, and dropping an index in production is a one-way door.
sql:
select idx_scan from pg_stat_user_indexes where schemaname = 'public' and indexrelname = 't_a_idx';
-- if idx_scan is 0 and has been since the last reset:
drop index concurrently t_a_idx;
)"},
          {"of two equal indexes, the later one", std::string(SCAN_OF_T),
           keyed_t({btree("t_b1", {"b"}), btree("t_b2", {"b"})}),
           R"(redundant-index low certain node=-
title: Index t_b2 is redundant — t_b1 already covers it
detail: `t_b2(b)` has the same keys as `t_b1(b)`, so it answers nothing the other index does not, while every write maintains both. Read from plans.json (snapshot).
evidence: redundant = t_b2(b)
evidence: covered by = t_b1(b)
evidence: relation = t
action: Confirm it is genuinely unused before dropping — this reasons from shape, not from usage, and dropping an index in production is a one-way door.
sql:
select idx_scan from pg_stat_user_indexes where schemaname = 'public' and indexrelname = 't_b2';
-- if idx_scan is 0 and has been since the last reset:
drop index concurrently t_b2;
)"},
          {"a name that is no plain identifier stays inside its quotes", std::string(SCAN_OF_T),
           keyed_t({btree("t's a", {"a"}), btree("t_ab", {"a", "b"})}),
           R"(redundant-index low certain node=-
title: Index t's a is redundant — t_ab already covers it
detail: `t's a(a)` is a leading prefix of `t_ab(a, b)`, so it answers nothing the longer index does not, while every write maintains both. Read from plans.json (snapshot).
evidence: redundant = t's a(a)
evidence: covered by = t_ab(a, b)
evidence: relation = t
action: Confirm it is genuinely unused before dropping — this reasons from shape, not from usage, and dropping an index in production is a one-way door.
sql:
select idx_scan from pg_stat_user_indexes where schemaname = 'public' and indexrelname = 't''s a';
-- if idx_scan is 0 and has been since the last reset:
drop index concurrently "t's a";
)"},
          {"a foreign key counts only an index that leads with it", std::string(SCAN_OF_T),
           keyed_t({btree("t_c_a", {"c", "a"}), btree("t_b_c", {"b", "c"})},
                   {foreign_key("t_a_fkey", {"a"}, "public.parents"),
                    foreign_key("t_b_fkey", {"B"}, "parents")}),
           R"(foreign-key-without-index medium certain node=-
title: Foreign key t(a) has no index
detail: PostgreSQL indexes the referenced side of a foreign key but not the referencing side. Without one, every delete or key update on public.parents scans t to check for referencing rows, and joins along this key have nothing to drive from. Read from plans.json (snapshot).
evidence: constraint = t_a_fkey
evidence: referencing = t(a)
evidence: references = public.parents
action: Index the referencing columns. The trade is maintenance on every write to this table, which is nearly always worth it.
sql:
create index concurrently on t ("a");
)"},
          {"an unnamed key without a target, on columns that need quoting",
           // The text form would quote the name.
           R"([{"Plan": {"Node Type": "Seq Scan", "Relation Name": "odd table", "Schema": "public",
  "Alias": "odd table", "Startup Cost": 0.0, "Total Cost": 20.0, "Plan Rows": 100,
  "Plan Width": 8}}])",
           schema_of(SourceKind::snapshot,
                     {table("public", "odd table", {"id", "we\"ird", "b"},
                            {unique_btree("odd_pkey", {"id"})},
                            {foreign_key("", {"we\"ird", "b"}, std::nullopt)})}),
           R"(foreign-key-without-index medium certain node=-
title: Foreign key public.odd table(we"ird, b) has no index
detail: PostgreSQL indexes the referenced side of a foreign key but not the referencing side. Without one, every delete or key update on its parent scans public.odd table to check for referencing rows, and joins along this key have nothing to drive from. Read from plans.json (snapshot).
evidence: constraint = 
evidence: referencing = public.odd table(we"ird, b)
evidence: references = its parent
action: Index the referencing columns. The trade is maintenance on every write to this table, which is nearly always worth it.
sql:
create index concurrently on public."odd table" ("we""ird", "b");
)"},
          {"only a unique index", std::string(SCAN_OF_T), unique_only, ""},
          {"only a unique constraint", std::string(SCAN_OF_T), unique_constraint, ""},
          {"no columns", std::string(SCAN_OF_T), no_columns, ""},
      });
}

// A delete on p whose time goes to the trigger of the summary line.
std::string delete_on_p(std::string_view trigger_line) {
  // The plan's own nodes take 1 ms of the 100 ms, and the triggers used below take 99. The line
  // goes between planning and execution time, where EXPLAIN prints triggers. The plan names p
  // alone, so a finding about another table can come only from the trigger.
  return fmt::format(
      "Delete on p  (cost=0.00..10.00 rows=0 width=0) (actual time=1.000..1.000 rows=0 loops=1)\n"
      "  ->  Seq Scan on p  (cost=0.00..10.00 rows=10 width=6) (actual time=0.010..0.500 "
      "rows=10 loops=1)\n"
      "Planning Time: 0.100 ms\n"
      "{}\n"
      "Execution Time: 100.000 ms\n",
      trigger_line);
}

// The same delete as EXPLAIN's JSON form gives it, with one trigger object.
std::string json_delete_on_p(std::string_view trigger) {
  // Doubled braces are literal ones in the format string; the single pair inside the Triggers
  // array is the placeholder. The trigger object is passed as an argument, so its own braces need
  // no doubling.
  return fmt::format(
      R"([{{"Plan": {{"Node Type": "ModifyTable", "Operation": "Delete", "Relation Name": "p",
  "Schema": "public", "Alias": "p", "Startup Cost": 0.0, "Total Cost": 10.0, "Plan Rows": 0,
  "Plan Width": 0, "Actual Startup Time": 1.0, "Actual Total Time": 1.0, "Actual Rows": 0,
  "Actual Loops": 1, "Plans": [{{"Node Type": "Seq Scan", "Parent Relationship": "Outer",
  "Relation Name": "p", "Schema": "public", "Alias": "p", "Startup Cost": 0.0,
  "Total Cost": 10.0, "Plan Rows": 10, "Plan Width": 6, "Actual Startup Time": 0.01,
  "Actual Total Time": 0.5, "Actual Rows": 10, "Actual Loops": 1}}]}},
  "Planning Time": 0.1, "Triggers": [{}], "Execution Time": 100.0}}])",
      trigger);
}

// Deleting from a parent makes PostgreSQL check the referencing table inside a trigger, which the
// plan tree does not show. The rule has to find that table from the constraint's name and the
// table the trigger belongs to, so the cases vary how much of this the trigger line tells.
TEST(ForeignKeyWithoutIndex, ExaminesTheTableThatAKeysTriggerScans) {
  // This short form names no table. The key must then be resolved through the table being deleted
  // from: p is the parent of c's key, so c is examined and d, whose key of the same name points to
  // q, is not.
  const std::string fk_trigger = "Trigger for constraint c_p_id_fkey: time=99.000 calls=10";
  // c references p; d holds a key of the same name that references q.
  const std::vector<schema::Relation> tables = {
      table("public", "p", {"id"}, {unique_btree("p_pkey", {"id"})},
            {primary_key("p_pkey", {"id"})}),
      table("public", "q", {"id"}, {unique_btree("q_pkey", {"id"})},
            {primary_key("q_pkey", {"id"})}),
      table("public", "c", {"id", "p_id"}, {unique_btree("c_pkey", {"id"})},
            {primary_key("c_pkey", {"id"}), foreign_key("c_p_id_fkey", {"p_id"}, "public.p")}),
      table("public", "d", {"id", "q_id"}, {}, {foreign_key("c_p_id_fkey", {"q_id"}, "public.q")}),
  };
  // The same tables with an index that leads with c.p_id, which is enough to silence the finding.
  schema::Schema indexed = schema_of(SourceKind::snapshot, tables);
  indexed.relations.at("c").indexes.push_back(btree("c_p_id_idx", {"p_id"}));
  // A partitioned c: its partition holds a copy of the key under its name.
  std::vector<schema::Relation> partitioned = tables;
  // The partition's key has the same name and the same parent as the key of c, so name and parent
  // alone would match both tables.
  partitioned.push_back(table("public", "c_2024", {"id", "p_id"}, {},
                              {foreign_key("c_p_id_fkey", {"p_id"}, "public.p")}));
  // This link is what tells the copy from the original. The expected result is one finding, on
  // public.c, and none on the partition.
  partitioned.back().partition_of = "public.c";

  // Shared by the cases that must all lead to the same table, whatever form the trigger is written
  // in.
  const std::string on_c = "foreign-key-without-index: Foreign key public.c(p_id) has no index\n";
  // Like Case, except that expected holds just the rule id and title of each finding; the full
  // text of this rule is checked in the tests above.
  struct TriggerCase {
    std::string name;
    std::string plan;
    schema::Schema schema;
    std::string expected;
  };
  // In the namesake case the line says "on q", and that outweighs the deleted table p: the key
  // found is d's, which references q. The application trigger has no constraint to look up, and
  // gone_fkey matches no key in the schema, so both yield nothing.
  const std::vector<TriggerCase> cases = {
      {"text form", delete_on_p(fk_trigger), schema_of(SourceKind::snapshot, tables), on_c},
      {"text form under VERBOSE",
       delete_on_p("Trigger RI_ConstraintTrigger_a_16532 for constraint c_p_id_fkey on p: "
                   "time=99.000 calls=10"),
       schema_of(SourceKind::snapshot, tables), on_c},
      {"JSON form", json_delete_on_p(R"({"Trigger Name": "RI_ConstraintTrigger_a_16532",
         "Constraint Name": "c_p_id_fkey", "Relation": "p", "Time": 99.0, "Calls": 10})"),
       schema_of(SourceKind::snapshot, tables), on_c},
      {"a namesake key of a table the trigger's relation has nothing to do with",
       delete_on_p("Trigger for constraint c_p_id_fkey on q: time=99.000 calls=10"),
       schema_of(SourceKind::snapshot, tables),
       "foreign-key-without-index: Foreign key public.d(q_id) has no index\n"},
      {"an indexed key", delete_on_p(fk_trigger), indexed, ""},
      {"the parent, not its partitions", delete_on_p(fk_trigger),
       schema_of(SourceKind::snapshot, partitioned), on_c},
      {"an application trigger", delete_on_p("Trigger audit on p: time=99.000 calls=10"),
       schema_of(SourceKind::snapshot, tables), ""},
      {"a key the schema does not hold",
       delete_on_p("Trigger for constraint gone_fkey: time=99.000 calls=10"),
       schema_of(SourceKind::snapshot, tables), ""},
  };
  for (const TriggerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Plan plan = plan_of(c.plan);
    std::string titles;
    // The returned vector is a temporary that the range-based loop keeps alive until it ends. Just
    // one rule runs here, so the missing primary key of d adds no output.
    for (const Finding& f : evaluate_with_schema("foreign-key-without-index", plan, c.schema)) {
      // The texts are dereferenced without a check, so this relies on the rule filling them in for
      // each finding.
      titles += fmt::format("{}: {}\n", f.rule_id, f.texts->title);
    }
    EXPECT_EQ(titles, c.expected);
  }
}

}  // namespace
}  // namespace trob::advise
