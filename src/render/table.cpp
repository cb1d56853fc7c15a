#include "render/table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "render/format.h"
#include "util/number.h"
#include "util/text.h"

namespace trob::render {

namespace {

constexpr std::array<std::string_view, 5> kHeaders = {"exclusive", "share", "rows actual",
                                                      "rows est", "estimate"};
constexpr std::size_t kColumns = 6;  // the five figures, then the node

void append_estimate_cell(std::string& out, const derive::NodeMetrics& m) {
  if (auto mark = misestimate_mark(m)) {
    out += *mark;
  } else if (m.misestimate_factor) {
    out += "ok";
  } else {
    out += m.stopped_early ? "stopped" : "-";
  }
}

// The cells of a row, one after the other; the caller notes where each ends.
template <typename CellEnd>
void append_row_cells(std::string& out, const model::PlanNode& node, const derive::NodeMetrics& m,
                      CellEnd cell_end) {
  if (never_executed(node)) {
    // PostgreSQL prints zeros for a node it never started: none of them is a figure.
    for (std::string_view dash : {"-", "-", "-", "-"}) {
      out += dash;
      cell_end();
    }
    out += "never ran";
    cell_end();
  } else {
    if (m.exclusive_ms && std::isfinite(*m.exclusive_ms)) {
      if (m.exclusive_ms_clamped) out += '~';
      out += util::format_figure(*m.exclusive_ms, 2);
    } else {
      out += '-';
    }
    cell_end();
    if (m.exclusive_share) {
      out += util::format_figure(*m.exclusive_share * 100, 0);
      out += '%';
    } else {
      out += '-';
    }
    cell_end();
    out += m.actual_rows_total ? format_count(*m.actual_rows_total) : "-";
    cell_end();
    out += m.estimated_rows_total ? format_count(*m.estimated_rows_total) : "-";
    cell_end();
    append_estimate_cell(out, m);
    cell_end();
  }
  out += model::node_target_label(node);
  cell_end();
}

}  // namespace

std::vector<TableRowKey> table_row_keys(const Analysis& analysis) {
  const std::vector<model::NodeId> ids = model::preorder_node_ids(analysis.plan);
  std::vector<TableRowKey> keys;
  keys.reserve(ids.size());
  for (const model::NodeId id : ids) keys.push_back({id, &analysis.derived.nodes[id]});
  return keys;
}

bool table_row_order(const TableRowKey& a, const TableRowKey& b) {
  const double ta = a.metrics->exclusive_ms.value_or(0);
  const double tb = b.metrics->exclusive_ms.value_or(0);
  // The total order puts NaN above every number, so the sort stays well defined.
  const auto by_time = std::strong_order(tb, ta);
  if (by_time != 0) return by_time < 0;
  return a.id < b.id;
}

void append_table(std::string& out, const Analysis& analysis) {
  std::vector<TableRowKey> keys = table_row_keys(analysis);
  std::sort(keys.begin(), keys.end(), table_row_order);

  // Every cell of every row goes into one text, each row's cells side by
  // side; `ends` marks where each cell ends and `chars` counts its characters,
  // which is what the columns are aligned by.
  std::string cells;
  std::vector<std::size_t> ends;
  std::vector<std::uint32_t> chars;
  ends.reserve(keys.size() * kColumns);
  chars.reserve(keys.size() * kColumns);
  std::array<std::size_t, kColumns> widths{};
  for (std::size_t c = 0; c < kHeaders.size(); ++c) widths[c] = kHeaders[c].size();
  widths[kColumns - 1] = 4;
  for (const TableRowKey& key : keys) {
    std::size_t column = 0;
    std::size_t start = cells.size();
    append_row_cells(cells, analysis.plan.nodes[key.id], *key.metrics, [&] {
      const std::size_t n = util::count_scalars(std::string_view(cells).substr(start));
      widths[column] = std::max(widths[column], n);
      ends.push_back(cells.size());
      chars.push_back(static_cast<std::uint32_t>(n));
      start = cells.size();
      ++column;
    });
  }
  std::size_t width_sum = 0;
  for (std::size_t c = 0; c + 1 < kColumns; ++c) width_sum += widths[c];

  // The whole table's size is known: its room is taken once.
  out.reserve(out.size() + (width_sum + 10 + widths[kColumns - 1] + 1) * (keys.size() + 2));
  for (std::size_t c = 0; c < kHeaders.size(); ++c) {
    append_padded_left(out, kHeaders[c], widths[c]);
    out += "  ";
  }
  out += "node\n";
  out.append(width_sum + 10 + widths[kColumns - 1], '-');
  out += '\n';
  std::size_t start = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const std::size_t column = i % kColumns;
    const std::string_view cell(cells.data() + start, ends[i] - start);
    start = ends[i];
    if (column + 1 < kColumns) {
      // Padded by the characters counted as the cell was written.
      if (chars[i] < widths[column]) out.append(widths[column] - chars[i], ' ');
      out += cell;
      out += "  ";
    } else {
      out += cell;
      out += '\n';
    }
  }
}

std::string render_table(const Analysis& analysis) {
  std::string out;
  append_table(out, analysis);
  return out;
}

}  // namespace trob::render
