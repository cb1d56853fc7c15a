#include "derive/metrics.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>

#include "model/node_properties.h"
#include "model/plan_json.h"
#include "util/first_seen_index.h"
#include "util/huge_pages.h"
#include "util/number.h"
#include "util/permute.h"

namespace trob::derive {

namespace {

using model::Buffers;
using model::NodeId;
using model::PlanNode;

constexpr std::array<std::string_view, 2> DIRECTION_WORDS = {"overestimated", "underestimated"};

// A key whose signed order is the IEEE-754 total order of the value, so NaN
// and infinities sort deterministically instead of breaking the comparison.
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The ten counters in one place, so the buffer arithmetic below is written once.
constexpr std::array<std::uint64_t Buffers::*, 10> BUFFER_COUNTERS = {
    &Buffers::shared_hit,     &Buffers::shared_read,   &Buffers::shared_dirtied,
    &Buffers::shared_written, &Buffers::local_hit,     &Buffers::local_read,
    &Buffers::local_dirtied,  &Buffers::local_written, &Buffers::temp_read,
    &Buffers::temp_written,
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void add_buffers(Buffers& sum, const Buffers& more) {
  for (auto counter : BUFFER_COUNTERS) sum.*counter = saturating_add(sum.*counter, more.*counter);
}

double at_least_one(double value) { return std::isnan(value) ? 1.0 : std::max(value, 1.0); }

// From this spread of the bounds on, over the lower one, the rounding of
// the rows per loop leaves a misestimate uncertain.
constexpr double ROUNDED_ROWS_SPREAD = 0.1;

void set_misestimate(NodeMetrics& m, const RowsBounds& actual) {
  const double low = at_least_one(actual.low);
  const double high = at_least_one(actual.high);
  const double e = at_least_one(*m.estimated_rows_total);
  if (low > e) {
    m.misestimate_direction = MisestimateDirection::underestimated;
    m.misestimate_factor = low / e;
  } else if (high < e) {
    m.misestimate_direction = MisestimateDirection::overestimated;
    m.misestimate_factor = e / high;
  } else {
    m.misestimate_factor = 1.0;
  }
  m.actual_rows_rounded = high > low * (1 + ROUNDED_ROWS_SPREAD);
}

// A node's own bounds: its rows per loop give or take the rounding, times
// its loops.
RowsBounds own_rows_bounds(const PlanNode& node, double rounding) {
  if (!node.actual) return {};
  const double rows = node.actual->rows;
  const double loops = node.actual->loops;
  if (!(loops > 1) || node.actual->never_executed) return {rows * loops, rows * loops};
  return {std::max(rows - rounding, 0.0) * loops, (rows + rounding) * loops};
}

// A nested loop's join type as the structured forms name it ("Inner",
// "Semi", ...); empty for any other node.
std::string_view nested_loop_join(const PlanNode& node) {
  if (node.kind != model::NodeKind::nested_loop) return {};
  const auto join_type = node.extra->find("Join Type");
  if (join_type != node.extra->end()) return join_type->second;
  if (node.raw_type == "Nested Loop") return "Inner";
  if (node.raw_type == "Nested Loop Semi Join") return "Semi";
  return "Other";
}

RowsBounds rows_bounds(const model::Plan& plan, NodeId id, double rounding) {
  const PlanNode& node = plan.nodes[id];
  RowsBounds bounds = own_rows_bounds(node, rounding);
  if (bounds.low == bounds.high || !node.parent || *node.parent >= plan.nodes.size()) {
    return bounds;
  }
  // Every row an inner or semi nested loop returns pairs an outer row with
  // a row of its inner side; an inner one with no condition of its own
  // returns every such pair.
  const PlanNode& parent = plan.nodes[*node.parent];
  const std::string_view join = nested_loop_join(parent);
  if (node.relationship.kind != model::RelationshipKind::inner ||
      (join != "Inner" && join != "Semi")) {
    return bounds;
  }
  const RowsBounds joined = own_rows_bounds(parent, rounding);
  bounds.low = std::min(std::max(bounds.low, joined.low), bounds.high);
  const bool keeps_every_pair =
      join == "Inner" && !parent.detail->rare->join_filter && !parent.detail->filter;
  if (keeps_every_pair) bounds.high = std::max(std::min(bounds.high, joined.high), bounds.low);
  return bounds;
}

// Whether the plan prints its rows per loop with decimals, as PostgreSQL 18
// does: then some node that ran more than once shows a fraction.
double rows_rounding_of(const model::Plan& plan) {
  for (const PlanNode& node : plan.nodes) {
    if (node.actual && node.actual->rows != std::trunc(node.actual->rows)) return 0.005;
  }
  return 0.5;
}

// BitmapAnd and BitmapOr hand a bitmap up and always print rows=0.
bool prints_no_rows(const PlanNode& node) {
  return node.raw_type == "BitmapAnd" || node.raw_type == "BitmapOr";
}

bool is_gather(const PlanNode& node) {
  return node.kind == model::NodeKind::gather || node.kind == model::NodeKind::gather_merge;
}

// ---- Subplans: which node reads a CTE, which node evaluates an InitPlan.

std::optional<std::string_view> cte_definition_name(const PlanNode& node) {
  if (!node.detail->rare->label) return std::nullopt;
  const std::string_view label = *node.detail->rare->label;
  if (label.starts_with("CTE ")) return label.substr(4);
  if (node.relationship.kind == model::RelationshipKind::cte) return label;
  return std::nullopt;
}

bool is_init_plan(const PlanNode& node) {
  return node.relationship.kind == model::RelationshipKind::init_plan && !cte_definition_name(node);
}

// What a node is to the subplan links, read once per node: the walks below
// ask it of every node and most of its neighbours.
enum class SubplanRole : std::uint8_t { none, cte_definition, init_plan };

SubplanRole subplan_role(const PlanNode& node) {
  if (cte_definition_name(node)) return SubplanRole::cte_definition;
  if (is_init_plan(node)) return SubplanRole::init_plan;
  return SubplanRole::none;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parameter references of a text: "$N", and the "InitPlan N" by which
// later versions name an init plan's output.
template <typename Found>
void for_each_param_token(std::string_view text, Found found) {
  constexpr std::string_view INIT_PLAN = "InitPlan ";
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t start = std::string_view::npos;
    std::size_t digits = 0;
    if (text[i] == '$') {
      start = i;
      digits = i + 1;
    } else if (text[i] == 'I' && text.substr(i).starts_with(INIT_PLAN)) {
      start = i;
      digits = i + INIT_PLAN.size();
    } else {
      continue;
    }
    std::size_t end = digits;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end == digits) continue;
    found(text.substr(start, end - start));
    i = end - 1;
  }
}

// What an init plan's label says it returns: "InitPlan 2 (returns $1,$2)".
template <typename Found>
void for_each_returned_token(const PlanNode& node, Found found) {
  if (!node.detail->rare->label) return;
  for_each_param_token(*node.detail->rare->label, found);
}

template <typename Found>
void for_each_expression(const PlanNode& node, Found found) {
  const model::NodeDetail& d = *node.detail;
  const model::RareDetail& r = *d.rare;
  for (const auto field : model::CONDITION_FIELDS) {
    if (const auto& text = field.of(d, r)) found(*text);
  }
  for (const auto field : model::KEY_LIST_FIELDS) {
    for (const std::string& text : *(field.of(d, r))) found(text);
  }
  for (const auto& [key, value] : node.extra) found(value);
}

// Few plans hold CTEs or init plans, and those few of them, so what is known
// about them is kept by node id rather than in a list over every node.
struct SubplanLinks {
  // By CTE definition that some scan reads: those CTE Scans, in plan order.
  std::unordered_map<NodeId, std::vector<NodeId>> cte_readers;
  // By init plan that some node names: the first node, children before
  // parents, that uses what it returns.
  std::unordered_map<NodeId, NodeId> init_plan_user;
  // Every node reachable from the root, in pre-order; by CTE definition, the
  // position just past its subtree in that order.
  std::vector<NodeId> preorder;
  std::unordered_map<NodeId, std::size_t> subtree_end;
  // By node id.
  std::vector<SubplanRole> role;
  // Whether any node is a CTE definition or an init plan; without one, the
  // walks that settle them have nothing to do.
  bool any_subplan = false;

  bool is_cte_definition(NodeId id) const { return role[id] == SubplanRole::cte_definition; }
  bool is_init_plan(NodeId id) const { return role[id] == SubplanRole::init_plan; }

  const std::vector<NodeId>& readers_of(NodeId definition) const {
    static const std::vector<NodeId> none;
    const auto found = cte_readers.find(definition);
    return found == cte_readers.end() ? none : found->second;
  }
};

// One depth-first walk. Names are looked up in the scope of the nodes on the
// walk's path, so a CTE of a subquery hides one of the same name outside it.
SubplanLinks link_subplans(const model::Plan& plan) {
  const std::size_t n = plan.nodes.size();
  SubplanLinks links;
  links.role.resize(n, SubplanRole::none);
  for (std::size_t i = 0; i < n; ++i) {
    links.role[i] = subplan_role(plan.nodes[i]);
    if (links.role[i] != SubplanRole::none) links.any_subplan = true;
  }
  if (plan.root >= n) return links;
  links.preorder.reserve(n);
  std::unordered_map<std::string, std::vector<NodeId>> cte_scope;
  std::unordered_map<std::string, std::vector<NodeId>> param_scope;
  // How many init plan results are in scope; without any, no expression
  // needs reading.
  std::size_t params_in_scope = 0;
  std::vector<bool> on_path(n, false);
  std::vector<bool> seen(n, false);
  // A node on the walk's path and the next of its children to visit, so the
  // stack is as deep as the plan, never as wide.
  struct Frame {
    NodeId id;
    std::uint32_t next_child;
  };
  std::vector<Frame> stack;

  const auto each_scoped_child = [&](const PlanNode& node, auto apply) {
    if (!links.any_subplan) return;
    for (NodeId c : node.children) {
      if (c >= n || links.role[c] == SubplanRole::none) continue;
      const PlanNode& child = plan.nodes[c];
      if (links.role[c] == SubplanRole::cte_definition) {
        apply(cte_scope[std::string(*cte_definition_name(child))], c, 0);
      } else {
        for_each_returned_token(
            child, [&](std::string_view token) { apply(param_scope[std::string(token)], c, 1); });
      }
    }
  };
  const auto enter = [&](NodeId id) {
    const PlanNode& node = plan.nodes[id];
    seen[id] = true;
    on_path[id] = true;
    links.preorder.push_back(id);
    each_scoped_child(node, [&](std::vector<NodeId>& scope, NodeId c, std::size_t params) {
      scope.push_back(c);
      params_in_scope += params;
    });
    if (!cte_scope.empty() && node.kind == model::NodeKind::cte_scan && node.target &&
        node.target->name) {
      const auto found = cte_scope.find(*node.target->name);
      if (found != cte_scope.end() && !found->second.empty()) {
        links.cte_readers[found->second.back()].push_back(id);
      }
    }
    stack.push_back({id, 0});
  };
  const auto leave = [&](NodeId id) {
    const PlanNode& node = plan.nodes[id];
    if (params_in_scope > 0) {
      for_each_expression(node, [&](std::string_view text) {
        for_each_param_token(text, [&](std::string_view token) {
          const auto found = param_scope.find(std::string(token));
          if (found == param_scope.end() || found->second.empty()) return;
          const NodeId init_plan = found->second.back();
          // A node inside the init plan cannot be the one that needs its result.
          if (on_path[init_plan] || links.init_plan_user.contains(init_plan)) return;
          links.init_plan_user.emplace(init_plan, id);
        });
      });
      // A Gather runs the init plans its workers need before it starts them,
      // in the leader, and says so; the workers' nodes that read the result
      // only read what it handed them.
      const auto evaluated =
          is_gather(node) ? node.extra->find("Params Evaluated") : node.extra->end();
      if (evaluated != node.extra->end()) {
        for_each_param_token(evaluated->second, [&](std::string_view token) {
          const auto found = param_scope.find(std::string(token));
          if (found == param_scope.end() || found->second.empty()) return;
          if (!on_path[found->second.back()]) links.init_plan_user[found->second.back()] = id;
        });
      }
    }
    each_scoped_child(node, [&](std::vector<NodeId>& scope, NodeId, std::size_t params) {
      scope.pop_back();
      params_in_scope -= params;
    });
    on_path[id] = false;
    if (links.is_cte_definition(id)) links.subtree_end.emplace(id, links.preorder.size());
  };

  enter(plan.root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const auto& children = plan.nodes[frame.id].children;
    if (frame.next_child < children.size()) {
      const NodeId c = children[frame.next_child++];
      if (c < n && !seen[c]) enter(c);
      continue;
    }
    const NodeId id = frame.id;
    stack.pop_back();
    leave(id);
  }
  return links;
}

// ---- Parallel plans: the query's own clock.
//
// Every process that runs a node under a Gather or a Gather Merge keeps its
// own counters, and EXPLAIN adds them up: the node's loops are the leader's
// and every worker's that ran it, its time per loop their average, so its
// time per loop times its loops is the processes' time added up, although
// they ran at the same time. Nodes above the Gather run in the leader alone.
// What a node under the Gather cost the query is that sum divided by the
// processes that ran the Gather's child per run of the Gather (the child's
// loops over the Gather's, which counts the workers that were launched and
// the leader only where it took part): their average. Where that average is
// more than the Gather itself took (the workers went on while the leader was
// busy above it), the Gather's time is all the query waited for, and the part
// under it is divided down to that. One divisor per Gather keeps the part's
// times adding up as each process's do, and the Gather's exclusive time is
// what it spent beyond the average: starting workers, passing rows up, and
// waiting for the slower ones.

double summed_ms(const PlanNode& node) {
  if (!node.actual || !node.actual->total_ms) return 0;
  return *node.actual->total_ms * node.actual->loops;
}

// The child that the workers run; an init plan hung under the Gather runs in
// the leader before they start.
std::optional<NodeId> parallel_child(const model::Plan& plan, const PlanNode& gather) {
  for (NodeId c : gather.children) {
    if (c >= plan.nodes.size()) continue;
    const auto kind = plan.nodes[c].relationship.kind;
    if (kind == model::RelationshipKind::init_plan || kind == model::RelationshipKind::sub_plan ||
        kind == model::RelationshipKind::cte || cte_definition_name(plan.nodes[c])) {
      continue;
    }
    return c;
  }
  return std::nullopt;
}

// What each node's summed time is divided by, by node id; 0 for a node that
// one process ran, and empty for a plan without a Gather.
std::vector<double> parallel_divisors(const model::Plan& plan) {
  std::vector<double> divisors;
  const std::size_t n = plan.nodes.size();
  std::vector<NodeId> stack;
  for (const PlanNode& gather : plan.nodes) {
    if (!is_gather(gather) || !gather.actual || !(gather.actual->loops > 0)) continue;
    const std::optional<NodeId> child = parallel_child(plan, gather);
    if (!child || !plan.nodes[*child].actual) continue;
    const double child_loops = plan.nodes[*child].actual->loops;
    if (!(child_loops > 0)) continue;
    double divisor = std::max(child_loops / gather.actual->loops, 1.0);
    const double gather_ms = summed_ms(gather);
    const double part_ms = summed_ms(plan.nodes[*child]);
    if (gather_ms > 0 && part_ms / divisor > gather_ms) divisor = part_ms / gather_ms;
    if (!std::isfinite(divisor)) continue;
    if (divisors.empty()) divisors.resize(n, 0.0);
    // Gathers do not nest, so each node is set once; the guard only keeps a
    // broken plan from looping.
    stack.assign(1, *child);
    while (!stack.empty()) {
      const NodeId id = stack.back();
      stack.pop_back();
      if (id >= n || divisors[id] != 0) continue;
      divisors[id] = divisor;
      for (NodeId c : plan.nodes[id].children) stack.push_back(c);
    }
  }
  return divisors;
}

NodeMetrics own_figures(const PlanNode& node, bool stopped_early, double divisor,
                        const RowsBounds& bounds) {
  NodeMetrics m;
  // Without ANALYZE nothing ran, and nothing stopped.
  m.stopped_early = stopped_early && node.actual && !node.actual->never_executed;
  if (!node.actual) {
    m.estimated_rows_total = node.estimate.rows;
    return m;
  }
  const auto& actual = *node.actual;
  const double loops = actual.loops;
  if (actual.total_ms) {
    const double summed = *actual.total_ms * loops;
    m.inclusive_ms = divisor > 0 ? summed / divisor : summed;
    if (divisor > 0) m.summed_process_ms = summed;
  }
  // The rows as printed, times the loops, held within what the plan proves:
  // rows=0 over 2377 loops under a nested loop that returned 417 rows, each
  // one of them, is 417 rows, not none.
  m.actual_rows_total = bounds.low <= bounds.high
                            ? std::clamp(actual.rows * loops, bounds.low, bounds.high)
                            : actual.rows * loops;
  if (node.estimate.rows) {
    m.estimated_rows_total = *node.estimate.rows * loops;
    if (!actual.never_executed && !prints_no_rows(node)) set_misestimate(m, bounds);
  }
  // A node that was not asked for all its rows returned fewer than planned
  // because of its consumer, not because of the estimate.
  if (m.stopped_early && m.misestimate_direction == MisestimateDirection::overestimated) {
    m.misestimate_direction.reset();
    m.misestimate_factor.reset();
  }
  return m;
}

// ---- Nodes whose consumer may stop before they run out.

bool is_semi_or_anti_join(const PlanNode& node) {
  const auto join_type = node.extra->find("Join Type");
  if (join_type != node.extra->end()) {
    return join_type->second.find("Semi") != std::string::npos ||
           join_type->second.find("Anti") != std::string::npos;
  }
  return node.raw_type->find(" Semi Join") != std::string::npos ||
         node.raw_type->find(" Anti Join") != std::string::npos;
}

// Nodes that read all of their input before they return their first row, so
// a consumer that stops early does not shorten what they read.
bool reads_all_input(const PlanNode& node) {
  using model::NodeKind;
  if (node.kind == NodeKind::sort || node.kind == NodeKind::hash) return true;
  if (node.kind != NodeKind::aggregate && node.kind != NodeKind::set_op) return false;
  const auto strategy = node.extra->find("Strategy");
  if (strategy != node.extra->end()) return strategy->second != "Sorted";
  if (node.kind == NodeKind::set_op) return node.raw_type->find("HashSetOp") != std::string::npos;
  return node.raw_type->find("GroupAggregate") == std::string::npos;
}

// Nodes whose rows count what they read rather than what was asked of them.
bool counts_its_input(const PlanNode& node) {
  return node.kind == model::NodeKind::hash || node.kind == model::NodeKind::bitmap_index_scan ||
         prints_no_rows(node);
}

bool ran_no_rows(const model::Plan& plan, NodeId id) {
  const auto& actual = plan.nodes[id].actual;
  return actual && !actual->never_executed && actual->rows == 0;
}

// How a subplan's result is read, from where an expression names it.
enum class SubplanUse : std::uint8_t {
  // Not named, or not in a way that tells.
  unknown,
  // EXISTS, or ANY and ALL tested row by row: done at the first row that
  // settles it.
  first_row,
  // A hashed subplan, an array of its rows, or a value compared or computed
  // with: every row is read (a value subplan reads on to make sure there is
  // no second one).
  all_rows,
};

bool ends_with_word(std::string_view text, std::string_view word) {
  if (!text.ends_with(word)) return false;
  const std::size_t at = text.size() - word.size();
  return at == 0 || text[at - 1] == ' ' || text[at - 1] == '(';
}

// One place where `name` occurs in `text`, [begin, end).
SubplanUse use_at(std::string_view text, std::size_t begin, std::size_t end) {
  std::string_view before = text.substr(0, begin);
  std::string_view after = text.substr(end);
  if (before.ends_with("hashed ")) return SubplanUse::all_rows;
  if (before.ends_with("EXISTS(")) return SubplanUse::first_row;
  if (before.ends_with("ARRAY(")) return SubplanUse::all_rows;
  // Its parenthesis is part of the reference: "(SubPlan 1)".
  if (before.ends_with('(') && after.starts_with(')')) {
    before.remove_suffix(1);
    after.remove_prefix(1);
  }
  if (after.starts_with(".col")) {
    return before.find("ANY (") != std::string_view::npos ||
                   before.find("ALL (") != std::string_view::npos
               ? SubplanUse::first_row
               : SubplanUse::all_rows;
  }
  while (before.ends_with(' ')) before.remove_suffix(1);
  while (after.starts_with(' ')) after.remove_prefix(1);
  // A truth value on its own, between parentheses or logical words, is an
  // EXISTS or a test; next to an operator it is a value.
  const bool alone_before = before.empty() || before.ends_with('(') ||
                            ends_with_word(before, "NOT") || ends_with_word(before, "AND") ||
                            ends_with_word(before, "OR");
  const bool alone_after = after.empty() || after.starts_with(')') || after.starts_with("AND ") ||
                           after.starts_with("OR ");
  return alone_before && alone_after ? SubplanUse::first_row : SubplanUse::all_rows;
}

// How each node uses the subplans its expressions name ("SubPlan 2", "$1",
// "InitPlan 3"), read once per node that some subplan asks about: a node may
// name thousands of them.
class SubplanUses {
 public:
  SubplanUse of(const PlanNode& reader, std::string_view name) {
    auto [found, added] = by_reader_.try_emplace(reader.id);
    if (added) found->second = read(reader);
    const auto use = found->second.find(std::string(name));
    return use == found->second.end() ? SubplanUse::unknown : use->second;
  }

 private:
  static std::unordered_map<std::string, SubplanUse> read(const PlanNode& reader) {
    std::unordered_map<std::string, SubplanUse> uses;
    for_each_expression(reader, [&](std::string_view text) {
      const auto record = [&](std::size_t at, std::size_t end) {
        const SubplanUse here = use_at(text, at, end);
        // A subplan read in full anywhere is read in full.
        const auto [use, added] = uses.try_emplace(std::string(text.substr(at, end - at)), here);
        if (!added && here == SubplanUse::all_rows) use->second = here;
      };
      constexpr std::string_view SUBPLAN = "SubPlan ";
      for (std::size_t at = text.find(SUBPLAN); at != std::string_view::npos;
           at = text.find(SUBPLAN, at + SUBPLAN.size())) {
        std::size_t end = at + SUBPLAN.size();
        while (end < text.size() && is_digit(text[end])) ++end;
        if (end > at + SUBPLAN.size()) record(at, end);
      }
      for_each_param_token(text, [&](std::string_view token) {
        const auto at = static_cast<std::size_t>(token.data() - text.data());
        record(at, at + token.size());
      });
    });
    return uses;
  }

  std::unordered_map<NodeId, std::unordered_map<std::string, SubplanUse>> by_reader_;
};

// Whether a subplan or init plan may stop before its rows run out: only
// where what reads it settles at its first row. Where the plan does not say
// how it is read, it is taken as one that may, as an EXISTS would.
bool subplan_may_stop(const model::Plan& plan, const SubplanLinks& links, SubplanUses& uses,
                      const PlanNode& parent, const PlanNode& child) {
  if (!child.detail->rare->label) return true;
  const std::string_view label = *child.detail->rare->label;
  SubplanUse use = SubplanUse::unknown;
  if (child.relationship.kind == model::RelationshipKind::sub_plan) {
    // "SubPlan 2", the name the expressions use.
    const std::size_t digits = label.find_first_of("0123456789");
    std::size_t end = digits;
    while (end < label.size() && is_digit(label[end])) ++end;
    if (digits == std::string_view::npos) return true;
    use = uses.of(parent, label.substr(0, end));
  } else {
    const auto user = links.init_plan_user.find(child.id);
    const PlanNode& reader = user == links.init_plan_user.end() ? parent : plan.nodes[user->second];
    for_each_returned_token(child, [&](std::string_view token) {
      const SubplanUse here = uses.of(reader, token);
      if (use == SubplanUse::unknown || here == SubplanUse::all_rows) use = here;
    });
  }
  return use != SubplanUse::all_rows;
}

// Whether `parent` itself may stop pulling rows from `child` early.
bool may_stop_pulling(const model::Plan& plan, const SubplanLinks& links, SubplanUses& uses,
                      const PlanNode& parent, const PlanNode& child) {
  using model::NodeKind;
  using model::RelationshipKind;
  const RelationshipKind side = child.relationship.kind;
  if (side == RelationshipKind::sub_plan || links.is_init_plan(child.id)) {
    return subplan_may_stop(plan, links, uses, parent, child);
  }
  if (parent.kind == NodeKind::limit || parent.kind == NodeKind::merge_join) return true;
  if (side == RelationshipKind::inner && is_semi_or_anti_join(parent)) return true;
  // An inner or semi hash join with an empty hash table stops at once.
  if (parent.kind == NodeKind::hash_join && side == RelationshipKind::outer) {
    const auto join_type = parent.extra->find("Join Type");
    const bool stops_on_empty =
        join_type != parent.extra->end()
            ? join_type->second == "Inner" || join_type->second == "Semi"
            : parent.raw_type == "Hash Join" || parent.raw_type == "Hash Semi Join";
    if (!stops_on_empty) return false;
    return std::ranges::any_of(parent.children, [&](NodeId c) {
      return c < plan.nodes.size() && plan.nodes[c].relationship.kind == RelationshipKind::inner &&
             ran_no_rows(plan, c);
    });
  }
  return false;
}

bool stopped_under(const model::Plan& plan, const SubplanLinks& links, SubplanUses& uses,
                   const std::vector<bool>& stopped, const PlanNode& node) {
  if (!node.parent || *node.parent >= plan.nodes.size() || counts_its_input(node)) return false;
  const PlanNode& parent = plan.nodes[*node.parent];
  if (links.is_cte_definition(node.id)) return false;
  return (stopped[parent.id] && !reads_all_input(parent)) ||
         may_stop_pulling(plan, links, uses, parent, node);
}

std::vector<bool> stopped_nodes(const model::Plan& plan, const SubplanLinks& links) {
  std::vector<bool> stopped(plan.nodes.size(), false);
  SubplanUses uses;
  for (NodeId id : links.preorder) {
    stopped[id] = stopped_under(plan, links, uses, stopped, plan.nodes[id]);
  }
  if (links.cte_readers.empty()) return stopped;
  // A CTE produces only what its readers ask for. Its readers come after it in
  // plan order, so the definitions are settled from the last one back.
  for (std::size_t i = links.preorder.size(); i-- > 0;) {
    const NodeId def = links.preorder[i];
    if (!links.is_cte_definition(def)) continue;
    const auto& readers = links.readers_of(def);
    if (!std::ranges::any_of(readers, [&](NodeId r) { return stopped[r]; })) continue;
    stopped[def] = !counts_its_input(plan.nodes[def]);
    // The definition's subtree follows it in pre-order.
    const auto end = links.subtree_end.find(def);
    for (std::size_t j = i + 1; end != links.subtree_end.end() && j < end->second; ++j) {
      const NodeId id = links.preorder[j];
      // A CTE defined inside keeps what its own readers settled.
      if (!links.is_cte_definition(id)) {
        stopped[id] = stopped_under(plan, links, uses, stopped, plan.nodes[id]);
      }
    }
  }
  return stopped;
}

// Children ids outside the plan are ignored rather than trusted.
bool valid_child(const std::vector<NodeMetrics>& metrics, NodeId child) {
  return child < metrics.size();
}

// Where the time of a subplan is spent. PostgreSQL hangs a CTE and an init
// plan under the node of their query level, but runs them from inside the
// node that reads the CTE or uses the init plan's result, whose time already
// holds theirs. Taking it from the node they hang under as well would count
// it twice.
// Not all of it, though: PostgreSQL shuts a subplan's Gather down, when
// nothing ran it to its end, at the end of the query, from the node it hangs
// under. That time is in the subplan's own nodes and in the node it hangs
// under, but not in its reader's, so it stays with the node it hangs under.
struct TimeCharges {
  // The child's time is not part of its parent's, beyond what is kept with
  // the parent.
  std::vector<bool> elsewhere;
  // Time of other nodes spent inside this one, beside its children; only
  // the nodes that read a CTE or use an init plan's result have any.
  std::unordered_map<NodeId, double> charged;
  // By subplan: the part of its time that its readers do not hold.
  std::unordered_map<NodeId, double> kept_with_parent;

  double charged_to(NodeId id) const {
    const auto found = charged.find(id);
    return found == charged.end() ? 0.0 : found->second;
  }
  double kept_of(NodeId id) const {
    const auto found = kept_with_parent.find(id);
    return found == kept_with_parent.end() ? 0.0 : found->second;
  }
};

double time_of_children(const PlanNode& node, const std::vector<NodeMetrics>& all,
                        const TimeCharges& charges) {
  double sum = 0;
  for (NodeId child : node.children) {
    if (!valid_child(all, child)) continue;
    sum +=
        charges.elsewhere[child] ? charges.kept_of(child) : all[child].inclusive_ms.value_or(0.0);
  }
  return sum;
}

// What of a node's time is not yet explained by its children and the
// subplans charged to it.
double room_in(const model::Plan& plan, NodeId id, const std::vector<NodeMetrics>& all,
               const TimeCharges& charges) {
  return all[id].inclusive_ms.value_or(0.0) - time_of_children(plan.nodes[id], all, charges) -
         charges.charged_to(id);
}

TimeCharges charge_subplans(const model::Plan& plan, const SubplanLinks& links,
                            const std::vector<NodeMetrics>& all) {
  const std::size_t n = plan.nodes.size();
  TimeCharges charges{std::vector<bool>(n, false), {}, {}};
  if (!links.any_subplan) return charges;
  // In plan order, not the table's, so that times charged to one node add up
  // in the same order every run.
  for (NodeId id : links.init_plan_user.empty() ? std::span<const NodeId>() : links.preorder) {
    const auto found = links.init_plan_user.find(id);
    if (found == links.init_plan_user.end()) continue;
    const NodeId user = found->second;
    const auto& time = all[id].inclusive_ms;
    if (user == plan.nodes[id].parent || !time || !all[user].inclusive_ms) continue;
    charges.elsewhere[id] = true;
    const double take = std::clamp(room_in(plan, user, all, charges), 0.0, std::max(*time, 0.0));
    charges.charged[user] += take;
    if (*time > take) charges.kept_with_parent[id] = *time - take;
  }
  for (NodeId id : links.preorder) {
    // Only a CTE definition has readers.
    if (!links.is_cte_definition(id)) continue;
    const auto& readers = links.readers_of(id);
    const auto& time = all[id].inclusive_ms;
    // A CTE that no scan reads is left in the plan only because it modifies
    // data: PostgreSQL runs it to the end after the main plan, outside the
    // time of every node of it.
    if (readers.empty() && plan.nodes[id].parent) {
      charges.elsewhere[id] = true;
      continue;
    }
    if (readers.empty() || !time) continue;
    if (std::ranges::any_of(readers, [&](NodeId r) { return !all[r].inclusive_ms; })) continue;
    charges.elsewhere[id] = true;
    // Which reader ran the CTE's plan the plan does not say: in plan order,
    // each reader takes as much as its own time can hold, and the first one
    // whatever is left.
    double left = *time;
    for (NodeId r : readers) {
      const double take = std::clamp(room_in(plan, r, all, charges), 0.0, std::max(left, 0.0));
      charges.charged[r] += take;
      left -= take;
    }
    // What its readers did not hold of a CTE that modifies data ran after the
    // main plan: PostgreSQL runs such a CTE to its end whatever was read.
    if (left > 0 && plan.nodes[id].kind != model::NodeKind::modify_table) {
      charges.kept_with_parent[id] = left;
    }
  }
  return charges;
}

// What rounding each per-loop time to 0.001 ms can add up to, times its loops.
double rounding_slack(const PlanNode& node) {
  return node.actual ? 0.0005 * std::max(node.actual->loops, 1.0) : 0.0;
}

// What can make a plan's times overlap, apart from rounding.
enum class Overlap { none, parallel, asynchronous };

bool is_parallel(const PlanNode& node) {
  return is_gather(node) || node.raw_type->starts_with("Parallel ");
}

bool is_asynchronous(const PlanNode& node) {
  return node.raw_type->starts_with("Async ") || node.raw_type->starts_with("Parallel Async ");
}

// As has_parallel_nodes, then has_asynchronous_nodes, would say, in one walk.
Overlap overlap_of(const model::Plan& plan) {
  Overlap overlap = Overlap::none;
  for (const PlanNode& node : plan.nodes) {
    if (is_parallel(node)) return Overlap::parallel;
    if (is_asynchronous(node)) overlap = Overlap::asynchronous;
  }
  return overlap;
}

void set_exclusive_time(NodeMetrics& m, const PlanNode& node, const std::vector<NodeMetrics>& all,
                        const model::Plan& plan, TimeCharges& charges, Overlap overlap) {
  if (!m.inclusive_ms) return;
  for (NodeId child : node.children) {
    if (!valid_child(all, child) || all[child].inclusive_ms) continue;
    // A child that never ran took no time.
    const auto& actual = plan.nodes[child].actual;
    if (actual && actual->never_executed) continue;
    // Without every child's time nothing can be taken away.
    m.exclusive_ms = m.inclusive_ms;
    return;
  }
  const double x =
      *m.inclusive_ms - time_of_children(node, all, charges) - charges.charged_to(node.id);
  m.exclusive_ms_clamped = x < 0;
  m.exclusive_ms = x > 0 ? x : 0.0;
  if (!m.exclusive_ms_clamped) return;
  double slack = rounding_slack(node);
  for (NodeId child : node.children) {
    if (valid_child(all, child) && !charges.elsewhere[child]) {
      slack += rounding_slack(plan.nodes[child]);
    }
  }
  // In a parallel plan, what the children took beyond the node is the time
  // PostgreSQL spends shutting a Gather's workers down, which older versions
  // count in the Gather and in the node above this one, but not in this one:
  // the node above is charged it, once.
  if (overlap == Overlap::parallel && node.parent && *node.parent < all.size() &&
      !charges.elsewhere[node.id]) {
    charges.charged[*node.parent] += -x;
  }
  if (-x <= slack * (1 + 1e-9)) {
    m.clamp_cause = ClampCause::rounding;
  } else if (overlap == Overlap::parallel) {
    m.clamp_cause = ClampCause::parallel;
  } else if (overlap == Overlap::asynchronous) {
    m.clamp_cause = ClampCause::asynchronous;
  } else {
    m.clamp_cause = ClampCause::unexplained;
  }
}

// The exclusive counters of the nodes with children that have counters,
// counted before they are made, from the nodes alone, so that their list is
// made once at its size.
void reserve_buffers(DerivedMetrics& d, const model::Plan& plan) {
  std::size_t records = 0;
  for (const PlanNode& node : plan.nodes) {
    if (!node.buffers) continue;
    d.has_buffers = true;
    if (!node.children.empty()) ++records;
  }
  if (records == 0) return;
  d.exclusive_places.assign(plan.nodes.size(), DerivedMetrics::NO_RECORD);
  util::reserve_preferring_huge_pages(d.exclusive_records, records);
}

// In node order, after reserve_buffers.
void add_buffers_of(DerivedMetrics& d, const model::Plan& plan, std::size_t i) {
  const PlanNode& node = plan.nodes[i];
  if (!node.buffers || node.children.empty()) return;
  const std::size_t n = plan.nodes.size();
  Buffers own = *node.buffers;
  // Subtracting child by child and stopping at zero is the clamped
  // difference without ever forming a sum that could overflow.
  for (NodeId child : node.children) {
    if (child >= n || !plan.nodes[child].buffers) continue;
    const Buffers& c = *plan.nodes[child].buffers;
    for (auto counter : BUFFER_COUNTERS) {
      own.*counter = own.*counter > c.*counter ? own.*counter - c.*counter : 0;
    }
  }
  d.exclusive_places[i] = static_cast<std::uint32_t>(d.exclusive_records.size());
  d.exclusive_records.push_back(own);
}

std::vector<NodeId> hot_path(const model::Plan& plan, const std::vector<NodeMetrics>& metrics) {
  std::vector<NodeId> path;
  if (plan.root >= plan.nodes.size()) return path;
  path.push_back(plan.root);
  // A well-formed plan is a tree, so the walk ends at a leaf; the length bound
  // only keeps a broken one from looping.
  while (path.size() <= plan.nodes.size()) {
    const auto& children = plan.nodes[path.back()].children;
    std::optional<NodeId> best;
    std::int64_t best_key = 0;
    for (NodeId child : children) {
      if (!valid_child(metrics, child)) continue;
      const std::int64_t key = total_order_key(metrics[child].inclusive_ms.value_or(0.0));
      if (!best || key >= best_key) {
        best = child;
        best_key = key;
      }
    }
    if (!best) break;
    path.push_back(*best);
  }
  return path;
}

void write_optional_buffers(util::JsonWriter& out, const Buffers* buffers) {
  if (buffers) {
    model::write_buffers_json(out, *buffers);
  } else {
    out.null();
  }
}

// A derived time at the precision of the times it was derived from.
util::OptionalReal at_input_precision(util::OptionalReal ms, int decimals) {
  if (!ms) return ms;
  return util::round_to_decimals(*ms, decimals);
}

void serialize_node_metrics(util::JsonWriter& out, const model::Plan& plan, const DerivedMetrics& d,
                            NodeId id) {
  const NodeMetrics& m = d.nodes[id];
  out.begin_object();
  out.key("inclusive_ms").value(at_input_precision(m.inclusive_ms, d.time_decimals));
  out.key("exclusive_ms").value(at_input_precision(m.exclusive_ms, d.time_decimals));
  out.key("exclusive_share").value(m.exclusive_share);
  out.key("summed_process_ms").value(m.summed_process_ms);
  out.key("exclusive_ms_clamped").value(m.exclusive_ms_clamped);
  if (m.clamp_cause) {
    out.key("clamp_cause").value(word(*m.clamp_cause));
  } else {
    out.null_member("clamp_cause");
  }
  out.key("actual_rows_total").value(m.actual_rows_total);
  out.key("estimated_rows_total").value(m.estimated_rows_total);
  out.key("misestimate_factor").value(m.misestimate_factor);
  if (m.misestimate_direction) {
    out.key("misestimate_direction").value(word(*m.misestimate_direction));
  } else {
    out.null_member("misestimate_direction");
  }
  out.key("stopped_early").value(m.stopped_early);
  out.key("actual_rows_rounded").value(m.actual_rows_rounded);
  out.key("inclusive_buffers");
  write_optional_buffers(out, d.inclusive_buffers(plan, id));
  out.key("exclusive_buffers");
  write_optional_buffers(out, d.exclusive_buffers(plan, id));
  out.end_object();
}

void serialize_rollup(util::JsonWriter& out, const model::Plan& plan, const DerivedMetrics& derived,
                      const std::vector<RollupRow>& rows) {
  out.begin_array();
  for (const auto& row : rows) serialize_rollup_row(out, plan, derived, row);
  out.end_array();
}

}  // namespace

std::string_view word(MisestimateDirection direction) {
  return DIRECTION_WORDS[static_cast<std::size_t>(direction)];
}

std::string_view word(ClampCause cause) {
  constexpr std::array<std::string_view, 4> WORDS = {"parallel", "asynchronous", "rounding",
                                                     "unexplained"};
  return WORDS[static_cast<std::size_t>(cause)];
}

const NodeMetrics NodeMetricsList::NONE{};

NodeMetricsList::NodeMetricsList(std::vector<NodeMetrics> all) : size_(all.size()) {
  if (std::ranges::any_of(all, [](const NodeMetrics& m) { return m != NONE; })) {
    kept_ = std::move(all);
  }
}

bool operator==(const NodeMetricsList& a, const NodeMetricsList& b) {
  return a.size() == b.size() && std::ranges::equal(a, b);
}

DerivedMetrics derive_metrics(const model::Plan& plan) {
  DerivedMetrics d;
  const SubplanLinks links = link_subplans(plan);
  const std::vector<bool> stopped = stopped_nodes(plan, links);
  std::vector<NodeMetrics> figures;
  util::reserve_preferring_huge_pages(figures, plan.nodes.size());
  const std::vector<double> divisors = parallel_divisors(plan);
  d.rows_rounding = rows_rounding_of(plan);
  for (const auto& node : plan.nodes) {
    figures.push_back(own_figures(node, stopped[node.id],
                                  divisors.empty() ? 0.0 : divisors[node.id],
                                  rows_bounds(plan, node.id, d.rows_rounding)));
    if (node.actual && node.actual->total_ms) {
      d.time_decimals = std::max(d.time_decimals, util::decimal_places(*node.actual->total_ms));
    }
  }

  TimeCharges charges = charge_subplans(plan, links, figures);
  const Overlap overlap = overlap_of(plan);
  reserve_buffers(d, plan);
  // Both read the node's children, once they are at hand. In a parallel
  // plan a node may pass time on to its parent, so children, numbered after
  // their parents, go first.
  if (overlap == Overlap::parallel) {
    for (std::size_t i = plan.nodes.size(); i-- > 0;) {
      set_exclusive_time(figures[i], plan.nodes[i], figures, plan, charges, overlap);
    }
  }
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    if (overlap != Overlap::parallel) {
      set_exclusive_time(figures[i], plan.nodes[i], figures, plan, charges, overlap);
    }
    add_buffers_of(d, plan, i);
  }

  for (const auto& m : figures) {
    if (m.exclusive_ms) d.total_exclusive_ms = d.total_exclusive_ms.value_or(0.0) + *m.exclusive_ms;
  }
  // Serializing the result takes time outside every node, which the shares
  // count beside the nodes' own.
  const double serialization_ms =
      plan.serialization && plan.serialization->time_ms && *plan.serialization->time_ms > 0
          ? *plan.serialization->time_ms
          : 0.0;
  // A total that overflowed shares nothing out; a share of a finite total
  // stays a fraction even where rounding would take it past 1.
  if (d.total_exclusive_ms && std::isfinite(*d.total_exclusive_ms + serialization_ms) &&
      *d.total_exclusive_ms + serialization_ms > 0) {
    const double accounted = *d.total_exclusive_ms + serialization_ms;
    for (auto& m : figures) {
      if (m.exclusive_ms && std::isfinite(*m.exclusive_ms)) {
        m.exclusive_share = std::clamp(*m.exclusive_ms / accounted, 0.0, 1.0);
      }
    }
    if (plan.serialization && plan.serialization->time_ms) {
      d.serialization_share = std::clamp(serialization_ms / accounted, 0.0, 1.0);
    }
  }

  d.hot_path = hot_path(plan, figures);
  // Records that hold nothing go before the rollups are made, which then
  // take their room.
  d.nodes = NodeMetricsList(std::move(figures));
  d.by_relation = build_rollup(plan, d, rollup_key_relation);
  d.by_index = build_rollup(plan, d, rollup_key_index);
  d.by_node_kind = build_rollup(plan, d, rollup_key_node_kind);
  return d;
}

RowsBounds actual_rows_bounds(const model::Plan& plan, const DerivedMetrics& derived,
                              model::NodeId id) {
  if (id >= plan.nodes.size()) return {};
  return rows_bounds(plan, id, derived.rows_rounding);
}

std::optional<std::string_view> rollup_key_relation(const PlanNode& node, std::string& scratch) {
  if (!node.target || !node.target->name) return std::nullopt;
  if (!node.target->schema) return *node.target->name;
  scratch.assign(*node.target->schema);
  scratch += '.';
  scratch += *node.target->name;
  return scratch;
}

std::optional<std::string_view> rollup_key_index(const PlanNode& node, std::string&) {
  if (!node.target || !node.target->index) return std::nullopt;
  return *node.target->index;
}

std::optional<std::string_view> rollup_key_node_kind(const PlanNode& node, std::string&) {
  return *node.raw_type;
}

std::vector<RollupRow> build_rollup(const model::Plan& plan, const DerivedMetrics& derived,
                                    RollupKey key) {
  const std::vector<PlanNode>& nodes = plan.nodes;
  constexpr std::uint32_t NO_ROW = std::numeric_limits<std::uint32_t>::max();
  const NodeMetricsList& metrics = derived.nodes;
  const std::size_t n = std::min(nodes.size(), metrics.size());
  // Rows are numbered in the order their key is first met; where a hash
  // matches, the row's key is read again from the row's first node. Only
  // then are the rows made, as many as there are, each key copied once into
  // its row: a list that grew or shrank on the way would hand a large block
  // back to the allocator, which then keeps every later block of up to that
  // size in the heap, where freeing it does not lower the peak.
  util::FirstSeenIndex index(n);
  std::vector<NodeId> first_node;
  first_node.reserve(n);
  std::vector<std::uint32_t> row_of_node(n, NO_ROW);
  std::string scratch;
  std::string other;
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<std::string_view> k = key(nodes[i], scratch);
    if (!k) continue;
    const auto [row, added] = index.insert(std::hash<std::string_view>{}(*k), [&](std::uint32_t r) {
      return key(nodes[first_node[r]], other) == k;
    });
    if (added) first_node.push_back(static_cast<NodeId>(i));
    row_of_node[i] = row;
  }

  std::vector<RollupRow> rows;
  util::reserve_preferring_huge_pages(rows, first_node.size());
  // Summed in node order, as a reader adding them up by hand would. Rows are
  // numbered as their first nodes come, so a node whose row is the next one
  // to make is its first.
  for (std::size_t i = 0; i < n; ++i) {
    if (row_of_node[i] == NO_ROW) continue;
    if (row_of_node[i] == rows.size()) {
      RollupRow& made = rows.emplace_back();
      // A key written into the scratch text is kept; one the node holds is
      // seen where it is.
      scratch.clear();
      const std::string_view k = *key(nodes[i], scratch);
      if (!scratch.empty() && k.data() == scratch.data()) {
        made.joined_key = k;
      } else {
        made.node_key = k;
      }
    }
    RollupRow& row = rows[row_of_node[i]];
    const NodeMetrics& m = metrics[i];
    ++row.nodes;
    if (m.exclusive_ms) row.exclusive_ms = row.exclusive_ms.value_or(0.0) + *m.exclusive_ms;
    if (m.actual_rows_total) row.actual_rows += *m.actual_rows_total;
    if (const Buffers* b = derived.exclusive_buffers(plan, static_cast<NodeId>(i))) {
      if (row.summed_buffers.made()) {
        add_buffers(*row.summed_buffers, *b);
      } else if (row.buffers_node == RollupRow::NO_NODE) {
        row.buffers_node = static_cast<NodeId>(i);
      } else {
        *row.summed_buffers = *derived.exclusive_buffers(plan, row.buffers_node);
        row.buffers_node = RollupRow::NO_NODE;
        add_buffers(*row.summed_buffers, *b);
      }
    }
  }

  // Keys are distinct, so the order is total. Each row's time is read once
  // into a list beside its number, not from the rows as each comparison
  // comes. The list is put in the order of the times, rows of one time in
  // the order they were made; only then are each time's rows put in the
  // order of their keys, which they mostly have already (partitions are
  // listed by name), so that a key is read from its row about once and not
  // at each of a sort's comparisons. Rows that come in the order already (a
  // plan without times) are left alone.
  struct Place {
    std::int64_t time;
    std::uint32_t row;
  };
  std::vector<Place> places;
  places.reserve(rows.size());
  for (std::uint32_t r = 0; r < rows.size(); ++r) {
    places.push_back({total_order_key(rows[r].exclusive_ms.value_or(0.0)), r});
  }
  const auto by_time = [](const Place& a, const Place& b) {
    return a.time != b.time ? a.time > b.time : a.row < b.row;
  };
  const auto by_key = [&](const Place& a, const Place& b) {
    return rollup_key(plan, rows[a.row]) < rollup_key(plan, rows[b.row]);
  };
  if (!std::ranges::is_sorted(places, by_time)) std::ranges::sort(places, by_time);
  for (auto run = places.begin(); run != places.end();) {
    const auto run_end =
        std::find_if(run + 1, places.end(), [&](const Place& p) { return p.time != run->time; });
    if (!std::is_sorted(run, run_end, by_key)) std::sort(run, run_end, by_key);
    run = run_end;
  }
  std::vector<std::uint32_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = places[i].row;
  places = {};
  // Each row moves once, and no second list of rows is made.
  util::apply_order(rows, order);
  return rows;
}

void serialize_rollup_row(util::JsonWriter& out, const model::Plan& plan,
                          const DerivedMetrics& derived, const RollupRow& row) {
  out.begin_object();
  out.key("key").value(rollup_key(plan, row));
  out.key("nodes").value(row.nodes);
  out.key("exclusive_ms").value(at_input_precision(row.exclusive_ms, derived.time_decimals));
  out.key("actual_rows").value(row.actual_rows);
  out.key("buffers");
  model::write_buffers_json(out, rollup_buffers(plan, derived, row));
  out.end_object();
}

void serialize_derived_metrics(util::JsonWriter& out, const model::Plan& plan,
                               const DerivedMetrics& metrics) {
  out.begin_object();
  out.key("nodes").begin_array();
  for (NodeId id = 0; id < metrics.nodes.size(); ++id) {
    serialize_node_metrics(out, plan, metrics, id);
  }
  out.end_array();
  out.key("hot_path").begin_array();
  for (NodeId id : metrics.hot_path) out.value(id);
  out.end_array();
  const int decimals = metrics.time_decimals;
  out.key("total_exclusive_ms").value(at_input_precision(metrics.total_exclusive_ms, decimals));
  out.key("serialization_share").value(metrics.serialization_share);
  out.key("by_relation");
  serialize_rollup(out, plan, metrics, metrics.by_relation);
  out.key("by_index");
  serialize_rollup(out, plan, metrics, metrics.by_index);
  out.key("by_node_kind");
  serialize_rollup(out, plan, metrics, metrics.by_node_kind);
  out.end_object();
}

}  // namespace trob::derive

namespace trob::derive {

bool misestimate_counts(const NodeMetrics& m) {
  if (!m.misestimate_factor || !m.misestimate_direction) return false;
  if (!m.actual_rows_total || !m.estimated_rows_total) return false;
  const double factor = *m.misestimate_factor;
  const double actual = *m.actual_rows_total;
  const double estimated = *m.estimated_rows_total;
  if (!std::isfinite(factor) || !std::isfinite(actual) || !std::isfinite(estimated)) return false;
  return std::max(actual, estimated) >= MISESTIMATE_ROW_FLOOR;
}

bool misestimate_notable(const NodeMetrics& m) {
  return misestimate_counts(m) && *m.misestimate_factor >= NOTABLE_MISESTIMATE_FACTOR;
}

bool carries_misestimate(const NodeMetrics& child, const NodeMetrics& parent) {
  if (!misestimate_counts(child) || !misestimate_counts(parent)) return false;
  return child.misestimate_direction == parent.misestimate_direction &&
         *parent.misestimate_factor <= 2 * *child.misestimate_factor;
}

bool misestimate_from_below(const model::Plan& plan, const DerivedMetrics& derived,
                            model::NodeId id) {
  const NodeMetrics& m = derived.nodes[id];
  // A child carries only an error that the node itself counts.
  if (!misestimate_counts(m)) return false;
  return std::ranges::any_of(plan.nodes[id].children, [&](model::NodeId child) {
    return child < derived.nodes.size() && carries_misestimate(derived.nodes[child], m);
  });
}

std::optional<model::NodeId> worst_misestimate(const model::Plan& plan,
                                               const DerivedMetrics& derived) {
  std::optional<model::NodeId> worst;
  for (model::NodeId id = 0; id < derived.nodes.size() && id < plan.nodes.size(); ++id) {
    const NodeMetrics& m = derived.nodes[id];
    if (!misestimate_notable(m) || misestimate_from_below(plan, derived, id)) continue;
    if (!worst || *m.misestimate_factor >= *derived.nodes[*worst].misestimate_factor) worst = id;
  }
  return worst;
}

bool has_parallel_nodes(const model::Plan& plan) {
  return std::ranges::any_of(plan.nodes, is_parallel);
}

bool has_asynchronous_nodes(const model::Plan& plan) {
  return std::ranges::any_of(plan.nodes, is_asynchronous);
}

}  // namespace trob::derive
