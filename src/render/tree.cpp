#include "render/tree.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "model/node_properties.h"
#include "render/format.h"
#include "render/wrap.h"
#include "util/control_chars.h"
#include "util/number.h"
#include "util/text.h"

namespace trob::render {

namespace {

constexpr std::string_view kTee = "├─ ";
constexpr std::string_view kCorner = "└─ ";
constexpr std::string_view kBar = "│  ";
constexpr std::string_view kGap = "   ";

// A node whose children are being drawn: the one to draw next, and the
// length of the prefix text that their lines begin with.
struct Frame {
  model::NodeId id = 0;
  std::uint32_t next_child = 0;
  std::size_t prefix = 0;
};

// "  (12.50ms, 40%, 3.0x under)", or nothing when no part applies.
void append_annotations(std::string& out, const model::PlanNode& n, const derive::NodeMetrics& m) {
  if (never_executed(n)) {
    out += "  (never executed)";
    return;
  }
  bool any = false;
  const auto part = [&] {
    out += any ? ", " : "  (";
    any = true;
  };
  if (m.exclusive_ms && std::isfinite(*m.exclusive_ms)) {
    part();
    if (m.exclusive_ms_clamped) out += '~';
    util::append_figure(out, *m.exclusive_ms, 2);
    out += "ms";
  }
  if (m.exclusive_share) {
    part();
    util::append_figure(out, *m.exclusive_share * 100, 0);
    out += '%';
  }
  if (has_misestimate_mark(m)) {
    part();
    append_misestimate_mark(out, m);
  }
  if (any) out += ')';
}

bool sort_spilled(const model::SortInfo& sort) {
  return sort.space_type == "Disk" ||
         (sort.method && sort.method->find("external") != std::string::npos);
}

// `text` is the room a detail line's text is joined in, kept from node to node.
void append_details(std::string& out, std::string_view lead, const Analysis& analysis,
                    const model::PlanNode& n, const derive::NodeMetrics& m, std::string& text) {
  // A detail longer than the terminal goes on under itself, two columns in,
  // with the tree's branches carried down beside it. Every detail line passes
  // here, and with it the plan's texts.
  std::string continuation;
  const std::size_t lead_chars = util::count_scalars(lead);
  const auto line = [&](auto... texts) {
    text.clear();
    (text += ... += texts);
    out += lead;
    out += "     ";
    // Most details are a short plain line: it goes in as it stands.
    if (!append_if_it_fits(out, text, lead_chars + 5, lead_chars + 7)) {
      if (continuation.empty()) continuation = std::string(lead) + "       ";
      append_fitted(out, util::control_escaped(text), continuation, lead_chars + 5);
    }
    out += '\n';
  };
  const model::NodeDetail& d = *n.detail;
  if (m.clamp_cause) {
    line("exclusive time clamped to zero — children report more time than this node; ",
         clamp_reason(*m.clamp_cause));
  }
  using model::tree_label;
  if (d.filter) line(tree_label("Filter"), ": ", std::string_view(*d.filter));
  if (d.index_cond) line(tree_label("Index Cond"), ": ", std::string_view(*d.index_cond));
  if (d.rows_removed_by_filter && *d.rows_removed_by_filter > 0) {
    // Most scans have this line: its count goes straight into the tree.
    out += lead;
    out += "     ";
    out += tree_label("Rows Removed by Filter");
    out += ": ";
    append_count(out, *d.rows_removed_by_filter);
    out += '\n';
  }
  if (d.rare->sort && sort_spilled(*d.rare->sort)) {
    const std::string used = d.rare->sort->space_used_kb
                                 ? fmt::format(" ({}kB)", *d.rare->sort->space_used_kb)
                                 : std::string();
    line(fmt::format("sort spilled to disk{} — {} did not fit in work_mem", used,
                     d.rare->sort->method ? *d.rare->sort->method : std::string("the sort")));
  }
  if (d.rare->hash && d.rare->hash->batches && *d.rare->hash->batches > 1) {
    line(fmt::format("hash used {} batches — the hash table did not fit in work_mem",
                     *d.rare->hash->batches));
  }
  if (d.heap_fetches && *d.heap_fetches != 0) {
    const fmt::format_int fetches(*d.heap_fetches);
    line(tree_label("Heap Fetches"), ": ", std::string_view(fetches.data(), fetches.size()));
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
  const auto& workers = n.detail->rare->workers;
  if (workers && workers->planned && workers->launched && *workers->launched < *workers->planned) {
    line(fmt::format("only {} of {} planned workers launched", *workers->launched,
                     *workers->planned));
  }
  // The processes under a Gather ran at once: the tree shows their time on
  // the query's clock, and here what they spent together.
  for (const model::NodeId c :
       m.summed_process_ms ? std::span<const model::NodeId>() : n.children) {
    const derive::NodeMetrics& below = analysis.derived.nodes[c];
    if (!below.summed_process_ms || !below.inclusive_ms || !std::isfinite(*below.inclusive_ms) ||
        !std::isfinite(*below.summed_process_ms)) {
      continue;
    }
    line(fmt::format("processes below ran at once: {}ms of their time summed, {}ms of the query's",
                     util::format_figure(*below.summed_process_ms, 2),
                     util::format_figure(*below.inclusive_ms, 2)));
    break;
  }
}

}  // namespace

void append_tree(TextOut& out, const Analysis& analysis, TableText* table) {
  const model::Plan& plan = analysis.plan;
  if (plan.nodes.empty()) return;
  // A flushed piece leaves the same text, emptied, to go on with.
  std::string& text = out.text();
  // An explicit stack keeps a deep plan from exhausting the call stack; it
  // holds one frame a level, however many children a node has. The lines'
  // prefixes share one text: a node's own prefix is where its parent's
  // ended, and only the nodes under it are drawn before its next sibling.
  std::string prefix;
  std::string detail;
  std::vector<Frame> stack;
  // Draws a node's lines and leaves `prefix` as its children's lines begin.
  const auto draw = [&](model::NodeId id, std::size_t prefix_bytes, bool is_root, bool is_last) {
    const model::PlanNode& n = plan.nodes[id];
    const derive::NodeMetrics& m = analysis.derived.nodes[id];
    // The walk meets the nodes in plan order, the order the table takes its
    // rows in.
    if (table != nullptr) table->add_row(n, m);

    // A node's lines rarely take more than this.
    constexpr std::size_t kHeadroom = 4096;
    out.make_room(kHeadroom + prefix_bytes);

    prefix.resize(prefix_bytes);
    text += prefix;
    if (!is_root) text += is_last ? kCorner : kTee;
    append_node_label(text, n);
    if (n.detail->rare->label) {
      text += " [";
      util::append_control_escaped(text, *n.detail->rare->label);
      text += ']';
    }
    append_annotations(text, n, m);
    text += '\n';

    if (!is_root) prefix += is_last ? kGap : kBar;
    append_details(text, prefix, analysis, n, m, detail);
    out.done_part();
    if (!n.children.empty()) stack.push_back({id, 0, prefix.size()});
  };
  draw(plan.root, 0, true, true);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const std::vector<model::NodeId>& children = plan.nodes[frame.id].children;
    if (frame.next_child == children.size()) {
      stack.pop_back();
      continue;
    }
    const model::NodeId child = children[frame.next_child++];
    // Drawing the child may push its own frame and move this one.
    draw(child, frame.prefix, false, frame.next_child == children.size());
  }
}

std::string render_tree(const Analysis& analysis) {
  return written_whole([&](TextOut& out) {
    out.expect(analysis.plan.nodes.size() * kTreeBytesPerNode);
    append_tree(out, analysis);
  });
}

void stream_tree(const Analysis& analysis, const TextOut::Sink& sink) {
  written_to(sink, [&](TextOut& out) { append_tree(out, analysis); });
}

}  // namespace trob::render
