#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "derive/metrics.h"
#include "model/plan.h"
#include "render/analysis.h"

namespace trob::render {

struct TableRowKey {
  model::NodeId id = 0;
  const derive::NodeMetrics* metrics = nullptr;
};

// Every node in pre-order, paired with its metrics.
std::vector<TableRowKey> table_row_keys(const Analysis& analysis);

// Costliest first (no exclusive time counts as 0, NaN above every number),
// equal times by ascending id.
bool table_row_order(const TableRowKey& a, const TableRowKey& b);

// A node's place by its time alone in that order, as one number: ascending
// ranks go from the costliest down, exactly as the total order of the reals
// (-0 below +0, NaN above infinity) goes from the top.
std::uint64_t table_time_rank(const derive::NodeMetrics& m);

// The table with every cell written and measured, ready to be written out
// at its exact size. Its rows come in plan order, from the plan or one by one
// from a walk that visits the nodes for something else as well.
class TableText {
 public:
  TableText() = default;
  // Every node of the plan, arranged.
  explicit TableText(const Analysis& analysis);

  // Room for `rows` rows.
  void reserve(std::size_t rows);
  // The row of the next node in plan order.
  void add_row(const model::PlanNode& node, const derive::NodeMetrics& m);
  // Puts the rows in the table's order, once the last one is in; the table
  // is written as it was last arranged.
  void arrange();

  // The bytes append_to adds.
  std::size_t size() const { return size_; }
  void append_to(std::string& out) const;

 private:
  static constexpr std::size_t kFigureColumns = 5;
  static constexpr std::array<std::string_view, kFigureColumns> kHeaders = {
      "exclusive", "share", "rows actual", "rows est", "estimate"};

  // A row's text in `cells_`, from `start` on: the byte length of each
  // figure cell, one byte each (a figure is a few dozen bytes at most), then
  // those cells side by side, then the node's label.
  struct Place {
    std::uint64_t rank = 0;
    std::size_t start = 0;
    model::NodeId id = 0;
    std::uint32_t label_bytes = 0;
  };

  // The padded figures of a row with their gaps.
  std::size_t figures_width() const;

  std::string cells_;
  // The rows in plan order, then, once arranged, in the table's order.
  std::vector<Place> order_;
  // Each column is as wide as its widest cell or its header ("node" last).
  std::array<std::size_t, kFigureColumns + 1> widths_ = {kHeaders[0].size(), kHeaders[1].size(),
                                                         kHeaders[2].size(), kHeaders[3].size(),
                                                         kHeaders[4].size(), 4};
  std::size_t label_bytes_ = 0;
  std::size_t size_ = 0;
};

// Header line, dash line and one right-aligned line per node.
std::string render_table(const Analysis& analysis);
// The same, appended to `out`.
void append_table(std::string& out, const Analysis& analysis);

}  // namespace trob::render
