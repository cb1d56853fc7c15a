#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "derive/metrics.h"
#include "model/plan.h"
#include "render/analysis.h"
#include "render/text_out.h"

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
// from a walk that visits the nodes for something else as well. A row keeps
// its figures; its label, most of its bytes, is written again from the node
// as the row goes out, so a plan of many nodes holds no second copy of them.
class TableText {
 public:
  // Every node of the plan, arranged.
  explicit TableText(const Analysis& analysis);
  // No rows yet, and room for `rows` of them.
  TableText(const Analysis& analysis, std::size_t rows);

  // The row of the next node in plan order.
  void add_row(const model::PlanNode& node, const derive::NodeMetrics& m);
  // Puts the rows in the table's order, once the last one is in; the table
  // is written as it was last arranged.
  void arrange();

  // The bytes append_to adds.
  std::size_t size() const { return size_; }
  // Writes the table, as many rows at a time as fill the piece being written.
  void append_to(TextOut& out) const;

 private:
  static constexpr std::size_t kFigureColumns = 5;
  static constexpr std::array<std::string_view, kFigureColumns> kHeaders = {
      "exclusive", "share", "rows actual", "rows est", "estimate"};

  // A row's figures in `cells_`, from `start` on: its label's byte length
  // (four bytes), the byte length of each figure cell, one byte each (a
  // figure is a few dozen bytes at most), then those cells side by side. A
  // plan within the input's limit stays far below 4 GiB of them.
  static constexpr std::size_t kRowHeader = sizeof(std::uint32_t) + kFigureColumns;
  struct Place {
    std::uint64_t rank = 0;
    std::uint32_t start = 0;
    model::NodeId id = 0;
  };

  // The padded figures of a row with their gaps.
  std::size_t figures_width() const;
  std::uint32_t label_bytes(const Place& place) const {
    std::uint32_t bytes;
    std::memcpy(&bytes, cells_.data() + place.start, sizeof bytes);
    return bytes;
  }
  // The bytes of a row's line.
  std::size_t row_bytes(const Place& place, std::size_t figures) const {
    return figures + label_bytes(place) + 1;
  }
  // The header line and the dash line.
  std::size_t header_bytes(std::size_t figures) const {
    return figures + 5 + figures + widths_[kFigureColumns] + 1;
  }
  // Writes the lines of the rows in [first, last) at `p`, where there is room
  // for them, and returns where they end.
  char* put_rows(char* p, const Place* first, const Place* last) const;

  const Analysis& analysis_;
  std::string cells_;
  // A row's label as it is measured.
  std::string label_;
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
// The same, handed to `sink` in pieces as it is written.
void stream_table(const Analysis& analysis, const TextOut::Sink& sink);

}  // namespace trob::render
