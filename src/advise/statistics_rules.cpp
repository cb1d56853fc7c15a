/*
 * Judges the tables, columns and indexes behind a query plan by the statistics in the loaded
 * schema, and words a finding wherever the limits are crossed. `statistics_rules` hands out one
 * shared object per rule; `evaluate` takes the `RuleInput`, picks the relations or nodes the plan
 * touches and gives each candidate to the rule's private `check`. A `check` runs its tests first
 * and returns nothing at the first that fails, so texts are built only for a real finding. The
 * rules keep no state between calls, and a statistic that a limit depends on leads to silence when
 * it is absent.
 */
#include "advise/statistics_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "advise/discards.h"
#include "advise/schema_facts.h"
#include "advise/source_note.h"
#include "advise/sql_names.h"
#include "schema/lookups.h"
#include "util/number.h"
#include "util/text.h"

namespace trob::advise {

namespace {

using model::NodeKind;
using model::PlanNode;
using schema::Column;
using schema::Index;
using schema::Relation;

// Callers pass 0 decimals for counts, bytes and percentages and 2 for a correlation, which would
// otherwise round to nothing useful.
std::string fixed(double value, int decimals) { return util::format_figure(value, decimals); }

// Uses the wall clock because the result is compared with timestamps stored in the schema source.
// That clock can be set back or differ from the server's, so an age computed from it may come out
// negative and has to be checked.
std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// a - b; absent when it does not fit (timestamps come from a document anyone
// can write).
std::optional<std::int64_t> difference(std::int64_t a, std::int64_t b) {
  // The builtin reports overflow through its return value, whereas a plain signed subtraction that
  // overflows is undefined behaviour. With `a` at the smallest 64-bit value and `b` at 1 the
  // result is absent.
  std::int64_t result = 0;
  if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
  return result;
}

// How long the server's counters had been accumulating when the snapshot was
// taken; absent unless both ends are known and in order.
std::optional<std::int64_t> statistics_window(const schema::SchemaSource& source) {
  if (!source.collected_at_unix_seconds || !source.statistics_since_unix_seconds) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> window =
      difference(*source.collected_at_unix_seconds, *source.statistics_since_unix_seconds);
  // Zero and negative windows are dropped along with overflowing ones, so a caller may treat a
  // present value as a positive number of seconds. Collected at 1,000,000 with counters running
  // since 400,000 gives 600,000; with the two ends swapped there is no window.
  if (!window || *window <= 0) return std::nullopt;
  return window;
}

// A product of estimates as a whole number of bytes, truncated, and held at
// the largest count when it does not fit.
std::uint64_t whole_bytes(double value) {
  // The negated comparison also catches NaN, which becomes 0 here together with zero and negative
  // products.
  if (!(value > 0)) return 0;
  // The constant is 2 to the power of 64, one more than the largest count. It has to be tested
  // before the cast below, because converting a double that does not fit the integer type is
  // undefined behaviour.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Joins the names in key order and without quotes, for reading only. Names that go into a
// statement pass through the functions of `sql_names.h` instead.
std::string key_columns(const Index& index) {
  return fmt::format("{}", fmt::join(index.columns, ", "));
}

// "name(a, b)", as the evidence shows an index.
std::string index_text(const Index& index) {
  return fmt::format("{}({})", index.name, key_columns(index));
}

// Only a space is put between the two parts, so `detail` has to end as a complete sentence with
// its own full stop.
std::string with_source_note(std::string detail, const schema::Schema& schema) {
  return detail + " " + source_note(schema.source);
}

// `explanation` returns this as a view, which stays valid because the literal lives as long as the
// program. Its promise that a negative `n_distinct` is never taken for low cardinality rests on
// the `distinct > 0` test in `check`.
constexpr std::string_view LOW_CARDINALITY_COLUMN_EXPLANATION =
    R"text(A text column holding a handful of distinct values, repeated across millions of rows, stores the same few strings over and over. Its average width times the row count is what the table spends to express that small set, and the cost is paid more than once: every sequential scan reads it, and every index that contains the column carries it again.

The trigger is deliberately narrow: few distinct values, a width wide enough to matter, and a table large enough for it to add up. A four-character status costs little; a forty-character one across fifty million rows is gigabytes.

The remedies differ. A **lookup table** with a foreign key is the normalized answer and keeps the value set editable. An **enum** is denser and orders naturally, but adding a value is DDL and removing one is not supported at all. Both change the query surface, which is why this is reported as an observation rather than a defect.

`n_distinct` comes from ANALYZE's sample, so the count is close rather than exact; a negative value is a ratio of the row count, and this rule never treats it as low cardinality. A denormalized text column has its reasons too: it survives a restore of the table alone, needs no join to read, and records the value as it was rather than what a lookup says today.)text";

// Reports text columns that have at most 32 distinct values and average at least 16 bytes, in
// tables of at least a million rows. The row limit sits in `evaluate`, so the columns of a smaller
// table are not looked at. One table can yield several findings, one per column, and none names a
// plan node because the cost belongs to the table rather than to a single scan.
class LowCardinalityColumn final : public Rule {
 public:
  std::string_view id() const override { return "low-cardinality-column"; }
  RuleContext required_context() const override { return RuleContext::with_schema; }
  bool needs_statistics() const override { return true; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return LOW_CARDINALITY_COLUMN_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    std::vector<Finding> findings;
    // The loop below dereferences the pointer, so a missing schema has to end here with no
    // findings, whatever `required_context` declares.
    if (input.schema == nullptr) return findings;
    for (const Relation* relation : plan_relations(input.plan.nodes, *input.schema)) {
      if (!relation->stats || !relation->stats->estimated_rows) continue;
      const double rows = *relation->stats->estimated_rows;
      // Written as a negated `>=` so that a NaN row count is rejected as well; `rows < 1'000'000`
      // would be false for NaN and let it through. The other limits on floating-point statistics
      // follow the same pattern.
      if (!(rows >= 1'000'000)) continue;
      for (const Column& column : relation->columns) {
        if (std::optional<Finding> finding = check(*input.schema, *relation, rows, column)) {
          findings.push_back(std::move(*finding));
        }
      }
    }
    return findings;
  }

 private:
  // Compares only the start of the lowered type name, so a declared length does not matter:
  // `VARCHAR(40)` becomes `varchar(40)` and matches `varchar`. A new entry must be in lower case
  // or it can never match.
  static bool is_text_like(std::string_view type_name) {
    static constexpr std::array<std::string_view, 5> PREFIXES = {"text", "character varying",
                                                                 "varchar", "character", "citext"};
    const std::string lowered = util::to_lower(type_name);
    return std::ranges::any_of(
        PREFIXES, [&](std::string_view prefix) { return lowered.starts_with(prefix); });
  }

  std::optional<Finding> check(const schema::Schema& schema, const Relation& relation, double rows,
                               const Column& column) const {
    if (!is_text_like(column.type_name)) return std::nullopt;
    // Both figures are needed: the distinct count decides whether the column qualifies, and the
    // width gives the storage it costs. A column lacking either is passed over rather than given a
    // default.
    if (!column.stats || !column.stats->n_distinct || !column.stats->average_width) {
      return std::nullopt;
    }
    const double distinct = *column.stats->n_distinct;
    // A negative count is a fraction of the rows: many values, not few.
    if (!(distinct > 0 && distinct <= 32)) return std::nullopt;
    const std::uint64_t width = *column.stats->average_width;
    if (width < 16) return std::nullopt;
    // Estimated bytes for this column in the table alone, without the indexes that carry it too.
    // With 300,000,000 rows of 40 bytes it is 12,000,000,000, above the 10 GiB (10,737,418,240)
    // that raises the severity to low; 50,000,000 rows give 2,000,000,000 and stay at info.
    const std::uint64_t storage = whole_bytes(rows * static_cast<double>(width));
    const std::string relation_name = schema::qualified_relation_name(relation);
    // The remedy carries no SQL, because the choice between a lookup table and an enum turns on
    // whether the value set is closed, which the statistics cannot tell.
    return Finding{
        .rule_id = id(),
        .severity = storage >= 10'737'418'240 ? Severity::low : Severity::info,
        .confidence = Confidence::likely,
        .node = std::nullopt,
        .texts =
            FindingTexts{
                .title = fmt::format("{}.{} spends {} to express {} distinct values", relation_name,
                                     column.name, format_size(storage), fixed(distinct, 0)),
                .detail = with_source_note(
                    fmt::format(
                        "The column averages {} bytes across about {} rows but holds roughly {} "
                        "distinct values, so most of that storage is the same few strings "
                        "repeated. Every sequential scan reads it, and every index that includes "
                        "it carries it. A lookup table keeps the value set editable; an enum is "
                        "denser and orders naturally but makes adding a value a schema change. "
                        "Both alter the query surface, so this is an observation about what the "
                        "storage is buying rather than a defect.",
                        width, fixed(rows, 0), fixed(distinct, 0)),
                    schema),
                .evidence = {make_evidence("column", fmt::format("{}.{} {}", relation_name,
                                                                 column.name, column.type_name)),
                             make_evidence("distinct values", fixed(distinct, 0)),
                             make_evidence("average width", fmt::format("{} bytes", width)),
                             make_evidence("rows", fixed(rows, 0)),
                             make_evidence("storage spent", format_size(storage))}},
        .remedy = Remedy{.action = "If the value set is genuinely closed and small, a lookup table "
                                   "with a foreign key or an enum stores an integer per row "
                                   "instead. Weigh it against what the denormalized column buys: "
                                   "no join to read it, and a record of what the value was rather "
                                   "than what the lookup says today.",
                         .sql = std::nullopt},
    };
  }
};

// The order of preference given here, an index-only scan first and `CLUSTER` only in rare cases,
// is also what the action and SQL in `check` follow, so a change to one calls for a change to the
// other.
constexpr std::string_view LOW_CORRELATION_EXPLANATION =
    R"text(An index scan finds matching rows in index order and then fetches each one from the heap. `pg_stats.correlation` measures how closely a column's ordering matches the table's physical ordering, from 1.0 (identical) through 0.0 (unrelated) to -1.0 (reversed). Near 1.0, consecutive index entries point into the same few pages; near 0.0, each match is likely to sit on a different page, so a scan returning ten thousand rows does close to ten thousand random reads.

This is why the planner often prefers a sequential scan over an index that looks selective, and why the bitmap heap scan exists: it sorts the matches into physical order before fetching them. That is the right answer far more often than reorganizing the table.

What a low correlation argues for, in order: an **index-only scan**, with the returned columns carried as `INCLUDE` payload so that the heap is never visited, which is the only fix that does not decay; then a **bitmap** scan.

What it does **not** argue for: `CLUSTER` as a matter of course, since it is an `ACCESS EXCLUSIVE` rewrite whose ordering decays with every write, worth it only on a rarely written table that is read in this order constantly; nor BRIN, which needs *high* correlation to work at all.)text";

// Works node by node rather than table by table, because the number of scattered fetches belongs
// to one scan. Two index scans of the same table can therefore each produce a finding, and each
// finding carries its node id.
class LowCorrelation final : public Rule {
 public:
  std::string_view id() const override { return "low-correlation"; }
  RuleContext required_context() const override { return RuleContext::with_schema; }
  bool needs_statistics() const override { return true; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return LOW_CORRELATION_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    std::vector<Finding> findings;
    if (input.schema == nullptr) return findings;
    for (const PlanNode& node : input.plan.nodes) {
      if (std::optional<Finding> finding = check(input, *input.schema, node)) {
        findings.push_back(std::move(*finding));
      }
    }
    return findings;
  }

 private:
  // Scans that throw most of their rows away are the discard rules' subject.
  static bool is_discard_case(const RuleInput& input, const PlanNode& node) {
    // Both parts must hold: evidence of discarded rows, and at least one column picked out of the
    // filter. When the filter yields no columns the scan stays with this rule, so discards alone
    // do not silence it.
    const std::optional<DiscardsEvidence> discards = discards_evidence(input, node);
    return discards && !split_predicate_columns(discards->filter).empty();
  }

  std::optional<Finding> check(const RuleInput& input, const schema::Schema& schema,
                               const PlanNode& node) const {
    // A plain index scan fetches from the heap in index order, which is what makes a low
    // correlation costly. A bitmap scan first sorts its matches by page and an index-only scan can
    // answer without the heap, so the advice below would not fit either.
    if (node.kind != NodeKind::index_scan) return std::nullopt;
    const Relation* relation = node_relation(schema, node);
    if (relation == nullptr || relation->indexes.empty()) return std::nullopt;
    // The index named by the plan may not be in the loaded schema, for instance when the schema
    // was taken before the index was created. Without its key columns there is no ordering to
    // judge.
    const Index* index = node_index(schema, node);
    if (index == nullptr || index->columns.empty()) return std::nullopt;
    // Correlation is recorded per column, so the first key column stands for the order of the
    // whole index: for an index on `(customer_id, created_at)` the figure used is that of
    // `customer_id`.
    const std::string& leading = index->columns.front();
    // A leading key that matches no column name, such as an expression, has no correlation to read
    // here and ends in no finding.
    const Column* column = schema::find_column(*relation, leading);
    if (column == nullptr || !column->stats || !column->stats->correlation) return std::nullopt;
    const double correlation = *column->stats->correlation;
    // The sign only tells ascending from descending, so the magnitude is what counts: -0.95 is a
    // nearly perfect reversed order and is dropped, while -0.04 and 0.04 both go on. NaN fails the
    // comparison and is dropped too.
    if (!(std::fabs(correlation) <= 0.1)) return std::nullopt;
    if (is_discard_case(input, node)) return std::nullopt;
    // The node id is used directly as a position in `derived.nodes`, so that list must hold an
    // entry for every node of the plan. The total is an actual row count, not the planner's
    // estimate, and a node without one is not reported.
    const std::optional<double> fetched = input.derived.nodes[node.id].actual_rows_total;
    if (!fetched || !(*fetched >= 1000)) return std::nullopt;
    if (!relation->stats || !relation->stats->pages) return std::nullopt;
    // The page floor keeps small heaps out: 1,000 pages of 8 KiB are about 8 MB, little enough
    // that scattered reads soon hit pages already in memory.
    const std::uint64_t pages = *relation->stats->pages;
    if (pages < 1000) return std::nullopt;

    const std::string relation_name = schema::qualified_relation_name(*relation);
    // The SQL is a template: `<returned columns>` must be replaced before it can run. Key columns
    // are written in double quotes because the server folds unquoted names to lower case, so a
    // column `userId` has to appear as `"userId"`. PostgreSQL refuses `create index concurrently`
    // inside a transaction block.
    return Finding{
        .rule_id = id(),
        .severity = severity_for_time_share(input, node.id, Severity::low),
        .confidence = Confidence::likely,
        .node = node.id,
        .texts =
            FindingTexts{
                .title =
                    fmt::format("{} is physically unordered by {}, so this scan's {} heap fetches "
                                "are scattered",
                                relation_name, leading, fixed(*fetched, 0)),
                .detail = with_source_note(fmt::format("`{}` has a physical correlation of {}, "
                                                       "meaning its ordering is essentially "
                                                       "unrelated to the table's. The scan walks "
                                                       "{} in index order and fetches {} rows "
                                                       "from a {}-page heap, so consecutive "
                                                       "matches land on unrelated pages and the "
                                                       "reads are close to random. Adding the "
                                                       "columns this query returns to the index "
                                                       "as `INCLUDE` payload lets it answer from "
                                                       "the index alone, which sidesteps the "
                                                       "problem rather than fighting it.",
                                                       leading, fixed(correlation, 2), index->name,
                                                       fixed(*fetched, 0), pages),
                                           schema),
                .evidence = {make_evidence("relation", relation_name),
                             make_evidence("index", index_text(*index)),
                             make_evidence("leading column", leading),
                             make_evidence("correlation", fixed(correlation, 2)),
                             make_evidence("rows fetched", fixed(*fetched, 0)),
                             make_evidence("heap pages", fmt::format("{}", pages))}},
        .remedy =
            Remedy{.action =
                       "Make it an index-only scan by carrying the returned columns in the index. "
                       "That is the fix that does not decay — unlike CLUSTER, whose ordering is "
                       "undone by subsequent writes and which locks the table to establish.",
                   .sql = fmt::format(
                       "-- replace <returned columns> with what this query selects:\n"
                       "create index concurrently on {} ({}) include (<returned columns>);",
                       sql_relation_name(relation->schema, relation->name),
                       sql_quoted_identifiers(index->columns))},
    };
  }
};

// The fifth mentioned here is the 0.2 limit in `check`. The never-analyzed case ignores the
// modification count there as described, but it still asks for a table of at least 1 MiB.
constexpr std::string_view STALE_STATISTICS_EXPLANATION =
    R"text(Every row estimate in a plan comes from statistics gathered by `ANALYZE`. When a table has changed substantially since then, the planner is choosing from a description of a table that no longer exists — the most common root cause of a badly wrong row estimate, and so of a bad plan.

Two cases fire. **Never analyzed**: there are no statistics at all and the planner falls back on hard-coded defaults, so this is reported whatever the modification count. The time of the last analyze alone does not show it: `pg_stat_reset()` empties it and a standby never records it, while the column statistics in `pg_stats` stay, so a table that has them counts as analyzed. Otherwise `n_mod_since_analyze` is weighed against the row count, and a fifth of the table rewritten is enough to move a selectivity estimate a long way.

Severity follows the plan rather than the ratio. If a node reading the table also misestimated badly, the staleness is the explanation; if not, it is worth knowing but not an interrupt.

The usual cause is autovacuum's threshold, which scales with table size: the default `autovacuum_analyze_scale_factor` of 0.1 makes a billion-row table wait for a hundred million changes. On a large, steadily changing table the fix is a per-table setting, not a manual `ANALYZE`. A partitioned parent is the exception: it is analyzed separately from its partitions, and often not at all.)text";

// Stands in for `last_analyzed_text` when the analyze time is missing but column statistics exist;
// that function would answer "never".
constexpr std::string_view COUNTERS_RESET =
    "unknown — statistics counters were reset, and the column statistics show it was analyzed";

// One column with statistics is enough. A relation with an empty column list gives false, so
// without an analyze time it counts as never analyzed.
bool has_column_statistics(const Relation& relation) {
  return std::ranges::any_of(relation.columns,
                             [](const Column& column) { return column.stats.has_value(); });
}

// Looks at each table the plan reads and separates two cases: analyzed but much changed since, and
// never analyzed at all. The statistics decide whether there is a finding; the plan only sets how
// severe it is, through the worst misestimate that `worst_misestimates` gathers before the tables
// are checked.
class StaleStatistics final : public Rule {
 public:
  std::string_view id() const override { return "stale-statistics"; }
  RuleContext required_context() const override { return RuleContext::with_schema; }
  bool needs_statistics() const override { return true; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return STALE_STATISTICS_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    std::vector<Finding> findings;
    if (input.schema == nullptr) return findings;
    // Read once, so that every finding of one run is dated against the same moment.
    const std::int64_t now = now_unix_seconds();
    // The keys are addresses of `Relation` objects in the schema. The later lookup works only
    // because the relations returned by `plan_relations` are those same objects, so neither side
    // may be replaced by a copy.
    const std::map<const Relation*, double> worst = worst_misestimates(input);
    for (const Relation* relation : plan_relations(input.plan.nodes, *input.schema)) {
      if (std::optional<Finding> finding = check(*input.schema, *relation, worst, now)) {
        findings.push_back(std::move(*finding));
      }
    }
    return findings;
  }

 private:
  // The largest misestimate among the nodes reading each table, the table
  // found as every rule finds it. One pass, so that a plan of many tables
  // stays linear.
  static std::map<const Relation*, double> worst_misestimates(const RuleInput& input) {
    // Dereferences `input.schema` without a test of its own; `evaluate` returns on a null schema
    // before calling it.
    std::map<const Relation*, double> worst;
    for (const PlanNode& node : input.plan.nodes) {
      // A node without a factor adds nothing, so a table whose nodes all lack one has no entry in
      // the map. That differs from an entry holding a small factor, which is still shown as
      // evidence.
      const std::optional<double> factor = input.derived.nodes[node.id].misestimate_factor;
      if (!factor) continue;
      const Relation* relation = node_relation(*input.schema, node);
      if (relation == nullptr) continue;
      // `try_emplace` leaves an existing entry untouched and says so through `inserted`. For nodes
      // with factors 4, 12 and 7 on one table, 4 is inserted, 12 replaces it and 7 changes
      // nothing, so 12 remains.
      const auto [entry, inserted] = worst.try_emplace(relation, *factor);
      if (!inserted && *factor > entry->second) entry->second = *factor;
    }
    return worst;
  }

  std::optional<Finding> check(const schema::Schema& schema, const Relation& relation,
                               const std::map<const Relation*, double>& worst_by_relation,
                               std::int64_t now) const {
    if (!relation.stats) return std::nullopt;
    const schema::RelationStats& stats = *relation.stats;
    // Missing counts become zero, which keeps an analyzed table quiet: zero rows fail the floor of
    // 10,000 and zero changes fail the ratio. The never-analyzed case uses neither figure.
    const double rows = stats.estimated_rows.value_or(0);
    const double modified = stats.modified_since_analyze.value_or(0);
    // pg_stat_reset() empties last_analyze, and a standby never fills it in,
    // while the planner's column statistics stay: those prove an ANALYZE.
    const bool counters_reset = !stats.analyzed_at_unix_seconds && has_column_statistics(relation);
    // Three states come out of these two flags: a known analyze time, a lost time with column
    // statistics still present, and neither. Only the last counts as never analyzed.
    const bool analyzed = stats.analyzed_at_unix_seconds.has_value() || counters_reset;
    // Zero rows make this infinite or NaN, but it is read only when `analyzed` holds and the row
    // floor has passed. 50,000 changes in 200,000 rows give 0.25, which clears the 0.2 limit and
    // is printed as 25%.
    const double ratio = modified / rows;
    if (analyzed) {
      if (!(rows >= 10'000)) return std::nullopt;
      if (!(ratio >= 0.2)) return std::nullopt;
    } else {
      // With no sample behind the table its row estimate carries little weight, so the floor is
      // the size on disk, 1 MiB. An unknown size counts as too small.
      if (!stats.size_bytes || *stats.size_bytes < 1'048'576) return std::nullopt;
    }

    std::optional<double> worst;
    // The table may have no entry, since its nodes may all lack a misestimate factor. `worst` then
    // stays empty and the severity stays low.
    if (const auto found = worst_by_relation.find(&relation); found != worst_by_relation.end()) {
      worst = found->second;
    }
    Severity severity = Severity::low;
    // The higher limit has to be tested first, or a factor of 12 would stop at medium. As written,
    // 12 gives high, 4 gives medium, and 2 or no factor at all leaves it low.
    if (worst && *worst >= 10) {
      severity = Severity::high;
    } else if (worst && *worst >= 3) {
      severity = Severity::medium;
    }

    const std::string relation_name = schema::qualified_relation_name(relation);
    const std::string base =
        analyzed
            ? fmt::format(
                  "{} of about {} rows have changed since the last sample, so the selectivity "
                  "estimates for this table describe a different table than the one being read.",
                  fixed(modified, 0), fixed(rows, 0))
            : std::string(
                  "There are no statistics for this table, so every estimate against it comes from "
                  "the planner's built-in defaults rather than from the data.");
    // Starts with a space because it is appended straight to `base`. The limit of 3 is the one
    // that lifts the severity to medium, so this sentence appears exactly when the severity is
    // above low; the two limits should move together.
    const std::string plan_side =
        worst && *worst >= 3
            ? fmt::format(
                  " A node reading it in this plan estimated its row count out by a factor of {}, "
                  "which is what stale statistics look like from the plan side.",
                  fixed(*worst, 0))
            : std::string();

    // With reset counters the analyze time is missing, and `last_analyzed_text` would say "never"
    // in a finding whose title gives the change since the last analyze. The fixed text avoids that
    // contradiction.
    std::vector<Evidence> evidence = {
        make_evidence("relation", relation_name),
        make_evidence("last analyzed", counters_reset
                                           ? std::string(COUNTERS_RESET)
                                           : last_analyzed_text(stats, schema.source, now)),
    };
    // The change count and ratio have a meaning only against an earlier sample. For a
    // never-analyzed table the ratio may not even be a finite number, so this line is left out.
    if (analyzed) {
      evidence.push_back(
          make_evidence("rows changed since", fmt::format("{} of {} ({}%)", fixed(modified, 0),
                                                          fixed(rows, 0), fixed(ratio * 100, 0))));
    }
    // Shown for any known factor, including one below 3 that changed neither the severity nor the
    // detail.
    if (worst) {
      evidence.push_back(make_evidence("worst row estimate in this plan",
                                       fmt::format("out by {}x", fixed(*worst, 0))));
    }
    // Quoted where needed for use in SQL, unlike `relation_name`, which appears in the prose and
    // evidence.
    const std::string sql_name = sql_relation_name(relation.schema, relation.name);
    // Never analyzed is certain because it rests on the absence of both a time and column
    // statistics, while the changed case infers harm from a counter and an estimate. The suggested
    // scale factor replaces the default of 0.1: leaving aside the fixed base threshold, a table of
    // 1,000,000 rows is then analyzed after about 20,000 changes instead of 100,000.
    return Finding{
        .rule_id = id(),
        .severity = severity,
        .confidence = analyzed ? Confidence::likely : Confidence::certain,
        .node = std::nullopt,
        .texts =
            FindingTexts{.title = analyzed
                                      ? fmt::format("{} has changed {}% since it was last analyzed",
                                                    relation_name, fixed(ratio * 100, 0))
                                      : fmt::format("{} has never been analyzed", relation_name),
                         .detail = base + plan_side,
                         .evidence = std::move(evidence)},
        .remedy =
            Remedy{
                .action = "Analyze it now to fix this plan, and change the per-table threshold to "
                          "stop it recurring — autovacuum's scale factor is proportional to table "
                          "size, so a large table waits a long time for the default to trigger.",
                .sql = fmt::format("analyze {0};\n-- and, if it is large and changes steadily:\n"
                                   "alter table {0} set (autovacuum_analyze_scale_factor = 0.02);",
                                   sql_name)},
    };
  }
};

// The advice to look for a blocking transaction before tuning autovacuum is repeated in the
// finding's detail, in its action and in the order of its SQL, so all four have to agree.
constexpr std::string_view TABLE_BLOAT_EXPLANATION =
    R"text(PostgreSQL's MVCC leaves a dead tuple behind for every update and delete, and vacuum reclaims the space for reuse. When dead tuples accumulate faster than vacuum removes them, pages fill with rows that no transaction can see, and a sequential scan still reads them: a table that is a third dead does roughly a third more I/O, and its indexes grow to match.

**Check for a blocking transaction before touching autovacuum settings.** An open transaction, a stale replication slot or an abandoned prepared transaction pins the xmin horizon database-wide, and tuning autovacuum then achieves nothing. `pg_stat_activity`'s `backend_xmin` and `pg_replication_slots` are where to look.

Once nothing blocks, the usual cause is autovacuum being outrun on a hot table: its thresholds scale with table size and its cost delay throttles it. A per-table `autovacuum_vacuum_scale_factor` is the durable fix. `VACUUM FULL` returns the space but holds an `ACCESS EXCLUSIVE` lock for the whole rewrite, which on a large table is an outage; `pg_repack` does the same job online.

The dead-tuple count lags between vacuums and the fraction is taken against an estimated row count, so this is a well-supported inference rather than an exact measurement.)text";

// Weighs dead tuples against dead and live together for each table the plan reads. Both an
// absolute floor and a share must be met: 15,000 dead beside 10,000,000 live pass the floor but
// are far below a fifth, and 900 dead out of 1,000 have the share but not the number.
class TableBloat final : public Rule {
 public:
  std::string_view id() const override { return "table-bloat"; }
  RuleContext required_context() const override { return RuleContext::with_schema; }
  bool needs_statistics() const override { return true; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return TABLE_BLOAT_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    std::vector<Finding> findings;
    if (input.schema == nullptr) return findings;
    for (const Relation* relation : plan_relations(input.plan.nodes, *input.schema)) {
      if (std::optional<Finding> finding = check(*input.schema, *relation)) {
        findings.push_back(std::move(*finding));
      }
    }
    return findings;
  }

 private:
  std::optional<Finding> check(const schema::Schema& schema, const Relation& relation) const {
    if (!relation.stats) return std::nullopt;
    const schema::RelationStats& stats = *relation.stats;
    // The row estimate and the dead count are both needed for the share. The size is not, since it
    // only feeds the figures shown.
    if (!stats.estimated_rows || !stats.dead_tuples) return std::nullopt;
    const double live = *stats.estimated_rows;
    const double dead = *stats.dead_tuples;
    if (!(dead >= 10'000)) return std::nullopt;
    // `dead` is at least 10,000 by now, so only a negative or NaN live count can fail here. The
    // test keeps a zero or negative sum out of the division below.
    if (!(live + dead > 0)) return std::nullopt;
    // Dead tuples are part of the divisor, so the share describes the whole table: 40,000 dead and
    // 60,000 live give 0.4, not the 0.67 that dead over live would give.
    const double fraction = dead / (live + dead);
    if (!(fraction >= 0.2)) return std::nullopt;
    // An unknown size becomes 0 and the finding is still made, with zero for both the occupied and
    // the reclaimable size.
    const std::uint64_t size = stats.size_bytes.value_or(0);
    // Assumes that dead and live tuples take equal room, so it is a rough figure. A table of 1 GiB
    // with a share of 0.4 gives 429,496,729 bytes.
    const std::uint64_t reclaimable = whole_bytes(static_cast<double>(size) * fraction);

    // The larger share is tested first. A share of 0.25 stays low, 0.4 becomes medium, and 0.5 or
    // more becomes high.
    Severity severity = Severity::low;
    if (fraction >= 0.5) {
      severity = Severity::high;
    } else if (fraction >= 0.3) {
      severity = Severity::medium;
    }
    const std::string relation_name = schema::qualified_relation_name(relation);
    // The SQL puts the two queries for a blocker before the vacuum, because dead tuples still
    // visible to an old transaction survive it. PostgreSQL refuses `vacuum` inside a transaction
    // block, so the script cannot be wrapped in one. `{0}` writes the same quoted table name into
    // both final statements.
    return Finding{
        .rule_id = id(),
        .severity = severity,
        .confidence = Confidence::likely,
        .node = std::nullopt,
        .texts =
            FindingTexts{
                .title =
                    fmt::format("{} is {}% dead tuples", relation_name, fixed(fraction * 100, 0)),
                .detail = with_source_note(
                    fmt::format(
                        "{} dead tuples against {} live, so roughly {} of "
                        "the {} this table occupies holds rows no transaction can see — and a "
                        "sequential scan reads those pages anyway. Before changing autovacuum "
                        "settings, check whether anything is holding the xmin horizon back: an "
                        "open transaction, an inactive replication slot, or an abandoned prepared "
                        "transaction stops vacuum removing anything, database-wide.",
                        fixed(dead, 0), fixed(live, 0), format_size(reclaimable),
                        format_size(size)),
                    schema),
                .evidence = {make_evidence("relation", relation_name),
                             make_evidence("dead tuples", fixed(dead, 0)),
                             make_evidence("live rows", fixed(live, 0)),
                             make_evidence("dead fraction", fixed(fraction * 100, 0) + "%"),
                             make_evidence("total size", format_size(size))}},
        .remedy =
            Remedy{.action =
                       "Find out what is holding the horizon first; tuning autovacuum while "
                       "something is blocking it changes nothing. If nothing is, vacuum now and "
                       "lower the per-table scale factor so this table is visited more often.",
                   .sql = fmt::format(
                       "-- is anything stopping vacuum from removing these?\nselect pid, state, "
                       "backend_xmin, query_start from pg_stat_activity\nwhere backend_xmin is not "
                       "null order by age(backend_xmin) desc limit 5;\nselect slot_name, active, "
                       "xmin, catalog_xmin from pg_replication_slots;\n\nvacuum (analyze) "
                       "{0};\nalter table {0} set (autovacuum_vacuum_scale_factor = 0.05);",
                       sql_relation_name(relation.schema, relation.name))},
    };
  }
};

// The week and the month named here are the 604'800 and 2'592'000 seconds tested in `evaluate`,
// and the exclusions it lists are made in `check`. A change to either limit or to an exclusion has
// to be made in this text as well.
constexpr std::string_view UNUSED_INDEX_EXPLANATION =
    R"text(An index nothing reads is pure cost: every insert, update, and delete maintains it, it takes space in the buffer cache that working data could have, and it makes the table slower to write for no read benefit.

`pg_stat_user_indexes.idx_scan` counts how often the planner has chosen the index since the statistics were last reset. Zero over a long enough stretch is a fact rather than a guess, which is why this finding is Certain where a shape-based redundancy finding is not.

**The window is the evidence, and this rule reports it.** Zero scans over two hours says nothing, so below a week trob stays silent rather than fire at low confidence, and below a month it says Likely. Where the counters were never reset the window is measured from server start, so the reported stretch is a floor.

The false positives are where the counter is not counting. `idx_scan` is per-server: an index used on a read replica reads zero on the primary, and dropping it there drops it everywhere. A quarterly report, a month-end job or a rare code path can be worth an index used six times a year. Unique indexes enforce a constraint and are excluded entirely. So is an index **this plan scans**: the plan is newer evidence than the snapshot, so a zero counter beside an `Index Scan using` that index means the counter is behind.

Drop with `concurrently`, and keep the definition to hand or consider hiding the index first with `pg_index.indisvalid = false` (a hidden index, PostgreSQL 18), since recreating a large index on a busy table is expensive.)text";

// Reports indexes whose scan counter is exactly zero, once the counters have run for at least a
// week. The window belongs to the whole schema source, so it is settled once, before any table is
// visited, and it fixes the confidence of every finding in the run. Only indexes on tables the
// plan reads are considered.
class UnusedIndex final : public Rule {
 public:
  std::string_view id() const override { return "unused-index"; }
  RuleContext required_context() const override { return RuleContext::with_schema; }
  bool needs_statistics() const override { return true; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return UNUSED_INDEX_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    std::vector<Finding> findings;
    if (input.schema == nullptr) return findings;
    // Absent when either end is unknown or the two are out of order. A zero counter cannot be
    // interpreted without it, so the rule then reports nothing.
    const std::optional<std::int64_t> window = statistics_window(input.schema->source);
    // Zero scans over a short stretch says nothing.
    if (!window || *window < 604'800) return findings;
    // Thirty days or more count as certain and anything from seven days up to that as likely: a
    // window of 45 days gives certain, one of 10 days gives likely.
    const Confidence confidence = *window >= 2'592'000 ? Confidence::certain : Confidence::likely;
    // The plan is newer than the counter: an index it scans is in use.
    const std::set<const Index*> plan_indexes = plan_scanned_indexes(input.plan, *input.schema);
    for (const Relation* relation : plan_relations(input.plan.nodes, *input.schema)) {
      // Collects addresses instead of copying the indexes, since `check` recognises an index by
      // its address, both in `plan_indexes` and in the foreign-key test. A copy would match
      // neither.
      std::vector<const Index*> largest_first;
      for (const Index& index : relation->indexes) largest_first.push_back(&index);
      // Puts the most expensive index of each table first and treats an unknown size as 0, so
      // those come last. The sort is stable, so equal sizes keep the schema's order and the output
      // is repeatable. Sizes of 5 MiB, unknown and 80 MiB come out as 80 MiB, 5 MiB, unknown.
      std::ranges::stable_sort(largest_first, std::ranges::greater{},
                               [](const Index* index) { return index->size_bytes.value_or(0); });
      for (const Index* index : largest_first) {
        if (std::optional<Finding> finding =
                check(*input.schema, *relation, *index, *window, confidence, plan_indexes)) {
          findings.push_back(std::move(*finding));
        }
      }
    }
    return findings;
  }

 private:
  // PostgreSQL gives the index behind such a constraint the constraint's own name, which is what
  // ties the two together here. An exclusion constraint is the case that the `unique` flag does
  // not cover, because its index need not be unique; such an index cannot be dropped while the
  // constraint exists.
  static bool backs_key_constraint(const Relation& relation, const Index& index) {
    return std::ranges::any_of(relation.constraints, [&](const schema::Constraint& constraint) {
      const bool key = constraint.kind == schema::ConstraintKind::primary_key ||
                       constraint.kind == schema::ConstraintKind::unique ||
                       constraint.kind == schema::ConstraintKind::exclusion;
      return key && constraint.name == index.name;
    });
  }

  // Dropping it would leave the key's checks scanning the table: the
  // foreign-key rule would report the key as unindexed on the next run.
  static bool only_index_behind_foreign_key(const Relation& relation, const Index& index) {
    return std::ranges::any_of(relation.constraints, [&](const schema::Constraint& constraint) {
      if (constraint.kind != schema::ConstraintKind::foreign_key) return false;
      // Finds the indexes that lead with the key's columns. Exactly one, and this very object,
      // means that the key depends on it; a count of two means another would remain if this one
      // alone were dropped.
      const std::vector<const Index*> backing =
          schema::indexes_leading_with(relation, constraint.columns);
      return backing.size() == 1 && backing.front() == &index;
    });
  }

  std::optional<Finding> check(const schema::Schema& schema, const Relation& relation,
                               const Index& index, std::int64_t window, Confidence confidence,
                               const std::set<const Index*>& plan_indexes) const {
    // A missing counter is not the same as zero: an index with no recorded count is left alone.
    if (!index.scans || *index.scans != 0) return std::nullopt;
    // A unique index does its work on every write by rejecting duplicates, and those checks do not
    // show in the scan counter, so zero scans do not make it useless.
    if (index.unique) return std::nullopt;
    if (backs_key_constraint(relation, index)) return std::nullopt;
    if (plan_indexes.contains(&index)) return std::nullopt;
    if (only_index_behind_foreign_key(relation, index)) return std::nullopt;
    // An unknown size does not suppress the finding; it counts as 0, which leaves the severity at
    // info.
    const std::uint64_t size = index.size_bytes.value_or(0);
    Severity severity = Severity::info;
    // The limits are 1 GiB and 10 MiB, larger first: an index of 2 GiB is medium, one of 50 MiB is
    // low and one of 3 MiB stays at info.
    if (size >= 1'073'741'824) {
      severity = Severity::medium;
    } else if (size >= 10'485'760) {
      severity = Severity::low;
    }
    const std::string relation_name = schema::qualified_relation_name(relation);
    const std::string age = format_age(window);
    // In PostgreSQL an index lives in the same schema as its table, so the table's schema
    // qualifies the index name.
    const std::string sql_name = sql_relation_name(relation.schema, index.name);
    // The name appears in the SQL in two forms. For the `regclass` cast the quoted identifier is
    // wrapped again as a string literal, so `public."Orders_idx"` becomes `'public."Orders_idx"'`;
    // `drop index` takes the identifier itself. The definition is selected before the drop, since
    // afterwards it could no longer be read from the catalogue.
    return Finding{
        .rule_id = id(),
        .severity = severity,
        .confidence = confidence,
        .node = std::nullopt,
        .texts =
            FindingTexts{
                .title = fmt::format("Index {} has not been scanned once in {}", index.name, age),
                .detail = with_source_note(
                    fmt::format(
                        "`{}({})` on {} costs {} on disk and is "
                        "maintained by every write to the table, and the planner has not chosen it "
                        "since the statistics window opened {} ago. That counter is per-server, so "
                        "an index a read replica uses reads as zero here — and a report that runs "
                        "quarterly can be worth an index it uses four times a year.",
                        index.name, key_columns(index), relation_name, format_size(size), age),
                    schema),
                .evidence = {make_evidence("index", index_text(index)), make_evidence("scans", "0"),
                             make_evidence("statistics window", age),
                             make_evidence("index size", format_size(size)),
                             make_evidence("relation", relation_name)}},
        .remedy =
            Remedy{
                .action =
                    "Check every server that reads this database, not just this one, and check "
                    "for periodic jobs that would not have run inside the window. Then drop it "
                    "concurrently, keeping the definition in case it has to come back.",
                .sql = fmt::format(
                    "-- keep this, so recreating it is not archaeology:\n"
                    "select pg_catalog.pg_get_indexdef({}::regclass);\ndrop index concurrently {};",
                    sql_string_literal(sql_name), sql_name)},
    };
  }
};

// "Most of the row" means at least half of the bytes per row in `check`, and the silence about
// out-of-line columns comes from the test that rejects a width above that figure.
constexpr std::string_view WIDE_COLUMN_DOMINATES_HEAP_EXPLANATION =
    R"text(A sequential scan reads whole pages, so it reads every column of every row it passes — including the ones the query does not select. When one column is most of the row's width, moving it out of the row would shrink the scan in proportion.

The check compares the column's average width with the table's actual bytes per row (`relpages` over `reltuples`), because `pg_stats.avg_width` reports the width of the detoasted value while a TOASTed column keeps only an 18-byte pointer inline. A column reported wider than the whole row must live out of line, and the rule stays silent about it: it fires only where the column is inline and makes up most of the row.

The fix is a side table keyed one-to-one, at the cost of a join for every read of the column and of inserts that touch two tables. Setting the column's storage to `EXTERNAL`, or lowering `toast_tuple_target`, gets much of the benefit without a schema change.

Widths come from ANALYZE's sample and the row count is an estimate, so the ratio is well-supported rather than exact.)text";

// Compares each column's average width with the bytes per row that the heap really uses, for
// tables the plan reads with a sequential scan. `evaluate` works out the bytes per row once for
// each table and `check` then measures every column against it.
class WideColumnDominatesHeap final : public Rule {
 public:
  std::string_view id() const override { return "wide-column-dominates-heap"; }
  RuleContext required_context() const override { return RuleContext::with_schema; }
  bool needs_statistics() const override { return true; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return WIDE_COLUMN_DOMINATES_HEAP_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    std::vector<Finding> findings;
    if (input.schema == nullptr) return findings;
    for (const Relation* relation : scanned_relations(input.plan, *input.schema)) {
      if (!relation->stats) continue;
      const schema::RelationStats& stats = *relation->stats;
      if (!stats.estimated_rows || !stats.pages) continue;
      const double rows = *stats.estimated_rows;
      // Besides skipping small tables, this keeps the division below meaningful: the row count is
      // at least 100,000, and zero pages would give zero bytes per row and later a division by it.
      if (!(rows >= 100'000) || *stats.pages == 0) continue;
      // 8192 is PostgreSQL's default page size in bytes. The result includes page and tuple
      // overhead and any dead or free space: 50,000 pages for 1,000,000 rows give 409.6 bytes per
      // row.
      const double bytes_per_row = static_cast<double>(*stats.pages) * 8192 / rows;
      for (const Column& column : relation->columns) {
        if (std::optional<Finding> finding =
                check(*input.schema, *relation, *stats.pages, bytes_per_row, column)) {
          findings.push_back(std::move(*finding));
        }
      }
    }
    return findings;
  }

 private:
  // Only a sequential scan pays for every column of the row.
  static std::vector<const Relation*> scanned_relations(const model::Plan& plan,
                                                        const schema::Schema& schema) {
    // `plan_relations` takes a list of nodes, so the sequential scans are copied into one of their
    // own. The relations it returns come from the schema, so they outlive this local vector.
    std::vector<PlanNode> scans;
    for (const PlanNode& node : plan.nodes) {
      if (node.kind == NodeKind::seq_scan) scans.push_back(node);
    }
    return plan_relations(scans, schema);
  }

  std::optional<Finding> check(const schema::Schema& schema, const Relation& relation,
                               std::uint64_t pages, double bytes_per_row,
                               const Column& column) const {
    if (!column.stats || !column.stats->average_width) return std::nullopt;
    const double width = static_cast<double>(*column.stats->average_width);
    // An absolute floor, because in a narrow table even a small column can be half of the row
    // while moving it out would save little.
    if (width < 100) return std::nullopt;
    // Wider than the whole row: the value lives out of line.
    if (width > bytes_per_row) return std::nullopt;
    // The limits leave a width between half of the row and the whole of it. At 409.6 bytes per row
    // a column of 300 passes, one of 200 is below the half of 204.8, and one of 500 was already
    // rejected as wider than the row.
    if (width < bytes_per_row / 2) return std::nullopt;
    // Between 50 and 100 after the tests above; 300 of 409.6 bytes is shown as 73%.
    const double share = width / bytes_per_row * 100;
    const std::string relation_name = schema::qualified_relation_name(relation);
    const std::string sql_name = sql_relation_name(relation.schema, relation.name);
    // The storage setting affects only values written later, so the SQL mentions the rewrite that
    // would apply it to existing rows. `vacuum full` stays behind comment marks, so that pasting
    // the block does not start a rewrite under an exclusive lock. The column name is always
    // quoted, to keep its letter case.
    return Finding{
        .rule_id = id(),
        .severity = Severity::info,
        .confidence = Confidence::likely,
        .node = std::nullopt,
        .texts =
            FindingTexts{
                .title = fmt::format("{}.{} is {}% of every row this scan reads", relation_name,
                                     column.name, fixed(share, 0)),
                .detail = with_source_note(
                    fmt::format(
                        "The table stores about {} bytes per row and this column averages {} of "
                        "them, stored inline. A sequential scan reads whole pages, so it pays for "
                        "this column whether or not the query selects it. Moving it to a side "
                        "table keyed one-to-one would shrink the scan by roughly that share — at "
                        "the cost of a join whenever the column is wanted. Setting its storage to "
                        "`EXTERNAL` gets much of the same effect without changing the query "
                        "surface, by letting TOAST move it out of line.",
                        fixed(bytes_per_row, 0), fixed(width, 0)),
                    schema),
                .evidence = {make_evidence("column", fmt::format("{}.{} {}", relation_name,
                                                                 column.name, column.type_name)),
                             make_evidence("average width", fixed(width, 0) + " bytes"),
                             make_evidence("bytes per row in the heap", fixed(bytes_per_row, 0)),
                             make_evidence("share of the row", fixed(share, 0) + "%"),
                             make_evidence("heap pages", fmt::format("{}", pages))}},
        .remedy =
            Remedy{.action = "Try the storage setting first — it needs no application change. Move "
                             "the column to a side table only if most queries against this table "
                             "do not select it.",
                   .sql = fmt::format(
                       "alter table {0} alter column {1} set storage external;\n-- existing rows "
                       "keep their current storage; rewrite to apply it:\n-- vacuum full {0};",
                       sql_name, sql_quoted_identifier(column.name))},
    };
  }
};

}  // namespace

// Prefers the age at the time the statistics were collected, because that is the state the other
// figures describe, and turns to the current time only when that age cannot be used. Collected at
// 1,000 and analyzed at 400 gives an age of 600 seconds, however long ago the collection was.
std::string last_analyzed_text(const schema::RelationStats& stats,
                               const schema::SchemaSource& source, std::int64_t now_unix_seconds) {
  // Says "never" for every missing time, so a caller that can tell lost counters from a table
  // never analyzed must do so first, as `StaleStatistics` does.
  if (!stats.analyzed_at_unix_seconds) return "never";
  const std::int64_t analyzed_at = *stats.analyzed_at_unix_seconds;
  std::optional<std::int64_t> age;
  if (source.collected_at_unix_seconds) {
    age = difference(*source.collected_at_unix_seconds, analyzed_at);
  }
  // Reached with no age when the collection time is unknown or the subtraction overflowed, and
  // with a negative one when the analyze time lies after the collection. All three fall back to
  // the caller's clock.
  if (!age || *age < 0) age = difference(now_unix_seconds, analyzed_at);
  // An analyze time that lies in the future by this clock as well has no sensible age, so it is
  // reported as unknown rather than as a negative figure.
  if (!age || *age < 0) return "unknown";
  return format_age(*age) + " ago";
}

// The objects are function-local statics, built on the first call and kept until the program ends,
// so the returned span and the pointers in it stay valid for callers. Sharing them is possible
// because the rules have no data members and their methods are const.
std::span<const Rule* const> statistics_rules() {
  static const LowCardinalityColumn low_cardinality_column;
  static const LowCorrelation low_correlation;
  static const StaleStatistics stale_statistics;
  static const TableBloat table_bloat;
  static const UnusedIndex unused_index;
  static const WideColumnDominatesHeap wide_column_dominates_heap;
  // Listed in order of rule id. The size is written out, so a new rule needs the number raised as
  // well: too many entries do not compile, but a number larger than the list would leave null
  // pointers at the end.
  static const std::array<const Rule*, 6> rules = {
      &low_cardinality_column,     &low_correlation, &stale_statistics, &table_bloat, &unused_index,
      &wide_column_dominates_heap,
  };
  return rules;
}

}  // namespace trob::advise
