/*
 * Turns a parsed plan into plain text that tests compare with expected strings. The small show
 * overloads print one optional value each, with "-" for an unset one, and the larger helpers put
 * them into fixed slots, so a missing figure leaves a visible gap and shifts nothing. render_plan
 * and render_shape both walk plan.nodes once and rely on show_properties, the first with values,
 * the second with names only. Both look depths up by node id, so ids must stay below the node
 * count and a parent must stand before its children.
 */
#pragma once

// A plan as one short line per node (and one per summary item), so that a
// failing comparison shows everything the reader made of its input.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "model/node_properties.h"
#include "model/plan.h"
#include "util/number.h"

namespace trob::testing {

inline std::string show(const std::optional<double>& v) { return v ? util::format_real(*v) : "-"; }
inline std::string show(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("{}", *v) : "-";
}
// An empty string prints as nothing and so stays distinct from an unset one; a string that is
// itself "-" does not.
inline std::string show(const std::optional<std::string>& v) { return v ? *v : "-"; }

// Items are joined unescaped, so commas inside an item stay readable: "a, b" and "c" give [a,
// b|c], and an empty list gives [].
inline std::string show_list(const std::vector<std::string>& items) {
  return "[" + fmt::format("{}", fmt::join(items, "|")) + "]";
}

// The word of an `other` place is the node's, where one is given.
inline std::string show_relationship(const model::Relationship& r,
                                     const model::PlanNode* node = nullptr) {
  // The word sits in the node's detail, so a call without a node, or a node that has no word, ends
  // at "other:".
  if (r.kind == model::RelationshipKind::other) {
    return "other:" + (node ? node->detail->rare->relationship_word.value_or("") : "");
  }
  return std::string(model::word(r.kind));
}

inline std::string show_target(const std::optional<model::Target>& t) {
  // "none" means there is no target at all, while a target with nothing set prints four dashes.
  if (!t) return "none";
  return fmt::format("schema={} name={} alias={} index={}", show(t->schema), show(t->name),
                     show(t->alias), show(t->index));
}

inline std::string show_estimate(const model::Estimate& e) {
  return fmt::format("{}..{} rows={} width={}", show(e.startup_cost), show(e.total_cost),
                     show(e.rows), show(e.width));
}

inline std::string show_actual(const std::optional<model::Actual>& a) {
  // rows and loops go straight to format_real and so print a number in every case; a node that
  // never ran shows as "-..- rows=0 loops=0 never".
  if (!a) return "none";
  return fmt::format("{}..{} rows={} loops={}{}", show(a->startup_ms), show(a->total_ms),
                     util::format_real(a->rows), util::format_real(a->loops),
                     a->never_executed ? " never" : "");
}

inline std::string show_buffers(const model::Buffers& b) {
  // The slots run hit/read/dirtied/written for shared and for local, and read/written for temp: a
  // lone shared hit of 25 gives "shared 25/0/0/0 local 0/0/0/0 temp 0/0".
  return fmt::format("shared {}/{}/{}/{} local {}/{}/{}/{} temp {}/{}", b.shared_hit, b.shared_read,
                     b.shared_dirtied, b.shared_written, b.local_hit, b.local_read, b.local_dirtied,
                     b.local_written, b.temp_read, b.temp_written);
}

inline std::string show_io_timing(const model::IoTiming& t) {
  // Each pair is read then write, for shared, local and temp in turn; a time that was not given
  // keeps its slot as "-".
  return fmt::format("{}/{}/{}/{}/{}/{}", show(t.shared_read_ms), show(t.shared_write_ms),
                     show(t.local_read_ms), show(t.local_write_ms), show(t.temp_read_ms),
                     show(t.temp_write_ms));
}

enum class Values { shown, hidden };

// The node's properties, only those the input set; with values hidden only
// their names, for plans whose figures change from run to run.
inline std::string show_properties(const model::PlanNode& n, Values values = Values::shown) {
  std::string out;
  // Each entry brings its own leading space, so the result can follow a node's line directly and
  // is empty when nothing is set. The caller builds the value even when it stays hidden.
  auto add = [&](std::string_view name, const std::string& value) {
    out += values == Values::shown ? fmt::format(" {}={}", name, value) : fmt::format(" {}", name);
  };
  const model::NodeDetail& d = *n.detail;
  // The detail in catalogue order, each under its JSON name.
  for (const model::NodeProperty& p : model::NODE_PROPERTIES) {
    // An entry with no JSON name would print with nothing before its value, so it is left out.
    if (p.json_name.empty()) continue;
    switch (p.kind) {
      case model::PropertyKind::condition:
        // The angle brackets make white space at either end of the text visible in a mismatch.
        if (const auto& v = p.condition.of(d)) add(p.json_name, "<" + std::string(*v) + ">");
        break;
      case model::PropertyKind::key_list:
        // An empty list counts as not given, so its name stays out of the shape too.
        if (!(p.list.of(d))->empty()) add(p.json_name, show_list(*(p.list.of(d))));
        break;
      case model::PropertyKind::real:
        if (const auto& v = p.real.of(d)) add(p.json_name, show(std::optional<double>(v)));
        break;
      case model::PropertyKind::count:
        if (const auto& v = p.count.of(d)) add(p.json_name, show(v));
        break;
      case model::PropertyKind::compound:
        // The kind alone does not say which group of figures is meant, so the place picks it, and
        // the group must also be present. A compound that matches none of the branches prints
        // nothing.
        if (p.place == model::PropertyPlace::sort && d.rare->sort) {
          add(p.json_name,
              fmt::format("{}/{}/{}", show(d.rare->sort->method), show(d.rare->sort->space_type),
                          show(d.rare->sort->space_used_kb)));
        } else if (p.place == model::PropertyPlace::hash && d.rare->hash) {
          add(p.json_name,
              fmt::format("{}/{}/{}/{}/{}", show(d.rare->hash->buckets),
                          show(d.rare->hash->original_buckets), show(d.rare->hash->batches),
                          show(d.rare->hash->original_batches),
                          show(d.rare->hash->peak_memory_kb)));
        } else if (p.place == model::PropertyPlace::memoize && d.rare->memoize) {
          add(p.json_name,
              fmt::format("{}/{}/{}/{}/{}", show(d.rare->memoize->hits),
                          show(d.rare->memoize->misses), show(d.rare->memoize->evictions),
                          show(d.rare->memoize->overflows), show(d.rare->memoize->peak_memory_kb)));
        }
        break;
      // Kinds without a case above are skipped silently, so a new kind stays invisible to the
      // tests until it gets one.
      default:
        break;
    }
  }
  // From here on the entries lie outside the catalogue loop and keep a fixed order: workers as
  // planned/launched, buffers, io, wal, then the extras as their container yields them.
  if (n.detail->rare->workers) {
    add("workers", fmt::format("{}/{}", show(n.detail->rare->workers->planned),
                               show(n.detail->rare->workers->launched)));
  }
  if (n.buffers) add("buffers", "<" + show_buffers(*n.buffers) + ">");
  if (n.detail->io_timing) add("io", show_io_timing(*n.detail->io_timing));
  if (n.detail->rare->wal) {
    const auto& w = *n.detail->rare->wal;
    // The full= part appears only above zero; otherwise the entry ends after the three figures.
    add("wal", fmt::format("{}/{}/{}{}", w.records, w.full_page_images, w.bytes,
                           w.buffers_full > 0 ? fmt::format(" full={}", w.buffers_full) : ""));
  }
  for (const auto& [key, value] : n.extra) add("extra[" + key + "]", "<" + value + ">");
  return out;
}

// One line per node, indented by its depth, then the summary items.
inline std::string render_plan(const model::Plan& plan) {
  std::string out;
  std::vector<std::size_t> depth(plan.nodes.size(), 0);
  for (const model::PlanNode& n : plan.nodes) {
    // The parent's depth must be filled in by now. A child of a node at depth 1 gets depth 2 and
    // so four spaces of indent.
    if (n.parent) depth[n.id] = depth[*n.parent] + 1;
    out += fmt::format("{}{} {} ({}{})", std::string(depth[n.id] * 2, ' '), n.id,
                       std::string_view(*n.raw_type), show_relationship(n.relationship, &n),
                       n.detail->rare->label ? ": " + *n.detail->rare->label : "");
    if (n.target) out += " {" + show_target(n.target) + "}";
    out += show_properties(n) + "\n";
  }
  // Summary items appear only when set, and in this order whatever their order in the input.
  if (plan.planning_time_ms) out += "planning " + show(plan.planning_time_ms) + "\n";
  if (plan.execution_time_ms) out += "execution " + show(plan.execution_time_ms) + "\n";
  for (const auto& t : plan.triggers) {
    out += fmt::format("trigger <{}> on {} {} {}\n", t.name, show(t.relation), show(t.time_ms),
                       show(t.calls));
  }
  if (plan.jit) {
    out += fmt::format("jit {} {} {} {} {}\n", show(plan.jit->functions),
                       show(plan.jit->generation_ms), show(plan.jit->inlining_ms),
                       show(plan.jit->optimization_ms), show(plan.jit->emission_ms));
  }
  if (const auto& p = plan.planning) {
    out += "planning block";
    if (p->buffers) out += " buffers=<" + show_buffers(*p->buffers) + ">";
    if (p->io_timing) out += " io=" + show_io_timing(*p->io_timing);
    // The memory part and the line end are written even for a block that holds nothing else,
    // giving "planning block memory=-/-".
    out += fmt::format(" memory={}/{}\n", show(p->memory_used_kb), show(p->memory_allocated_kb));
  }
  if (const auto& s = plan.serialization) {
    out += fmt::format("serialization {} {} {}", show(s->time_ms), show(s->output_kb),
                       show(s->format));
    if (s->buffers) out += " buffers=<" + show_buffers(*s->buffers) + ">";
    if (s->io_timing) out += " io=" + show_io_timing(*s->io_timing);
    out += "\n";
  }
  for (const auto& [k, v] : plan.settings) out += fmt::format("setting <{}> = <{}>\n", k, v);
  for (const auto& [k, v] : plan.extra) out += fmt::format("extra <{}> = <{}>\n", k, v);
  return out;
}

// The tree's shape: per node its type, relationship, title and the names of
// the properties it holds; then the names of the summary items.
inline std::string render_shape(const model::Plan& plan) {
  std::string out;
  std::vector<std::size_t> depth(plan.nodes.size(), 0);
  for (const model::PlanNode& n : plan.nodes) {
    if (n.parent) depth[n.id] = depth[*n.parent] + 1;
    // The label stands where render_plan prints the raw type and the target, and the id is left
    // out, so an alias that is not in the label does not show here.
    out += fmt::format("{}{} ({}{}):{}\n", std::string(depth[n.id] * 2, ' '),
                       model::node_target_label(n), show_relationship(n.relationship, &n),
                       n.detail->rare->label ? ": " + *n.detail->rare->label : "",
                       show_properties(n, Values::hidden));
  }
  // These three print as true or false even when unset, so a lost summary item shows as a changed
  // word.
  out += fmt::format("planning={} execution={} jit={}\n", plan.planning_time_ms.has_value(),
                     plan.execution_time_ms.has_value(), plan.jit.has_value());
  for (const auto& t : plan.triggers) out += "trigger <" + t.name + ">\n";
  for (const auto& [k, v] : plan.settings) out += "setting <" + k + ">\n";
  for (const auto& [k, v] : plan.extra) out += "extra <" + k + ">\n";
  return out;
}

}  // namespace trob::testing
