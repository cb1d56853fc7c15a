/*
 * Turns an execution plan and the metrics derived from it into findings, by fourteen stateless
 * rules with fixed thresholds. A caller takes the shared rule objects from plan_rules() and runs
 * evaluate(), which hands a private check() either one node after another or the plan as a whole.
 * A check is a chain of guards that returns nothing at the first unmet condition, and builds
 * severity, evidence, texts and remedy once all of them hold. Two rules differ: the row-estimate
 * rule first walks the whole plan to group nodes that carry one error, and the sequential-scan
 * rule can have its texts made after evaluate(), from the same input.
 */
#include "advise/plan_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "advise/discards.h"
#include "advise/index_expression.h"
#include "advise/predicate_operands.h"
#include "advise/sql_names.h"
#include "util/number.h"
#include "util/text.h"

namespace trob::advise {

namespace {

using model::NodeId;
using model::NodeKind;
using model::PlanNode;

std::string fixed(double value, int decimals) { return util::format_figure(value, decimals); }

// The node's id is used as a position in derived.nodes, so the metrics must have been derived from
// this same plan. The result is a reference into the input and lives no longer than it does.
const derive::NodeMetrics& metrics_of(const RuleInput& input, const PlanNode& node) {
  return input.derived.nodes[node.id];
}

// Rules that look at one node at a time report in node id order.
template <typename Check>
std::vector<Finding> each_node(const RuleInput& input, Check check) {
  std::vector<Finding> findings;
  // Nothing is sorted here: the order of the findings is the order in which the plan stores its
  // nodes. The check runs inside this loop and is not kept, so the rules may hand in lambdas that
  // capture their arguments by reference.
  for (const PlanNode& node : input.plan.nodes) {
    if (std::optional<Finding> finding = check(node)) findings.push_back(std::move(*finding));
  }
  return findings;
}

// Gives the rules that judge the plan as a whole the same return type as those that go node by
// node. No finding becomes an empty list.
std::vector<Finding> at_most_one(std::optional<Finding> finding) {
  std::vector<Finding> findings;
  if (finding) findings.push_back(std::move(*finding));
  return findings;
}

// "schema.name" or the name, as a statement may carry it; absent when the
// node names no relation.
std::optional<std::string> sql_relation(const PlanNode& node) {
  // The target is tested before its name because the name is read through it. An absent schema is
  // no reason to stop: it is passed on as it is, and just the missing name makes the result
  // absent.
  if (!node.target || !node.target->name) return std::nullopt;
  return sql_relation_name(node.target->schema, *node.target->name);
}

// The last character of a text, decoded (0 for the empty text).
char32_t last_scalar(std::string_view text) {
  // Without this guard the subtraction below would wrap around on an empty text and index far
  // outside it.
  if (text.empty()) return 0;
  // Starts at the last byte and steps back over UTF-8 continuation bytes, those of the form
  // 10xxxxxx. For a text ending in the bytes C3 A9, A9 masked with C0 gives 80, so the walk moves
  // to C3, the lead byte, and decoding starts there. The test for position 0 ends the walk on a
  // text made of continuation bytes alone.
  std::size_t pos = text.size() - 1;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return util::decode_utf8(text, pos).scalar;
}

// What a run without the inputs that name an index should supply; a run
// that had the schema and still got here gains nothing from being asked for
// it again, so it hears why the schema did not settle it.
std::string_view index_proposal_note(const RuleInput& input, std::string_view without_schema) {
  // Whether a schema was supplied is the one thing that decides between the two notes. The result
  // is a view, either of the literal below or of the caller's own text, so what is passed as
  // without_schema must outlive the use of the result.
  if (input.schema != nullptr) {
    return "The schema supplied did not let trob name the index — the relation is not in it, the "
           "filter compares no plain column, or an index already leads with those columns — so "
           "hold the filter against the table's indexes by hand.";
  }
  return without_schema;
}

// Shared by the bitmap heap scan and index scan rules, whose advice is the same. The filter is
// quoted as the plan printed it, since the plan alone does not say which of its columns the index
// already has.
std::string extend_index_action(const RuleInput& input, std::string_view filter) {
  return fmt::format(
      "Extend the index so it also carries the columns in `{}` — equality columns first, a range "
      "column last. {}",
      filter,
      index_proposal_note(input,
                          "Supply the schema and trob will name the exact index, and say "
                          "what the current one already covers."));
}

// work_mem takes at most INT_MAX kilobytes.
constexpr std::uint64_t MAX_WORK_MEM_MB = 2147483647 / 1024;

// A setting that takes effect as pasted: `set local` outside a transaction
// only warns and changes nothing, so the statement sets it for the session
// and the form for one query follows as a comment. Absent past the largest
// work_mem PostgreSQL takes, where a statement would only fail.
std::optional<std::string> work_mem_sql(std::uint64_t mb) {
  // The limit works out at 2097151 MB. That value passes, while 2097152 MB would be 2147483648 kB,
  // one more than INT_MAX.
  if (mb > MAX_WORK_MEM_MB) return std::nullopt;
  // The second line begins with a comment marker, so pasting the whole text runs the first
  // statement alone. Both forms carry the same figure.
  return fmt::format(
      "set work_mem = '{0}MB';\n-- or for one query only: begin; set local work_mem = '{0}MB'; "
      "<the query>; commit;",
      mb);
}

// Whole megabytes holding `kb` kilobytes, rounded up.
std::uint64_t megabytes_holding(double kb) {
  // Takes a double because both callers multiply a kilobyte figure before asking. Rounding up
  // keeps the result from falling short of the need: 1024 kB gives 1, 1025 kB gives 2, and 0 gives
  // 0.
  return static_cast<std::uint64_t>(std::ceil(kb / 1024));
}

// In memory a sort keeps every row in a chunk rounded up to a power of two
// with a header and a 24-byte slot beside it, where on disk the row is
// written as it is. Measured on PostgreSQL 15, a spilled sort needed from 1.2
// times (wide rows) to 4.5 times (an integer and a smallint) its disk figure
// to become a quicksort; five times covers the range seen.
constexpr double SORT_MEMORY_PER_DISK_KB = 5;

// A raw string, as are the other explanations: its blank lines are paragraph breaks and its line
// starts are kept as they stand, so indenting or wrapping the prose to suit the code would change
// the text. The delimiter lets it hold quotes and parentheses unescaped.
constexpr std::string_view APPEND_NO_PARTITION_PRUNING_EXPLANATION =
    R"text(A query against a partitioned table should touch only the partitions its predicate can match; the planner reports the ones it discarded as `Subplans Removed`. When an Append (or a Merge Append) has many children, removed none of them and executed every one, no pruning took place: the predicate does not constrain the partition key, or it wraps the key in a function call or a cast that the planner cannot see through.

The finding is Speculative from the plan alone, because a UNION ALL over ordinary tables produces exactly the same shape. A schema snapshot tells the two apart by showing whether the relation is partitioned at all.)text";

// Fires on an Append or Merge Append with at least eight children, none removed and none left
// unexecuted. A partitioned table and a UNION ALL look alike here, which is why the confidence
// stays speculative and the wording conditional.
class AppendNoPartitionPruning final : public Rule {
 public:
  std::string_view id() const override { return "append-no-partition-pruning"; }
  RuleContext required_context() const override { return RuleContext::plan_only; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return APPEND_NO_PARTITION_PRUNING_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    // The lambda binds the input so that each_node can stay unaware of it; the captures by
    // reference last as long as this call, which is as long as they are needed.
    return each_node(input, [&](const PlanNode& node) { return check(input, node); });
  }

 private:
  // A child without actual figures counts as executed, so a plan taken without ANALYZE can still
  // raise the finding on its shape alone. With actual figures, either the never-executed mark or a
  // loop count of zero makes the child count as skipped.
  static bool executed(const PlanNode& child) {
    if (!child.actual) return true;
    return !child.actual->never_executed && child.actual->loops > 0;
  }

  // Not static, because the finding takes its rule id from the virtual id(). The same holds for
  // the check of the other rules in this list.
  std::optional<Finding> check(const RuleInput& input, const PlanNode& node) const {
    if (node.kind != NodeKind::append && node.kind != NodeKind::merge_append) return std::nullopt;
    // A count the plan did not print is read as zero, so a missing figure and a printed 0 lead to
    // the same path. One removed subplan is enough to show that pruning works, and ends the check.
    if (node.detail->rare->subplans_removed.value_or(0) != 0) return std::nullopt;
    const std::size_t n = node.children.size();
    // Seven children raise nothing and eight do: a small fan-out is no sign of lost pruning.
    if (n < 8) return std::nullopt;
    // The child entries are node ids, looked up in the plan's own node list. The count comes back
    // as a signed type, hence the cast before it is compared with the unsigned number of children.
    const auto ran = std::ranges::count_if(
        node.children, [&](NodeId child) { return executed(input.plan.nodes[child]); });
    // All or nothing: with 12 children of which 11 executed, something kept the last one from
    // running, and no finding is made.
    if (static_cast<std::size_t>(ran) != n) return std::nullopt;
    return Finding{
        .rule_id = id(),
        .severity = severity_for_time_share(input, node.id, Severity::low),
        .confidence = Confidence::speculative,
        .node = node.id,
        .texts =
            FindingTexts{
                .title = fmt::format("All {} Append children were scanned", n),
                .detail = fmt::format(
                    "No subplans were removed and all {} children executed. If this is a "
                    "partitioned table, no pruning happened and the query read every partition.",
                    n),
                .evidence = {make_evidence("children", fmt::format("{}", n)),
                             make_evidence("children executed", fmt::format("{}", ran)),
                             make_evidence("subplans removed", "0")}},
        .remedy = Remedy{.action = "If this is a partitioned table, check that the WHERE clause "
                                   "constrains the partition key directly — a function call or a "
                                   "cast around it (or a value supplied only at execution time) "
                                   "stops the planner pruning. Supply a schema snapshot and trob "
                                   "can confirm whether this is a partitioned table at all.",
                         .sql = std::nullopt},
    };
  }
};

constexpr std::string_view BITMAP_HEAP_SCAN_DISCARDS_MOST_ROWS_EXPLANATION =
    R"text(A bitmap heap scan takes the rows an index pointed at, fetches each one from the heap, then applies its `Filter`. When that filter discards nearly all of them, the scattered heap fetches bought nothing, and they are usually the expensive part of the scan. An index was used, but it does not carry the column that the remaining predicate tests; extending it turns the discarded fetches into index entries that are never visited.

**Read `Heap Blocks` before acting.** An `exact=N` figure is the case this finding describes. A `lossy=N` part means the bitmap outgrew `work_mem` and fell back to remembering whole pages, so every row on those pages is checked again and counted as `Rows Removed by Index Recheck`. Raising `work_mem` fixes that, and this rule stays out of it.

The finding is Speculative from the plan alone: the plan says which conditions the index answered, but not which columns the index has. A schema settles that and makes the proposal exact.)text";

// Fires on a bitmap heap scan whose filter throws away nearly all the rows fetched. The measuring
// is done by discards_evidence, which the index scan rule uses too, so a change to what counts as
// too many discards reaches both.
class BitmapHeapScanDiscardsMostRows final : public Rule {
 public:
  std::string_view id() const override { return "bitmap-heap-scan-discards-most-rows"; }
  RuleContext required_context() const override { return RuleContext::plan_only; }
  bool needs_statistics() const override { return false; }
  // Names the context that can tell which columns the index has. It may still run with a schema
  // present, and index_proposal_note has a separate wording for that case.
  std::optional<RuleContext> superseded_in() const override { return RuleContext::with_schema; }
  std::string_view explanation() const override {
    return BITMAP_HEAP_SCAN_DISCARDS_MOST_ROWS_EXPLANATION;
  }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return each_node(input, [&](const PlanNode& node) { return check(input, node); });
  }

 private:
  std::optional<Finding> check(const RuleInput& input, const PlanNode& node) const {
    if (node.kind != NodeKind::bitmap_heap_scan) return std::nullopt;
    // No threshold is tested in this rule: an absent result means there is nothing to report. When
    // present it holds the row counts and the two halves of the predicate, the part the index
    // answered and the part applied after the fetch.
    const std::optional<DiscardsEvidence> d = discards_evidence(input, node);
    if (!d) return std::nullopt;
    // Starts with a space because the detail text puts it straight after a full stop. An absent
    // figure gives an empty text, so the sentence that follows still reads properly.
    const std::string heap_blocks_note =
        d->heap_blocks ? fmt::format(" Heap Blocks: {}.", *d->heap_blocks) : std::string();
    std::vector<Evidence> evidence = {
        make_evidence("rows fetched from the heap", fixed(d->rows_read, 0)),
        make_evidence("rows kept", fixed(d->rows_kept, 0)),
        make_evidence("answered by the index", d->condition),
        make_evidence("applied after fetching", d->filter),
    };
    // Added last and just when the plan printed the figure, so that a missing one is left out
    // instead of being shown as zero or blank.
    if (d->heap_blocks) evidence.push_back(make_evidence("heap blocks", *d->heap_blocks));
    // The remedy carries no SQL, as the columns already in the index are not known here and a
    // statement would have to guess them. The evidence list is moved in at the end; the texts
    // above it read from the discards result, not from that list.
    return Finding{
        .rule_id = id(),
        .severity = severity_for_time_share(input, node.id, Severity::medium),
        .confidence = Confidence::speculative,
        .node = node.id,
        .texts =
            FindingTexts{
                .title = fmt::format("Bitmap heap scan on {} fetched {} rows to keep {}",
                                     relation_text(node), fixed(d->rows_read, 0),
                                     fixed(d->rows_kept, 0)),
                .detail = fmt::format("The index answered `{}`; the rest of the predicate — `{}` — "
                                      "could only be applied after each row was fetched, so {} of "
                                      "{} fetches were wasted.{} An index carrying both parts "
                                      "would skip those rows instead of reading them.",
                                      d->condition, d->filter, fixed(d->rows_removed, 0),
                                      fixed(d->rows_read, 0), heap_blocks_note),
                .evidence = std::move(evidence)},
        .remedy = Remedy{.action = extend_index_action(input, d->filter), .sql = std::nullopt},
    };
  }
};

constexpr std::string_view HASH_JOIN_BATCHED_EXPLANATION =
    R"text(A hash join builds a hash table from its inner side. When the table fits in `work_mem` it is built in a single batch; when it needs more, both sides of the join are partitioned into batches that are written to temporary files and read back.

A batch count above the planned one (`Buckets: N  Batches: M (originally K)`) means the executor had to re-partition at run time, because the inner side turned out larger than the planner expected. That usually points at a row underestimate on the inner side.)text";

// Keyed on the hash details of a node, not on its kind: whichever node carries them is the one
// reported. More than one batch means the table did not fit in memory at once.
class HashJoinBatched final : public Rule {
 public:
  std::string_view id() const override { return "hash-join-batched"; }
  RuleContext required_context() const override { return RuleContext::plan_only; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return HASH_JOIN_BATCHED_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return each_node(input, [&](const PlanNode& node) { return check(input, node); });
  }

 private:
  std::optional<Finding> check(const RuleInput& input, const PlanNode& node) const {
    // Hash details are absent on nodes that build no hash table, and in a plan that printed
    // nothing about it.
    if (!node.detail->rare->hash) return std::nullopt;
    const model::HashInfo& hash = *node.detail->rare->hash;
    // One batch is the good case, and a missing count says nothing either way; both end the check
    // before any figure is used.
    if (!hash.batches || *hash.batches <= 1) return std::nullopt;
    const std::uint64_t batches = *hash.batches;
    // A missing original count is taken to equal the final one, so the finding then reads as an
    // ordinary spill and not as a table that outgrew its plan.
    const std::uint64_t planned = hash.original_batches.value_or(batches);
    // A missing peak becomes 0 and leaves the floor of 4 MB to decide the figure proposed. With a
    // peak of 3000 kB and 8 batches the product is 24000 kB, or 23.4 MB, rounded up to 24. The two
    // counts are made doubles before they are multiplied, so large values do not wrap around as
    // integers would.
    const std::uint64_t peak = hash.peak_memory_kb.value_or(0);
    // The peak is one batch's table; one batch must hold them all. A hash
    // table may take hash_mem_multiplier (2 by default) times work_mem, which
    // leaves room for the table's own growth on top of the rows.
    const std::uint64_t mb = std::max<std::uint64_t>(
        4, megabytes_holding(static_cast<double>(peak) * static_cast<double>(batches)));
    // Separates two causes with different cures: a count that grew during the run points at the
    // row estimate of the inner side, while one that stayed as planned points at work_mem alone.
    const bool regrown = planned < batches;

    std::vector<Evidence> evidence = {
        make_evidence("batches", fmt::format("{}", batches)),
        make_evidence("peak memory", fmt::format("{}kB", peak)),
    };
    // The planned count is shown just where it differs from the final one upwards; otherwise it
    // would repeat the batches line.
    if (regrown) {
      evidence.push_back(make_evidence("originally planned batches", fmt::format("{}", planned)));
    }
    // Certain, because the batch count is printed by the executor itself and nothing about it is
    // inferred. The regrown flag picks the detail text, while the action covers both cases in one
    // wording.
    return Finding{
        .rule_id = id(),
        .severity = severity_for_time_share(input, node.id, Severity::medium),
        .confidence = Confidence::certain,
        .node = node.id,
        .texts =
            FindingTexts{
                .title = fmt::format("Hash table spilled across {} batches", batches),
                .detail =
                    regrown
                        ? fmt::format("The hash table was planned for {} batch(es) and needed {}, "
                                      "so the executor re-partitioned mid-flight. Both join inputs "
                                      "were written to temporary files and read back. Growing past "
                                      "the plan means the inner side had more rows than estimated "
                                      "— fix that estimate and this may resolve itself.",
                                      planned, batches)
                        : fmt::format("The hash table did not fit in work_mem, so both join inputs "
                                      "were partitioned across {} batches, written to temporary "
                                      "files, and read back.",
                                      batches),
                .evidence = std::move(evidence)},
        .remedy = Remedy{.action = "Raise work_mem for this query so the hash table fits in one "
                                   "batch. If the batch count grew past what was planned, correct "
                                   "the inner side's row estimate first — that is the cause, and "
                                   "more memory only masks it. The figure below is the peak "
                                   "of one batch times the batch count; run EXPLAIN (ANALYZE) "
                                   "again with it and look for `Batches: 1`.",
                         .sql = work_mem_sql(mb)},
    };
  }
};

constexpr std::string_view INDEX_ONLY_SCAN_HEAP_FETCHES_EXPLANATION =
    R"text(An index-only scan answers from the index without touching the table — but only for rows whose page is marked all-visible in the visibility map. Every other row needs a visit to the heap to check that it is visible, and EXPLAIN counts those visits as `Heap Fetches`.

A high count means the visibility map is stale: the table is vacuumed too rarely for the rate at which it is written. Such a scan pays for the index and the heap alike and is often slower than a plain index scan would be.

The fix is a vacuum, which brings the visibility map up to date; for a table that keeps drifting back, a more aggressive autovacuum setting on that table.)text";

// Compares the heap visits of an index-only scan with the rows it returned. A hundred fetches or
// more are reported whatever share of the rows they make; the share goes into the texts and the
// evidence for the reader to weigh.
class IndexOnlyScanHeapFetches final : public Rule {
 public:
  std::string_view id() const override { return "index-only-scan-heap-fetches"; }
  RuleContext required_context() const override { return RuleContext::plan_only; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return INDEX_ONLY_SCAN_HEAP_FETCHES_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return each_node(input, [&](const PlanNode& node) { return check(input, node); });
  }

 private:
  std::optional<Finding> check(const RuleInput& input, const PlanNode& node) const {
    // Heap fetches have a meaning just for this kind of scan: a plain index scan goes to the heap
    // by design.
    if (node.kind != NodeKind::index_only_scan) return std::nullopt;
    // Below 100 fetches the cost is too small to act on: 99 raise nothing, 100 do. An absent
    // figure, as in a plan without ANALYZE, ends the check as well.
    if (!node.detail->heap_fetches || *node.detail->heap_fetches < 100) return std::nullopt;
    const double fetches = static_cast<double>(*node.detail->heap_fetches);
    // A total the metrics do not have is read as no rows, which the ratio below handles by itself.
    // Infinite or NaN totals are turned away next, since they would put nonsense into the texts.
    const double rows = metrics_of(input, node).actual_rows_total.value_or(0);
    if (!std::isfinite(rows)) return std::nullopt;
    // With no rows returned there is nothing to divide by, so the ratio is set to one fetch a row,
    // which the detail text then gives as 100%.
    const double per_row = rows > 0 ? fetches / rows : 1.0;
    // This form is for people to read and goes into the title and the action; the statement below
    // uses the separate form made for SQL.
    const std::string relation = relation_text(node);
    // Without a relation name there is nothing a statement could name.
    const std::optional<std::string> sql_name = sql_relation(node);
    // Stays absent when the node names no relation. The advice in words is still given then, with
    // the display text of the relation.
    std::optional<std::string> sql;
    if (sql_name) {
      sql = fmt::format(
          "vacuum (analyze) {0};\n-- if it keeps drifting:\nalter table {0} set "
          "(autovacuum_vacuum_scale_factor = 0.02);",
          *sql_name);
    }
    // The ratio can pass one: 150 fetches for 120 rows give 1.25. The evidence shows that figure
    // as it is, while the detail text caps it at 100%, because it speaks of a percentage of the
    // rows.
    return Finding{
        .rule_id = id(),
        .severity = severity_for_time_share(input, node.id, Severity::medium),
        .confidence = Confidence::certain,
        .node = node.id,
        .texts =
            FindingTexts{.title = fmt::format("Index-only scan on {} made {} heap fetches",
                                              relation, compact_count(fetches)),
                         .detail = fmt::format(
                             "{}% of the rows this scan returned needed a heap visit to check "
                             "visibility, so it is not really index-only. The visibility map is "
                             "stale relative to the table's write rate.",
                             fixed(std::min(per_row * 100, 100.0), 0)),
                         .evidence = {make_evidence("heap fetches", compact_count(fetches)),
                                      make_evidence("rows returned", compact_count(rows)),
                                      make_evidence("fetches per row", fixed(per_row, 2))}},
        .remedy =
            Remedy{
                .action = fmt::format(
                    "Vacuum {} to refresh the visibility map. If it drifts back, make autovacuum "
                    "more aggressive on this table rather than repeating a manual vacuum.",
                    relation),
                .sql = std::move(sql)},
    };
  }
};

constexpr std::string_view INDEX_SCAN_DISCARDS_MOST_ROWS_EXPLANATION =
    R"text(An index scan seeks on its `Index Cond`, fetches each matching row from the heap, and then applies its `Filter`. When the filter discards nearly all of those rows, the fetches bought nothing: the index does not carry the column that the filter tests.

This is the same defect as in a bitmap heap scan, only rarer, because the planner usually switches to a bitmap scan once enough rows match. An index scan that stays one usually means the row estimate was wrong, so a `row-estimate-off` finding on the same node is a likely companion, and fixing the statistics may change the plan before anything else does.

Extending the index so that it also carries the filtered column fixes it: equality columns first, one range column last.

The finding is Speculative from the plan alone: the plan says which conditions the index answered, but not which columns the index has. A schema settles that and makes the proposal exact.)text";

// The counterpart of the bitmap heap scan rule for plain index scans, with the same evidence
// helper and the same remedy. Its text adds a hint about the row estimate, since staying with an
// index scan over so many rows suggests the planner expected fewer.
class IndexScanDiscardsMostRows final : public Rule {
 public:
  std::string_view id() const override { return "index-scan-discards-most-rows"; }
  RuleContext required_context() const override { return RuleContext::plan_only; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return RuleContext::with_schema; }
  std::string_view explanation() const override {
    return INDEX_SCAN_DISCARDS_MOST_ROWS_EXPLANATION;
  }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return each_node(input, [&](const PlanNode& node) { return check(input, node); });
  }

 private:
  std::optional<Finding> check(const RuleInput& input, const PlanNode& node) const {
    // An index-only scan is a kind of its own and does not pass here.
    if (node.kind != NodeKind::index_scan) return std::nullopt;
    const std::optional<DiscardsEvidence> d = discards_evidence(input, node);
    if (!d) return std::nullopt;
    // The fallback is worded so that the sentences still read when the plan names no index. The
    // target is tested before its index name, which is read through it.
    const std::string index =
        node.target && node.target->index ? *node.target->index : std::string("the index");
    // As the filter is known but the index definition is not, the remedy is words without SQL. The
    // condition and the filter are both quoted so the reader can see which part of the predicate
    // the index missed.
    return Finding{
        .rule_id = id(),
        .severity = severity_for_time_share(input, node.id, Severity::medium),
        .confidence = Confidence::speculative,
        .node = node.id,
        .texts =
            FindingTexts{
                .title =
                    fmt::format("Index scan on {} fetched {} rows to keep {}", relation_text(node),
                                fixed(d->rows_read, 0), fixed(d->rows_kept, 0)),
                .detail = fmt::format(
                    "`{}` answered `{}`; the rest of the predicate — `{}` — "
                    "could only be applied after each row was fetched, so {} of {} fetches were "
                    "wasted. An index carrying both parts would skip those rows instead of reading "
                    "them. Check the row estimate on this node too: the planner usually prefers a "
                    "bitmap scan once this many rows match, so staying an index scan often means "
                    "it expected far fewer.",
                    index, d->condition, d->filter, fixed(d->rows_removed, 0),
                    fixed(d->rows_read, 0)),
                .evidence = {make_evidence("index", index),
                             make_evidence("rows fetched from the heap", fixed(d->rows_read, 0)),
                             make_evidence("rows kept", fixed(d->rows_kept, 0)),
                             make_evidence("answered by the index", d->condition),
                             make_evidence("applied after fetching", d->filter)}},
        .remedy = Remedy{.action = extend_index_action(input, d->filter), .sql = std::nullopt},
    };
  }
};

constexpr std::string_view JIT_TIME_DOMINATES_EXPLANATION =
    R"text(JIT compilation pays for itself on long analytical queries and costs pure overhead on short ones. PostgreSQL decides to compile from the estimated total cost of the query, compared with `jit_above_cost`, so an overestimate makes it compile for a query that then finishes quickly.

That makes this finding frequently a downstream symptom: fixing the row estimate brings the cost back below the threshold, and the compilation goes away with it.)text";

// Judges the plan as a whole, since JIT figures belong to the query and not to a node. It needs at
// least 5 ms of compilation and a quarter of the execution time.
class JitTimeDominates final : public Rule {
 public:
  std::string_view id() const override { return "jit-time-dominates"; }
  RuleContext required_context() const override { return RuleContext::plan_only; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return JIT_TIME_DOMINATES_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return at_most_one(check(input.plan));
  }

 private:
  // Kept apart from the check because the list varies: a share above one is left out, as a
  // percentage over 100 would look like a mistake. The two times stay in the list and show the
  // relation between them.
  static std::vector<Evidence> jit_evidence(double jit_ms, double execution, double share,
                                            std::uint64_t functions) {
    std::vector<Evidence> evidence = {make_evidence("jit time", fixed(jit_ms, 2) + "ms"),
                                      make_evidence("execution time", fixed(execution, 2) + "ms")};
    if (share <= 1) evidence.push_back(make_evidence("share", fixed(share * 100, 1) + "%"));
    evidence.push_back(make_evidence("functions compiled", fmt::format("{}", functions)));
    return evidence;
  }

  std::optional<Finding> check(const model::Plan& plan) const {
    if (!plan.jit) return std::nullopt;
    // Written as a negated comparison so that NaN is turned away together with zero and negative
    // times; the share below divides by this value.
    if (!plan.execution_time_ms || !(*plan.execution_time_ms > 0)) return std::nullopt;
    const double execution = *plan.execution_time_ms;
    const model::Jit& jit = *plan.jit;
    // Each of the four phases may be missing and then adds nothing, so a partly filled block still
    // gives a lower bound of the time spent.
    const double jit_ms = jit.generation_ms.value_or(0) + jit.inlining_ms.value_or(0) +
                          jit.optimization_ms.value_or(0) + jit.emission_ms.value_or(0);
    if (!std::isfinite(jit_ms) || !std::isfinite(execution)) return std::nullopt;
    // The absolute floor comes before the share: on a query of 4 ms, 3 ms of JIT would be a large
    // share and yet nothing worth acting on.
    if (jit_ms < 5) return std::nullopt;
    const double share = jit_ms / execution;
    // With 200 ms of execution, 40 ms of JIT is a share of 0.2 and passes unreported, 60 ms gives
    // 0.3 and medium severity, and 100 ms reaches 0.5 and high. At 300 ms the share is 1.5, and
    // the title changes to its wording without a percentage.
    if (share < 0.25) return std::nullopt;
    const std::uint64_t functions = jit.functions.value_or(0);
    // The node is left empty because no single node caused the compilation. Severity comes from
    // the share computed here, not from severity_for_time_share, which asks for a node.
    return Finding{
        .rule_id = id(),
        .severity = share >= 0.5 ? Severity::high : Severity::medium,
        .confidence = Confidence::certain,
        .node = std::nullopt,
        // JIT times add up over the parallel workers, which compiled at the
        // same time, so they can come to more than the execution took.
        .texts =
            FindingTexts{
                .title = share > 1 ? fmt::format("JIT compilation took {}ms, more than the {}ms of "
                                                 "execution, summed over its processes",
                                                 fixed(jit_ms, 2), fixed(execution, 2))
                                   : fmt::format("JIT compilation took {}ms — {}% of execution",
                                                 fixed(jit_ms, 2), fixed(share * 100, 0)),
                .detail = fmt::format(
                    "{} function(s) were compiled. PostgreSQL decides to JIT "
                    "from the *estimated* cost, so this usually means the estimate was high enough "
                    "to cross `jit_above_cost` for a query that then ran quickly.",
                    functions),
                .evidence = jit_evidence(jit_ms, execution, share, functions)},
        .remedy = Remedy{.action = "Check the row estimates first — an overestimate is what "
                                   "pushed the cost past `jit_above_cost`. If the estimates are "
                                   "right and JIT still does not pay for this workload, raise the "
                                   "threshold or turn JIT off for the session.",
                         .sql = "set jit = off;\n-- or, cluster-wide, raise the "
                                "threshold:\n-- alter system set jit_above_cost = 500000;"},
    };
  }
};

constexpr std::string_view MEMOIZE_LOW_HIT_RATIO_EXPLANATION =
    R"text(A Memoize node caches the inner side of a nested loop so repeated lookups with the same key are answered from memory. It pays off when the outer side brings few distinct keys, each of them many times.

A low hit ratio means the repetition the planner expected did not happen, and the cache is pure overhead; evictions mean it also lacked room for the working set. This is usually a symptom of a wrong estimate of the number of distinct keys, and fixing that estimate normally makes the planner leave the node out.)text";

// Reports a cache that answered fewer than half of its lookups. Evictions do not decide whether it
// fires; they just add a clause to the explanation. Confidence is likely, because the ratio is
// measured but its cause, a wrong distinct-key estimate, is inferred.
class MemoizeLowHitRatio final : public Rule {
 public:
  std::string_view id() const override { return "memoize-low-hit-ratio"; }
  RuleContext required_context() const override { return RuleContext::plan_only; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return MEMOIZE_LOW_HIT_RATIO_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return each_node(input, [&](const PlanNode& node) { return check(input, node); });
  }

 private:
  std::optional<Finding> check(const RuleInput& input, const PlanNode& node) const {
    // The presence of cache details selects the node, so its kind is not tested.
    if (!node.detail->rare->memoize) return std::nullopt;
    const model::MemoizeInfo& memoize = *node.detail->rare->memoize;
    // Counted as reals: two counters near the top of their range still add up.
    const double hits = static_cast<double>(memoize.hits.value_or(0));
    // A counter the plan did not print is taken as zero. If both hits and misses are missing, the
    // number of probes is zero and the next guard ends the check.
    const double misses = static_cast<double>(memoize.misses.value_or(0));
    const double evictions = static_cast<double>(memoize.evictions.value_or(0));
    const double probes = hits + misses;
    // Fewer than 100 lookups say little about how often keys repeat. The guard also keeps zero out
    // of the division that follows.
    if (probes < 100) return std::nullopt;
    // With 40 hits and 160 misses there are 200 probes and a ratio of 0.2, reported as 20%. A
    // ratio of exactly 0.5 is not reported.
    const double ratio = hits / probes;
    if (ratio >= 0.5) return std::nullopt;
    // Begins with a comma and has no full stop, because it is placed inside the last sentence of
    // the detail, just before its closing mark. With no evictions that sentence ends without it.
    const std::string evictions_note =
        evictions == 0 ? std::string()
                       : fmt::format(", and {} evictions mean it lacked room for the working set",
                                     compact_count(evictions));
    return Finding{
        .rule_id = id(),
        .severity = severity_for_time_share(input, node.id, Severity::low),
        .confidence = Confidence::likely,
        .node = node.id,
        .texts =
            FindingTexts{
                .title = fmt::format("Memoize hit ratio is {}%", fixed(ratio * 100, 0)),
                .detail = fmt::format("Of {} cache probes, {} missed. The planner added this cache "
                                      "expecting repeated lookups on the same key; they did not "
                                      "repeat, so the cache is overhead. That points at a wrong "
                                      "distinct-key estimate on the outer side{}.",
                                      compact_count(probes), compact_count(misses), evictions_note),
                .evidence = {make_evidence("hits", compact_count(hits)),
                             make_evidence("misses", compact_count(misses)),
                             make_evidence("hit ratio", fixed(ratio * 100, 1) + "%"),
                             make_evidence("evictions", compact_count(evictions))}},
        .remedy = Remedy{.action = "Fix the row and distinct-value estimates on the outer side of "
                                   "this join — ANALYZE, and extended statistics if the key spans "
                                   "correlated columns. The Memoize node should disappear once the "
                                   "planner stops expecting repetition.",
                         .sql = std::nullopt},
    };
  }
};

constexpr std::string_view NESTED_LOOP_HIGH_LOOP_COUNT_EXPLANATION =
    R"text(A nested loop runs its inner side once per outer row. A high loop count is not wrong by itself: an index lookup repeated 5,000 times can still beat a hash join.

What this rule reports is the inner side's total time — its time per loop multiplied by the number of loops — taking a large share of the query. Raw EXPLAIN output hides that, because it prints per-loop numbers. The usual root cause is a row underestimate on the outer side.

Under a Gather the loops are those of every process that ran the join, and the total is divided among the processes that ran at once, as `trob explain` says under times.)text";

// Reports a join whose inner side ran at least 1,000 times and took at least a fifth of the query.
// Both are needed: many cheap lookups are fine, and an expensive inner side that ran a few times
// is a different problem.
class NestedLoopHighLoopCount final : public Rule {
 public:
  std::string_view id() const override { return "nested-loop-high-loop-count"; }
  RuleContext required_context() const override { return RuleContext::plan_only; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return NESTED_LOOP_HIGH_LOOP_COUNT_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return each_node(input, [&](const PlanNode& node) { return check(input, node); });
  }

 private:
  std::optional<Finding> check(const RuleInput& input, const PlanNode& node) const {
    // The size is tested first because the second child is read by its position below.
    if (node.kind != NodeKind::nested_loop || node.children.size() < 2) return std::nullopt;
    // PostgreSQL lists the outer side of a join first and the inner side second, so position 1 is
    // the side that is repeated.
    const PlanNode& inner = input.plan.nodes[node.children[1]];
    // Negating the comparison also turns away a loop count that is NaN. Without actual figures
    // there are no loops to judge, so a plain EXPLAIN gives no finding here.
    if (!inner.actual || !(inner.actual->loops >= 1000)) return std::nullopt;
    // The whole query's time may be unknown or zero, and then no share can be taken; the guard
    // after it covers both, and NaN too.
    const std::optional<double> total = plan_total_ms(input);
    if (!total || !(*total > 0)) return std::nullopt;
    // The inner side is measured with everything below it, as the cost of repeating it includes
    // its whole subtree.
    const std::optional<double> inner_ms = metrics_of(input, inner).inclusive_ms;
    if (!inner_ms) return std::nullopt;
    // For a join outside any parallel part, 5,000 loops of 0.04 ms come to 200 ms; in a query of
    // 800 ms that is a share of 0.25, which passes the limit of 0.2. The finite test is needed
    // because a comparison with NaN would be false and let it through.
    const double share = *inner_ms / *total;
    if (!std::isfinite(share) || share < 0.2) return std::nullopt;
    const double loops = inner.actual->loops;
    // The per-loop time is there for the text alone: the decision rests on the inclusive time. A
    // missing one is therefore shown as 0 and does not stop the finding.
    const double per_loop = inner.actual->total_ms.value_or(0);
    if (!std::isfinite(loops) || !std::isfinite(per_loop)) return std::nullopt;
    // Times that do not add up (asynchronous scans, a parallel part whose
    // processes the plan does not say) can take the inner side past what the
    // query took: no share then.
    const bool beyond_total = share > 1;
    std::vector<Evidence> evidence = {
        make_evidence("loops", compact_count(loops)),
        make_evidence("time per loop", fixed(per_loop, 3) + "ms"),
        make_evidence("total inner time", fixed(*inner_ms, 2) + "ms")};
    // Where the metrics hold a sum over processes, it is listed beside the time used for the
    // share, so that a reader who multiplies the plan's own figures can see where the difference
    // comes from.
    if (const auto& summed = metrics_of(input, inner).summed_process_ms) {
      evidence.push_back(make_evidence("summed over processes", fixed(*summed, 2) + "ms"));
    }
    // Above the total a percentage would be misleading, so the line is dropped and the title and
    // detail use their other wording.
    if (!beyond_total) {
      evidence.push_back(make_evidence("share of execution", fixed(share * 100, 1) + "%"));
    }
    // The finding is placed on the join, but its severity is taken from the inner child, since
    // that is where the time is spent.
    return Finding{
        .rule_id = id(),
        .severity = severity_for_time_share(input, inner.id, Severity::medium),
        .confidence = Confidence::likely,
        .node = node.id,
        .texts =
            FindingTexts{
                .title =
                    beyond_total
                        ? fmt::format("Nested loop ran its inner side {} times, adding up to more "
                                      "than the whole query",
                                      compact_count(loops))
                        : fmt::format("Nested loop ran its inner side {} times, costing {}% of the "
                                      "query",
                                      compact_count(loops), fixed(share * 100, 0)),
                .detail = fmt::format(
                    "`{}` reports {}ms per loop, which looks cheap — but across {} loops it {}. "
                    "Per-loop numbers are why this is easy to miss in raw EXPLAIN output.",
                    model::node_target_label(inner), fixed(per_loop, 3), compact_count(loops),
                    beyond_total
                        ? fmt::format(
                              "adds up to {}ms, more than the {}ms of the whole query, summed "
                              "over processes that ran at once",
                              fixed(*inner_ms, 2), fixed(*total, 2))
                        : fmt::format("accounts for {}% of execution", fixed(share * 100, 0))),
                .evidence = std::move(evidence)},
        .remedy = Remedy{.action = "Check the outer side's row estimate — a nested loop this hot "
                                   "is normally the planner expecting far fewer outer rows. "
                                   "Correcting the estimate usually makes it choose a hash join "
                                   "without any hint. Forcing the join type (`set enable_nestloop "
                                   "= off`) is a diagnostic, not a fix.",
                         .sql = std::nullopt},
    };
  }
};

constexpr std::string_view PARALLEL_WORKERS_NOT_LAUNCHED_EXPLANATION =
    R"text(The planner costs a parallel plan assuming it gets the workers it asked for. When fewer start, the same work is divided among fewer processes, the query runs slower than planned, and a different plan might have been the cheaper one.

Workers fail to launch when `max_parallel_workers`, a pool that all sessions share, is exhausted, or when the `max_worker_processes` slots run out. It is a concurrency symptom, and an idle system may not reproduce it.

Under a Gather a node's time is charged on the query's clock, not summed over the processes that ran it at once: `trob explain` says how, under times.)text";

// Compares two numbers the plan prints on one node and needs no timing, so the severity rests on
// how many workers are missing and not on how long the node took.
class ParallelWorkersNotLaunched final : public Rule {
 public:
  std::string_view id() const override { return "parallel-workers-not-launched"; }
  RuleContext required_context() const override { return RuleContext::plan_only; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override {
    return PARALLEL_WORKERS_NOT_LAUNCHED_EXPLANATION;
  }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    // This check reads nothing but the node, so the input is not passed on to it.
    return each_node(input, [&](const PlanNode& node) { return check(node); });
  }

 private:
  std::optional<Finding> check(const PlanNode& node) const {
    const auto& workers = node.detail->rare->workers;
    // Both counts must be printed. A plan without ANALYZE has the planned number and no launched
    // one, and must not be read as a plan that got no workers.
    if (!workers || !workers->planned || !workers->launched) return std::nullopt;
    const std::uint64_t planned = *workers->planned;
    const std::uint64_t launched = *workers->launched;
    // Covers the case of zero planned workers as well, since no count of launched ones is below
    // zero.
    if (launched >= planned) return std::nullopt;
    // None launched of 2 planned is high, because the plan then ran without any of the help it was
    // costed for; 1 of 2 is medium. The counts are facts printed by the executor, hence certain.
    return Finding{
        .rule_id = id(),
        .severity = launched == 0 ? Severity::high : Severity::medium,
        .confidence = Confidence::certain,
        .node = node.id,
        .texts =
            FindingTexts{
                .title = fmt::format("Only {} of {} planned parallel workers launched", launched,
                                     planned),
                .detail = fmt::format(
                    "The plan was costed for {0} worker(s) and got {1}. The same "
                    "work was divided among fewer processes, so this ran slower than planned — and "
                    "at {1} worker(s) a different plan might have been cheaper.",
                    planned, launched),
                .evidence = {make_evidence("workers planned", fmt::format("{}", planned)),
                             make_evidence("workers launched", fmt::format("{}", launched))}},
        .remedy =
            Remedy{.action = "The cluster ran out of worker slots. Check "
                             "`max_parallel_workers` and `max_worker_processes` against how many "
                             "sessions run parallel queries at once — the pool is shared, so this "
                             "is a concurrency symptom and may not reproduce on an idle system.",
                   .sql = std::nullopt},
    };
  }
};

constexpr std::string_view PLANNING_TIME_EXCEEDS_EXECUTION_EXPLANATION =
    R"text(When planning takes longer than execution, the query itself is fine and the overhead is in getting to it. For a query run once this does not matter; for one run thousands of times a second it is most of the cost.

The usual causes are a table with very many partitions, a table with very many indexes, so many joins that the planner turns to `geqo`, or simply a query that executes trivially fast. Prepared statements amortize planning over many executions and are the first thing to reach for.)text";

// Compares the two times of the plan as a whole. Planning must take at least 5 ms and longer than
// execution, so a trivial query planned in 1 ms and run in 0.2 ms is left alone.
class PlanningTimeExceedsExecution final : public Rule {
 public:
  std::string_view id() const override { return "planning-time-exceeds-execution"; }
  RuleContext required_context() const override { return RuleContext::plan_only; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override {
    return PLANNING_TIME_EXCEEDS_EXECUTION_EXPLANATION;
  }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return at_most_one(check(input.plan));
  }

 private:
  std::optional<Finding> check(const model::Plan& plan) const {
    // Planning time alone, as EXPLAIN without ANALYZE can give, allows no comparison.
    if (!plan.planning_time_ms || !plan.execution_time_ms) return std::nullopt;
    const double planning = *plan.planning_time_ms;
    const double execution = *plan.execution_time_ms;
    if (!std::isfinite(planning) || !std::isfinite(execution)) return std::nullopt;
    // Equal times are not reported. An execution time of zero passes, as it is below the planning
    // time, and is dealt with right after.
    if (planning < 5 || !(execution < planning)) return std::nullopt;
    // An execution time of 0 gives no ratio: the finding says so instead.
    const double ratio = planning / execution;
    // Dividing by an execution time of zero gives infinity in floating point, not a crash, and the
    // flag records that there is no ratio to show.
    const bool has_ratio = std::isfinite(ratio);
    std::vector<Evidence> evidence = {make_evidence("planning time", fixed(planning, 2) + "ms"),
                                      make_evidence("execution time", fixed(execution, 2) + "ms")};
    if (has_ratio) {
      // From 10 upwards the decimals are dropped: 3.4 is shown as 3.4x and 12.3 as 12x. The detail
      // text keeps one decimal in both cases.
      evidence.push_back(make_evidence("ratio", fixed(ratio, ratio >= 10 ? 0 : 1) + "x"));
    }
    // Multiplying instead of dividing makes the test work for an execution time of zero, which
    // comes out as medium. With 5 ms of execution, 20 ms of planning is exactly four times as much
    // and stays low, and 21 ms is medium.
    return Finding{
        .rule_id = id(),
        .severity = planning > 4 * execution ? Severity::medium : Severity::low,
        .confidence = Confidence::certain,
        .node = std::nullopt,
        .texts =
            FindingTexts{
                .title = fmt::format("Planning took {}ms, execution {}ms", fixed(planning, 2),
                                     fixed(execution, 2)),
                .detail = fmt::format(
                    "{} For a query run occasionally this is irrelevant; for one run frequently, "
                    "planning is the cost to attack rather than the plan.",
                    has_ratio ? fmt::format("Planning is {}x execution.", fixed(ratio, 1))
                              : std::string("Execution took no measurable time.")),
                .evidence = std::move(evidence)},
        .remedy =
            Remedy{.action =
                       "Use a prepared statement to amortize planning across "
                       "executions. If planning is slow in absolute terms, look for a table with "
                       "very many partitions or indexes — the planner considers each one.",
                   .sql = std::nullopt},
    };
  }
};

constexpr std::string_view ROW_ESTIMATE_OFF_EXPLANATION =
    R"text(The planner chooses join strategies, join order, and memory sizing from its row estimates. An estimate that is out by orders of magnitude means that every choice above the node was made on a false premise, so this is usually the finding to fix first, and fixing it often removes several other findings.

Underestimates are the dangerous direction: expecting one row and getting 400,000 is how a nested loop ends up re-scanning a large table.

**It reports the node the error started at, not every node that repeats it.** The ancestors that merely carried the error upward become a count in the evidence. A node whose estimate is more than twice as wrong as that of its worst child has added an error of its own, and it is reported separately.

The severity follows the costliest node that was planned on the wrong number, not the node that produced it, since the origin is often a cheap leaf scan under an expensive join.

The finding is Certain in its arithmetic, not in its cause. The usual causes, in the order worth checking: stale statistics; correlated columns assumed to be independent; a predicate the planner cannot see through, such as a function call or a parameter with no value at plan time; and a statistics target too low for a skewed column.

It is wrong where two unrelated errors land within a factor of two of each other in the same direction: the upper one is then read as carried rather than caused, and only the lower one is named.

**A node whose consumer stopped asking is not held to its estimate.** It returns fewer rows than planned without any misestimate, so its over-estimate is not reported, when what reads it stops before its rows run out: a Limit; the inner side of a semi or anti join (an EXISTS, a NOT EXISTS), which needs one row per probe; a merge join that ran out on its other side; an inner hash join whose hash table came out empty; and a subplan that settles at its first row — an EXISTS, or an IN, ANY or ALL tested row by row, or one whose use the plan does not show. A hashed subplan, a subplan or init plan whose value is compared or computed with, and an ARRAY of one read every row, and are held to their estimates like any other node. Nodes that read all of their input first (a sort, a hash, a hashed aggregate) shield what is below them. The node table marks the nodes that may have stopped early as "stopped"; without ANALYZE nothing ran, and none is.

**Rows per loop are rounded.** PostgreSQL 17 and older print a node's rows per loop as a whole number, so `rows=0 loops=2377` means fewer than half a row a loop — up to 1188 rows in all — not none. Over many loops the actual total is therefore a range: the printed rows give or take half a row, times the loops, narrowed by what the parent proves (the inner side of an inner or semi nested loop returned at least as many rows as the join). The estimate is measured against the nearer end of the range, and when the range is wide the finding is Likely, not Certain. PostgreSQL 18 prints two decimals, which leave little to round.)text";

// Works in two steps: carried_groups marks the nodes that pass on an error from below, then the
// check reports the nodes where an error starts and takes the size and the hottest node of the
// group above from what was marked. The marks are local to one evaluate() call, so the rule object
// holds no state.
class RowEstimateOff final : public Rule {
 public:
  std::string_view id() const override { return "row-estimate-off"; }
  RuleContext required_context() const override { return RuleContext::plan_only; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return ROW_ESTIMATE_OFF_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    // Built once for all nodes and before any of them is checked, since a check reads the entries
    // of the node's parent.
    const Groups groups = carried_groups(input);
    return each_node(input, [&](const PlanNode& node) { return check(input, groups, node); });
  }

 private:
  using Direction = derive::MisestimateDirection;

  // Per node, for the walk up from an origin: whether the node carries an
  // error up from a child, how many carrying ancestors follow it in a row
  // (itself included), and the hottest of them. Filled once, parents before
  // children, so that every origin reads its group in constant time rather
  // than walking a long chain of ancestors again.
  struct Groups {
    // Indexed by node id, like the other three lists. True keeps the node itself from being
    // reported, as the child that passed the error up is responsible for it.
    std::vector<bool> carries_child_error;
    // Stays 0 for a node that carries nothing, so a reader can add or compare it without looking
    // at the flag first.
    std::vector<std::uint32_t> run_length;
    // Has a meaning just where the flag is set; elsewhere it holds the default id, which could be
    // taken for a real node. Readers therefore go through continues_group first.
    std::vector<NodeId> run_hottest;
    // Filled for all nodes, carriers or not, because an origin compares its own share with that of
    // the group above it.
    std::vector<double> share;
  };

  // Whether an error came from below is settled in the derive layer; this gives the rule one place
  // that asks for it.
  static bool fed_from_below(const RuleInput& input, const PlanNode& node) {
    return derive::misestimate_from_below(input.plan, input.derived, node.id);
  }

  // An unknown or NaN share becomes 0. That makes the comparisons between nodes well behaved: with
  // NaN each of them would be false, and the choice of the hottest node would depend on the order
  // of the operands.
  static double share_key(const RuleInput& input, NodeId node) {
    const std::optional<double> share = time_share(input, node);
    return share && !std::isnan(*share) ? *share : 0.0;
  }

  static Groups carried_groups(const RuleInput& input) {
    const std::size_t n = input.plan.nodes.size();
    // All lists get one entry per node up front, as the loops below assign by id and do not
    // append.
    Groups g{std::vector<bool>(n), std::vector<std::uint32_t>(n, 0), std::vector<NodeId>(n),
             std::vector<double>(n)};
    // Flags and shares are filled for the whole plan first. The second loop reads those of the
    // parent, so joining the two loops would tie the flags to the order of the nodes as well.
    for (const PlanNode& node : input.plan.nodes) {
      g.carries_child_error[node.id] = fed_from_below(input, node);
      g.share[node.id] = share_key(input, node.id);
    }
    // The result for a node is built from that of its parent, which must be finished by then; this
    // relies on the plan storing parents ahead of their children. If a child came first it would
    // add a length of 0.
    for (const PlanNode& node : input.plan.nodes) {
      const NodeId id = node.id;
      if (!g.carries_child_error[id]) continue;
      // A run starts with the node itself, and stays that way when the parent does not continue
      // it.
      g.run_length[id] = 1;
      g.run_hottest[id] = id;
      if (!node.parent || !continues_group(input, g, *node.parent, id)) continue;
      const NodeId parent = *node.parent;
      // In a chain where the root A, its child B and B's child C all carry the error of D below
      // them, A gets length 1, B gets 2 and C gets 3. D, the origin, then reads 3 from its parent
      // C without walking up.
      g.run_length[id] += g.run_length[parent];
      // As in hottest_node: on equal shares the later, higher node wins.
      if (g.share[g.run_hottest[parent]] >= g.share[id]) g.run_hottest[id] = g.run_hottest[parent];
    }
    return g;
  }

  // The walk up from `from` goes on into `parent` when the parent is off in
  // the same direction and some child of it carries its error.
  static bool continues_group(const RuleInput& input, const Groups& g, NodeId parent, NodeId from) {
    // The lower node may itself be a carrier or the origin of the error; the same test serves both
    // the building of the runs and the final lookup. The order of the two ids matters, as just the
    // parent's flag is looked at.
    const derive::NodeMetrics& below = input.derived.nodes[from];
    const derive::NodeMetrics& above = input.derived.nodes[parent];
    // Both nodes must have an estimate error that counts before their directions are compared. An
    // overestimated parent over an underestimated child ends the walk, since one error cannot
    // explain both.
    return derive::misestimate_counts(below) && derive::misestimate_counts(above) &&
           below.misestimate_direction == above.misestimate_direction &&
           g.carries_child_error[parent];
  }

  // The size counts carrying ancestors and not the origin itself, so 0 means that no node above
  // repeats the error. One and several are worded separately for the sake of grammar.
  static std::string group_note(std::uint32_t size) {
    if (size == 0) {
      return "Everything above this node was planned on the wrong number, so correcting it "
             "re-plans the whole subtree.";
    }
    if (size == 1) {
      return "The node above it reports the same error, carried up rather than added to; "
             "correcting this one re-plans both.";
    }
    return fmt::format(
        "The {} nodes above it report the same error, carried up rather than added to; "
        "correcting this one re-plans all of them.",
        size);
  }

  // The order decides what the remedy is about when a node has several conditions: a filter hides
  // an index condition, and that hides a join filter. With none of them the result is empty, and
  // the callers treat that as a predicate without columns or calls.
  static std::string predicate_of(const PlanNode& node) {
    if (node.detail->filter) return *node.detail->filter;
    if (node.detail->index_cond) return *node.detail->index_cond;
    if (node.detail->rare->join_filter) return *node.detail->rare->join_filter;
    return {};
  }

  // A name right before the first parenthesis reads as a function call; a
  // predicate that opens with a parenthesis does not.
  static bool calls_function(std::string_view predicate) {
    // A heuristic on the text, not a parse, which is why the advice built on it says that the
    // predicate appears to wrap a column. For `lower(email) = 'a'` the text before the parenthesis
    // ends in a letter, so it is a call; for `(status = 'x')` it is empty, so it is not.
    const std::size_t paren = predicate.find('(');
    if (paren == std::string_view::npos) return false;
    // Trailing blanks are cut so that a space between the name and its parenthesis does not hide a
    // call. The last character is then decoded as a whole, so a name ending in a non-ASCII letter
    // is recognised too.
    const std::string_view before = util::trim_end(predicate.substr(0, paren));
    return !before.empty() && util::is_alphanumeric(last_scalar(before));
  }

  // The name of a statistics object on the relation over `parts`: every
  // character a bare identifier cannot hold turned into an underscore, cut
  // to the 63 bytes a name may take.
  static std::string stats_object_name(const PlanNode& node, std::string_view parts) {
    // The target and its name are read without a test, so a caller must have made sure of both;
    // remedy_for does so before it takes this path. A schema goes in front, which keeps tables of
    // one name in two schemas apart.
    std::string name = node.target->schema
                           ? fmt::format("{}_{}", *node.target->schema, *node.target->name)
                           : std::string(*node.target->name);
    if (!parts.empty()) name += fmt::format("_{}", parts);
    std::string cleaned;
    // For table `orders` and the expression `lower(email)` the raw text is
    // `orders_lower(email)_stats`, and the result is `orders_lower_email_stats`. The suffix is
    // added before cleaning, so the underscore that begins it merges with the one that replaced
    // the closing parenthesis.
    for (const char c : name + "_stats") {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      // Upper case is lowered, so the name reads the same with or without quotes. The bytes of a
      // non-ASCII character each become an underscore, which leaves a result of plain ASCII.
      const char out = keep ? c : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : '_');
      // Runs of underscores shrink to one, which keeps punctuation such as `), (` from using up
      // the length allowed.
      if (out == '_' && !cleaned.empty() && cleaned.back() == '_') continue;
      cleaned += out;
    }
    // Reading the first character is sound because the suffix guarantees that the text is not
    // empty. A digit cannot begin a bare identifier, hence the prefix.
    if (cleaned.front() >= '0' && cleaned.front() <= '9') cleaned.insert(0, "s_");
    // Cut last, after the prefix has been added, so the limit holds for the final name. A long
    // name may lose its suffix here; as the text is ASCII, no character is split.
    return cleaned.substr(0, 63);
  }

  // Extended statistics on an expression or on columns that move together are
  // what changes such an estimate; ANALYZE or a higher statistics target on
  // one column measurably does not. Both need PostgreSQL 14 or later.
  static std::optional<Remedy> extended_statistics_remedy(const PlanNode& node,
                                                          std::string_view predicate,
                                                          const std::string& relation) {
    // An operand that is not a bare column takes precedence over the columns: the first one found
    // decides the remedy and the loop returns in either of its branches. Column statistics are
    // considered just when all operands are columns. No result means that neither form applies.
    const std::vector<ComparedOperand> operands = compared_operands(predicate);
    // The plan may qualify a column with the table's name or with the alias the query gave it, and
    // a statement on the table knows just the bare column. Both are handed over as prefixes that
    // belong to this relation.
    std::vector<std::string> qualifiers = {std::string(*node.target->name)};
    if (node.target->alias) qualifiers.emplace_back(*node.target->alias);
    for (const ComparedOperand& operand : operands) {
      if (operand.is_column) continue;
      // No value here means the expression cannot be put into a statement with confidence. The
      // advice is then given in words, with the text as the plan printed it, and without SQL to
      // paste.
      const std::optional<std::string> expression = statement_expression(operand.text, qualifiers);
      if (!expression) {
        return Remedy{
            .action = fmt::format(
                "The estimate is on `{}`, an expression the planner keeps no statistics for, "
                "so it falls back to a fixed guess. Extended statistics on the expression "
                "(`create statistics … on (expression) from table`, then ANALYZE; PostgreSQL 14 "
                "or later) give it real numbers where the expression is immutable. trob cannot "
                "vouch for this one: a function over a timestamptz (date_trunc, a date cast) "
                "depends on the session's time zone and is refused there, and then a predicate "
                "that leaves the column bare, such as a range, is the fix.",
                operand.text),
            .sql = std::nullopt};
      }
      // The analyze after the create is part of the remedy: a statistics object is empty until the
      // table is analyzed. The expression stands in parentheses, which CREATE STATISTICS requires
      // for anything other than a plain column.
      return Remedy{
          .action = fmt::format(
              "The estimate is on `{}`, an expression the planner keeps no statistics for, so "
              "it falls back to a fixed guess; ANALYZE alone changes nothing. Extended "
              "statistics on the expression give it real numbers (PostgreSQL 14 or later).",
              *expression),
          .sql = fmt::format("create statistics {} on ({}) from {};\nanalyze {};",
                             sql_identifier(stats_object_name(node, *expression)), *expression,
                             relation, relation)};
    }
    std::vector<std::string> columns;
    // Repeats are dropped and the order of first appearance is kept, so `a > 1 and a < 5` counts
    // as one column. The list is a temporary that lasts for the whole loop, so its strings can be
    // moved out.
    for (std::string& column : split_predicate_columns(predicate)) {
      if (std::ranges::find(columns, column) == columns.end()) columns.push_back(std::move(column));
    }
    // PostgreSQL takes such statistics on two columns or more, and a single column has no
    // correlation to describe. The caller then goes on to its simpler remedies.
    if (columns.size() < 2) return std::nullopt;
    return Remedy{
        .action =
            "The predicate combines several conditions. The planner multiplies their "
            "selectivities as though independent, which collapses the estimate when the "
            "columns are correlated, and ANALYZE alone does not teach it otherwise. "
            "Extended statistics on the columns do (PostgreSQL 14 or later); if the "
            "estimate stays wrong after them, the columns are not what moves together.",
        .sql = fmt::format(
            "create statistics {} (dependencies, ndistinct)\n    on {} from {};\nanalyze {};",
            sql_identifier(stats_object_name(node, fmt::format("{}", fmt::join(columns, "_")))),
            sql_quoted_identifiers(columns), relation, relation)};
  }

  // Tries the most specific remedy first and falls back step by step: extended statistics for a
  // named table, then a hint about a wrapped column, then general advice for nodes without a
  // table, and last a plain ANALYZE, with a higher statistics target if a column is known.
  static Remedy remedy_for(const PlanNode& node) {
    const std::string predicate = predicate_of(node);
    // Only a scan of a table names something ANALYZE can take; a CTE, a
    // function or a tuplestore takes its rows from the nodes that produce them.
    const bool reads_table =
        node.kind == NodeKind::seq_scan || node.kind == NodeKind::index_scan ||
        node.kind == NodeKind::index_only_scan || node.kind == NodeKind::bitmap_heap_scan ||
        node.kind == NodeKind::tid_scan || node.kind == NodeKind::foreign_scan ||
        node.kind == NodeKind::modify_table || node.kind == NodeKind::other;
    // This flag is what allows sql_relation to be read without a test further down: it is absent
    // just when the target or its name is missing.
    const bool names_table = node.target && node.target->name && reads_table;
    if (names_table) {
      if (std::optional<Remedy> remedy =
              extended_statistics_remedy(node, predicate, *sql_relation(node))) {
        return std::move(*remedy);
      }
    }
    // Reached by nodes that name no table, and by table scans for which extended statistics had
    // nothing to offer. No statement is given, as the text test does not isolate the expression.
    if (calls_function(predicate)) {
      return Remedy{
          .action = fmt::format(
              "The predicate `{}` appears to wrap a column in a function, which the planner has "
              "no statistics for — it falls back to a fixed guess. An expression index (or "
              "extended statistics on the expression) gives it real numbers.",
              predicate),
          .sql = std::nullopt};
    }
    // Joins, sorts and similar nodes end here. The wording speaks of the underlying relations,
    // since the node itself names none that ANALYZE could take.
    if (!names_table) {
      return Remedy{.action =
                        "Check the statistics on the underlying relations (ANALYZE), then consider "
                        "extended statistics if the predicate combines correlated columns.",
                    .sql = std::nullopt};
    }
    const std::string relation = *sql_relation(node);
    const std::vector<std::string> columns = split_predicate_columns(predicate);
    // Also the case of a scan without any predicate, whose text is empty: its estimate depends on
    // the table's row count, and ANALYZE refreshes that.
    if (columns.empty()) {
      return Remedy{
          .action =
              "Start with statistics: if the table has changed substantially since it was "
              "last analyzed, the planner is working from stale numbers.",
          .sql = fmt::format("analyze {};", relation)};
    }
    // Two or more distinct columns would have led to extended statistics above, so the first entry
    // here is the one column the predicate uses, even if it appears several times. The table is
    // analyzed again after the target changes, as the new target has no effect on statistics
    // already gathered.
    return Remedy{
        .action =
            "Start with statistics: if the table has changed substantially since it was last "
            "analyzed, the planner is working from stale numbers. If ANALYZE does not fix it, "
            "raise the statistics target on the filtered column for a skewed distribution.",
        .sql = fmt::format("analyze {0};\n-- if still wrong on a skewed column:\n"
                           "alter table {0} alter column {1} set statistics 1000;\nanalyze {0};",
                           relation, sql_quoted_identifier(columns.front()))};
  }

  std::optional<Finding> check(const RuleInput& input, const Groups& groups,
                               const PlanNode& node) const {
    const derive::NodeMetrics& m = metrics_of(input, node);
    // Has to come before the three lines below, which read optional metrics without a test of
    // their own; a node with a notable error is taken to have them.
    if (!derive::misestimate_notable(m)) return std::nullopt;
    const double factor = *m.misestimate_factor;
    const double actual = *m.actual_rows_total;
    const double estimated = *m.estimated_rows_total;
    // The error came from below: the child that carries it reports it.
    if (groups.carries_child_error[node.id]) return std::nullopt;

    // The defaults describe a node with no carriers above it: a group of size zero in which the
    // node itself is the hottest.
    std::uint32_t group_size = 0;
    NodeId hottest = node.id;
    if (node.parent && continues_group(input, groups, *node.parent, node.id)) {
      // Read from the parent, not from this node, whose own length is 0 because it is an origin.
      // The parent's entry already covers the whole run above it.
      group_size = groups.run_length[*node.parent];
      const NodeId group_hottest = groups.run_hottest[*node.parent];
      // On equal shares the ancestor is chosen, in line with the way the runs were built. The
      // result affects the severity alone; the finding stays on the node where the error began.
      if (groups.share[group_hottest] >= groups.share[node.id]) hottest = group_hottest;
    }

    const bool over = *m.misestimate_direction == Direction::overestimated;
    Severity severity = severity_for_time_share(input, hottest, Severity::low);
    // The maximum can raise the severity but not lower it. An underestimate by a factor of 400 is
    // high even on a cheap node, while an overestimate of that size is raised to medium at least
    // and keeps a higher level if the time share gave one.
    if (factor >= 100) severity = std::max(severity, over ? Severity::medium : Severity::high);

    const std::string factor_text = fixed(factor, 0) + "x";
    // Rows per loop printed rounded leave only a range over many loops; the
    // factor is then the least the range allows.
    std::string actual_text = compact_count(actual);
    // Just the text and the confidence change for rounded rows; the factor is used as the metrics
    // give it.
    if (m.actual_rows_rounded) {
      const derive::RowsBounds bounds =
          derive::actual_rows_bounds(input.plan, input.derived, node.id);
      // The bounds are rounded inwards, so both ends are whole row counts that lie within the
      // range. Bounds of 0 and 1188.5, from zero printed rows over 2377 loops, become 0 and 1188
      // before they are formatted.
      actual_text = fmt::format("{} to {}", compact_count(std::ceil(bounds.low)),
                                compact_count(std::floor(bounds.high)));
    }
    std::vector<Evidence> evidence = {
        make_evidence("estimated rows", compact_count(estimated)),
        make_evidence("actual rows", actual_text),
        make_evidence("factor", factor_text),
        make_evidence("direction", derive::word(*m.misestimate_direction)),
    };
    // With no carriers above, the line is left out instead of showing a zero.
    if (group_size > 0) {
      evidence.push_back(make_evidence("nodes above planned on it", fmt::format("{}", group_size)));
    }
    // The rule is sure about the numbers unless the rows were rounded. The remedy looks at this
    // node's predicate even when the severity came from an ancestor, since correcting the estimate
    // has to start here.
    return Finding{
        .rule_id = id(),
        .severity = severity,
        .confidence = m.actual_rows_rounded ? Confidence::likely : Confidence::certain,
        .node = node.id,
        .texts =
            FindingTexts{
                .title = fmt::format("{} estimated {} rows, got {} ({} out)",
                                     model::node_target_label(node), compact_count(estimated),
                                     actual_text, factor_text),
                .detail = fmt::format(
                    "The planner expected {} rows than it got. {} {}", over ? "more" : "fewer",
                    over ? "Planning for far more rows than arrived can pick a hash or merge join, "
                           "and the memory for it, where a nested loop would have been cheaper."
                         : "Planning for far fewer rows than arrived is what produces nested loops "
                           "over large inputs and undersized hash tables.",
                    group_note(group_size)),
                .evidence = std::move(evidence)},
        .remedy = remedy_for(node),
    };
  }
};

constexpr std::string_view SEQ_SCAN_DISCARDS_MOST_ROWS_EXPLANATION =
    R"text(A sequential scan reads every row of the table and then throws away the ones its Filter rejects. `Rows Removed by Filter` counts what was discarded; when it dwarfs what the scan returned, an index on the filtered column would let the scan skip those rows instead of reading them.

The rule fires only when the scan read at least 1,000 rows and returned under 10% of them: on a small table a sequential scan is the right plan.

The finding is Speculative from the plan alone. A usable index may already exist and have been rejected, for a poor selectivity estimate, for a type mismatch, or because the scan was costed cheaper. A schema snapshot settles whether one exists, and the query text explains why an existing index went unused.)text";

// Splits the work that the other rules do in one check: discards() decides and measures, check()
// makes the finding, and make_texts() writes the words from the same measurements taken again.
// Nothing is stored between these steps, so they must be given the same input.
class SeqScanDiscardsMostRows final : public Rule {
 public:
  std::string_view id() const override { return "seq-scan-discards-most-rows"; }
  RuleContext required_context() const override { return RuleContext::plan_only; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return RuleContext::with_schema; }
  std::string_view explanation() const override { return SEQ_SCAN_DISCARDS_MOST_ROWS_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    // Made for every scan of a table of many partitions: the list is given
    // the room its findings take, and that of the few other rules' findings
    // that are gathered into it, where growing it would move each finding
    // through lists of twice the size and take fresh memory for each.
    constexpr std::size_t ROOM_FOR_OTHER_RULES = 64;
    std::size_t count = 0;
    // A first pass that just counts, adding 0 or 1 for each node. It uses the same test as
    // check(), so the count is exactly the number of findings the second pass makes.
    for (const PlanNode& node : input.plan.nodes) count += discards(input, node).has_value();
    std::vector<Finding> findings;
    // With nothing found no memory is taken at all. Three findings reserve room for 67.
    findings.reserve(count == 0 ? 0 : count + ROOM_FOR_OTHER_RULES);
    for (const PlanNode& node : input.plan.nodes) {
      if (std::optional<Finding> finding = check(input, node))
        findings.push_back(std::move(*finding));
    }
    return findings;
  }

  // Its texts are left to be made as each finding is written, and are
  // joined, not formatted.
  void make_texts(const RuleInput& input, Finding& finding) const override {
    // Needs a finding made by this rule for this input: its node must be set, and its id is used
    // as a position in the plan.
    const PlanNode& node = input.plan.nodes[*finding.node];
    // Read without a test because the finding exists just where this same function gave a result.
    // Calling it with another plan or other metrics would break that.
    const Discards d = *discards(input, node);
    // A view into the plan, which has to outlive the calls below. A scan without a printed filter
    // gives an empty view, and the texts then show an empty quotation.
    const std::string_view filter =
        node.detail->filter ? std::string_view(*node.detail->filter) : std::string_view();
    // Each text is written over the one the finding held, in its room.
    const std::string removed = compact_count(d.removed);
    util::assign_concat(finding.texts->title, "Sequential scan on ", relation_text(node),
                        " discards ", removed, " of the ", compact_count(d.read), " rows it reads");
    // The kept share is a fraction and is multiplied by 100 for display: 0.0196 appears as 2.0%
    // here and as 1.96% in the evidence below.
    util::assign_concat(finding.texts->detail, "The scan reads every row and keeps ",
                        fixed(d.kept * 100, 1), "%. Reading and rejecting the other ", removed,
                        " rows is work an index on the filtered column would avoid.");
    assign_evidence(finding.texts->evidence, {{"rows returned", compact_count(d.returned)},
                                              {"rows removed by filter", removed},
                                              {"selectivity", fixed(d.kept * 100, 2) + "%"},
                                              {"filter", filter}});
    // A remedy that is already there is kept, so that its action text can be overwritten in place;
    // a new one is made just when the finding has none.
    if (!finding.remedy) finding.remedy.emplace();
    // The note asks for what is still missing: a schema alone when the query text has been matched
    // to the plan, both otherwise. With a schema present, neither wording is used.
    util::assign_concat(
        finding.remedy->action, "Consider an index on the columns in `", filter, "`. ",
        index_proposal_note(
            input, input.correlation != nullptr
                       ? "Supply a schema snapshot and trob can propose the "
                         "exact index and confirm none already covers it."
                       : "Supply the query text and a schema snapshot and "
                         "trob can propose the exact index and confirm none already covers it."));
    // Clears a statement that a reused finding might still hold. This rule proposes no SQL, as the
    // plan alone does not show which indexes exist.
    finding.remedy->sql.reset();
  }

 private:
  // The row counts are totals over all loops, so they can be added and compared with each other.
  struct Discards {
    double returned;
    double removed;
    // Returned plus removed, which is what the scan had to read; at least 1,000 whenever this
    // struct is handed out.
    double read;
    // The returned rows as a fraction of those read, below 0.1, and not a percentage.
    double kept;
  };

  // What a scan read and kept, where it kept under a tenth of at least a
  // thousand rows.
  static std::optional<Discards> discards(const RuleInput& input, const PlanNode& node) {
    if (node.kind != NodeKind::seq_scan) return std::nullopt;
    if (!node.detail->rows_removed_by_filter) return std::nullopt;
    const std::optional<double> returned = metrics_of(input, node).actual_rows_total;
    // Without an actual total the plan was not run or gave no usable figure, and nothing can be
    // said about what was discarded.
    if (!returned) return std::nullopt;
    // Rows Removed by Filter is a per-loop average, like the actual rows.
    const double loops = node.actual ? node.actual->loops : 1.0;
    // A node that removed 500 rows in each of 4 loops removed 2,000. If it returned 40 rows over
    // all loops, it read 2,040 and kept 0.0196 of them, which is reported. Leaving out the loops
    // would set a per-loop figure against a total.
    const double removed = *node.detail->rows_removed_by_filter * loops;
    if (!(removed > 0)) return std::nullopt;
    const double read = *returned + removed;
    // The minimum counts rows over all loops, so a small table scanned many times can reach it. It
    // also keeps the division that follows away from zero.
    if (!std::isfinite(read) || read < 1000) return std::nullopt;
    const double kept = *returned / read;
    // Exactly a tenth is not reported. The negated form sends a NaN the same way.
    if (!(kept < 0.1)) return std::nullopt;
    return Discards{.returned = *returned, .removed = removed, .read = read, .kept = kept};
  }

  std::optional<Finding> check(const RuleInput& input, const PlanNode& node) const {
    if (!discards(input, node)) return std::nullopt;
    // Filled field by field instead of in one initializer, because the texts are added by a
    // separate step. The node has to be set before that step, as make_texts() looks it up.
    Finding finding;
    finding.rule_id = id();
    finding.severity = severity_for_time_share(input, node.id, Severity::low);
    finding.confidence = Confidence::speculative;
    finding.node = node.id;
    texts_now_or_later(input, finding);
    return finding;
  }
};

constexpr std::string_view SORT_SPILLED_TO_DISK_EXPLANATION =
    R"text(A sort that fits in `work_mem` is a quicksort in memory. One that does not becomes an external merge: it writes sorted runs to temporary files and merges them back together. The `Sort Method: external merge  Disk: NkB` line reports how much spilled, and that is the number to size `work_mem` against — at several times its size, because in memory every row also takes a slot and a chunk rounded up to a power of two: measured on PostgreSQL 15, a sort needed from 1.2 to 4.5 times its disk figure to stay in memory, so trob proposes five times it. Whether it then fits shows in a second `EXPLAIN (ANALYZE)`, as `Sort Method: quicksort`.

Mind that `work_mem` is granted per sort node and per connection, so raising it globally multiplies across concurrent sessions. Sometimes the better fix is an index that provides the order, so that no sort is needed at all.)text";

// Recognises a spill from either of two signs in the sort details, then sizes work_mem from the
// amount written and, where the sort keys allow it, names an index as the alternative.
class SortSpilledToDisk final : public Rule {
 public:
  std::string_view id() const override { return "sort-spilled-to-disk"; }
  RuleContext required_context() const override { return RuleContext::plan_only; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return SORT_SPILLED_TO_DISK_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return each_node(input, [&](const PlanNode& node) { return check(input, node); });
  }

 private:
  std::optional<Finding> check(const RuleInput& input, const PlanNode& node) const {
    if (!node.detail->rare->sort) return std::nullopt;
    const model::SortInfo& sort = *node.detail->rare->sort;
    const bool on_disk = sort.space_type == "Disk";
    // Matches the word anywhere in the method, so `external merge` and `external sort` are both
    // caught. An absent method gives false and leaves the space type to decide.
    const bool external = sort.method && sort.method->find("external") != std::string::npos;
    // One sign is enough, since a plan may print just one of the two.
    if (!on_disk && !external) return std::nullopt;
    // What the plan printed and nothing more: a sort that gave no method or
    // no space gets no figure to size work_mem against.
    const std::uint64_t kb = sort.space_used_kb.value_or(0);
    // Separates a spill of known size from one that is known just to have happened. Without a size
    // there is no disk evidence, no statement, and a title without a figure.
    const bool sized = kb > 0;
    // The keys are joined as the plan printed them, qualifiers included, so the evidence can be
    // matched with the plan; the list made for the index further down is a separate, stripped
    // copy.
    const std::string keys = fmt::format("{}", fmt::join(node.detail->rare->sort_key, ", "));
    std::vector<Evidence> evidence;
    if (sort.method) evidence.push_back(make_evidence("sort method", *sort.method));
    if (sized) evidence.push_back(make_evidence("disk used", fmt::format("{}kB", kb)));
    if (!keys.empty()) evidence.push_back(make_evidence("sort key", keys));
    // An index names one table, so the plan's qualifiers go; and one on a
    // key PostgreSQL would refuse (date_trunc of a timestamptz) is no
    // alternative at all.
    std::vector<std::string> index_keys;
    for (const std::string& key : node.detail->rare->sort_key) {
      index_keys.push_back(strip_column_qualifiers(key));
    }
    // No relation is passed, so a date or time function whose verdict depends on its column's type
    // counts as refused, and the index is then not offered. A function that is not known passes,
    // as the server decides on it. One refused key rules out the whole index, because an index
    // with the remaining keys would not give the order.
    const bool indexable = std::ranges::all_of(index_keys, [](const std::string& key) {
      return expression_immutability(key, nullptr) != Immutability::not_immutable;
    });
    // The empty list is tested by name because all_of is true for it, and would otherwise produce
    // advice for an index on nothing. The text starts with a space, as it is appended to a
    // finished sentence.
    const std::string index =
        index_keys.empty() || !indexable
            ? std::string()
            : fmt::format(" Alternatively an index on ({}) supplies the order without sorting.",
                          fmt::join(index_keys, ", "));
    // A spill of 20000 kB times five is 100000 kB, or 97.7 MB, rounded up to 98.
    const std::uint64_t mb = megabytes_holding(static_cast<double>(kb) * SORT_MEMORY_PER_DISK_KB);
    // Absent in two cases: the size is unknown, or five times the spill is more than work_mem can
    // be set to.
    const std::optional<std::string> sql = sized ? work_mem_sql(mb) : std::nullopt;
    // Depends on the statement and not on the size, since it speaks of the statement below. A
    // spill too large for any setting therefore keeps its figure in the title and gets no such
    // sentence.
    const std::string size_note =
        sql ? fmt::format(
                  " In memory a sort needs two to five times what it wrote to disk, so the "
                  "statement below asks for {}MB, five times the spill; that is an estimate: run "
                  "EXPLAIN (ANALYZE) again with it and look for `Sort Method: quicksort`.",
                  mb)
            : std::string();
    // Certain, as the plan itself says that the sort went to disk. The action is put together from
    // three parts, of which the size note and the index hint may be empty, and still reads as
    // whole sentences.
    return Finding{
        .rule_id = id(),
        .severity = severity_for_time_share(input, node.id, Severity::medium),
        .confidence = Confidence::certain,
        .node = node.id,
        .texts =
            FindingTexts{.title = sized ? fmt::format("Sort spilled {}kB to disk", kb)
                                        : "Sort spilled to disk",
                         .detail = fmt::format(
                             "{} it did not fit in work_mem, so it wrote runs to temporary files "
                             "and merged them back — I/O for data already read.",
                             sort.method ? fmt::format("The sort used `{}` because", *sort.method)
                                         : std::string("The sort went to disk because")),
                         .evidence = std::move(evidence)},
        .remedy = Remedy{.action = fmt::format(
                             "Give this sort {}, for the session or the query rather "
                             "than globally — work_mem is per sort node per connection, so a "
                             "global raise multiplies across concurrent sessions.{}{}",
                             sized ? fmt::format("more than {}kB of work_mem", kb)
                                   : std::string("more work_mem"),
                             size_note, index),
                         .sql = std::move(sql)},
    };
  }
};

constexpr std::string_view TRIGGER_TIME_DOMINATES_EXPLANATION =
    R"text(Trigger time is reported separately from the plan tree, so a statement whose plan looks cheap can still be slow entirely inside triggers — and no amount of tuning the plan will help.

Foreign-key constraints are implemented as triggers, so this often means a cascading delete or an insert that checks its references. A referencing column without an index makes each of those checks a full scan, and that is the single most common cause.)text";

// Adds up the time of all triggers and compares it with the execution time of the statement. It
// belongs to no node, because PostgreSQL reports triggers outside the plan tree.
class TriggerTimeDominates final : public Rule {
 public:
  std::string_view id() const override { return "trigger-time-dominates"; }
  RuleContext required_context() const override { return RuleContext::plan_only; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return TRIGGER_TIME_DOMINATES_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return at_most_one(check(input.plan));
  }

 private:
  std::optional<Finding> check(const model::Plan& plan) const {
    if (!plan.execution_time_ms || !(*plan.execution_time_ms > 0)) return std::nullopt;
    // Also guards the reference to the first trigger further down, which an empty list would not
    // have.
    if (plan.triggers.empty()) return std::nullopt;
    const double execution = *plan.execution_time_ms;
    double trigger_ms = 0;
    // A trigger without a printed time adds nothing, so the sum is the least the triggers can have
    // taken.
    for (const model::Trigger& trigger : plan.triggers) trigger_ms += trigger.time_ms.value_or(0);
    if (!std::isfinite(trigger_ms) || !std::isfinite(execution)) return std::nullopt;
    // The limits are those of the JIT rule: 5 ms at least and a quarter of the execution. Of 100
    // ms, 20 ms in triggers is not reported, 30 ms is medium, and 50 ms or more is high.
    if (trigger_ms < 5) return std::nullopt;
    const double share = trigger_ms / execution;
    if (share < 0.25) return std::nullopt;
    // On equal times the later trigger is named.
    const model::Trigger* costliest = &plan.triggers.front();
    // Keeps a pointer into the plan's own list instead of a copy; it is used just for the name in
    // the text below, while the plan is still there.
    for (const model::Trigger& trigger : plan.triggers) {
      if (trigger.time_ms.value_or(0) >= costliest->time_ms.value_or(0)) costliest = &trigger;
    }
    // The count in the texts is the number of triggers the plan lists, including those that
    // printed no time, so it can be larger than the number that contributed to the sum.
    return Finding{
        .rule_id = id(),
        .severity = share >= 0.5 ? Severity::high : Severity::medium,
        .confidence = Confidence::certain,
        .node = std::nullopt,
        .texts =
            FindingTexts{.title = fmt::format("Triggers took {}ms — {}% of execution",
                                              fixed(trigger_ms, 2), fixed(share * 100, 0)),
                         .detail = fmt::format(
                             "{} trigger(s) fired, the costliest being `{}`. This time is outside "
                             "the plan tree, so tuning the plan will not touch it.",
                             plan.triggers.size(), costliest->name),
                         .evidence = {make_evidence("trigger time", fixed(trigger_ms, 2) + "ms"),
                                      make_evidence("execution time", fixed(execution, 2) + "ms"),
                                      make_evidence("share", fixed(share * 100, 1) + "%"),
                                      make_evidence("triggers fired",
                                                    fmt::format("{}", plan.triggers.size()))}},
        .remedy = Remedy{.action = "If these are foreign-key constraint triggers, check that every "
                                   "referencing column has an index — an unindexed foreign key "
                                   "turns each check into a full scan. For application triggers, "
                                   "the work inside them is the target.",
                         .sql = std::nullopt},
    };
  }
};

}  // namespace

// The result is a view of objects with static storage, so callers may keep the span and the
// pointers for as long as the program runs. They are made on the first call, and C++ makes that
// safe when several threads call it at once. The rules are const and keep no data of their own, so
// one object of each can serve all runs.
std::span<const Rule* const> plan_rules() {
  static const AppendNoPartitionPruning append_no_partition_pruning;
  static const BitmapHeapScanDiscardsMostRows bitmap_heap_scan_discards_most_rows;
  static const HashJoinBatched hash_join_batched;
  static const IndexOnlyScanHeapFetches index_only_scan_heap_fetches;
  static const IndexScanDiscardsMostRows index_scan_discards_most_rows;
  static const JitTimeDominates jit_time_dominates;
  static const MemoizeLowHitRatio memoize_low_hit_ratio;
  static const NestedLoopHighLoopCount nested_loop_high_loop_count;
  static const ParallelWorkersNotLaunched parallel_workers_not_launched;
  static const PlanningTimeExceedsExecution planning_time_exceeds_execution;
  static const RowEstimateOff row_estimate_off;
  static const SeqScanDiscardsMostRows seq_scan_discards_most_rows;
  static const SortSpilledToDisk sort_spilled_to_disk;
  static const TriggerTimeDominates trigger_time_dominates;
  // Holds addresses of the objects above, which is why those are static too. The size is written
  // out: a new rule needs its object, its entry here and a higher number. Too many entries do not
  // compile, whereas too high a number would leave null pointers at the end. The entries follow
  // the alphabetical order of the rule ids.
  static const std::array<const Rule*, 14> rules = {
      &append_no_partition_pruning,
      &bitmap_heap_scan_discards_most_rows,
      &hash_join_batched,
      &index_only_scan_heap_fetches,
      &index_scan_discards_most_rows,
      &jit_time_dominates,
      &memoize_low_hit_ratio,
      &nested_loop_high_loop_count,
      &parallel_workers_not_launched,
      &planning_time_exceeds_execution,
      &row_estimate_off,
      &seq_scan_discards_most_rows,
      &sort_spilled_to_disk,
      &trigger_time_dominates,
  };
  // Converted to a span over the static array, without copying the list.
  return rules;
}

}  // namespace trob::advise
