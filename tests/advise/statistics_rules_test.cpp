/*
 * Checks the rules that set a query plan against table statistics, and the helpers that word ages,
 * sizes and analysis times. For the rules, a table of cases goes to expect_findings, which parses
 * a plan, builds a fresh snapshot of a small shop database, lets the case alter it, runs one rule
 * and compares the rendered findings as a whole string. Many cases sit just on one side of a
 * threshold, so they differ from the snapshot in the value under test and little else. Changing a
 * rule's wording, evidence order or number format means changing the expected strings here too.
 */
#include "advise/statistics_rules.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "advise/schema_facts.h"
#include "advise_test_util.h"
#include "schema/lookups.h"
#include "support/test_support.h"

namespace trob::advise {
namespace {

using schema::Column;
using schema::ColumnStats;
using schema::ConstraintKind;
using schema::Index;
using schema::Relation;
using schema::RelationStats;
using schema::Schema;
using testing::render_findings;
using testing::text_plan;

// Fixed instead of read from the clock, so that ages such as "3 days ago" in the expected texts do
// not depend on when the tests run. The other times in the snapshot are offsets from it.
constexpr std::int64_t COLLECTED_AT = 1'765'843'200;  // 2025-12-16 00:00 UTC
constexpr std::int64_t DAY = 86'400;

// Reads a captured plan by directory name and passes it through the same text parser as the plans
// written inline, so both kinds of case reach the rules in the same form.
model::Plan fixture_plan(std::string_view name) {
  return text_plan(
      trob::testing::read_file(trob::testing::fixtures_dir() / "pg15" / name / "plan.txt"));
}

// Builds a NOT NULL column without a default. Leaving out stats gives a column with no statistics,
// the state in which the stale-statistics cases below leave a table that was never analyzed.
Column column(std::string name, std::string type, std::optional<ColumnStats> stats = {}) {
  return Column{.name = std::move(name),
                .type_name = std::move(type),
                .not_null = true,
                .default_ = std::nullopt,
                .stats = std::move(stats)};
}

// Scans and size are optional because unknown differs from zero. An index without a scan counter
// is not reported as unused, while one without a size still is, shown as 0 bytes and sorted after
// the sized ones.
Index index(std::string name, std::vector<std::string> columns, bool unique,
            std::optional<std::uint64_t> scans, std::optional<std::uint64_t> size) {
  return Index{.name = std::move(name),
               .columns = std::move(columns),
               .unique = unique,
               .method = "btree",
               .predicate = std::nullopt,
               .include = {},
               .scans = scans,
               .size_bytes = size};
}

// The name matters: the unused-index rule spares an index that has the same name as a constraint,
// so a key and its index in the snapshot are given one name.
schema::Constraint key(std::string name, ConstraintKind kind, std::vector<std::string> columns) {
  return schema::Constraint{.name = std::move(name),
                            .kind = kind,
                            .columns = std::move(columns),
                            .references = std::nullopt,
                            .expression = std::nullopt};
}

// A snapshot of the database the pg15 fixtures were captured from, with
// statistics of the shape the server reports for it.
Schema shop_snapshot() {
  // Returned by value, so a case can change its own snapshot freely without affecting the next
  // one.
  Schema s;
  // The statistics window is 45 days, longer than the 30 days from which an unused index is
  // reported as certain. Cases about shorter windows have to move statistics_since_unix_seconds
  // themselves.
  s.source = schema::SchemaSource{.kind = schema::SourceKind::snapshot,
                                  .description = "shop.json",
                                  .collected_at_unix_seconds = COLLECTED_AT,
                                  .statistics_since_unix_seconds = COLLECTED_AT - 45 * DAY};
  // The ColumnStats values are positional: the first is the distinct count, where a negative
  // number is a fraction of the rows, the second is the correlation and the last is the average
  // width in bytes. So status has 5 distinct values, correlation 0.2 and 8 bytes. The index order
  // matters as well: tests reach orders_created_at_idx as indexes[2] and orders_status_idx as
  // indexes[3], and drop the latter with pop_back. Also, 10,878 pages of 8,192 bytes make
  // 89,112,576 bytes, less than size_bytes, so that field covers more than the heap.
  s.relations["orders"] = Relation{
      .schema = "public",
      .name = "orders",
      .columns = {column("id", "bigint", ColumnStats{-1, 1, 0, 8}),
                  column("customer_id", "integer", ColumnStats{49'834, 0.0042, 0, 4}),
                  column("status", "text", ColumnStats{5, 0.2, 0, 8}),
                  column("amount", "numeric(12,2)", ColumnStats{-0.09, 0.001, 0, 6}),
                  column("region", "integer", ColumnStats{100, 0.01, 0, 4}),
                  column("channel", "integer", ColumnStats{100, 0.01, 0, 4}),
                  column("created_at", "timestamp with time zone", ColumnStats{-0.5, 1, 0, 8}),
                  column("note", "text", ColumnStats{-1, 0.9, 0, 12})},
      .indexes = {index("orders_pkey", {"id"}, true, 5'120, 22'487'040),
                  index("orders_customer_id_idx", {"customer_id"}, false, 231, 7'028'736),
                  index("orders_created_at_idx", {"created_at"}, false, 0, 22'487'040),
                  index("orders_status_idx", {"status"}, false, 0, 6'946'816)},
      .constraints = {key("orders_pkey", ConstraintKind::primary_key, {"id"})},
      .partitioned_by = std::nullopt,
      .partition_of = std::nullopt,
      .materialized_view = false,
      .stats = RelationStats{.estimated_rows = 1'000'000,
                             .pages = 10'878,
                             .size_bytes = 148'119'552,
                             .dead_tuples = 0,
                             .modified_since_analyze = 0,
                             .analyzed_at_unix_seconds = COLLECTED_AT - 3 * DAY},
  };
  // The primary key leads with order_id, whose correlation of 1 keeps low-correlation silent on
  // the memoize plan until a case lowers it. Its 1,622 pages are above the thousand-page floor of
  // that rule and appear in the expected text.
  s.relations["order_items"] = Relation{
      .schema = "public",
      .name = "order_items",
      .columns = {column("order_id", "bigint", ColumnStats{-0.33, 1, 0, 8}),
                  column("line", "integer", ColumnStats{3, 0.33, 0, 4}),
                  column("product_id", "integer", ColumnStats{1'000, 0.02, 0, 4}),
                  column("quantity", "integer", ColumnStats{5, 0.2, 0, 4})},
      .indexes = {index("order_items_pkey", {"order_id", "line"}, true, 3'002, 9'035'776)},
      .constraints = {key("order_items_pkey", ConstraintKind::primary_key, {"order_id", "line"})},
      .partitioned_by = std::nullopt,
      .partition_of = std::nullopt,
      .materialized_view = false,
      .stats = RelationStats{.estimated_rows = 300'000,
                             .pages = 1'622,
                             .size_bytes = 22'347'776,
                             .dead_tuples = 0,
                             .modified_since_analyze = 0,
                             .analyzed_at_unix_seconds = COLLECTED_AT - 3 * DAY},
  };
  // Serves as the table that a plan over orders alone does not read: the bloat test fills it with
  // dead tuples and still expects silence.
  s.relations["customers"] = Relation{
      .schema = "public",
      .name = "customers",
      .columns = {column("id", "integer", ColumnStats{-1, 1, 0, 4}),
                  column("name", "text", ColumnStats{-1, 0.8, 0, 15})},
      .indexes = {index("customers_pkey", {"id"}, true, 9'000, 1'146'880)},
      .constraints = {key("customers_pkey", ConstraintKind::primary_key, {"id"})},
      .partitioned_by = std::nullopt,
      .partition_of = std::nullopt,
      .materialized_view = false,
      .stats = RelationStats{.estimated_rows = 50'000,
                             .pages = 319,
                             .size_bytes = 4'120'576,
                             .dead_tuples = 0,
                             .modified_since_analyze = 0,
                             .analyzed_at_unix_seconds = COLLECTED_AT - 3 * DAY},
  };
  return s;
}

// Looks the table up by its map key, not by its name field, so it still works after a case has
// renamed the relation. The reference points into the snapshot, and writing through it is how the
// cases change it.
Relation& orders(Schema& s) { return s.relations.at("orders"); }

Column& column_of(Relation& relation, std::string_view name) {
  for (Column& c : relation.columns) {
    if (c.name == name) return c;
  }
  // ADD_FAILURE marks the test as failed but lets it run on, so a reference still has to be
  // returned. The first column serves for that, which requires a relation with at least one
  // column.
  ADD_FAILURE() << "no column " << name;
  return relation.columns.front();
}

// Finds the column by its current name, so a case that renames a column must make its other
// changes to it first.
Column& orders_column(Schema& s, std::string_view name) { return column_of(orders(s), name); }
Column& order_id(Schema& s) { return column_of(s.relations.at("order_items"), "order_id"); }

// Runs one rule with a schema attached and returns its raw findings. Metrics are derived from the
// plan here, as the rule takes them as input next to the plan, and the correlation pointer stays
// null because these rules are tested without one.
std::vector<Finding> evaluate_with_schema(std::string_view rule_id, const model::Plan& plan,
                                          const Schema& schema) {
  const Rule* rule = find_rule(rule_id);
  // An unknown rule id or a plan without nodes would give an empty result, which is exactly what
  // the silent cases expect. Recording a failure here stops a mistyped id or an unparsed plan from
  // passing as silence.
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

// One row of a rule test: start from the snapshot, apply change, run the rule on plan and compare
// with expected.
struct Case {
  std::string name;
  // A fixture directory under pg15, or a text plan when it holds a line feed.
  std::string plan;
  std::function<void(Schema&)> change;
  // The complete text from render_findings, including the final line feed. An empty string means
  // that the rule must report nothing, and several findings are simply joined in the order the
  // rule returns them.
  std::string expected;
};

// Runs the cases independently. EXPECT_EQ does not stop at a mismatch, and SCOPED_TRACE adds the
// case name to the message, so one run shows which of the cases are wrong.
void expect_findings(std::string_view rule_id, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A line feed tells the two kinds of plan apart: "memoize" has none and is read as a fixture
    // directory, while an inline plan has at least one after its first node. A one-line inline
    // plan must therefore keep its line feed, or it would be looked up as a directory.
    const model::Plan plan =
        c.plan.find('\n') == std::string::npos ? fixture_plan(c.plan) : text_plan(c.plan);
    // Built inside the loop, before change runs, so edits cannot carry over from one case to the
    // next.
    Schema schema = shop_snapshot();
    // An empty std::function would throw when called, so a case without a change is let through
    // here.
    if (c.change) c.change(schema);
    EXPECT_EQ(render_findings(evaluate_with_schema(rule_id, plan, schema)), c.expected);
  }
}

// Says in the case tables that the snapshot is used as it stands, so the outcome follows from the
// plan and the default statistics alone.
const auto unchanged = [](Schema&) {};

// These rules need a schema, and evaluate_rule is given just a rule id and a plan. Looping over
// statistics_rules() brings a newly registered rule under this check without an edit here.
TEST(StatisticsRules, SilentWithoutASchema) {
  const model::Plan plan = fixture_plan("seq-scan-discards");
  for (const Rule* rule : statistics_rules()) {
    SCOPED_TRACE(rule->id());
    EXPECT_EQ(render_findings(testing::evaluate_rule(rule->id(), plan)), "");
  }
}

// The rule weighs row count times average width. 2,000,000 rows of 20 bytes are 40,000,000 bytes,
// or 38.1 MB, reported as info; 600,000,000 rows of 18 bytes are 10.8 billion bytes, or 10.1 GB,
// reported as low. The silent cases each spoil one condition: the width, the number of distinct
// values, the column type or the number of rows.
TEST(LowCardinalityColumn, FiresOnWideTextColumnsWithFewValuesInLargeTables) {
  expect_findings(
      "low-cardinality-column",
      {
          {"a status too narrow to matter", "seq-scan-discards", unchanged, ""},
          {"a wide varchar over two million rows", "seq-scan-discards",
           [](Schema& s) {
             orders(s).stats->estimated_rows = 2'000'000;
             // Replaces the whole column, since the type has to change along with the statistics.
             // The length in character varying(64) must not keep the type from counting as text,
             // and the evidence line repeats it in full.
             orders_column(s, "status") =
                 column("status", "character varying(64)", ColumnStats{5, 0.2, 0, 20});
           },
           R"(low-cardinality-column info likely node=-
title: public.orders.status spends 38.1 MB to express 5 distinct values
detail: The column averages 20 bytes across about 2000000 rows but holds roughly 5 distinct values, so most of that storage is the same few strings repeated. Every sequential scan reads it, and every index that includes it carries it. A lookup table keeps the value set editable; an enum is denser and orders naturally but makes adding a value a schema change. Both alter the query surface, so this is an observation about what the storage is buying rather than a defect. Read from shop.json (snapshot).
evidence: column = public.orders.status character varying(64)
evidence: distinct values = 5
evidence: average width = 20 bytes
evidence: rows = 2000000
evidence: storage spent = 38.1 MB
action: If the value set is genuinely closed and small, a lookup table with a foreign key or an enum stores an integer per row instead. Weigh it against what the denormalized column buys: no join to read it, and a record of what the value was rather than what the lookup says today.
)"},
          {"ten gigabytes of it is low", "seq-scan-discards",
           [](Schema& s) {
             orders(s).stats->estimated_rows = 600'000'000;
             // 32 distinct values is the largest count that still fires; the next case uses 33 and
             // expects nothing.
             orders_column(s, "status").stats = ColumnStats{32, 0.2, 0, 18};
           },
           R"(low-cardinality-column low likely node=-
title: public.orders.status spends 10.1 GB to express 32 distinct values
detail: The column averages 18 bytes across about 600000000 rows but holds roughly 32 distinct values, so most of that storage is the same few strings repeated. Every sequential scan reads it, and every index that includes it carries it. A lookup table keeps the value set editable; an enum is denser and orders naturally but makes adding a value a schema change. Both alter the query surface, so this is an observation about what the storage is buying rather than a defect. Read from shop.json (snapshot).
evidence: column = public.orders.status text
evidence: distinct values = 32
evidence: average width = 18 bytes
evidence: rows = 600000000
evidence: storage spent = 10.1 GB
action: If the value set is genuinely closed and small, a lookup table with a foreign key or an enum stores an integer per row instead. Weigh it against what the denormalized column buys: no join to read it, and a record of what the value was rather than what the lookup says today.
)"},
          {"33 distinct values are not a handful", "seq-scan-discards",
           [](Schema& s) {
             orders_column(s, "status").stats = ColumnStats{33, 0.2, 0, 20};
           },
           ""},
          {"a negative count is a fraction of the rows", "seq-scan-discards",
           [](Schema& s) {
             // The fraction has to be turned into a count before it is compared: 0.0001 of
             // 1,000,000 rows is 100 distinct values, well over 32. Compared as it stands, -0.0001
             // would look like a very small number of values and fire.
             orders_column(s, "status").stats = ColumnStats{-0.0001, 0.2, 0, 20};
           },
           ""},
          {"no distinct values at all", "seq-scan-discards",
           [](Schema& s) {
             // Zero is below the limit of 32 but describes no set of values that a lookup table or
             // an enum could hold, so it has to be ruled out separately.
             orders_column(s, "status").stats = ColumnStats{0, 0.2, 0, 20};
           },
           ""},
          {"an integer column is never text-like", "seq-scan-discards",
           [](Schema& s) {
             // Five values at 20 bytes would suit a text column, so the silence comes from the
             // type. An integer already is the compact form that the advice recommends.
             orders_column(s, "region").stats = ColumnStats{5, 0.2, 0, 20};
           },
           ""},
          {"bpchar is not in the list", "seq-scan-discards",
           [](Schema& s) {
             // Has the same distinct count and width as the varchar case that fires, under a type
             // name the rule does not accept.
             orders_column(s, "status") = column("status", "bpchar", ColumnStats{5, 0.2, 0, 20});
           },
           ""},
          {"under a million rows", "seq-scan-discards",
           [](Schema& s) {
             // One row short of the million-row minimum. The column is given 5 values of 20 bytes,
             // so that neither its width nor its distinct count explains the silence.
             orders(s).stats->estimated_rows = 999'999;
             orders_column(s, "status").stats = ColumnStats{5, 0.2, 0, 20};
           },
           ""},
      });
}

// On the memoize plan, node 2 fetches 60,000 rows through order_items_pkey. The cases lower the
// correlation of its leading column, order_id, from the snapshot's 1.
TEST(LowCorrelation, FiresOnIndexScansWhoseLeadingColumnIsUnordered) {
  // The limit applies to the absolute value and includes 0.1 itself: 0.1 and -0.1 fire, 0.1001
  // does not. The sign is kept in the printed text, since -0.10 is what the statistics hold. The
  // suggested index repeats the existing key columns in their order and leaves a placeholder for
  // the returned ones, so the SQL has to be completed by hand.
  expect_findings("low-correlation",
                  {
                      {"an ordered leading column", "memoize", unchanged, ""},
                      {"a correlation of 0.1 is unordered enough", "memoize",
                       [](Schema& s) { order_id(s).stats->correlation = 0.1; },
                       R"(low-correlation high likely node=2
title: public.order_items is physically unordered by order_id, so this scan's 60000 heap fetches are scattered
detail: `order_id` has a physical correlation of 0.10, meaning its ordering is essentially unrelated to the table's. The scan walks order_items_pkey in index order and fetches 60000 rows from a 1622-page heap, so consecutive matches land on unrelated pages and the reads are close to random. Adding the columns this query returns to the index as `INCLUDE` payload lets it answer from the index alone, which sidesteps the problem rather than fighting it. Read from shop.json (snapshot).
evidence: relation = public.order_items
evidence: index = order_items_pkey(order_id, line)
evidence: leading column = order_id
evidence: correlation = 0.10
evidence: rows fetched = 60000
evidence: heap pages = 1622
action: Make it an index-only scan by carrying the returned columns in the index. That is the fix that does not decay — unlike CLUSTER, whose ordering is undone by subsequent writes and which locks the table to establish.
sql:
-- replace <returned columns> with what this query selects:
create index concurrently on public.order_items ("order_id", "line") include (<returned columns>);
)"},
                      {"-0.1 counts the same", "memoize",
                       [](Schema& s) { order_id(s).stats->correlation = -0.1; },
                       R"(low-correlation high likely node=2
title: public.order_items is physically unordered by order_id, so this scan's 60000 heap fetches are scattered
detail: `order_id` has a physical correlation of -0.10, meaning its ordering is essentially unrelated to the table's. The scan walks order_items_pkey in index order and fetches 60000 rows from a 1622-page heap, so consecutive matches land on unrelated pages and the reads are close to random. Adding the columns this query returns to the index as `INCLUDE` payload lets it answer from the index alone, which sidesteps the problem rather than fighting it. Read from shop.json (snapshot).
evidence: relation = public.order_items
evidence: index = order_items_pkey(order_id, line)
evidence: leading column = order_id
evidence: correlation = -0.10
evidence: rows fetched = 60000
evidence: heap pages = 1622
action: Make it an index-only scan by carrying the returned columns in the index. That is the fix that does not decay — unlike CLUSTER, whose ordering is undone by subsequent writes and which locks the table to establish.
sql:
-- replace <returned columns> with what this query selects:
create index concurrently on public.order_items ("order_id", "line") include (<returned columns>);
)"},
                      {"0.1001 is ordered enough", "memoize",
                       [](Schema& s) { order_id(s).stats->correlation = 0.1001; }, ""},
                      {"a heap under a thousand pages", "memoize",
                       [](Schema& s) {
                         Relation& items = s.relations.at("order_items");
                         // 999 pages is just below the minimum heap size. The correlation is set
                         // to 0 as well, the least ordered value possible, so that the page count
                         // is what keeps the rule silent.
                         items.stats->pages = 999;
                         order_id(s).stats->correlation = 0;
                       },
                       ""},
                      // The orders scan keeps 3000 of 300000 rows: the discard rules'
                      // case, whatever the correlation.
                      {"a scan that discards most of what it reads", "misestimate",
                       [](Schema& s) { orders_column(s, "id").stats->correlation = 0; }, ""},
                      {"an expression leading the index names no column", "memoize",
                       [](Schema& s) {
                         s.relations.at("order_items").indexes[0].columns[0] = "(order_id + 0)";
                       },
                       ""},
                  });
}

// The snapshot already gives customer_id a correlation of 0.0042, printed as 0.00, so these cases
// need no change to the schema. What varies is the number of rows fetched and the kind of scan.
TEST(LowCorrelation, CountsOnlyPlainIndexScansFetchingAThousandRows) {
  // A few hundred rows from the customer index, then the same scan as an
  // index-only and a bitmap heap scan.
  const std::string index_scan =
      R"(Index Scan using orders_customer_id_idx on orders  (cost=0.42..900.00 rows=1000 width=21) (actual time=0.075..3.269 rows={} loops=1)
  Index Cond: (customer_id < 100)
Execution Time: 4.000 ms
)";
  // The actual row count is filled into the plan text, with fmt::runtime because the format string
  // is not a compile-time constant. 999 rows are silent and 1000 fire at medium, whereas the
  // 60,000 rows of the memoize plan gave high. The index-only scan returns 5000 rows, well past
  // the limit, so it is the node type that excludes it: with 0 heap fetches there are no scattered
  // reads to avoid.
  expect_findings(
      "low-correlation",
      {
          {"999 rows fetched", fmt::format(fmt::runtime(index_scan), 999), unchanged, ""},
          {"1000 rows fetched", fmt::format(fmt::runtime(index_scan), 1000), unchanged,
           R"(low-correlation medium likely node=0
title: public.orders is physically unordered by customer_id, so this scan's 1000 heap fetches are scattered
detail: `customer_id` has a physical correlation of 0.00, meaning its ordering is essentially unrelated to the table's. The scan walks orders_customer_id_idx in index order and fetches 1000 rows from a 10878-page heap, so consecutive matches land on unrelated pages and the reads are close to random. Adding the columns this query returns to the index as `INCLUDE` payload lets it answer from the index alone, which sidesteps the problem rather than fighting it. Read from shop.json (snapshot).
evidence: relation = public.orders
evidence: index = orders_customer_id_idx(customer_id)
evidence: leading column = customer_id
evidence: correlation = 0.00
evidence: rows fetched = 1000
evidence: heap pages = 10878
action: Make it an index-only scan by carrying the returned columns in the index. That is the fix that does not decay — unlike CLUSTER, whose ordering is undone by subsequent writes and which locks the table to establish.
sql:
-- replace <returned columns> with what this query selects:
create index concurrently on public.orders ("customer_id") include (<returned columns>);
)"},
          {"an index-only scan never",
           R"(Index Only Scan using orders_customer_id_idx on orders  (cost=0.42..900.00 rows=1000 width=4) (actual time=0.075..3.269 rows=5000 loops=1)
  Index Cond: (customer_id < 100)
  Heap Fetches: 0
)",
           unchanged, ""},
          {"a bitmap heap scan never", "bitmap-and-or", unchanged, ""},
      });
}

// Two separate conditions are covered: a large enough share of rows changed since the last
// analyze, and a table that has no statistics at all. The first is reported as likely, the second
// as certain.
TEST(StaleStatistics, FiresOnTablesChangedOrNeverAnalyzed) {
  // 200,000 changed rows of 1,000,000 are 20 percent, which is enough to fire. Severity then
  // follows the worst row estimate among the nodes that read the table: out by 97x gives high, 5x
  // gives medium and 1x gives low. At 1x the detail also drops the sentence about the plan,
  // because the estimate offers no support for it.
  expect_findings("stale-statistics",
                  {
                      {"freshly analyzed", "misestimate", unchanged, ""},
                      {"a fifth changed, read by a badly estimated node", "misestimate",
                       [](Schema& s) { orders(s).stats->modified_since_analyze = 200'000; },
                       R"(stale-statistics high likely node=-
title: public.orders has changed 20% since it was last analyzed
detail: 200000 of about 1000000 rows have changed since the last sample, so the selectivity estimates for this table describe a different table than the one being read. A node reading it in this plan estimated its row count out by a factor of 97, which is what stale statistics look like from the plan side.
evidence: relation = public.orders
evidence: last analyzed = 3 days ago
evidence: rows changed since = 200000 of 1000000 (20%)
evidence: worst row estimate in this plan = out by 97x
action: Analyze it now to fix this plan, and change the per-table threshold to stop it recurring — autovacuum's scale factor is proportional to table size, so a large table waits a long time for the default to trigger.
sql:
analyze public.orders;
-- and, if it is large and changes steadily:
alter table public.orders set (autovacuum_analyze_scale_factor = 0.02);
)"},
                      {"a reader out by 5x makes it medium", "seq-scan-discards",
                       [](Schema& s) { orders(s).stats->modified_since_analyze = 250'000; },
                       R"(stale-statistics medium likely node=-
title: public.orders has changed 25% since it was last analyzed
detail: 250000 of about 1000000 rows have changed since the last sample, so the selectivity estimates for this table describe a different table than the one being read. A node reading it in this plan estimated its row count out by a factor of 5, which is what stale statistics look like from the plan side.
evidence: relation = public.orders
evidence: last analyzed = 3 days ago
evidence: rows changed since = 250000 of 1000000 (25%)
evidence: worst row estimate in this plan = out by 5x
action: Analyze it now to fix this plan, and change the per-table threshold to stop it recurring — autovacuum's scale factor is proportional to table size, so a large table waits a long time for the default to trigger.
sql:
analyze public.orders;
-- and, if it is large and changes steadily:
alter table public.orders set (autovacuum_analyze_scale_factor = 0.02);
)"},
                      {"a well estimated reader keeps it low, without the plan-side sentence",
                       "index-scan-filter",
                       [](Schema& s) { orders(s).stats->modified_since_analyze = 250'000; },
                       R"(stale-statistics low likely node=-
title: public.orders has changed 25% since it was last analyzed
detail: 250000 of about 1000000 rows have changed since the last sample, so the selectivity estimates for this table describe a different table than the one being read.
evidence: relation = public.orders
evidence: last analyzed = 3 days ago
evidence: rows changed since = 250000 of 1000000 (25%)
evidence: worst row estimate in this plan = out by 1x
action: Analyze it now to fix this plan, and change the per-table threshold to stop it recurring — autovacuum's scale factor is proportional to table size, so a large table waits a long time for the default to trigger.
sql:
analyze public.orders;
-- and, if it is large and changes steadily:
alter table public.orders set (autovacuum_analyze_scale_factor = 0.02);
)"},
                      {"counters reset, column statistics kept", "index-scan-filter",
                       [](Schema& s) {
                         // Without an analyze time the table could pass for never analyzed. Its
                         // column statistics are left in place, and they can exist only if an
                         // analyze did run, so the rule reports an unknown time and still judges
                         // the changed share.
                         orders(s).stats->analyzed_at_unix_seconds = std::nullopt;
                         orders(s).stats->modified_since_analyze = 250'000;
                       },
                       R"(stale-statistics low likely node=-
title: public.orders has changed 25% since it was last analyzed
detail: 250000 of about 1000000 rows have changed since the last sample, so the selectivity estimates for this table describe a different table than the one being read.
evidence: relation = public.orders
evidence: last analyzed = unknown — statistics counters were reset, and the column statistics show it was analyzed
evidence: rows changed since = 250000 of 1000000 (25%)
evidence: worst row estimate in this plan = out by 1x
action: Analyze it now to fix this plan, and change the per-table threshold to stop it recurring — autovacuum's scale factor is proportional to table size, so a large table waits a long time for the default to trigger.
sql:
analyze public.orders;
-- and, if it is large and changes steadily:
alter table public.orders set (autovacuum_analyze_scale_factor = 0.02);
)"},
                      {"9999 rows are too few to count", "misestimate",
                       [](Schema& s) {
                         orders(s).stats->estimated_rows = 9'999;
                         // The changed share is 100 percent, far above a fifth, so the silence
                         // comes from the table being one row short of ten thousand.
                         orders(s).stats->modified_since_analyze = 9'999;
                       },
                       ""},
                      {"never analyzed at a megabyte, read by no node with a factor",
                       R"(Seq Scan on public.Orders  (cost=0.00..23384.90 rows=100 width=24)
  Filter: (note ~~ 'urgent%'::text)
)",
                       [](Schema& s) {
                         // For "never analyzed" both traces must go: the analyze time here and the
                         // column statistics on the next line. With either one left, the table
                         // counts as analyzed at some point. The plan spells the table
                         // public.Orders without quotes, which has to match orders.
                         orders(s).stats->analyzed_at_unix_seconds = std::nullopt;
                         for (Column& column : orders(s).columns) column.stats.reset();
                         // With no row estimate, the size is what shows that the table is worth
                         // reporting. The plan has no actual row counts either, so no estimate
                         // error can be worked out: that evidence line is absent and the severity
                         // stays low.
                         orders(s).stats->estimated_rows = std::nullopt;
                         // Exactly 1,048,576 bytes, the smallest size that fires. The case after
                         // this one is a byte smaller and expects nothing.
                         orders(s).stats->size_bytes = 1'048'576;
                       },
                       R"(stale-statistics low certain node=-
title: public.orders has never been analyzed
detail: There are no statistics for this table, so every estimate against it comes from the planner's built-in defaults rather than from the data.
evidence: relation = public.orders
evidence: last analyzed = never
action: Analyze it now to fix this plan, and change the per-table threshold to stop it recurring — autovacuum's scale factor is proportional to table size, so a large table waits a long time for the default to trigger.
sql:
analyze public.orders;
-- and, if it is large and changes steadily:
alter table public.orders set (autovacuum_analyze_scale_factor = 0.02);
)"},
                      {"never analyzed and just under a megabyte", "misestimate",
                       [](Schema& s) {
                         orders(s).stats->analyzed_at_unix_seconds = std::nullopt;
                         for (Column& column : orders(s).columns) column.stats.reset();
                         // The row estimate stays at 1,000,000, so a high row count does not make
                         // up for a size below the limit.
                         orders(s).stats->size_bytes = 1'048'575;
                       },
                       ""},
                  });
}

// An age is measured from the time the statistics were collected, so a saved snapshot reads the
// same whenever it is opened. The current time steps in when there is no collection time or when
// it lies before the analysis. If the analysis is later than the current time too, the answer is
// "unknown" and not a negative age.
TEST(StaleStatistics, LastAnalyzedIsMeasuredAtCollectionElseNow) {
  const schema::SchemaSource collected{.kind = schema::SourceKind::live,
                                       .description = "plans",
                                       .collected_at_unix_seconds = COLLECTED_AT,
                                       .statistics_since_unix_seconds = std::nullopt};
  // A copy that differs only in its missing collection time, which makes that absence the reason
  // for the fallback to the current time.
  schema::SchemaSource uncollected = collected;
  uncollected.collected_at_unix_seconds = std::nullopt;
  const auto analyzed = [](std::optional<std::int64_t> at) {
    RelationStats stats;
    stats.analyzed_at_unix_seconds = at;
    return stats;
  };
  struct AgeCase {
    std::string name;
    RelationStats stats;
    schema::SchemaSource source;
    // Passed in as an argument, so the cases can place the present before or after the analysis
    // without touching the system clock.
    std::int64_t now;
    std::string expected;
  };
  // In "at collection" the 36 hours before collection are 1.5 days and round to 2, and the 99 days
  // that follow are ignored. In "no collection time" the analysis is 3600 + 1800 = 5400 seconds
  // old, 1.5 hours, which rounds to 2 hours. The last two cases put the analysis 60 seconds after
  // collection; what separates them is whether the current time is later than that.
  const std::vector<AgeCase> cases = {
      {"never", analyzed(std::nullopt), collected, COLLECTED_AT, "never"},
      {"at collection", analyzed(COLLECTED_AT - 36 * 3600), collected, COLLECTED_AT + 99 * DAY,
       "2 days ago"},
      {"no collection time", analyzed(COLLECTED_AT - 3600), uncollected, COLLECTED_AT + 1800,
       "2 hours ago"},
      {"collected before the analysis", analyzed(COLLECTED_AT + 60), collected,
       COLLECTED_AT + 60 + 5 * DAY, "5 days ago"},
      {"in the future even now", analyzed(COLLECTED_AT + 60), collected, COLLECTED_AT, "unknown"},
  };
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_analyzed_text(c.stats, c.source, c.now), c.expected);
  }
}

// The dead fraction is dead / (dead + live), not dead / live: 10,000 dead against 40,000 live is
// 10,000 / 50,000, or 20 percent. The same share of the 141.3 MB total gives the 28.3 MB in the
// text.
TEST(TableBloat, FiresWhenAFifthOrMoreOfTheTableIsDead) {
  const auto dead_and_live = [](double dead, double live) {
    // Captures by copy, because the returned function is stored in a Case and runs after
    // dead_and_live has returned.
    return [=](Schema& s) {
      orders(s).stats->dead_tuples = dead;
      orders(s).stats->estimated_rows = live;
    };
  };
  // With 9,999 dead and 0 live tuples the table is entirely dead, so that case shows a minimum of
  // ten thousand dead tuples next to the 20 percent limit. In the last case customers has 50,000
  // dead against 50,000 live, half the table, but the plan reads orders and other tables are left
  // out.
  expect_findings(
      "table-bloat",
      {
          {"no dead tuples", "seq-scan-discards", unchanged, ""},
          {"a fifth dead is low", "seq-scan-discards", dead_and_live(10'000, 40'000),
           R"(table-bloat low likely node=-
title: public.orders is 20% dead tuples
detail: 10000 dead tuples against 40000 live, so roughly 28.3 MB of the 141.3 MB this table occupies holds rows no transaction can see — and a sequential scan reads those pages anyway. Before changing autovacuum settings, check whether anything is holding the xmin horizon back: an open transaction, an inactive replication slot, or an abandoned prepared transaction stops vacuum removing anything, database-wide. Read from shop.json (snapshot).
evidence: relation = public.orders
evidence: dead tuples = 10000
evidence: live rows = 40000
evidence: dead fraction = 20%
evidence: total size = 141.3 MB
action: Find out what is holding the horizon first; tuning autovacuum while something is blocking it changes nothing. If nothing is, vacuum now and lower the per-table scale factor so this table is visited more often.
sql:
-- is anything stopping vacuum from removing these?
select pid, state, backend_xmin, query_start from pg_stat_activity
where backend_xmin is not null order by age(backend_xmin) desc limit 5;
select slot_name, active, xmin, catalog_xmin from pg_replication_slots;

vacuum (analyze) public.orders;
alter table public.orders set (autovacuum_vacuum_scale_factor = 0.05);
)"},
          {"half dead is high, and no size reclaims nothing", "seq-scan-discards",
           [](Schema& s) {
             orders(s).stats->dead_tuples = 10'000;
             orders(s).stats->estimated_rows = 10'000;
             // A missing size must not suppress the finding. The fraction still comes from the
             // tuple counts, 10,000 / 20,000 or 50 percent, and both sizes in the text become 0
             // bytes.
             orders(s).stats->size_bytes = std::nullopt;
           },
           R"(table-bloat high likely node=-
title: public.orders is 50% dead tuples
detail: 10000 dead tuples against 10000 live, so roughly 0 bytes of the 0 bytes this table occupies holds rows no transaction can see — and a sequential scan reads those pages anyway. Before changing autovacuum settings, check whether anything is holding the xmin horizon back: an open transaction, an inactive replication slot, or an abandoned prepared transaction stops vacuum removing anything, database-wide. Read from shop.json (snapshot).
evidence: relation = public.orders
evidence: dead tuples = 10000
evidence: live rows = 10000
evidence: dead fraction = 50%
evidence: total size = 0 bytes
action: Find out what is holding the horizon first; tuning autovacuum while something is blocking it changes nothing. If nothing is, vacuum now and lower the per-table scale factor so this table is visited more often.
sql:
-- is anything stopping vacuum from removing these?
select pid, state, backend_xmin, query_start from pg_stat_activity
where backend_xmin is not null order by age(backend_xmin) desc limit 5;
select slot_name, active, xmin, catalog_xmin from pg_replication_slots;

vacuum (analyze) public.orders;
alter table public.orders set (autovacuum_vacuum_scale_factor = 0.05);
)"},
          {"9999 dead tuples are too few", "seq-scan-discards", dead_and_live(9'999, 0), ""},
          {"a table the plan does not read", "seq-scan-discards",
           [](Schema& s) { s.relations.at("customers").stats->dead_tuples = 50'000; }, ""},
      });
}

// Two scales work side by side. The length of the window sets the confidence: nothing below 7
// days, likely from 7 days and certain from 30. The index size sets the severity: info for 6.6 MB,
// low from 10 MB and medium at 1 GB.
TEST(UnusedIndex, FiresOnUnscannedIndexesOverALongEnoughWindow) {
  // The argument is how long before collection the counters were reset. A negative value puts the
  // reset after collection, which leaves no usable window, and the rule has to stay silent.
  const auto window = [](std::int64_t seconds) {
    return [=](Schema& s) { s.source.statistics_since_unix_seconds = COLLECTED_AT - seconds; };
  };
  // A format template for one index, as several cases differ just in severity, confidence, window
  // and size. Braces in it are placeholders, so a literal brace would have to be doubled.
  const std::string created_at_finding =
      R"(unused-index {} {} node=-
title: Index orders_created_at_idx has not been scanned once in {}
detail: `orders_created_at_idx(created_at)` on public.orders costs {} on disk and is maintained by every write to the table, and the planner has not chosen it since the statistics window opened {} ago. That counter is per-server, so an index a read replica uses reads as zero here — and a report that runs quarterly can be worth an index it uses four times a year. Read from shop.json (snapshot).
evidence: index = orders_created_at_idx(created_at)
evidence: scans = 0
evidence: statistics window = {}
evidence: index size = {}
evidence: relation = public.orders
action: Check every server that reads this database, not just this one, and check for periodic jobs that would not have run inside the window. Then drop it concurrently, keeping the definition in case it has to come back.
sql:
-- keep this, so recreating it is not archaeology:
select pg_catalog.pg_get_indexdef('public.orders_created_at_idx'::regclass);
drop index concurrently public.orders_created_at_idx;
)";
  const auto created_at = [&](std::string_view severity, std::string_view confidence,
                              std::string_view age, std::string_view size) {
    // The age fills three places and the size two, so both are passed repeatedly in the order of
    // the placeholders. Adding or moving a placeholder in the template means changing this
    // argument list too.
    return fmt::format(fmt::runtime(created_at_finding), severity, confidence, age, size, age, age,
                       size);
  };
  // The first case sets the primary key's scans to 0 and still expects just the two plain indexes,
  // since a unique index enforces a rule even if no query scans it. orders_customer_id_idx has 231
  // scans and never qualifies. Findings come largest first: 21.4 MB, then 6.6 MB.
  expect_findings(
      "unused-index",
      {
          {"the larger of two unscanned indexes first; the unique key never", "seq-scan-discards",
           [](Schema& s) { orders(s).indexes[0].scans = 0; },
           created_at("low", "certain", "45 days", "21.4 MB") +
               R"(unused-index info certain node=-
title: Index orders_status_idx has not been scanned once in 45 days
detail: `orders_status_idx(status)` on public.orders costs 6.6 MB on disk and is maintained by every write to the table, and the planner has not chosen it since the statistics window opened 45 days ago. That counter is per-server, so an index a read replica uses reads as zero here — and a report that runs quarterly can be worth an index it uses four times a year. Read from shop.json (snapshot).
evidence: index = orders_status_idx(status)
evidence: scans = 0
evidence: statistics window = 45 days
evidence: index size = 6.6 MB
evidence: relation = public.orders
action: Check every server that reads this database, not just this one, and check for periodic jobs that would not have run inside the window. Then drop it concurrently, keeping the definition in case it has to come back.
sql:
-- keep this, so recreating it is not archaeology:
select pg_catalog.pg_get_indexdef('public.orders_status_idx'::regclass);
drop index concurrently public.orders_status_idx;
)"},
          {"a week is long enough to be likely", "seq-scan-discards",
           [](Schema& s) {
             // Exactly 7 days, the shortest window that fires. A later case is one second shorter,
             // 604,799, and expects nothing.
             s.source.statistics_since_unix_seconds = COLLECTED_AT - 604'800;
             // Drops orders_status_idx, the last index in the snapshot, which would otherwise add
             // a second finding to the expected text.
             orders(s).indexes.pop_back();
           },
           created_at("low", "likely", "7 days", "21.4 MB")},
          {"a month is certain, a gigabyte medium", "seq-scan-discards",
           [](Schema& s) {
             // Exactly 30 days, where the confidence turns from likely to certain.
             s.source.statistics_since_unix_seconds = COLLECTED_AT - 2'592'000;
             orders(s).indexes.pop_back();
             // Exactly 1 GB in binary units. The other finding for this index differs in severity
             // because its size is 21.4 MB.
             orders(s).indexes[2].size_bytes = 1'073'741'824;
           },
           created_at("medium", "certain", "30 days", "1.0 GB")},
          {"ten mebibytes is low; an index without a size comes after every sized one",
           "seq-scan-discards",
           [](Schema& s) {
             // In the snapshot this index is the larger of the two and comes first. Without a size
             // it moves behind orders_status_idx, is printed as 0 bytes and drops to info.
             orders(s).indexes[2].size_bytes = std::nullopt;
             // Exactly 10 MB in binary units, the smallest size rated low; at its usual 6.6 MB
             // this index is info.
             orders(s).indexes[3].size_bytes = 10'485'760;
           },
           R"(unused-index low certain node=-
title: Index orders_status_idx has not been scanned once in 45 days
detail: `orders_status_idx(status)` on public.orders costs 10.0 MB on disk and is maintained by every write to the table, and the planner has not chosen it since the statistics window opened 45 days ago. That counter is per-server, so an index a read replica uses reads as zero here — and a report that runs quarterly can be worth an index it uses four times a year. Read from shop.json (snapshot).
evidence: index = orders_status_idx(status)
evidence: scans = 0
evidence: statistics window = 45 days
evidence: index size = 10.0 MB
evidence: relation = public.orders
action: Check every server that reads this database, not just this one, and check for periodic jobs that would not have run inside the window. Then drop it concurrently, keeping the definition in case it has to come back.
sql:
-- keep this, so recreating it is not archaeology:
select pg_catalog.pg_get_indexdef('public.orders_status_idx'::regclass);
drop index concurrently public.orders_status_idx;
)" + created_at("info", "certain", "45 days", "0 bytes")},
          {"a second short of a week", "seq-scan-discards", window(604'799), ""},
          {"no reset time", "seq-scan-discards",
           [](Schema& s) { s.source.statistics_since_unix_seconds = std::nullopt; }, ""},
          {"collected before the reset", "seq-scan-discards", window(-DAY), ""},
          // The misestimate plan scans orders_pkey and customers_pkey only.
          {"an index the plan scans, a constraint's index and one without counters, by their exact "
           "names",
           "misestimate",
           [](Schema& s) {
             // Three indexes are altered in one case, each kept silent for its own reason. The
             // references stay valid because nothing is added to or removed from the index list;
             // the push_back below goes to the constraints.
             Index& status = orders(s).indexes[3];
             status.name = "ORDERS_STATUS_IDX";
             // A missing counter means that the number of scans is unknown, which is not evidence
             // that there were none.
             status.scans = std::nullopt;
             Index& created = orders(s).indexes[2];
             // The index is not marked unique and has 0 scans, so the constraint added below under
             // the same mixed-case name is what protects it. Both sides must be compared as
             // written, without folding to lower case.
             created.name = "Orders_Created_Key";
             orders(s).constraints.push_back(
                 key("Orders_Created_Key", ConstraintKind::unique, {"created_at"}));
             // The plan scans orders_pkey, by that name.
             orders(s).indexes[0].unique = false;
             // With a counter of zero and no unique flag, two facts still speak for this index:
             // the current plan scans it, and the primary key constraint has its name.
             orders(s).indexes[0].scans = 0;
           },
           ""},
      });
}

// The row size comes from the heap: pages times 8,192 bytes divided by the estimated rows. For
// 200,000 pages and 100,000 rows that is 16,384 bytes, of which a 9,000-byte column is 55 percent.
TEST(WideColumnDominatesHeap, FiresOnInlineColumnsThatAreMostOfTheRow) {
  // Fixes the rows at 100,000 so that a case controls the bytes per row through the page count
  // alone. The width goes to note, the column under test.
  const auto heap = [](std::uint64_t pages, std::uint64_t width) {
    return [=](Schema& s) {
      orders(s).stats->estimated_rows = 100'000;
      orders(s).stats->pages = pages;
      orders_column(s, "note").stats->average_width = width;
    };
  };
  const std::string note_finding =
      R"(wide-column-dominates-heap info likely node=-
title: public.orders.note is 55% of every row this scan reads
detail: The table stores about 16384 bytes per row and this column averages 9000 of them, stored inline. A sequential scan reads whole pages, so it pays for this column whether or not the query selects it. Moving it to a side table keyed one-to-one would shrink the scan by roughly that share — at the cost of a join whenever the column is wanted. Setting its storage to `EXTERNAL` gets much of the same effect without changing the query surface, by letting TOAST move it out of line. Read from shop.json (snapshot).
evidence: column = public.orders.note text
evidence: average width = 9000 bytes
evidence: bytes per row in the heap = 16384
evidence: share of the row = 55%
evidence: heap pages = 200000
action: Try the storage setting first — it needs no application change. Move the column to a side table only if most queries against this table do not select it.
sql:
alter table public.orders alter column "note" set storage external;
-- existing rows keep their current storage; rewrite to apply it:
-- vacuum full public.orders;
)";
  // 1,000 pages give 81.92 bytes per row, less than the 100-byte column, so the column cannot be
  // stored inside the row and moving it would not shrink the scan. 8,000 of 16,384 bytes is 48.8
  // percent, under the half that is needed. The misestimate plan reaches orders without a
  // sequential scan, so it does not pay for whole pages and nothing is reported.
  expect_findings(
      "wide-column-dominates-heap",
      {
          {"narrow columns", "seq-scan-discards", unchanged, ""},
          {"a column wider than an 82-byte row lives out of line", "seq-scan-discards",
           heap(1'000, 100), ""},
          {"9000 of 16384 bytes per row", "seq-scan-discards", heap(200'000, 9'000), note_finding},
          // The plan names orders; a table of another name is not the one it read.
          {"a relation renamed away from the plan's name", "seq-scan-discards",
           [&](Schema& s) {
             // Applied first, because it finds the column by the name note, which is changed two
             // lines further down. These values fire under the original name, so the silence comes
             // from the renaming.
             heap(200'000, 9'000)(s);
             // The map key stays "orders", so this also shows that a table in the plan is matched
             // by the relation's name and not by the key it is stored under.
             orders(s).name = "Orders 2024";
             orders_column(s, "note").name = "big \"note\"";
           },
           ""},
          {"a table scanned twice is examined once",
           R"(Append  (cost=0.00..2.00 rows=2 width=8)
  ->  Seq Scan on orders  (cost=0.00..1.00 rows=1 width=8)
  ->  Seq Scan on orders orders_1  (cost=0.00..1.00 rows=1 width=8)
)",
           heap(200'000, 9'000), note_finding},
          {"8000 of 16384 is under half", "seq-scan-discards", heap(200'000, 8'000), ""},
          {"a table read only by index scans", "misestimate", heap(200'000, 9'000), ""},
      });
}

// Covers the step that links a plan to the schema: it gathers the relations a plan reads, leaves
// out names the schema does not hold and lists a relation once however many nodes scan it.
TEST(SchemaFacts, PlanRelationsAreTheNamedTablesTheSchemaHolds) {
  // The memoize plan reads order_items and products; products is not in the
  // snapshot.
  const model::Plan plan = fixture_plan("memoize");
  Schema schema = shop_snapshot();
  std::vector<std::string> names;
  for (const Relation* relation : plan_relations(plan.nodes, schema)) {
    names.push_back(schema::qualified_relation_name(*relation));
  }
  // Joining the names puts count, order and spelling into a single comparison, and a mismatch
  // prints the whole list.
  EXPECT_EQ(fmt::format("{}", fmt::join(names, ", ")), "public.order_items");

  // An unquoted name folds as the server folds it, so both spellings name one
  // table; a table read twice comes once.
  const model::Plan spelled = text_plan(
      R"(Append  (cost=0.00..2.00 rows=2 width=8)
  ->  Seq Scan on orders  (cost=0.00..1.00 rows=1 width=8)
  ->  Seq Scan on Orders  (cost=0.00..1.00 rows=1 width=8)
  ->  Seq Scan on orders orders_1  (cost=0.00..1.00 rows=1 width=8)
)");
  // Three scan nodes come down to one relation: the second differs in letter case and the third
  // has the alias orders_1, which must not be taken for a table name.
  EXPECT_EQ(plan_relations(spelled.nodes, schema).size(), 1u);
}

// Covers the two formatters whose output appears inside the expected finding texts above, so a
// change in rounding or units here shows up in those tests as well.
TEST(SchemaFacts, AgesAndSizesReadAsPeopleSayThem) {
  // The unit is chosen before rounding: 86,399 seconds is still under a day, so it becomes "24
  // hours" and not "1 day". Halves round up, as 1,800 seconds give 1 hour and 2.5 days give 3. The
  // singular is used when the rounded number is 1, even for 1.25 days.
  const std::vector<std::pair<std::int64_t, std::string>> ages = {
      {0, "0 hours"},
      {1'800, "1 hour"},
      {5'400, "2 hours"},
      {86'399, "24 hours"},
      {DAY, "1 day"},
      {DAY + DAY / 4, "1 day"},
      {DAY + DAY / 2, "2 days"},
      {5 * DAY / 2, "3 days"},
      {45 * DAY, "45 days"},
  };
  for (const auto& [seconds, expected] : ages) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(format_age(seconds), expected);
  }
  // Units step by 1,024, and one decimal appears from kB upwards: 1,023 stays in bytes and 1,536
  // is 1.5 kB. GB is the largest unit, so the greatest 64-bit value, just under 2^64, is divided
  // by 2^30 and prints as 17179869184.0 GB. That last row also guards against overflow or a signed
  // conversion.
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {0, "0 bytes"},
      {1'023, "1023 bytes"},
      {1'024, "1.0 kB"},
      {1'536, "1.5 kB"},
      {1'048'576, "1.0 MB"},
      {40'000'000, "38.1 MB"},
      {1'073'741'824, "1.0 GB"},
      {18'446'744'073'709'551'615u, "17179869184.0 GB"},
  };
  for (const auto& [bytes, expected] : sizes) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(format_size(bytes), expected);
  }
}

}  // namespace
}  // namespace trob::advise
