#include "render/table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "render/format.h"
#include "util/number.h"
#include "util/text.h"

namespace trob::render {

namespace {

constexpr std::array<std::string_view, 5> kHeaders = {"exclusive", "share", "rows actual",
                                                      "rows est", "estimate"};

std::string estimate_cell(const derive::NodeMetrics& m) {
  if (auto mark = misestimate_mark(m)) return std::move(*mark);
  if (m.misestimate_factor) return "ok";
  return m.stopped_early ? "stopped" : "-";
}

}  // namespace

std::vector<TableRowKey> table_row_keys(const Analysis& analysis) {
  std::vector<TableRowKey> keys;
  for (const model::NodeId id : model::preorder_node_ids(analysis.plan)) {
    keys.push_back({id, &analysis.derived.nodes[id]});
  }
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

TableRowCells table_row_cells(const model::PlanNode& node, const derive::NodeMetrics& m) {
  TableRowCells cells;
  if (never_executed(node)) {
    // PostgreSQL prints zeros for a node it never started: none of them is a figure.
    cells = {"-", "-", "-", "-", "never ran", model::node_target_label(node)};
    return cells;
  }
  cells[0] = m.exclusive_ms && std::isfinite(*m.exclusive_ms)
                 ? fmt::format("{}{}", m.exclusive_ms_clamped ? "~" : "",
                               util::format_figure(*m.exclusive_ms, 2))
                 : "-";
  cells[1] = m.exclusive_share ? util::format_figure(*m.exclusive_share * 100, 0) + "%" : "-";
  cells[2] = m.actual_rows_total ? format_count(*m.actual_rows_total) : "-";
  cells[3] = m.estimated_rows_total ? format_count(*m.estimated_rows_total) : "-";
  cells[4] = estimate_cell(m);
  cells[5] = model::node_target_label(node);
  return cells;
}

std::vector<TableRowCells> table_rows(const Analysis& analysis) {
  std::vector<TableRowKey> keys = table_row_keys(analysis);
  std::sort(keys.begin(), keys.end(), table_row_order);
  std::vector<TableRowCells> rows;
  rows.reserve(keys.size());
  for (const TableRowKey& key : keys) {
    rows.push_back(table_row_cells(analysis.plan.nodes[key.id], *key.metrics));
  }
  return rows;
}

std::string render_table(const Analysis& analysis) {
  const std::vector<TableRowCells> rows = table_rows(analysis);
  std::array<std::size_t, 5> widths{};
  for (std::size_t c = 0; c < widths.size(); ++c) widths[c] = kHeaders[c].size();
  std::size_t node_width = 4;
  for (const TableRowCells& row : rows) {
    for (std::size_t c = 0; c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], util::count_scalars(row[c]));
    }
    node_width = std::max(node_width, util::count_scalars(row[5]));
  }
  std::size_t width_sum = 0;
  for (const std::size_t w : widths) width_sum += w;

  std::string out;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    out += pad_left(kHeaders[c], widths[c]);
    out += "  ";
  }
  out += "node\n";
  out.append(width_sum + 10 + node_width, '-');
  out += '\n';
  for (const TableRowCells& row : rows) {
    for (std::size_t c = 0; c < widths.size(); ++c) {
      out += pad_left(row[c], widths[c]);
      out += "  ";
    }
    out += row[5];
    out += '\n';
  }
  return out;
}

}  // namespace trob::render
