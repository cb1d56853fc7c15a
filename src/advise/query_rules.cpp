/*
 * Judges a plan together with the query it belongs to and turns costly query forms into findings.
 * query_rules() hands out a fixed table of static rule objects without state; a caller runs
 * evaluate() on each with one RuleInput and gets back zero or more findings. Each rule starts from
 * the query shape held in the input's correlation and gives nothing without it. OFFSET and NOT IN
 * are judged from the shape alone; the other rules also need a plan node that bears the shape out,
 * and their finding points at that node. The schema is optional: where present, it makes some
 * remedies more exact.
 */
#include "advise/query_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "advise/index_expression.h"
#include "advise/predicate_operands.h"
#include "advise/schema_facts.h"
#include "advise/sql_names.h"
#include "schema/lookups.h"
#include "util/number.h"
#include "util/text.h"

namespace trob::advise {

namespace {

using model::NodeKind;
using model::PlanNode;

std::string fixed(double value, int decimals) { return util::format_figure(value, decimals); }

// Null when the plan came without a query, so each rule tests the result before reading it and
// then reports nothing. The pointer goes into the input's own correlation and holds only as long
// as that does.
const correlate::QueryShape* shape_of(const RuleInput& input) {
  return input.correlation != nullptr ? &input.correlation->shape : nullptr;
}

// Lets a rule that stops at its first hit write check() with an optional and still meet
// evaluate()'s vector result. The two rules that report once per predicate build their vector
// themselves.
std::vector<Finding> at_most_one(std::optional<Finding> finding) {
  std::vector<Finding> findings;
  if (finding) findings.push_back(std::move(*finding));
  return findings;
}

// A sequential scan that read enough rows to matter, or whose rows are not
// known (a plan without ANALYZE). What it read is what it returned and what
// its filter removed, both per loop, times the loops: a scan that reads
// 100,000 rows to return one costs as much as one that returns them all.
bool is_costly_seq_scan(const PlanNode& node) {
  if (node.kind != NodeKind::seq_scan) return false;
  if (!node.actual) return true;
  // A plan that lists no removed rows counts as 0 removed. With 10 rows returned and 40 removed
  // per loop over 20 loops, the scan read 50 * 20 = 1,000 rows and just counts as costly; with 0
  // loops the product is 0 and it does not.
  const double per_loop = node.actual->rows + node.detail->rows_removed_by_filter.value_or(0);
  return per_loop * node.actual->loops >= 1000;
}

// Any other scan pays for a filter it cannot hand to its index when it reads
// enough rows and throws most of them away: an index-only scan over a whole
// index, filtering on a function of its column, is as slow as it looks.
bool filters_most_of_what_it_reads(const PlanNode& node) {
  if (node.kind != NodeKind::index_scan && node.kind != NodeKind::index_only_scan &&
      node.kind != NodeKind::bitmap_heap_scan) {
    return false;
  }
  // The opposite default to the sequential scan: without measured rows there is no telling how
  // much the filter discards, so an unmeasured index or bitmap scan is not blamed.
  if (!node.actual || !node.detail->rows_removed_by_filter) return false;
  const double removed = *node.detail->rows_removed_by_filter;
  const double read = (node.actual->rows + removed) * node.actual->loops;
  // Returned and removed rows are both per loop, so they compare directly, while the volume test
  // needs the loops. One loop returning 100 rows and removing 900 reads 1,000 and qualifies; 500
  // against 500 does not, since more than half must be thrown away.
  return read >= 1000 && removed > node.actual->rows;
}

// The costly scan whose Filter holds the predicate, by the clauses the
// correlator attributed to it.
const PlanNode* scan_filtering_on(const RuleInput& input, std::string_view predicate) {
  // Returns the first match in the order the attributions are kept, as a pointer into the input's
  // plan. Null means that no costly scan filters on the predicate, and the callers then drop that
  // predicate without a finding.
  if (input.correlation == nullptr) return nullptr;
  for (const auto& [id, attributions] : input.correlation->attributions) {
    // The attributions are keyed by node id, and an id doubles as the node's position in
    // plan.nodes. The same holds for derived.nodes further down.
    const PlanNode& node = input.plan.nodes[id];
    if (!is_costly_seq_scan(node) && !filters_most_of_what_it_reads(node)) continue;
    // relation_of() reads the target and its name without a test of its own, so a scan must not
    // leave this function without both.
    if (!node.target || !node.target->name) continue;
    for (const correlate::Attribution& a : attributions) {
      // Only a Filter is work done row by row after reading; the same clause as an Index Cond is
      // already answered by the index. The predicate may be a part of a longer clause, but it has
      // to be spelled exactly as the clause spells it.
      if (a.condition_kind == "Filter" && a.clause.text.find(predicate) != std::string::npos) {
        return &node;
      }
    }
  }
  return nullptr;
}

// The scan must have a target with a name. The scans passed here come from scan_filtering_on(),
// which skips nodes that lack either.
std::string relation_of(const PlanNode& scan) {
  return sql_relation_name(scan.target->schema, *scan.target->name);
}

// The relation the scan reads, where a schema holds it.
const schema::Relation* scanned_relation(const RuleInput& input, const PlanNode& scan) {
  return input.schema != nullptr ? node_relation(*input.schema, scan) : nullptr;
}

// Without a schema, a scan under an Append may read a partition, whose
// index belongs on the partitioned table.
std::string partition_caution(const RuleInput& input, const PlanNode& scan) {
  // Empty when the schema knows the relation, because index_target() then names the partitioned
  // table already, and empty for a scan at the root of the plan. Otherwise the text starts with a
  // blank, so callers can append it straight to their last sentence.
  if (scanned_relation(input, scan) != nullptr || !scan.parent) return {};
  // Looks one level up only: a scan that has another node between itself and the Append gets no
  // caution.
  const NodeKind parent = input.plan.nodes[*scan.parent].kind;
  if (parent != NodeKind::append && parent != NodeKind::merge_append) return {};
  return fmt::format(
      " If {} is a partition, make the index on its partitioned table instead (without "
      "CONCURRENTLY, which a partitioned table refuses): it then reaches every partition.",
      relation_of(scan));
}

// The table an index proposed for the scan goes on: where the schema knows
// the scan reads a partition, the partitioned table above it, since an index
// made there reaches every partition.
std::string index_target(const RuleInput& input, const PlanNode& scan) {
  // The relation is non-null only when a schema was supplied, which is why input.schema can be
  // dereferenced here. Without one, the name falls back to what the plan gives for the scan, and
  // partition_caution() covers the case of a partition.
  if (const schema::Relation* relation = scanned_relation(input, scan)) {
    const schema::Relation& root = partition_root(*input.schema, *relation);
    return sql_relation_name(root.schema, root.name);
  }
  return relation_of(scan);
}

// The line breaks inside the raw string are part of the text that explanation() returns, so
// wrapping or indenting these paragraphs like code would change what the reader sees. The `text`
// delimiter lets the prose hold quotes and parentheses freely. The same goes for the other
// explanations below.
constexpr std::string_view CORRELATED_SELECT_LIST_SUBQUERY_EXPLANATION =
    R"text(A scalar subquery in the select list is evaluated once per output row. For 10 rows that is invisible; for 100,000 rows it is 100,000 executions of a query that the planner cannot merge into the main plan, each one a separate probe.

What makes each run cheap is an index on the column the subquery looks its rows up by: without one every run scans the table. A LATERAL join does not by itself change the count — a correlated LATERAL subquery is still run once per outer row, as measured — but written as a plain join against a grouped subquery the same work becomes one pass the planner can hash. When the schema is supplied and shows no index leading with the correlation column, the finding names that index.

A rewrite changes the meaning in one respect. A scalar subquery that finds no row yields NULL, while an inner join drops the outer row altogether; a LEFT JOIN keeps the row and its NULL, and so preserves the behaviour.)text";

// A subplan that took more than half of the execution time costs whatever
// its loops: a few runs of a scan over a large table are as bad as many cheap
// ones.
bool takes_most_of_the_time(const RuleInput& input, const PlanNode& node) {
  const std::optional<double> inclusive = input.derived.nodes[node.id].inclusive_ms;
  // A missing or zero execution time makes the share meaningless, so the answer is no and the loop
  // count alone decides about the subplan.
  if (!inclusive || !input.plan.execution_time_ms || !(*input.plan.execution_time_ms > 0)) {
    return false;
  }
  // Doubling one side avoids a division. 600 ms out of 1,000 gives 1,200 > 1,000 and counts;
  // exactly 500 ms does not.
  return *inclusive * 2 > *input.plan.execution_time_ms;
}

// The two fields are in different states: `relation` comes from sql_relation_name() and goes into
// a statement as it is, while `column` is the bare name, which must pass through
// sql_quoted_identifier() before it enters SQL but reads naturally in prose.
struct MissingLookupIndex {
  std::string relation;  // as a statement names it
  std::string column;
};

// The column a correlated subplan looks its rows up by, on a table of the
// schema that has no index leading with it: the first scan below the subplan
// whose condition compares one of its columns with a value from outside.
std::optional<MissingLookupIndex> missing_lookup_index(const RuleInput& input,
                                                       const PlanNode& subplan) {
  // An empty result covers several cases: no schema, no lookup column found, or a column that an
  // index already leads with. The caller cannot tell them apart and falls back to its general
  // advice for each.
  if (input.schema == nullptr) return std::nullopt;
  // Collects the subplan and everything below it, depth first, with a stack instead of recursion.
  // The subplan itself is included because it may be the scan.
  std::vector<model::NodeId> stack = {subplan.id};
  std::vector<model::NodeId> order;
  while (!stack.empty()) {
    const model::NodeId id = stack.back();
    stack.pop_back();
    order.push_back(id);
    const auto& children = input.plan.nodes[id].children;
    // Children are pushed last to first so that the first child is popped next, which keeps the
    // order of the plan. If node 5 has children 6 and 9, and 6 has child 7, the order becomes 5,
    // 6, 7, 9.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  for (const model::NodeId id : order) {
    const PlanNode& scan = input.plan.nodes[id];
    if (!scan.target || !scan.target->name) continue;
    // Names that mark a column as the scan's own. For a scan of `lines` with the alias `l`, the
    // condition `(l.order_id = o.id)` has `o` outside this list, so `order_id` is what the
    // subquery looks its rows up by. Without the alias in the list, `l` would itself look like an
    // outer relation.
    std::vector<std::string> own = {std::string(*scan.target->name)};
    if (scan.target->alias) own.emplace_back(*scan.target->alias);
    // The comparison shows up in a different place for each kind of scan: a sequential scan has it
    // in its Filter, a bitmap heap scan in its Recheck Cond, an index scan in its Index Cond.
    // Conditions that the node does not have are skipped.
    for (const std::optional<std::string_view> condition :
         {scan.detail->filter.view(), scan.detail->recheck_cond.view(),
          scan.detail->index_cond.view()}) {
      if (!condition) continue;
      for (const std::string& column : outer_equality_columns(*condition, own)) {
        const schema::Relation* relation =
            schema::find_relation(*input.schema, scan.target->schema, *scan.target->name);
        if (relation == nullptr) continue;
        const std::string names[] = {column};
        // The first column that can be judged settles the answer for the whole subplan: an index
        // leading with it ends the search at once, and otherwise it is the one reported. Later
        // columns and deeper scans are then not looked at.
        if (schema::find_index_leading_with(*relation, names) != nullptr) return std::nullopt;
        // A name that is no column of the schema's relation is passed over, so that the proposed
        // statement does not index something the schema does not know.
        if (schema::find_column(*relation, column) == nullptr) continue;
        return MissingLookupIndex{.relation = sql_relation_name(relation->schema, relation->name),
                                  .column = column};
      }
    }
  }
  return std::nullopt;
}

// Fires when the query has a subquery in its select list and the plan has a SubPlan that is
// expensive, by its loops or by its share of the time. Only the first such SubPlan is reported,
// and missing_lookup_index() decides whether the remedy is a ready statement or general advice.
class CorrelatedSelectListSubquery final : public Rule {
 public:
  std::string_view id() const override { return "correlated-select-list-subquery"; }
  RuleContext required_context() const override { return RuleContext::with_query; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override {
    return CORRELATED_SELECT_LIST_SUBQUERY_EXPLANATION;
  }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return at_most_one(check(input));
  }

 private:
  std::optional<Finding> check(const RuleInput& input) const {
    const correlate::QueryShape* shape = shape_of(input);
    if (shape == nullptr || shape->select_list_subqueries == 0) return std::nullopt;
    const PlanNode* subplan = nullptr;
    for (const PlanNode& node : input.plan.nodes) {
      // An InitPlan is also a subquery, but it is run once and its result reused, so it does not
      // have the cost per row that this rule is about.
      if (node.relationship.kind != model::RelationshipKind::sub_plan) continue;
      // A plan without measured loops gives no finding, as there is nothing to show how often the
      // subplan ran. 1,000 loops qualify whatever they cost; 3 loops qualify only if they took,
      // say, 700 ms of a 1,000 ms execution.
      if (!node.actual || (node.actual->loops < 1000 && !takes_most_of_the_time(input, node))) {
        continue;
      }
      subplan = &node;
      break;
    }
    if (subplan == nullptr) return std::nullopt;
    const double loops = subplan->actual->loops;
    const std::optional<MissingLookupIndex> missing = missing_lookup_index(input, *subplan);
    // The detail and the remedy both branch on `missing` and have to stay in step: one names the
    // column that has no index, the other supplies the statement for it. In the general case every
    // line of the SQL is a comment, so pasting it into a session runs nothing.
    return Finding{
        .rule_id = id(),
        .severity = severity_for_time_share(input, subplan->id, Severity::medium),
        .confidence = Confidence::likely,
        .node = subplan->id,
        .texts =
            FindingTexts{
                .title = fmt::format("A select-list subquery ran {} times — once per output row",
                                     fixed(loops, 0)),
                .detail =
                    missing
                        ? fmt::format(
                              "A scalar subquery in the select list is evaluated per output row, "
                              "and each run looks its rows up by {}.{}, which no index of the "
                              "schema leads with — so every one of the {} runs reads the table.",
                              missing->relation, missing->column, fixed(loops, 0))
                        : std::string("A scalar subquery in the select list is evaluated per "
                                      "output row, and the planner cannot fold it into the "
                                      "main plan, so each run's cost is paid once per row."),
                .evidence = {make_evidence("subplan loops", fixed(loops, 0)),
                             make_evidence("select-list subqueries",
                                           fmt::format("{}", shape->select_list_subqueries))}},
        .remedy = missing
                      ? Remedy{.action = fmt::format(
                                   "Index the column the subquery looks its rows up by, so "
                                   "that each run seeks instead of scanning. A LATERAL "
                                   "rewrite alone still runs it once per row.",
                                   missing->relation),
                               .sql = fmt::format("create index concurrently on {} ({});",
                                                  missing->relation,
                                                  sql_quoted_identifier(missing->column))}
                      : Remedy{.action = "Make each run cheap: an index on the column the subquery "
                                         "looks its rows up by lets it seek instead of scan "
                                         "(supply the schema and trob checks for one). A LATERAL "
                                         "join alone is still run once per row; a join against a "
                                         "grouped subquery runs once. Use a LEFT JOIN to preserve "
                                         "the NULL a scalar subquery returns when it matches "
                                         "nothing — an inner join would drop the row instead.",
                               .sql = "-- from: select o.id, (select count(*) from lines l "
                                      "where l.order_id = o.id) …\n-- to:   select o.id, "
                                      "coalesce(l.n, 0) from orders o\n--       left join (select "
                                      "order_id, count(*) n from lines\n--                  group "
                                      "by order_id) l on l.order_id = o.id"},
    };
  }
};

constexpr std::string_view DEEP_OFFSET_PAGINATION_EXPLANATION =
    R"text(`OFFSET n` does not skip rows cheaply — the executor produces the first `n` rows in full and throws them away. Page 1,000 of a listing costs a thousand times what page 1 costs, and the cost keeps growing with the page number.

Keyset pagination (also called seek pagination) replaces the offset with a predicate on the last row of the previous page: `where (created_at, id) < ($1, $2) order by created_at desc, id desc limit 20`. The index seeks straight to that row and reads one page from there, so every page costs the same.

The trade is that keyset pagination moves forwards and backwards from a known row; it cannot jump to an arbitrary page number. Where numbered pages are a requirement, cap how deep a listing can go, or accept the cost of the deep pages.)text";

// Works from the OFFSET in the query alone, so it needs no measured plan and its finding belongs
// to no node. Fires from an offset of 1,000 and turns from medium to high at 10,000.
class DeepOffsetPagination final : public Rule {
 public:
  std::string_view id() const override { return "deep-offset-pagination"; }
  RuleContext required_context() const override { return RuleContext::with_query; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return DEEP_OFFSET_PAGINATION_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return at_most_one(check(input));
  }

 private:
  std::optional<Finding> check(const RuleInput& input) const {
    const correlate::QueryShape* shape = shape_of(input);
    // The limit is inclusive. At 20 rows a page, page 50 has offset 980 and passes, while page 51
    // has offset 1,000 and is reported; page 501, at 10,000, is the first one rated high.
    if (shape == nullptr || !shape->offset || *shape->offset < 1000) return std::nullopt;
    const std::int64_t offset = *shape->offset;
    return Finding{
        .rule_id = id(),
        .severity = offset >= 10000 ? Severity::high : Severity::medium,
        .confidence = Confidence::certain,
        .node = std::nullopt,
        .texts =
            FindingTexts{
                .title = fmt::format("OFFSET {0} produces and discards {0} rows", offset),
                .detail = fmt::format(
                    "OFFSET does not skip cheaply — the executor builds the first {} "
                    "rows in full before discarding them, so this page costs proportionally more "
                    "than the first one and the cost grows with the page number.",
                    offset),
                .evidence = {make_evidence("offset", fmt::format("{}", offset)),
                             make_evidence("limit", shape->limit ? fmt::format("{}", *shape->limit)
                                                                 : "none")}},
        .remedy =
            Remedy{.action =
                       "Use keyset pagination: carry the last row's sort key and seek "
                       "past it, so every page costs the same. The trade is that it pages forwards "
                       "and backwards rather than jumping to an arbitrary page number.",
                   .sql = "-- from: order by created_at desc limit 20 offset 50000\n"
                          "-- to:   where (created_at, id) < ($1, $2)\n"
                          "--       order by created_at desc, id desc limit 20"},
    };
  }
};

constexpr std::string_view DISTINCT_OVER_JOIN_EXPLANATION =
    R"text(`SELECT DISTINCT` over a join is often not a deduplication requirement but a repair: the join fans a row out into several, and DISTINCT collapses them again. The database builds every one of those duplicates first and then sorts or hashes them away.

When the join is there only to test whether a related row exists, EXISTS says exactly that and never produces the duplicates. When it is there to aggregate, aggregating in a subquery before the join is cheaper than aggregating after the fan-out.

The rule fires only when the plan shows the deduplication discarding a large fraction of its input, which tells a DISTINCT doing real work apart from a DISTINCT cleaning up after a join.)text";

// Needs three things together: a DISTINCT and a join in the query, and a node in the plan that
// discards at least half of a large input. The first two come from the shape and are tested first;
// first_collapse() finds the third.
class DistinctOverJoin final : public Rule {
 public:
  std::string_view id() const override { return "distinct-over-join"; }
  RuleContext required_context() const override { return RuleContext::with_query; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return DISTINCT_OVER_JOIN_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return at_most_one(check(input));
  }

 private:
  // The node that removed the duplicates, with the row totals on either side of it. `node` points
  // into the input's plan. first_collapse() fills this in only when `rows_in` is at least 1,000,
  // so dividing by it is sound.
  struct Collapse {
    const PlanNode* node;
    double rows_in;
    double rows_out;
  };

  static std::optional<Collapse> first_collapse(const RuleInput& input) {
    for (const PlanNode& node : input.plan.nodes) {
      // PostgreSQL carries out a DISTINCT either by hashing, which shows as an aggregate, or by
      // sorting and dropping equal neighbours, which shows as a Unique node. Looking for one kind
      // only would miss the other plan.
      if (node.kind != NodeKind::aggregate && node.kind != NodeKind::unique) continue;
      // PostgreSQL lists InitPlans and SubPlans before the input proper.
      const auto input_node = std::ranges::find_if(node.children, [&](model::NodeId child) {
        // With the children [InitPlan, Hash Join] the join is the input to measure. Taking the
        // first child blindly would compare the output with the rows of the InitPlan.
        const model::RelationshipKind kind = input.plan.nodes[child].relationship.kind;
        return kind != model::RelationshipKind::init_plan &&
               kind != model::RelationshipKind::sub_plan;
      });
      // A node whose children are only InitPlans and SubPlans, or that has none, takes no input
      // from below that could be compared.
      if (input_node == node.children.end()) continue;
      const std::optional<double> rows_out = input.derived.nodes[node.id].actual_rows_total;
      const std::optional<double> rows_in = input.derived.nodes[*input_node].actual_rows_total;
      if (!rows_out || !rows_in) continue;
      if (*rows_in < 1000) continue;
      // Keeps only a loss of at least half. 1,000 rows in and 500 out qualifies, as 1,000 > 1,000
      // is false; 501 out does not. A node that fails a test is skipped, and the walk goes on to
      // the next one.
      if (*rows_out * 2 > *rows_in) continue;
      return Collapse{.node = &node, .rows_in = *rows_in, .rows_out = *rows_out};
    }
    return std::nullopt;
  }

  std::optional<Finding> check(const RuleInput& input) const {
    const correlate::QueryShape* shape = shape_of(input);
    if (shape == nullptr || !shape->has_distinct || !shape->has_join) return std::nullopt;
    const std::optional<Collapse> c = first_collapse(input);
    if (!c) return std::nullopt;
    // 5,000 rows in and 200 out gives (1 - 0.04) * 100 = 96. The tests in first_collapse() keep
    // the result between 50 and 100. The title shows it without decimals and the evidence with
    // one.
    const double discarded = (1 - c->rows_out / c->rows_in) * 100;
    return Finding{
        .rule_id = id(),
        .severity = severity_for_time_share(input, c->node->id, Severity::medium),
        .confidence = Confidence::likely,
        .node = c->node->id,
        .texts =
            FindingTexts{
                .title = fmt::format("DISTINCT discarded {}% of the rows the join produced",
                                     fixed(discarded, 0)),
                .detail = fmt::format(
                    "The join produced {} rows and DISTINCT collapsed them to {}. "
                    "Building duplicates and then removing them is work the query may not need — a "
                    "join used only to test existence can say so with EXISTS instead.",
                    fixed(c->rows_in, 0), fixed(c->rows_out, 0)),
                .evidence = {make_evidence("rows into distinct", fixed(c->rows_in, 0)),
                             make_evidence("rows out", fixed(c->rows_out, 0)),
                             make_evidence("discarded", fixed(discarded, 1) + "%")}},
        .remedy =
            Remedy{.action =
                       "If the join only tests whether a related row exists, EXISTS "
                       "expresses that without producing duplicates. If it aggregates, aggregate "
                       "in a subquery before joining rather than after the fan-out.",
                   .sql = "-- from: select distinct o.* from orders o join lines l on "
                          "l.order_id = o.id\n-- to:   select o.* from orders o\n--       where "
                          "exists (select 1 from lines l where l.order_id = o.id)"},
    };
  }
};

// The thresholds in the last paragraph are those of is_costly_seq_scan() and
// filters_most_of_what_it_reads(). A change to either function has to be made in this text too.
constexpr std::string_view FUNCTION_WRAPPED_PREDICATE_EXPLANATION =
    R"text(A b-tree index on a column stores the column's values. A predicate like `where lower(email) = $1` asks about `lower(email)`, which is a different value, so an index on `email` cannot answer it and the scan reads every row.

The same holds for any function or cast wrapped around the column: `date(created_at) = …`, `cast(id as text) = …`, `substr(code, 1, 3) = …`. There are two fixes. An expression index that matches the predicate exactly makes it indexable as written. A rewrite that leaves the column bare — a date range instead of `date(ts) =` — is usually the better answer, because an ordinary index then serves it.

An expression index is only possible where every function in it is immutable for its arguments. On a `timestamptz` column `date_trunc('day', ts)`, `date(ts)` and `ts::date` follow the session's TimeZone, and PostgreSQL refuses to index them ("functions in index expression must be marked IMMUTABLE"); for those the range rewrite is the remedy, and trob writes it out for a comparison with one date. Without the schema, a column's type is unknown and such a function is treated as refused.

The rule fires only where a scan filters on the predicate and reads enough to matter: a sequential scan of at least 1,000 rows, or an index, index-only or bitmap heap scan that reads at least 1,000 and throws most of them away, as a full index-only scan filtering on `date(created_at)` does. A wrapped predicate on a small table costs nothing. It is Likely rather than Certain because whether a plain index on the bare column exists needs the schema.)text";

// Reports each wrapped predicate that a costly scan filters on, so one query can give several
// findings. The remedy depends on whether PostgreSQL would accept an index on the expression and
// on whether the schema holds one already.
class FunctionWrappedPredicate final : public Rule {
 public:
  std::string_view id() const override { return "function-wrapped-predicate"; }
  RuleContext required_context() const override { return RuleContext::with_query; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return FUNCTION_WRAPPED_PREDICATE_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    std::vector<Finding> findings;
    const correlate::QueryShape* shape = shape_of(input);
    if (shape == nullptr) return findings;
    // The two lists run in parallel: entry i of one is the whole comparison, such as `lower(email)
    // = 'x'`, and entry i of the other is the wrapped side, `lower(email)`. Taking the shorter
    // length keeps the index valid in both.
    const std::size_t count = std::min(shape->function_wrapped_predicates.size(),
                                       shape->function_wrapped_operands.size());
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& predicate = shape->function_wrapped_predicates[i];
      // Only a scan that filters on the predicate pays for it; one answered
      // by an expression index shows it as an Index Cond instead.
      const PlanNode* scan = scan_filtering_on(input, predicate);
      if (scan == nullptr) continue;
      findings.push_back(finding(input, predicate, shape->function_wrapped_operands[i], *scan));
    }
    return findings;
  }

 private:
  // Builds the remedy in one of three ways, tested in this order: the expression cannot be
  // indexed, so only a rewrite is offered; an index on it exists, so the advice is to find out why
  // it goes unused; otherwise an expression index is proposed, with a rewrite as the alternative.
  Finding finding(const RuleInput& input, const std::string& predicate, const std::string& operand,
                  const PlanNode& scan) const {
    const schema::Relation* relation = scanned_relation(input, scan);
    const std::string table = index_target(input, scan);
    // The index names one table: the query's aliases mean nothing there.
    const std::string key = strip_column_qualifiers(operand);
    const Immutability immutability = expression_immutability(key, relation);
    // Made from the operand with its qualifiers still on, because the rewrite goes back into the
    // query, where `o.created_at` has a meaning. Only the index key is stripped.
    const std::optional<std::string> rewrite = range_rewrite(predicate, operand);
    std::string action;
    std::string sql;
    // Has to come before the branch that proposes an index, which would otherwise write out a
    // statement that PostgreSQL refuses.
    if (immutability == Immutability::not_immutable) {
      // PostgreSQL refuses the index, so the rewrite is the only remedy.
      action = fmt::format(
          "Rewrite the predicate to leave the column bare. `{}` is not immutable for its "
          "argument here (a timestamptz follows the session's TimeZone), so PostgreSQL refuses an "
          "index on it; a range on the column is what an ordinary index serves.",
          key);
      if (rewrite) {
        sql = fmt::format("-- rewrite: {}\n-- as:      {}", predicate, *rewrite);
        const std::optional<std::string> column = range_rewrite_column(operand);
        // A statement for the bare column is added only when the schema can confirm two things:
        // the column exists, and no index leads with it yet. Without a schema, the remedy stays
        // with the rewrite.
        if (relation != nullptr && column) {
          const std::vector<std::string> bare = {strip_column_qualifiers(*column)};
          if (schema::find_column(*relation, bare.front()) != nullptr &&
              schema::find_index_leading_with(*relation, bare) == nullptr) {
            // The lookup above asks the relation that was scanned, but the statement goes to the
            // partitioned table at the top. A non-null relation implies a schema, so the
            // dereference holds. The line break matters: without it the statement would run on
            // behind the `--` of the line before and become part of the comment.
            sql += "\n" + create_index_statement(partition_root(*input.schema, *relation),
                                                 fmt::format("({})", sql_quoted_identifiers(bare)));
          }
        }
      } else {
        // No rewrite could be written for this predicate, so a pattern stands in its place. The
        // range is half open: `ts < '2026-01-02'` keeps the last fraction of a second of January 1
        // and leaves out midnight of the next day, which `<=` would let in.
        sql = fmt::format(
            "-- rewrite {} as a range on the bare column, e.g. date(ts) = '2026-01-01'\n"
            "-- becomes: ts >= '2026-01-01' and ts < '2026-01-02'",
            predicate);
      }
    } else if (const schema::Index* held =
                   relation != nullptr ? schema::find_expression_index(*relation, key) : nullptr) {
      // The schema has the index already: proposing it again would be
      // refused at best and make a copy at worst.
      action = fmt::format(
          "The schema already indexes `{}` ({}), yet the scan filters on it: check that the "
          "predicate is written as the index key is (the same function, argument types and "
          "collation) and that the table's statistics are current (ANALYZE), or rewrite the "
          "predicate to leave the column bare.",
          key, held->name);
      // Contains only comment lines, since there is nothing to create here; the rewrite, where
      // there is one, follows in the same form.
      sql = fmt::format("-- already indexed: {} on ({})", held->name, key);
      if (rewrite)
        sql += fmt::format("\n-- or rewrite: {}\n-- as:         {}", predicate, *rewrite);
    } else {
      action =
          "Either index the expression exactly as written, or rewrite the predicate to leave the "
          "column bare — a range comparison usually beats an expression index because an "
          "ordinary index can serve it.";
      // `unknown` still gets the index proposal, unlike `not_immutable`, but with the condition
      // spelled out, because PostgreSQL may turn the statement down.
      if (immutability == Immutability::unknown) {
        action +=
            " PostgreSQL takes the expression index only if every function in it is "
            "immutable for its arguments.";
      }
      action += partition_caution(input, scan);
      // The inner parentheses belong to the syntax: PostgreSQL wants an expression key in its own
      // pair, as in `create index on users ((lower(email)));`. The closing line break puts the
      // rewrite comment that follows on a line of its own.
      sql = fmt::format("-- index the expression as written:\ncreate index on {} (({}));\n", table,
                        key);
      sql += rewrite ? fmt::format("-- or rewrite: {}\n-- as:         {}", predicate, *rewrite)
                     : std::string(
                           "-- or rewrite, e.g. date(ts) = '2026-01-01'\n"
                           "-- becomes: ts >= '2026-01-01' and ts < '2026-01-02'");
    }
    // The severity stays medium whatever share of the time the scan took. The end of the detail
    // follows the kind of scan, because scan_filtering_on() can also return an index, index-only
    // or bitmap heap scan, for which "scanning sequentially" would be untrue.
    return Finding{
        .rule_id = id(),
        .severity = Severity::medium,
        .confidence = Confidence::likely,
        .node = scan.id,
        .texts =
            FindingTexts{
                .title = fmt::format("Predicate `{}` wraps a column in a function", predicate),
                .detail = fmt::format(
                    "A b-tree index stores the column's values, not the function's result, so an "
                    "index on the bare column cannot answer this predicate — which is why the plan "
                    "{}.",
                    scan.kind == NodeKind::seq_scan
                        ? std::string("is scanning sequentially")
                        : fmt::format("reads {} only to filter it", node_target_label(scan))),
                .evidence = {make_evidence("predicate", predicate)}},
        .remedy = Remedy{.action = std::move(action), .sql = std::move(sql)},
    };
  }
};

constexpr std::string_view LEADING_WILDCARD_LIKE_EXPLANATION =
    R"text(A b-tree index is ordered by the whole value, so it can seek to a known prefix. `like 'smith%'` has one and can use the index; `like '%smith'` has none, so the scan reads every row.

The usual fix is a trigram index (the pg_trgm extension), which indexes three-character substrings and supports leading as well as trailing wildcards. For a pure suffix match, an index on `reverse(column)` turns the search back into a prefix search, at a fraction of the size.

ILIKE and a citext column have the same problem. A trigram index is substantially larger than a b-tree and slower to maintain, so it is a real trade to weigh against how often the query runs, not a free win.)text";

// Follows the same path as the function rule: take each pattern from the shape, find a costly scan
// that filters on it, and give one finding per match. A pattern on a small table, or one that no
// costly scan filters on, is passed over.
class LeadingWildcardLike final : public Rule {
 public:
  std::string_view id() const override { return "leading-wildcard-like"; }
  RuleContext required_context() const override { return RuleContext::with_query; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return LEADING_WILDCARD_LIKE_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    std::vector<Finding> findings;
    const correlate::QueryShape* shape = shape_of(input);
    if (shape == nullptr) return findings;
    // Three parallel lists this time: the pattern is shown to the reader, the predicate is what
    // the scan's Filter is searched for, and the operand becomes the index key. The shortest list
    // bounds the loop.
    const std::size_t count = std::min({shape->leading_wildcard_patterns.size(),
                                        shape->leading_wildcard_predicates.size(),
                                        shape->leading_wildcard_operands.size()});
    for (std::size_t i = 0; i < count; ++i) {
      const PlanNode* scan = scan_filtering_on(input, shape->leading_wildcard_predicates[i]);
      if (scan == nullptr) continue;
      findings.push_back(finding(input, shape->leading_wildcard_patterns[i],
                                 shape->leading_wildcard_operands[i], *scan));
    }
    return findings;
  }

 private:
  Finding finding(const RuleInput& input, const std::string& pattern, const std::string& operand,
                  const PlanNode& scan) const {
    // The order of the two statements matters: `gin_trgm_ops` comes with the pg_trgm extension, so
    // the index cannot be created before the extension is there. The operand loses its qualifiers,
    // because a query's alias means nothing in CREATE INDEX.
    return Finding{
        .rule_id = id(),
        .severity = Severity::medium,
        .confidence = Confidence::likely,
        .node = scan.id,
        .texts =
            FindingTexts{
                .title = fmt::format("Pattern `{}` starts with a wildcard", pattern),
                .detail =
                    "A b-tree index is ordered by the whole value, so a pattern with no fixed "
                    "prefix gives it no place to start — the scan has to read every row.",
                .evidence = {make_evidence("pattern", pattern)}},
        .remedy =
            Remedy{.action = "A trigram index supports leading wildcards. It is "
                             "considerably larger than a b-tree, so weigh it against how "
                             "often this query runs. For a pure suffix match, an index on "
                             "reverse(column) is cheaper." +
                             partition_caution(input, scan),
                   .sql = fmt::format("create extension if not exists pg_trgm;\n"
                                      "create index on {} using gin ({} gin_trgm_ops);",
                                      index_target(input, scan), strip_column_qualifiers(operand))},
    };
  }
};

constexpr std::string_view NOT_IN_SUBQUERY_EXPLANATION =
    R"text(`x NOT IN (subquery)` has two problems, and the correctness one is worse than the performance one.

**Correctness:** if the subquery returns even one NULL, the whole predicate is NULL for every row and the query returns nothing. That is SQL's three-valued logic working exactly as specified, and it makes a bug that stays hidden until the first NULL appears in the data.

**Performance:** because of those NULL semantics, the planner usually cannot turn NOT IN into an anti-join. It falls back to a subplan, often materialized, that is checked again for every outer row. NOT EXISTS has no NULL trap and is planned as an anti-join.

The rewrite is not always mechanical: NOT EXISTS needs a correlated condition where NOT IN took a bare column list, so a multi-column NOT IN needs care to write out every column of the condition.)text";

// Reports the construct wherever the query has it, without looking at the plan, because the NULL
// behaviour is a matter of the result and not of speed. For example, `3 not in (1, null)` comes
// down to `3 <> 1 and 3 <> null`, which is NULL, so the row is dropped although 3 is not in the
// list.
class NotInSubquery final : public Rule {
 public:
  std::string_view id() const override { return "not-in-subquery"; }
  RuleContext required_context() const override { return RuleContext::with_query; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override { return NOT_IN_SUBQUERY_EXPLANATION; }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return at_most_one(check(input));
  }

 private:
  std::optional<Finding> check(const RuleInput& input) const {
    const correlate::QueryShape* shape = shape_of(input);
    if (shape == nullptr || !shape->has_not_in_subquery) return std::nullopt;
    // Certain applies to the construct being there, not to a NULL being present: the column's
    // nullability is not looked up, so the texts have to stay conditional ("if the subquery yields
    // a NULL"). High does not depend on any timing.
    return Finding{
        .rule_id = id(),
        .severity = Severity::high,
        .confidence = Confidence::certain,
        .node = std::nullopt,
        .texts =
            FindingTexts{
                .title = "`NOT IN (subquery)` returns nothing if the subquery yields a NULL",
                .detail =
                    "If the subquery returns even one NULL, the predicate is NULL for every row "
                    "and the query returns no rows at all — correct per SQL's three-valued logic, "
                    "and a bug that stays hidden until a NULL appears. It also blocks the "
                    "anti-join the planner would otherwise use, leaving a per-row subplan.",
                .evidence = {make_evidence("construct", "NOT IN (subquery)")}},
        .remedy = Remedy{.action = "Rewrite as NOT EXISTS, which has no NULL trap and is planned "
                                   "as an anti-join. The correlation moves into the subquery, so "
                                   "a multi-column NOT IN needs the condition written out.",
                         .sql = "-- from: where x not in (select y from t)\n"
                                "-- to:   where not exists (select 1 from t where t.y = x)"},
    };
  }
};

constexpr std::string_view SELECT_STAR_BLOCKS_INDEX_ONLY_SCAN_EXPLANATION =
    R"text(An index-only scan answers entirely from the index, never touching the table. It is available only when every column the query needs is in the index, so `select *` rules it out for all but an index that covers the whole row.

Naming only the columns the query needs can turn an index scan into an index-only scan, which removes a heap visit per row. On a wide table, or one whose values are TOASTed, that is a large difference.

The finding is Speculative: whether a suitable index exists, or could be made one with an INCLUDE clause, needs the schema. It fires only when the plan already uses an index scan, where the saving is within reach.)text";

// Pairs a star in the select list with an index scan on a relation the star covers, and reports
// the first such scan in plan order. It offers no statement, since the columns the caller really
// needs are not known here.
class SelectStarBlocksIndexOnlyScan final : public Rule {
 public:
  std::string_view id() const override { return "select-star-blocks-index-only-scan"; }
  RuleContext required_context() const override { return RuleContext::with_query; }
  bool needs_statistics() const override { return false; }
  std::optional<RuleContext> superseded_in() const override { return std::nullopt; }
  std::string_view explanation() const override {
    return SELECT_STAR_BLOCKS_INDEX_ONLY_SCAN_EXPLANATION;
  }

  std::vector<Finding> evaluate(const RuleInput& input) const override {
    return at_most_one(check(input));
  }

 private:
  std::optional<Finding> check(const RuleInput& input) const {
    const correlate::QueryShape* shape = shape_of(input);
    if (shape == nullptr || !shape->selects_star) return std::nullopt;
    // A star selects the columns of its own relations only: `o.*` does not
    // keep the other side of a join from an index-only scan.
    const auto starred = [&](const std::optional<std::string>& name) {
      // Names are put in lower case before the lookup, so star_relations has to hold them in lower
      // case too. An absent alias or name counts as not starred.
      return name && shape->star_relations.contains(util::to_lower(*name));
    };
    const PlanNode* scan = nullptr;
    for (const PlanNode& node : input.plan.nodes) {
      // Plain index scans only: an index-only scan already has what the rule is after, and other
      // scans would need more than a shorter select list. Alias and name are both tried, so the
      // scan of `orders o` matches whether the star is recorded under `o` or `orders`.
      if (node.kind == NodeKind::index_scan && node.target &&
          (starred(node.target->alias) || starred(node.target->name))) {
        scan = &node;
        break;
      }
    }
    if (scan == nullptr) return std::nullopt;
    const std::string label = model::node_target_label(*scan);
    return Finding{
        .rule_id = id(),
        .severity = Severity::low,
        .confidence = Confidence::speculative,
        .node = scan->id,
        .texts =
            FindingTexts{
                .title = "`select *` rules out an index-only scan",
                .detail =
                    fmt::format("`{}` has to visit the table for every row because the query asks "
                                "for every column. Selecting only the columns needed can make this "
                                "index-only, removing a heap visit per row.",
                                label),
                .evidence = {make_evidence("select list", "*"), make_evidence("node", label)}},
        .remedy = Remedy{.action = "Name the columns the query actually uses. Supply a schema "
                                   "snapshot and trob can say whether an existing index already "
                                   "covers them, or whether an INCLUDE clause would make it.",
                         .sql = std::nullopt},
    };
  }
};

}  // namespace

// The rules and the table are function-local statics: they are built once, on the first call, and
// live until the program ends, so the returned span stays valid for callers that keep it. The
// rules have no members of their own, so sharing them between callers is harmless.
std::span<const Rule* const> query_rules() {
  static const CorrelatedSelectListSubquery correlated_select_list_subquery;
  static const DeepOffsetPagination deep_offset_pagination;
  static const DistinctOverJoin distinct_over_join;
  static const FunctionWrappedPredicate function_wrapped_predicate;
  static const LeadingWildcardLike leading_wildcard_like;
  static const NotInSubquery not_in_subquery;
  static const SelectStarBlocksIndexOnlyScan select_star_blocks_index_only_scan;
  // A new rule needs its static object above, its address here and a larger array size. Too many
  // entries for the size fail to compile, but a size larger than the list leaves null pointers at
  // the end, which a caller would then dereference.
  static const std::array<const Rule*, 7> rules = {
      &correlated_select_list_subquery,    &deep_offset_pagination, &distinct_over_join,
      &function_wrapped_predicate,         &leading_wildcard_like,  &not_in_subquery,
      &select_star_blocks_index_only_scan,
  };
  return rules;
}

}  // namespace trob::advise
