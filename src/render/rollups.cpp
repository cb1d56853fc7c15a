#include "render/rollups.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "render/format.h"
#include "util/control_chars.h"
#include "util/number.h"

namespace trob::render {

namespace {

constexpr std::size_t kExclusiveWidth = 10;
constexpr std::size_t kNodesWidth = 6;
constexpr std::size_t kRowsWidth = 12;
constexpr std::size_t kDashes = 60;

// Columns count characters, so they are padded by hand rather than through
// fmt's widths. The figures are ASCII: their bytes are their characters.
void append_padded_figure(std::string& out, std::string_view figure, std::size_t width) {
  if (figure.size() < width) out.append(width - figure.size(), ' ');
  out += figure;
}

// Shows a row's figure for the rows only where the plan has actual figures:
// without ANALYZE its 0 would read as a count.
enum class WithActualRows { no, yes };

// Writes nothing for no rows, and returns whether it wrote.
bool append_section(TextOut& to, const model::Plan& plan, std::string_view title,
                    const std::vector<derive::RollupRow>& rows, WithActualRows actual,
                    LeadingLine leading) {
  if (rows.empty()) return false;
  std::string& out = to.text();
  if (leading == LeadingLine::yes) out += '\n';
  out += title;
  out += '\n';
  append_padded_figure(out, "exclusive", kExclusiveWidth);
  out += "  ";
  append_padded_figure(out, "nodes", kNodesWidth);
  out += "  ";
  append_padded_figure(out, "rows", kRowsWidth);
  out += "  key\n";
  out.append(kDashes, '-');
  out += '\n';
  // Each figure is written once into a scratch text that keeps its room.
  std::string figure;
  // Rows in the order of their times read their keys out of the plan's
  // order, each a wait on memory: a key is asked for a few rows ahead.
  constexpr std::size_t kKeyAhead = 8;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const derive::RollupRow& row = rows[i];
    if (i + kKeyAhead < rows.size()) {
      __builtin_prefetch(derive::rollup_key(plan, rows[i + kKeyAhead]).data());
    }
    figure.clear();
    if (row.exclusive_ms) {
      util::append_figure(figure, *row.exclusive_ms, 2);
    } else {
      figure += '-';
    }
    append_padded_figure(out, figure, kExclusiveWidth);
    out += "  ";
    char nodes[24];
    const auto written = std::to_chars(std::begin(nodes), std::end(nodes), row.nodes);
    append_padded_figure(
        out, std::string_view(nodes, static_cast<std::size_t>(written.ptr - nodes)), kNodesWidth);
    out += "  ";
    figure.clear();
    if (actual == WithActualRows::yes) {
      append_count(figure, row.actual_rows);
    } else {
      figure += '-';
    }
    append_padded_figure(out, figure, kRowsWidth);
    out += "  ";
    util::append_control_escaped(out, derive::rollup_key(plan, row));
    out += '\n';
    to.done_part();
  }
  return true;
}

std::size_t section_size_bound(const model::Plan& plan, std::string_view title,
                               const std::vector<derive::RollupRow>& rows) {
  if (rows.empty()) return 0;
  // The longest figure a column can hold, with its gap.
  constexpr std::size_t kFigureRoom = 24 + 2;
  std::size_t total = 1 + title.size() + 1 + 3 * kFigureRoom + 4 + kDashes + 1;
  for (const derive::RollupRow& row : rows)
    total += 3 * kFigureRoom + derive::rollup_key(plan, row).size() + 1;
  return total;
}

}  // namespace

std::string render_rollups(const model::Plan& plan, const derive::DerivedMetrics& derived) {
  return written_whole([&](TextOut& out) {
    out.expect(rollups_size_bound(plan, derived));
    append_rollups(out, plan, derived);
  });
}

void stream_rollups(const model::Plan& plan, const derive::DerivedMetrics& derived,
                    LeadingLine leading, const TextOut::Sink& sink) {
  written_to(sink, [&](TextOut& out) { append_rollups(out, plan, derived, leading); });
}

std::size_t rollups_size_bound(const model::Plan& plan, const derive::DerivedMetrics& derived) {
  return section_size_bound(plan, "by relation", derived.by_relation) +
         section_size_bound(plan, "by index", derived.by_index) +
         section_size_bound(plan, "by node type", derived.by_node_kind);
}

void append_rollups(TextOut& out, const model::Plan& plan, const derive::DerivedMetrics& derived,
                    LeadingLine leading) {
  const WithActualRows actual =
      std::ranges::any_of(derived.nodes,
                          [](const auto& m) { return m.actual_rows_total.has_value(); })
          ? WithActualRows::yes
          : WithActualRows::no;
  // Every section after the first written keeps its empty line.
  if (append_section(out, plan, "by relation", derived.by_relation, actual, leading)) {
    leading = LeadingLine::yes;
  }
  if (append_section(out, plan, "by index", derived.by_index, actual, leading)) {
    leading = LeadingLine::yes;
  }
  append_section(out, plan, "by node type", derived.by_node_kind, actual, leading);
}

}  // namespace trob::render
