#include "render/tree.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>
#include <vector>

#include "render/format.h"
#include "util/number.h"

namespace trob::render {

namespace {

constexpr std::string_view kTee = "├─ ";
constexpr std::string_view kCorner = "└─ ";
constexpr std::string_view kBar = "│  ";
constexpr std::string_view kGap = "   ";

struct StackEntry {
  std::string prefix;
  model::NodeId id = 0;
  bool is_root = false;
  bool is_last = false;
};

std::string annotations(const model::PlanNode& n, const derive::NodeMetrics& m) {
  if (never_executed(n)) return "  (never executed)";
  std::vector<std::string> parts;
  if (m.exclusive_ms && std::isfinite(*m.exclusive_ms)) {
    parts.push_back(fmt::format("{}{}ms", m.exclusive_ms_clamped ? "~" : "",
                                util::format_figure(*m.exclusive_ms, 2)));
  }
  if (m.exclusive_share) parts.push_back(util::format_figure(*m.exclusive_share * 100, 0) + "%");
  if (auto mark = misestimate_mark(m)) parts.push_back(std::move(*mark));
  if (parts.empty()) return {};
  return fmt::format("  ({})", fmt::join(parts, ", "));
}

bool sort_spilled(const model::SortInfo& sort) {
  return sort.space_type == "Disk" ||
         (sort.method && sort.method->find("external") != std::string::npos);
}

void append_details(std::string& out, const std::string& lead, const Analysis& analysis,
                    const model::PlanNode& n, const derive::NodeMetrics& m) {
  const auto line = [&](std::string_view text) {
    out += lead;
    out += "     ";
    out += text;
    out += '\n';
  };
  const model::NodeDetail& d = n.detail;
  if (m.clamp_cause) {
    line(
        fmt::format("exclusive time clamped to zero — children report more time than this "
                    "node; {}",
                    clamp_reason(*m.clamp_cause)));
  }
  if (d.filter) line(fmt::format("Filter: {}", *d.filter));
  if (d.index_cond) line(fmt::format("Index Cond: {}", *d.index_cond));
  if (d.rows_removed_by_filter && *d.rows_removed_by_filter > 0) {
    line(fmt::format("Rows Removed by Filter: {}", format_count(*d.rows_removed_by_filter)));
  }
  if (d.sort && sort_spilled(*d.sort)) {
    const std::string used =
        d.sort->space_used_kb ? fmt::format(" ({}kB)", *d.sort->space_used_kb) : std::string();
    line(fmt::format("sort spilled to disk{} — {} did not fit in work_mem", used,
                     d.sort->method ? *d.sort->method : std::string("the sort")));
  }
  if (d.hash && d.hash->batches && *d.hash->batches > 1) {
    line(fmt::format("hash used {} batches — the hash table did not fit in work_mem",
                     *d.hash->batches));
  }
  if (d.heap_fetches && *d.heap_fetches != 0) {
    line(fmt::format("Heap Fetches: {}", *d.heap_fetches));
  }
  if (analysis.correlation) {
    const auto found = analysis.correlation->attributions.find(n.id);
    if (found != analysis.correlation->attributions.end()) {
      for (const correlate::Attribution& a : found->second) {
        line(fmt::format("↳ {} from {} `{}`", a.condition_kind,
                         correlate::clause_kind_display(a.clause.kind), a.clause.text));
      }
    }
  }
  if (n.workers && n.workers->planned && n.workers->launched &&
      *n.workers->launched < *n.workers->planned) {
    line(fmt::format("only {} of {} planned workers launched", *n.workers->launched,
                     *n.workers->planned));
  }
}

}  // namespace

std::string render_tree(const Analysis& analysis) {
  const model::Plan& plan = analysis.plan;
  std::string out;
  // An explicit stack keeps a deep plan from exhausting the call stack.
  std::vector<StackEntry> stack;
  stack.push_back({std::string(), plan.root, true, true});
  while (!stack.empty()) {
    StackEntry entry = std::move(stack.back());
    stack.pop_back();
    const model::PlanNode& n = plan.nodes[entry.id];
    const derive::NodeMetrics& m = analysis.derived.nodes[entry.id];

    out += entry.prefix;
    if (!entry.is_root) out += entry.is_last ? kCorner : kTee;
    out += model::node_target_label(n);
    if (n.label) out += fmt::format(" [{}]", *n.label);
    out += annotations(n, m);
    out += '\n';

    std::string lead;
    if (!entry.is_root) {
      lead = entry.prefix;
      lead += entry.is_last ? kGap : kBar;
    }
    append_details(out, lead, analysis, n, m);

    for (std::size_t i = n.children.size(); i-- > 0;) {
      stack.push_back({lead, n.children[i], false, i + 1 == n.children.size()});
    }
  }
  return out;
}

}  // namespace trob::render
