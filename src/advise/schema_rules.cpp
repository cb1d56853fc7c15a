/*
 * Judges the schema behind a query plan and turns what it finds into findings with a remedy,
 * covering missing and redundant indexes, unindexed foreign keys and JSON paths, and tables
 * without a key. Each rule's evaluate walks the plan's nodes or the relations they name, hands
 * each one to a private check and gathers the results. The checks dereference the schema freely,
 * so evaluate or its helper first tests it for null and then returns nothing. Proposals for a
 * partition move to its partitioned table, and repeats are recognised by comparing statement text.
 * State shared between checks lives in locals of one evaluate call.
 */
#include "advise/schema_rules.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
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

using model::NodeId;
using model::NodeKind;
using model::PlanNode;
using schema::Relation;

std::string fixed(double value, int decimals) { return util::format_figure(value, decimals); }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// Rules that look at one node at a time report in node id order.
template <typename Check>
std::vector<Finding> each_node(const RuleInput& input, Check check) {
  std::vector<Finding> findings;
  for (const PlanNode& node : input.plan.nodes) {
    // The check must return a list of findings by value. That list lives until this inner loop
    // ends, so its elements can be moved out rather than copied.
    for (Finding& finding : check(node)) findings.push_back(std::move(finding));
  }
  return findings;
}

// Rules that judge the tables the plan touched report table by table.
template <typename Check>
std::vector<Finding> each_plan_relation(const RuleInput& input, Check check) {
  std::vector<Finding> findings;
  // Without a schema the check is never called, so a check passed to this helper may dereference
  // input.schema without a test of its own.
  if (input.schema == nullptr) return findings;
  for (const Relation* relation : plan_relations(input.plan.nodes, *input.schema)) {
    for (Finding& finding : check(*relation)) findings.push_back(std::move(finding));
  }
  return findings;
}

// Adapts a check that yields one optional finding to the list that each_node and
// each_plan_relation iterate over; an absent finding becomes an empty list.
std::vector<Finding> at_most_one(std::optional<Finding> finding) {
  std::vector<Finding> findings;
  if (finding) findings.push_back(std::move(*finding));
  return findings;
}

// Dereferences the schema, so callers must have ruled out null first. The advise:: qualifier is
// needed: inside the unnamed namespace this overload hides the two-argument one that takes a
// schema, and an unqualified call would not compile.
const Relation* node_relation(const RuleInput& input, const PlanNode& node) {
  return advise::node_relation(*input.schema, node);
}

// The columns go into the statement in the order given. For a b-tree that order decides which
// conditions it can seek on, so callers must settle it before they get here.
std::string create_index_sql(const Relation& relation, const std::vector<std::string>& columns) {
  return create_index_statement(relation, fmt::format("({})", sql_quoted_identifiers(columns)));
}

// Findings after the first that propose the same statement: the scans of
// two partitions ask for one index on their partitioned table.
void drop_repeated_proposals(std::vector<Finding>& findings) {
  // Works on the text of the statement, so two findings count as repeats only when their SQL is
  // identical. A finding without a remedy or without SQL stops at the first tests and is kept. The
  // set is captured by reference, so it remembers statements across the whole pass, and the first
  // finding with a given statement survives.
  std::set<std::string> made;
  std::erase_if(findings, [&](const Finding& finding) {
    return finding.remedy && finding.remedy->sql && !made.insert(*finding.remedy->sql).second;
  });
}

// What a proposal on a partitioned table has to say about building it.
constexpr std::string_view PARTITIONED_NOTE =
    " A partitioned table refuses CONCURRENTLY, so this blocks writes while every partition's "
    "index builds; to avoid that, create it ON ONLY the partitioned table, build each "
    "partition's index concurrently and ALTER INDEX … ATTACH PARTITION each one.";

// Returns an empty view for an ordinary table, so callers can append the result without a test.
// The note starts with a space because it follows a finished sentence.
std::string_view partitioned_note(const Relation& relation) {
  return relation.partitioned_by ? PARTITIONED_NOTE : std::string_view();
}

// "orders_pkey(id)".
std::string format_existing_index(const schema::Index& index) {
  return fmt::format("{}({})", index.name, joined(index.columns, ", "));
}

// Indexes are separated by semicolons because commas already separate the columns inside each one,
// as in "a_pkey(id); a_b_idx(x, y)". A table without indexes reads "none" rather than leaving the
// evidence blank.
std::string existing_indexes(const Relation& relation) {
  if (relation.indexes.empty()) return "none";
  std::vector<std::string> shown;
  for (const schema::Index& index : relation.indexes) shown.push_back(format_existing_index(index));
  return joined(shown, "; ");
}

// Decides only how a remedy is worded, not whether a finding is made. Even a source of one of
// these kinds may lack figures for a particular table or column, so the code that does arithmetic
// tests those fields itself.
bool has_statistics(schema::SourceKind kind) {
  return kind == schema::SourceKind::snapshot || kind == schema::SourceKind::live;
}

constexpr std::string_view FOREIGN_KEY_WITHOUT_INDEX_EXPLANATION =
    R"text(PostgreSQL indexes the *referenced* side of a foreign key automatically — it has to, since the target must be unique. It does **not** index the referencing side, and that omission is one of the most common causes of mysterious slowness.

Two things get slow without it. Every `DELETE` or key `UPDATE` on the parent has to check for referencing rows, which without an index means a sequential scan of the child for each parent row deleted. And joins along the foreign key — which is most joins — have no index to drive from.

The index is a real trade: it is maintained on every write to the child. That is nearly always worth paying, though perhaps not for an append-only child that is never joined from the parent's side and whose parent rows are never deleted.)text";

// Looks for foreign keys in two places: on the relations the plan's nodes name, and behind the
// constraint triggers the plan reports. The verdict rests on the shape of the schema alone, so it
// needs no statistics and its confidence is certain.
class ForeignKeyWithoutIndex final : public Rule {
 public:
  std::string_view id() const override { return "foreign-key-without-index"; }
  RuleContext required_context() const override { return RuleContext::with_schema; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return FOREIGN_KEY_WITHOUT_INDEX_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    std::vector<Finding> findings = each_plan_relation(input, [&](const Relation& relation) {
      std::vector<Finding> findings;
      for (const schema::Constraint& constraint : relation.constraints) {
        if (std::optional<Finding> finding = check(input, relation, constraint)) {
          findings.push_back(std::move(*finding));
        }
      }
      return findings;
    });
    // The helper above has already coped with a null schema by returning nothing, but the trigger
    // pass below dereferences it directly, so the test is needed again here.
    if (input.schema == nullptr) return findings;
    // A delete or key update on the parent spends its trigger time scanning
    // the referencing table, which the plan's nodes do not name.
    const std::vector<const Relation*> read = plan_relations(input.plan.nodes, *input.schema);
    for (const EnforcedForeignKey& key : trigger_foreign_keys(input.plan, *input.schema)) {
      // The first pass has judged every foreign key of the relations in read, so those are skipped
      // here. For a delete on a parent table whose nodes name only that parent, the child is not
      // in the list, and its key is examined through the trigger.
      if (std::ranges::find(read, key.relation) != read.end()) continue;
      if (std::optional<Finding> finding = check(input, *key.relation, *key.constraint)) {
        findings.push_back(std::move(*finding));
      }
    }
    // Runs after both passes, so a repeat is caught whichever pass found it. Two partitions
    // holding the same key both propose an index on their partitioned table, and one statement is
    // enough.
    drop_repeated_proposals(findings);
    return findings;
  }

 private:
  // Here read is the table on which the constraint was found, while the relation computed further
  // down is the one the finding talks about. They differ only for a partition.
  std::optional<Finding> check(const RuleInput& input, const Relation& read,
                               const schema::Constraint& constraint) const {
    if (constraint.kind != schema::ConstraintKind::foreign_key) return std::nullopt;
    // A key without listed columns gives nothing to index; going on would produce a statement with
    // an empty column list.
    if (constraint.columns.empty()) return std::nullopt;
    // The search is made on the table that holds the key, not on its partitioned root, so a
    // partition that carries its own suitable index raises no finding even if the root has none.
    if (schema::find_index_leading_with(read, constraint.columns) != nullptr) {
      return std::nullopt;
    }
    // A partition's key is its partitioned table's, and so is the index.
    const Relation& relation = partition_root(*input.schema, read);
    const std::string qualified = schema::qualified_relation_name(relation);
    const std::string columns = joined(constraint.columns, ", ");
    // The fallback is a phrase that still reads well in the detail text, as in "key update on its
    // parent scans", when the schema does not say which table is referenced.
    const std::string parent =
        constraint.references ? constraint.references->relation : std::string("its parent");
    // No node is attached: the finding is about a table, and one that came from a trigger may
    // concern a table that no node of the plan names. The severity is fixed for the same reason,
    // with no scan whose share of the time could set it.
    return Finding{
        .rule_id = id(),
        .severity = Severity::medium,
        .confidence = Confidence::certain,
        .node = std::nullopt,
        .texts =
            FindingTexts{
                .title = fmt::format("Foreign key {}({}) has no index", qualified, columns),
                .detail = fmt::format("PostgreSQL indexes the referenced side of a foreign key but "
                                      "not the referencing side. Without one, every delete or key "
                                      "update on {} scans {} to check for referencing rows, and "
                                      "joins along this key have nothing to drive from. {}",
                                      parent, qualified, source_note(input.schema->source)),
                .evidence = {make_evidence("constraint", constraint.name),
                             make_evidence("referencing",
                                           fmt::format("{}({})", qualified, columns)),
                             make_evidence("references", parent)}},
        .remedy =
            Remedy{
                .action = fmt::format(
                    "Index the referencing columns. The trade is "
                    "maintenance on every write to this table, which is nearly always worth it.{}",
                    partitioned_note(relation)),
                .sql = create_index_sql(relation, constraint.columns)},
    };
  }
};

constexpr std::string_view JSON_PATH_FILTER_EXPLANATION =
    R"text(`data ->> 'status' = 'open'` in a scan's filter means PostgreSQL parses the JSON document and extracts that path for every row it reads, and then compares. A plain b-tree on the column cannot help, because what is compared is a function of the column rather than the column itself, so the scan stays a full scan however selective the predicate is.

An **expression index** on exactly the extracted path fixes it, and the schema proves that none exists — hence Certain. The index expression has to match the query's, `->>` for `->>`, or the planner will not use it.

Where the same path is filtered on constantly, promoting it to a real column (a generated one, if it should stay derived from the document) is usually better still: it can be constrained, it carries statistics of its own, and it does not re-parse the document. That is a schema change, so the expression index comes first.

A **GIN** index is the other family, and not this finding's subject. It answers containment and existence across the whole document, not equality on one extracted path, and `jsonb_path_ops` narrows it further. A containment question written as an extraction is better rewritten as containment and served by a GIN index.)text";

// One JSON path comparison of a filter: the column, `->` or `->>`, the key in
// single quotes, then a comparison operator (a cast to text, closing
// parentheses and a cast of the whole path may stand between). Containment and existence tests have
// no such operator and do not match.
const RE2& json_path_pattern() {
  // Being a local static, the pattern is compiled once, on the first call. Its four groups are the
  // column, the arrow, the key and a cast of the whole path. In "((data ->> 'n'::text)::integer) >
  // 5" they capture data, ->>, n and ::integer; the ::text right after the key is matched but not
  // captured. A path of two steps has a second arrow where the comparison should stand, so it does
  // not match.
  static const RE2 JSON_PATH_PATTERN(
      R"re(\(*\s*([A-Za-z_][A-Za-z0-9_]*)\s*(->>|->)\s*'([^']*)'(?:::text)?\s*\)*((?:::[a-z_][a-z0-9_ ]*)?)\s*\)*\s*(?:=|<>|!=|<|>|<=|>=|~~|LIKE))re");
  return JSON_PATH_PATTERN;
}

// "data ->> 'status'" for every path the filter compares, each once, in
// bytewise order.
std::vector<std::string> json_path_expressions(std::string_view filter) {
  std::vector<std::string> expressions;
  // This view is moved past each match as the loop runs, so every comparison is met once and the
  // loop ends when the remainder holds no further match. The filter text itself is not copied and
  // must outlive the loop.
  re2::StringPiece rest(filter.data(), filter.size());
  std::string column;
  std::string op;
  std::string key;
  std::string cast;
  while (RE2::FindAndConsume(&rest, json_path_pattern(), &column, &op, &key, &cast)) {
    // A comparison made on a cast of the path needs the index on the cast.
    const std::string_view type = util::trim(cast);
    if (type.empty()) {
      expressions.push_back(fmt::format("{} {} '{}'", column, op, key));
    } else {
      // The parentheses keep the cast on the whole path and not on the key: data, ->>, n and
      // ::integer become (data ->> 'n')::integer. An index on the bare text path would not serve a
      // comparison made on the integer.
      expressions.push_back(fmt::format("({} {} '{}'){}", column, op, key, type));
    }
  }
  // The call to unique removes only neighbouring repeats, so the list must be sorted first. A
  // filter that compares one path twice, say for a lower and an upper bound, then leads to one
  // expression and one finding.
  std::ranges::sort(expressions);
  const auto repeats = std::ranges::unique(expressions);
  expressions.erase(repeats.begin(), repeats.end());
  return expressions;
}

// Goes from scan to filter text to path expressions, and reports each expression for which the
// scanned table has no index. One scan can therefore give several findings, one for each path it
// compares.
class JsonPathFilter final : public Rule {
 public:
  std::string_view id() const override { return "json-path-filter"; }
  RuleContext required_context() const override { return RuleContext::with_schema; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return JSON_PATH_FILTER_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    if (input.schema == nullptr) return {};
    std::vector<Finding> findings =
        each_node(input, [&](const PlanNode& node) { return check(input, node); });
    drop_repeated_proposals(findings);
    return findings;
  }

 private:
  std::vector<Finding> check(const RuleInput& input, const PlanNode& node) const {
    if (node.kind != NodeKind::seq_scan && node.kind != NodeKind::bitmap_heap_scan) return {};
    if (!node.detail->filter) return {};
    // This figure is used as a total over all loops, while the removed rows are an average for one
    // loop, so only the latter is multiplied below. A missing figure counts as zero.
    const double kept = input.derived.nodes[node.id].actual_rows_total.value_or(0);
    const double loops = node.actual ? node.actual->loops : 1.0;
    // With 200 rows kept in total and 450 removed in each of 4 loops, the scan read 200 + 450 * 4
    // = 2000 rows. Scans that read fewer than 1000 are not reported, which also drops nodes for
    // which the plan holds no measured rows, since their sum is zero.
    const double read = kept + node.detail->rows_removed_by_filter.value_or(0) * loops;
    // Figures that overflowed would only print as "inf" in the finding.
    if (!std::isfinite(read) || read < 1000) return {};
    const Relation* relation = node_relation(input, node);
    if (relation == nullptr) return {};
    std::vector<Finding> findings;
    for (const std::string& expression : json_path_expressions(*node.detail->filter)) {
      // The index is looked for on the table that was scanned, but the finding is built for its
      // partition root, where a new index would go.
      if (schema::find_expression_index(*relation, expression) != nullptr) continue;
      findings.push_back(
          finding(input, node, partition_root(*input.schema, *relation), expression, read));
    }
    return findings;
  }

  // The relation passed in is already the partition root, so the indexes listed as evidence are
  // those of the root, while the row figure and the severity belong to the single scan.
  Finding finding(const RuleInput& input, const PlanNode& node, const Relation& relation,
                  const std::string& expression, double read) const {
    std::vector<std::string> expression_indexes;
    for (const schema::Index& index : relation.indexes) {
      // An opening parenthesis in the first key marks it as an expression: lower(email) is listed
      // and email is not. The list is evidence for the reader only and does not decide whether the
      // finding is made.
      if (!index.columns.empty() && index.columns.front().find('(') != std::string::npos) {
        expression_indexes.push_back(index.name);
      }
    }
    // The statement needs two pairs of parentheses, the outer for the index's column list and the
    // inner because PostgreSQL wants an expression there enclosed. A plain path gives ((data ->>
    // 'status')), and one with a cast gives (((data ->> 'n')::integer)).
    return Finding{
        .rule_id = id(),
        .severity = severity_for_time_share(input, node.id, Severity::medium),
        .confidence = Confidence::certain,
        .node = node.id,
        .texts =
            FindingTexts{
                .title =
                    fmt::format("{} is extracted from JSON on every one of {} rows, and no index "
                                "covers it",
                                expression, fixed(read, 0)),
                .detail = fmt::format(
                    "The filter compares `{}`, which is a function of the column "
                    "rather than the column, so a plain index on it cannot be used and the scan "
                    "reads everything. No index in the schema is on this expression. {}",
                    expression, source_note(input.schema->source)),
                .evidence = {make_evidence("relation", schema::qualified_relation_name(relation)),
                             make_evidence("expression", expression),
                             make_evidence("rows read", fixed(read, 0)),
                             make_evidence("existing expression indexes",
                                           expression_indexes.empty()
                                               ? std::string("none")
                                               : joined(expression_indexes, ", "))}},
        .remedy =
            Remedy{.action =
                       "Index the expression exactly as the query writes it. If this "
                       "path is filtered on constantly, a generated column carrying it is better "
                       "still — it can be constrained and it does not re-parse the document.",
                   .sql = create_index_statement(relation, fmt::format("(({}))", expression))},
    };
  }
};

constexpr std::string_view MISSING_INDEX_EXPLANATION =
    R"text(A sequential scan that discards most of what it reads would be an index seek if a suitable index existed. With the schema in hand, trob can check whether one does, and when none is found that is a fact rather than a suggestion — which is why this finding is Certain where its plan-only counterparts are Speculative.

The proposed column order is the substance of the advice. A b-tree seeks on a prefix of equality matches and can then range-scan one further column, so the equality columns must lead and a range column can only come last; an index with the right columns in the wrong order is frequently no better than none.

An index is proposed only for a scan that keeps at most a tenth of the rows it reads. Past that share, reading the table in order is cheaper than seeking an index entry and fetching its row one at a time, so the planner would not use the index and it would only cost writes.

A proposal is only as good as the share of rows its own columns discard. Where the b-tree would serve every condition of the filter, the plan's figures are that share. Where other conditions stand beside them (a containment test, a function of a column), the plan shows only what all of them keep together: the b-tree is then proposed only where the snapshot's statistics show its equality columns discarding most rows, and a `@>` containment test on a jsonb column gets the index kind that serves it, a GIN index with `jsonb_path_ops`, as Likely, since which condition does the discarding cannot be read from the plan. An index on a partition goes on its partitioned table, once for all the partitions the plan scans, and without CONCURRENTLY, which a partitioned table refuses.

What the schema alone cannot tell is how much the index will help: that takes statistics — row counts, selectivity, distribution. From a declared schema the finding says that an index is absent, not how large the win would be.

The false positive that remains is drift. A declared schema proves what is declared, the database may carry an index the repository does not, and a snapshot of the live database (`trob snapshot`) settles that.)text";

// The largest share of the rows read that a scan may keep for an index on its
// filter to be worth proposing.
constexpr double MOST_SELECTIVE_SHARE = 0.1;

// A scan is first reduced to a Candidate, whose predicate is then read twice, as a list of columns
// and as a list of terms. Together with the statistics these decide whether a b-tree, a GIN index
// or nothing is proposed, and how confident the finding sounds.
class MissingIndex final : public Rule {
 public:
  std::string_view id() const override { return "missing-index"; }
  RuleContext required_context() const override { return RuleContext::with_schema; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return MISSING_INDEX_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    if (input.schema == nullptr) return {};
    // The partitions a plan scans ask for one index on their partitioned
    // table: the first scan's finding proposes it, the others point there.
    std::map<std::string, std::string> on_partitioned;
    // The lambda keeps state between nodes through the map, so it relies on each_node calling it
    // in order: the scan met first is the one that keeps the statement.
    return each_node(input, [&](const PlanNode& node) {
      std::optional<Finding> finding = check(input, node);
      // The pointer is null whenever there is no finding, so the test below also protects the
      // dereference of the finding.
      const Relation* read = finding ? node_relation(input, node) : nullptr;
      // The address comparison holds for partitions only, because partition_root returns the
      // relation itself when nothing stands above it. Two scans of the same ordinary table
      // therefore each keep their own statement.
      if (read != nullptr && &partition_root(*input.schema, *read) != read) {
        // The key is the full statement, so partitions that need different columns stay apart. An
        // existing entry is left unchanged, which keeps the label of the first scan. The
        // dereferences depend on check filling in both the remedy and its SQL in every finding it
        // returns.
        const auto [first, inserted] =
            on_partitioned.try_emplace(*finding->remedy->sql, model::node_target_label(node));
        if (!inserted) {
          // Only the remedy is replaced. The finding stays, because its row figures and severity
          // describe this scan and not the first one.
          finding->remedy = Remedy{
              .action = fmt::format("The index proposed for {} serves this scan too: made on "
                                    "the partitioned table, it reaches every partition.",
                                    first->second),
              .sql = std::nullopt};
        }
      }
      return at_most_one(std::move(finding));
    });
  }

 private:
  // A scan that read rows only to throw them away, and the predicate that
  // threw them.
  struct Candidate {
    // Through an index (or bitmap) that answered part of the predicate.
    bool partial_index = false;
    // Everything a better index would have to answer: the filter alone for a sequential scan,
    // otherwise the index condition and the filter joined by AND. The proposed columns are read
    // from this text.
    std::string predicate;
    // Empty for a sequential scan, and used only in the wording for a scan that went through an
    // index.
    std::string condition;
    std::string filter;
    // For a sequential scan these three are totals over all loops, and rows_read is the sum of the
    // other two.
    double rows_read = 0;
    double rows_kept = 0;
    double rows_removed = 0;
  };

  // Two routes lead to a candidate. A sequential scan is measured and filtered here, against
  // limits on size and share; the other scan kinds take their figures from discards_evidence and
  // are not held to those limits here. Any other node yields nothing.
  static std::optional<Candidate> candidate(const RuleInput& input, const PlanNode& node) {
    if (node.kind == NodeKind::seq_scan) {
      if (!node.detail->filter) return std::nullopt;
      const double kept = input.derived.nodes[node.id].actual_rows_total.value_or(0);
      // Rows Removed by Filter is a per-loop average, like the actual rows.
      const double loops = node.actual ? node.actual->loops : 1.0;
      // With 3 loops, 2000 rows removed in each and 40 kept in total, removed is 6000 and read is
      // 6040. Leaving out the loops would give 2040 and understate what the scan threw away.
      const double removed = node.detail->rows_removed_by_filter.value_or(0) * loops;
      const double read = kept + removed;
      // Figures that overflowed would only print as "inf" in the finding.
      if (!std::isfinite(read) || read < 1000) return std::nullopt;
      if (!(removed > 0)) return std::nullopt;
      // Past a tenth of the table, reading it in order beats seeking an
      // index row by row, and the planner would not use the index.
      if (!(kept <= read * MOST_SELECTIVE_SHARE)) return std::nullopt;
      // The bound is inclusive: of 10000 rows read, 1000 kept still qualifies and 1001 does not.
      return Candidate{.partial_index = false,
                       .predicate = *node.detail->filter,
                       .condition = {},
                       .filter = *node.detail->filter,
                       .rows_read = read,
                       .rows_kept = kept,
                       .rows_removed = removed};
    }
    if (node.kind != NodeKind::index_scan && node.kind != NodeKind::bitmap_heap_scan) {
      return std::nullopt;
    }
    std::optional<DiscardsEvidence> d = discards_evidence(input, node);
    if (!d) return std::nullopt;
    // The order of the members matters. Initialisers run from top to bottom, so the predicate is
    // built from the condition and the filter before both are moved out; placed after them, it
    // would be formatted from strings already moved from.
    return Candidate{.partial_index = true,
                     .predicate = fmt::format("{} AND {}", d->condition, d->filter),
                     .condition = std::move(d->condition),
                     .filter = std::move(d->filter),
                     .rows_read = d->rows_read,
                     .rows_kept = d->rows_kept,
                     .rows_removed = d->rows_removed};
  }

  // A bitmap heap scan names no index itself; its bitmap index scan does.
  static std::string index_used(const RuleInput& input, const PlanNode& node) {
    if (node.target && node.target->index) return *node.target->index;
    // Only direct children are searched and the first one that names an index wins. Where the
    // index scans lie deeper, as under a node that combines several bitmaps, the phrase below
    // stands in and still reads well as the subject of the title.
    for (const NodeId child : node.children) {
      const PlanNode& c = input.plan.nodes[child];
      if (c.target && c.target->index) return *c.target->index;
    }
    return "the index used";
  }

  // How many rows an equality seek on the leading column would read; empty
  // when the schema carries no row count or distinct count for it.
  static std::vector<Evidence> statistics_evidence(const Relation& relation,
                                                   std::string_view leading) {
    if (!relation.stats || !relation.stats->estimated_rows) return {};
    const double rows = *relation.stats->estimated_rows;
    // The row estimate is multiplied and divided by below, so zero or less ends the attempt.
    if (!(rows > 0)) return {};
    const schema::Column* column = schema::find_column(relation, leading);
    if (column == nullptr || !column->stats || !column->stats->n_distinct) return {};
    const double n_distinct = *column->stats->n_distinct;
    // PostgreSQL uses zero for a number of distinct values that is unknown. Carried on, it would
    // be raised to one by the guard below and claim that a single value fills the table.
    if (n_distinct == 0) return {};
    // A negative count is minus the share of distinct values among the rows.
    const double distinct = n_distinct > 0 ? n_distinct : -n_distinct * rows;
    // A negative share of a small table can come out below one distinct value; the floor keeps the
    // rows per value from exceeding the rows of the table.
    const double per_value = rows / std::max(distinct, 1.0);
    return {
        make_evidence("table rows", fixed(rows, 0)),
        make_evidence(fmt::format("distinct {}", column->name), fixed(distinct, 0)),
        make_evidence("rows per value",
                      fmt::format("{} — an equality seek would read about {}% of the table",
                                  fixed(per_value, 0), fixed(per_value / rows * 100, 2))),
    };
  }

  static std::string action_text(const RuleInput& input, bool sized, std::string_view leading,
                                 std::string_view qualified) {
    // Being sized means that statistics_evidence returned something, so the figures already stand
    // in the evidence and the advice need not excuse their absence. The two texts below tell apart
    // a source that could have had the column's statistics and one that has none.
    if (sized) {
      return "Create the index below. Equality columns lead so the b-tree can seek on them; a "
             "range column can only be last.";
    }
    if (has_statistics(input.schema->source.kind)) {
      return fmt::format(
          "Create the index below — equality columns lead so the b-tree can seek on them, and a "
          "range column can only be last. The snapshot carries no statistics for {}, so trob "
          "cannot size the benefit; `analyze {}` would give it some.",
          leading, qualified);
    }
    return "Create the index below — equality columns lead so the b-tree can seek on them, and a "
           "range column can only be last. The schema read has no statistics, so trob cannot size "
           "the benefit; a live source would.";
  }

  // The share of the rows that the equality columns' own conditions keep, by
  // the snapshot's distinct counts taken as independent; absent where a
  // column has no such count or a range condition is among them (the
  // snapshot carries no histogram to judge one by).
  static std::optional<double> statistics_share(const Relation& relation,
                                                const std::vector<PredicateTerm>& terms,
                                                const std::vector<std::string>& columns) {
    if (!relation.stats || !relation.stats->estimated_rows) return std::nullopt;
    const double rows = *relation.stats->estimated_rows;
    // Without columns the product below would stay at 1 and look like a condition that keeps every
    // row; an absent value says instead that nothing is known.
    if (!(rows > 0) || columns.empty()) return std::nullopt;
    // Starts from all rows and is divided by the distinct count of each column. Counts of 20 and
    // 100 give 1 / 20 / 100 = 0.0005, well under the limit of a tenth, while a single column with
    // 5 values gives 0.2 and misses it.
    double share = 1;
    for (const std::string& name : columns) {
      const bool equality = std::ranges::any_of(terms, [&](const PredicateTerm& term) {
        return term.kind == PredicateTerm::Kind::equality && term.column == name;
      });
      // One column without an equality term makes the whole share unknown. Leaving that column out
      // instead would give a figure for a narrower set of conditions than the index is proposed
      // for.
      if (!equality) return std::nullopt;
      const schema::Column* column = schema::find_column(relation, name);
      if (column == nullptr || !column->stats || !column->stats->n_distinct) return std::nullopt;
      const double n_distinct = *column->stats->n_distinct;
      if (n_distinct == 0) return std::nullopt;
      const double distinct = n_distinct > 0 ? n_distinct : -n_distinct * rows;
      share /= std::max(distinct, 1.0);
    }
    return share;
  }

  // The GIN index that answers a containment test of the predicate, when the
  // column's type says which one does: jsonb_path_ops for a jsonb document,
  // the default operator class for an array. Null when no term is such a
  // test, or the relation already has a GIN index leading with the column.
  struct GinProposal {
    // Taken from the schema's column and not from the predicate, since it replaces the list of
    // predicate columns in the finding's text.
    std::string column;
    // What follows the table name in the statement, such as "using gin (tags)" for an array or
    // "using gin (payload jsonb_path_ops)" for a jsonb column.
    std::string body;
  };
  static std::optional<GinProposal> gin_proposal(const Relation& read,
                                                 const std::vector<PredicateTerm>& terms) {
    for (const PredicateTerm& term : terms) {
      // Terms that do not fit are passed over instead of ending the search, here and below, so a
      // column that is unknown or already indexed does not hide a later containment test. The
      // first term that fits is the one proposed.
      if (term.kind != PredicateTerm::Kind::containment || !term.column) continue;
      const schema::Column* column = schema::find_column(read, *term.column);
      if (column == nullptr) continue;
      const std::string_view type = column->type_name;
      std::string opclass;
      // The operator class starts with a space because it is written straight after the column
      // name. For an array it stays empty, which selects the default class. Other types are
      // skipped, since the type name does not say which GIN index would serve them.
      if (type == "jsonb") {
        opclass = " jsonb_path_ops";
      } else if (!type.ends_with("[]")) {
        continue;
      }
      const schema::NamePart written = schema::read_written_name(*term.column).name;
      // A partial GIN index does not count as serving the test, because it holds only the rows its
      // own predicate admits.
      const bool indexed = std::ranges::any_of(read.indexes, [&](const schema::Index& index) {
        return index.method == "gin" && !index.predicate && !index.columns.empty() &&
               schema::identifier_matches(index.columns.front(), written);
      });
      if (indexed) continue;
      return GinProposal{column->name, fmt::format("using gin ({}{})",
                                                   sql_quoted_identifier(column->name), opclass)};
    }
    return std::nullopt;
  }

  // One index serves a foreign key whose columns lead it: where the
  // proposal does, the foreign key's own proposal is not needed beside it.
  static std::string foreign_key_note(const Relation& read,
                                      const std::vector<std::string>& columns) {
    for (const schema::Constraint& constraint : read.constraints) {
      if (constraint.kind != schema::ConstraintKind::foreign_key) continue;
      const std::size_t k = constraint.columns.size();
      // Only a key narrower than the proposal is of interest. A proposal of a single column, which
      // includes every GIN proposal, can therefore never get this note.
      if (k == 0 || k >= columns.size()) continue;
      // A key that already has an index raises no finding of its own, so there would be no
      // separate proposal to call unneeded.
      if (schema::find_index_leading_with(read, constraint.columns) != nullptr) continue;
      // The key's columns must fill the first k places of the proposal, in whatever order. For a
      // proposal on (b, a, c), the key (a, b) qualifies because the first two places hold both,
      // while (a, c) does not because c comes third.
      const bool leads = std::ranges::all_of(constraint.columns, [&](const std::string& name) {
        return std::find(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(k), name) !=
               columns.begin() + static_cast<std::ptrdiff_t>(k);
      });
      if (!leads) continue;
      // Returns at the first key that qualifies, so the note names at most one even when several
      // would benefit.
      return fmt::format(
          " It also serves the foreign key on ({}), which has no index of its own: this one "
          "index does for both, and the foreign key's separate proposal is not needed.",
          joined(constraint.columns, ", "));
    }
    return {};
  }

  // The steps narrow down from cheap to costly: is the scan wasteful, is its table known, do the
  // columns belong to it, would the index help, does one exist already. Only then is any text
  // built. Lookups of existing indexes and statistics use the scanned table, while names and
  // statements use its partition root.
  std::optional<Finding> check(const RuleInput& input, const PlanNode& node) const {
    const std::optional<Candidate> c = candidate(input, node);
    if (!c) return std::nullopt;
    const Relation* read = node_relation(input, node);
    if (read == nullptr) return std::nullopt;
    std::vector<std::string> columns = split_predicate_columns(c->predicate);
    // A column the relation lacks means the plan's table is another one of
    // that name: no proposal beats one on the wrong table.
    if (!read->columns.empty() && !std::ranges::all_of(columns, [&](const std::string& name) {
          return schema::find_column(*read, name) != nullptr;
        })) {
      return std::nullopt;
    }
    const std::vector<PredicateTerm> terms = read_predicate_terms(c->predicate);
    // Where the b-tree would serve every condition, the plan's own figures
    // say what it would keep. Where other conditions stand beside them, what
    // the b-tree's columns keep alone is only known from statistics.
    const bool whole = std::ranges::all_of(terms, [](const PredicateTerm& term) {
      return term.column && (term.kind == PredicateTerm::Kind::equality ||
                             term.kind == PredicateTerm::Kind::range);
    });
    // Records what the expected benefit rests on. The first two values lead to a certain finding
    // with plain advice, the last to a likely one whose advice is hedged and asks for
    // confirmation.
    enum class Judged { by_plan, by_statistics, not_known };
    Judged judged = Judged::by_plan;
    std::optional<GinProposal> gin;
    if (!whole) {
      // The b-tree is tried first, so it wins over a GIN index when its own columns are selective
      // enough. Take an equality beside a containment test: with 50 distinct values the share is
      // 0.02 and the b-tree is proposed; with 4 it is 0.25, and the containment test gets its
      // chance.
      const std::optional<double> share = statistics_share(*read, terms, columns);
      if (share && *share <= MOST_SELECTIVE_SHARE) {
        judged = Judged::by_statistics;
      } else if ((gin = gin_proposal(*read, terms))) {
        judged = Judged::not_known;
        // From here on the finding is about the GIN column alone. The replaced list feeds the
        // title, the evidence and the notes, so keeping the b-tree's columns would describe an
        // index other than the one in the statement.
        columns = {gin->column};
      } else if (share) {
        // The columns' own conditions keep most of the rows.
        return std::nullopt;
      } else {
        // With neither a share nor a containment test to go by, the b-tree is still proposed, but
        // on condition that its columns discard most rows by themselves.
        judged = Judged::not_known;
      }
    }
    // The code below takes the first element of the list, which would be undefined for an empty
    // one.
    if (columns.empty()) return std::nullopt;
    // The search is skipped for a GIN proposal: gin_proposal has already looked for an index of
    // that kind, and a b-tree leading with the same column does not answer containment.
    if (!gin && schema::find_index_leading_with(*read, columns) != nullptr) return std::nullopt;

    // The index goes on the partitioned table, where it reaches every
    // partition.
    const Relation& relation = partition_root(*input.schema, *read);
    const std::string qualified = schema::qualified_relation_name(relation);
    const std::string column_list = joined(columns, ", ");
    const std::string note = source_note(input.schema->source);
    // Figures for an equality seek say nothing about a containment test, so a GIN proposal carries
    // none. They come from the scanned table, which for a partition means its own row count and
    // not that of the whole partitioned table.
    std::vector<Evidence> statistics =
        gin ? std::vector<Evidence>{} : statistics_evidence(*read, columns.front());
    const bool sized = !statistics.empty();

    std::vector<Evidence> evidence = {
        make_evidence("relation", qualified),
        make_evidence("predicate columns", column_list),
        make_evidence("existing indexes", existing_indexes(*read)),
        make_evidence("rows read", fixed(c->rows_read, 0)),
        make_evidence("rows kept", fixed(c->rows_kept, 0)),
    };
    // The entries are moved out here, which is why sized was worked out beforehand and the list is
    // not consulted again.
    for (Evidence& e : statistics) evidence.push_back(std::move(e));

    std::string title;
    std::string detail;
    if (c->partial_index) {
      title = fmt::format(
          "{} answers only part of this predicate — {} of {} rows are fetched and then discarded",
          index_used(input, node), fixed(c->rows_removed, 0), fixed(c->rows_read, 0));
      detail = fmt::format(
          "The index answered `{}` and narrowed the search, but does not carry the columns in "
          "`{}` — so that test only runs after each row is fetched from the heap, and {} of {} "
          "fetches are wasted to return {} rows. No index in the schema leads with ({}), which is "
          "the order that would let one seek on both parts. {}",
          c->condition, c->filter, fixed(c->rows_removed, 0), fixed(c->rows_read, 0),
          fixed(c->rows_kept, 0), column_list, note);
    } else {
      // The share is that of rows thrown away: 9900 removed of 10000 read prints as 99%. The
      // division is sound because a sequential scan becomes a candidate only when it read at least
      // 1000 rows.
      title = fmt::format("No index on {} covers ({}) — the scan discards {}% of what it reads",
                          qualified, column_list, fixed(c->rows_removed / c->rows_read * 100, 0));
      detail = fmt::format(
          "The scan reads {} rows and keeps {}. No index in the schema {} ({}), so the "
          "filter can only be applied after reading everything. {}",
          fixed(c->rows_read, 0), fixed(c->rows_kept, 0),
          gin ? "answers the containment test on" : "leads with", column_list, note);
    }
    std::string action;
    if (gin) {
      // The operator class in the body marks a jsonb column, and the sentence about it is added
      // only then; an array uses the default class and has no such choice to explain.
      action = fmt::format(
          "Create the index below: `@>` is answered by a GIN index, not a b-tree{}. The plan "
          "shows only that the whole filter keeps {}% of what it reads, not which of its "
          "conditions discards the rest; the containment test is the one no index of the table "
          "serves. Confirm with EXPLAIN (ANALYZE) once it exists.",
          gin->body.find("jsonb_path_ops") != std::string::npos
              ? ", and jsonb_path_ops keeps it smaller than the default jsonb_ops, which only the "
                "key-existence operators need"
              : "",
          fixed(c->rows_kept / c->rows_read * 100, 1));
    } else if (judged == Judged::not_known) {
      // Reached when no share could be worked out and no GIN index fits. The percentage is what
      // all conditions keep together, so it must not be presented as the effect of the proposed
      // columns.
      action = fmt::format(
          "Create the index below only if the condition on ({}) discards most of the rows by "
          "itself: the filter also tests conditions this index does not serve, and the plan shows "
          "only what they keep together ({}%). {} Confirm with EXPLAIN (ANALYZE) once it exists.",
          column_list, fixed(c->rows_kept / c->rows_read * 100, 1),
          has_statistics(input.schema->source.kind)
              ? "The snapshot's statistics give no share for a range condition."
              : "A declared schema carries no statistics to judge it by.");
    } else {
      action = action_text(input, sized, columns.front(), qualified);
    }
    // Both notes are either empty or begin with a space, so they can be appended to any of the
    // action texts above without a test.
    action += foreign_key_note(*read, columns);
    action += partitioned_note(relation);
    // The remedy holds SQL on every path, which evaluate counts on when it groups the scans of
    // partitions by statement.
    return Finding{
        .rule_id = id(),
        .severity = severity_for_time_share(input, node.id, Severity::medium),
        .confidence = judged == Judged::not_known ? Confidence::likely : Confidence::certain,
        .node = node.id,
        .texts = FindingTexts{.title = std::move(title),
                              .detail = std::move(detail),
                              .evidence = std::move(evidence)},
        .remedy = Remedy{.action = std::move(action),
                         .sql = gin ? create_index_statement(relation, gin->body)
                                    : create_index_sql(relation, columns)},
    };
  }
};

constexpr std::string_view REDUNDANT_INDEX_EXPLANATION =
    R"text(A b-tree on `(a)` answers nothing that a b-tree on `(a, b)` does not, so keeping both costs write throughput and disk for no read benefit — every insert, update, and delete maintains both.

Several cases are left alone, because in each the shorter index earns its keep: a **partial** index (its predicate is part of what it offers, and it may be far smaller), a **unique** index (it carries a constraint that the longer one does not), an index of a different **access method** (a GIN and a b-tree answer different questions), and one whose **operator class or collation** differs from the longer one's (under a non-C collation only a `text_pattern_ops` index serves `LIKE 'prefix%'`). Where the schema does not say which operator classes and collations an index uses, it is compared with none. An index the analysed plan scans is never reported: the plan shows it in use. A plain index with the same keys as a unique one is reported, since the unique index answers everything it does.

Dropping an index is a one-way door in production. Verify against `pg_stat_user_indexes` that the shorter one is genuinely unused before dropping it: this rule reasons from shape, not from usage, and a live source is what supplies usage.)text";

// Compares each index with the others of the same relation and reports those that a further one
// makes needless. An index on a partition is judged on that partition, without going up to its
// root.
class RedundantIndex final : public Rule {
 public:
  std::string_view id() const override { return "redundant-index"; }
  RuleContext required_context() const override { return RuleContext::with_schema; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return REDUNDANT_INDEX_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    if (input.schema == nullptr) return {};
    // An index the plan reads is in use, whatever its shape says.
    const std::set<const schema::Index*> scanned = plan_scanned_indexes(input.plan, *input.schema);
    return each_plan_relation(input, [&](const Relation& relation) {
      std::vector<Finding> findings;
      for (const schema::Index& index : relation.indexes) {
        // The set holds addresses of indexes inside the schema, so membership is a test of
        // identity. It works because the loop takes each index by reference from that same schema;
        // a copy would have another address and never be found.
        if (scanned.contains(&index)) continue;
        if (std::optional<Finding> finding = check(input, relation, index)) {
          findings.push_back(std::move(*finding));
        }
      }
      return findings;
    });
  }

 private:
  std::optional<Finding> check(const RuleInput& input, const Relation& relation,
                               const schema::Index& a) const {
    // Reported once, against the first index that covers it; of two equal
    // indexes, the later one is the copy.
    const auto b = std::ranges::find_if(relation.indexes, [&](const schema::Index& other) {
      // Comparing addresses tells which of two equal indexes comes first, since both are elements
      // of the same list. Of three equal indexes the first stays unreported and the other two are
      // reported against it. Without this test equal indexes could accuse each other, and
      // following both findings would leave no index at all.
      return schema::index_is_redundant_to(a, other) ||
             (&other < &a && schema::index_duplicates(a, other));
    });
    if (b == relation.indexes.end()) return std::nullopt;
    const std::string redundant = format_existing_index(a);
    const std::string covering = format_existing_index(*b);
    // Chooses only the wording. An index on (a) beside one on (a, b) has fewer keys and is called
    // a leading prefix; beside a unique index on (a) the counts agree and the two are said to have
    // the same keys.
    const bool same_keys = a.columns.size() == b->columns.size();
    // The statement asks for the usage count first and drops the index only after a comment
    // stating the condition, so it is meant to be read between the two steps and not run in one
    // go. The catalog lookup needs a schema name as text, so the default one fills in when the
    // relation has none; the drop keeps the name as the schema gave it.
    return Finding{
        .rule_id = id(),
        .severity = Severity::low,
        .confidence = Confidence::certain,
        .node = std::nullopt,
        .texts =
            FindingTexts{
                .title =
                    fmt::format("Index {} is redundant — {} already covers it", a.name, b->name),
                .detail =
                    same_keys
                        ? fmt::format("`{}` has the same keys as `{}`{}, so it answers nothing the "
                                      "other index does not, while every write maintains both. {}",
                                      redundant, covering, b->unique ? ", which is unique" : "",
                                      source_note(input.schema->source))
                        : fmt::format("`{}` is a leading prefix of `{}`, so it answers nothing the "
                                      "longer index does not, while every write maintains both. {}",
                                      redundant, covering, source_note(input.schema->source)),
                .evidence = {make_evidence("redundant", redundant),
                             make_evidence("covered by", covering),
                             make_evidence("relation", schema::qualified_relation_name(relation))}},
        .remedy =
            Remedy{.action =
                       "Confirm it is genuinely unused before dropping — this reasons from shape, "
                       "not from usage, and dropping an index in production is a one-way door.",
                   .sql = fmt::format(
                       "select idx_scan from pg_stat_user_indexes where schemaname = {} and "
                       "indexrelname = {};\n-- if idx_scan is 0 and has been since the last "
                       "reset:\ndrop index concurrently {};",
                       sql_string_literal(
                           relation.schema.value_or(std::string(schema::DEFAULT_SCHEMA))),
                       sql_string_literal(a.name), sql_relation_name(relation.schema, a.name))},
    };
  }
};

constexpr std::string_view TABLE_WITHOUT_PRIMARY_KEY_EXPLANATION =
    R"text(A table with no primary key has no guaranteed way to address a single row. That blocks more than one would first think: logical replication cannot replicate updates or deletes without a replica identity, many ORMs and migration tools assume there is a key, and `ON CONFLICT` has no arbiter to use.

It also usually means that duplicate rows are possible — a data-quality problem that tends to be discovered late.

The finding is reported at low severity, and only for tables the plan actually touched. There are legitimate designs without a primary key (append-only event and audit tables, staging tables that are loaded and truncated), so it is a question rather than a defect.)text";

// Reports a table only after every other way of identifying its rows has been ruled out. It looks
// at the schema alone, and the plan merely decides which tables are asked about.
class TableWithoutPrimaryKey final : public Rule {
 public:
  std::string_view id() const override { return "table-without-primary-key"; }
  RuleContext required_context() const override { return RuleContext::with_schema; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return TABLE_WITHOUT_PRIMARY_KEY_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return each_plan_relation(
        input, [&](const Relation& relation) { return at_most_one(check(input, relation)); });
  }

 private:
  static bool has_constraint(const Relation& relation, schema::ConstraintKind kind) {
    return std::ranges::any_of(relation.constraints,
                               [&](const schema::Constraint& c) { return c.kind == kind; });
  }

  std::optional<Finding> check(const RuleInput& input, const Relation& relation) const {
    // A materialized view takes no constraints; a unique index is its key.
    if (relation.materialized_view) return std::nullopt;
    if (has_constraint(relation, schema::ConstraintKind::primary_key)) return std::nullopt;
    // With no columns listed there is no definition to judge, so the absence of a key proves
    // nothing about the table.
    if (relation.columns.empty()) return std::nullopt;
    if (has_constraint(relation, schema::ConstraintKind::unique)) return std::nullopt;
    // A unique index can be created without declaring a constraint, so it has to be looked for
    // separately; either one is taken as a key.
    if (std::ranges::any_of(relation.indexes, &schema::Index::unique)) return std::nullopt;
    const std::string qualified = schema::qualified_relation_name(relation);
    // There is no statement to offer, because the schema does not tell which columns identify a
    // row. The finding therefore ends in advice, at low severity.
    return Finding{
        .rule_id = id(),
        .severity = Severity::low,
        .confidence = Confidence::certain,
        .node = std::nullopt,
        .texts =
            FindingTexts{
                .title = fmt::format("{} declares no primary key", qualified),
                .detail = fmt::format(
                    "There is no primary key and no unique constraint, so no guaranteed way to "
                    "address a single row. Logical replication cannot replicate updates or deletes "
                    "without a replica identity, and duplicates are possible. Legitimate for an "
                    "append-only or staging table — a question rather than a defect. {}",
                    source_note(input.schema->source)),
                .evidence = {make_evidence("relation", qualified),
                             make_evidence("columns", fmt::format("{}", relation.columns.size())),
                             make_evidence("unique constraints", "none")}},
        .remedy =
            Remedy{
                .action =
                    "If rows should be individually addressable, add a primary "
                    "key. If this is deliberately an append-only table, no change is needed — but "
                    "check that logical replication does not need a replica identity for it.",
                .sql = std::nullopt},
    };
  }
};

}  // namespace

// Gives the names exactly as the nodes hold them, in node order and with repeats, and skips nodes
// that name no relation. Unlike plan_relations it consults no schema, so a name the schema lacks
// is included and two tables of one name in different schemas look the same.
std::vector<std::string> collect_node_relation_names(std::span<const model::PlanNode> nodes) {
  std::vector<std::string> names;
  for (const PlanNode& node : nodes) {
    if (node.target && node.target->name) names.push_back(*node.target->name);
  }
  return names;
}

// The rules are local statics, built on the first call and kept until the program ends, so the
// returned span and the pointers in it stay valid for every caller. Sharing one instance is
// possible because the rules have no data members and evaluate is const.
std::span<const Rule* const> schema_rules() {
  static const ForeignKeyWithoutIndex foreign_key_without_index;
  static const JsonPathFilter json_path_filter;
  static const MissingIndex missing_index;
  static const RedundantIndex redundant_index;
  static const TableWithoutPrimaryKey table_without_primary_key;
  // A new rule needs a static object above, an entry here and a larger size. If the size were
  // raised without an entry, the last element would be a null pointer that callers would then
  // dereference.
  static const std::array<const Rule*, 5> rules = {
      &foreign_key_without_index, &json_path_filter,          &missing_index,
      &redundant_index,           &table_without_primary_key,
  };
  return rules;
}

}  // namespace trob::advise
