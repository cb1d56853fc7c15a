#include "render/table.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "render/format.h"
#include "util/number.h"

namespace trob::render {

namespace {

constexpr std::string_view kGap = "  ";

void append_estimate_cell(std::string& out, const derive::NodeMetrics& m) {
  if (has_misestimate_mark(m)) {
    append_misestimate_mark(out, m);
  } else if (m.misestimate_factor) {
    out += "ok";
  } else {
    out += m.stopped_early ? "stopped" : "-";
  }
}

// The five figure cells of a row, one after the other; the caller notes where
// each ends. Every one of them is ASCII, so its bytes are its characters.
template <typename CellEnd>
void append_figure_cells(std::string& out, const model::PlanNode& node,
                         const derive::NodeMetrics& m, CellEnd cell_end) {
  if (never_executed(node)) {
    // PostgreSQL prints zeros for a node it never started: none of them is a figure.
    for (std::string_view dash : {"-", "-", "-", "-"}) {
      out += dash;
      cell_end();
    }
    out += "never ran";
    cell_end();
    return;
  }
  if (m.exclusive_ms && std::isfinite(*m.exclusive_ms)) {
    if (m.exclusive_ms_clamped) out += '~';
    util::append_figure(out, *m.exclusive_ms, 2);
  } else {
    out += '-';
  }
  cell_end();
  if (m.exclusive_share) {
    util::append_figure(out, *m.exclusive_share * 100, 0);
    out += '%';
  } else {
    out += '-';
  }
  cell_end();
  if (m.actual_rows_total) {
    append_count(out, *m.actual_rows_total);
  } else {
    out += '-';
  }
  cell_end();
  if (m.estimated_rows_total) {
    append_count(out, *m.estimated_rows_total);
  } else {
    out += '-';
  }
  cell_end();
  append_estimate_cell(out, m);
  cell_end();
}

// Sorts by rank, then by id, as a comparison sort would, in a few linear
// passes: a least significant digit radix sort, one byte at a time, each pass
// keeping the order of the one before. The ids are usually in order already
// (they count the nodes in plan order), and then only the rank is sorted by;
// a byte that every row shares takes no pass at all.
template <typename Place>
void sort_by_rank_then_id(std::vector<Place>& places) {
  constexpr std::size_t kIdDigits = sizeof(model::NodeId);
  constexpr std::size_t kRankDigits = sizeof(std::uint64_t);
  const std::size_t n = places.size();
  std::vector<std::array<std::size_t, 256>> counts(kIdDigits + kRankDigits);
  bool ids_ascending = true;
  for (std::size_t i = 0; i < n; ++i) {
    const Place& place = places[i];
    if (i > 0 && places[i - 1].id > place.id) ids_ascending = false;
    for (std::size_t d = 0; d < kIdDigits; ++d) ++counts[d][(place.id >> (8 * d)) & 0xFF];
    for (std::size_t d = 0; d < kRankDigits; ++d) {
      ++counts[kIdDigits + d][(place.rank >> (8 * d)) & 0xFF];
    }
  }
  // Made for the first pass that moves anything: a plan without times has
  // one rank for every row, and then none does.
  std::vector<Place> other;
  for (std::size_t d = ids_ascending ? kIdDigits : 0; d < kIdDigits + kRankDigits; ++d) {
    std::array<std::size_t, 256>& count = counts[d];
    if (std::ranges::find(count, n) != count.end()) continue;
    other.resize(n);
    std::size_t next = 0;
    for (std::size_t& c : count) next += std::exchange(c, next);
    const auto digit = [d](const Place& place) -> std::size_t {
      return d < kIdDigits ? (place.id >> (8 * d)) & 0xFF
                           : (place.rank >> (8 * (d - kIdDigits))) & 0xFF;
    };
    for (const Place& place : places) other[count[digit(place)]++] = place;
    places.swap(other);
  }
}

}  // namespace

std::vector<TableRowKey> table_row_keys(const Analysis& analysis) {
  const std::vector<model::NodeId> ids = model::preorder_node_ids(analysis.plan);
  std::vector<TableRowKey> keys;
  keys.reserve(ids.size());
  for (const model::NodeId id : ids) keys.push_back({id, &analysis.derived.nodes[id]});
  return keys;
}

std::uint64_t table_time_rank(const derive::NodeMetrics& m) {
  const auto bits = std::bit_cast<std::uint64_t>(m.exclusive_ms.value_or(0));
  constexpr std::uint64_t sign = std::uint64_t{1} << 63;
  // The bits of a real, its sign flipped when positive and all of them
  // flipped when negative, count up in the reals' total order; flipped once
  // more they count down it.
  const std::uint64_t ascending = (bits & sign) != 0 ? ~bits : bits | sign;
  return ~ascending;
}

bool table_row_order(const TableRowKey& a, const TableRowKey& b) {
  const std::uint64_t ra = table_time_rank(*a.metrics);
  const std::uint64_t rb = table_time_rank(*b.metrics);
  if (ra != rb) return ra < rb;
  return a.id < b.id;
}

TableText::TableText(const Analysis& analysis, std::size_t rows) : analysis_(analysis) {
  order_.reserve(rows);
  // A guess at the figures' size; a plan of wide figures only grows them.
  reserve_output(cells_, rows * (kRowHeader + 16));
}

TableText::TableText(const Analysis& analysis) : TableText(analysis, analysis.plan.nodes.size()) {
  for (const model::NodeId id : model::preorder_node_ids(analysis.plan)) {
    add_row(analysis.plan.nodes[id], analysis.derived.nodes[id]);
  }
  arrange();
}

void TableText::add_row(const model::PlanNode& node, const derive::NodeMetrics& m) {
  const Place place{table_time_rank(m), static_cast<std::uint32_t>(cells_.size()), node.id};
  // The lengths are filled in as the cells are written.
  cells_.append(kRowHeader, '\0');
  std::size_t column = 0;
  std::size_t cell_start = cells_.size();
  append_figure_cells(cells_, node, m, [&] {
    const std::size_t bytes = cells_.size() - cell_start;
    cells_[place.start + sizeof(std::uint32_t) + column] = static_cast<char>(bytes);
    widths_[column] = std::max(widths_[column], bytes);
    cell_start = cells_.size();
    ++column;
  });
  label_.clear();
  append_node_label(label_, node);
  const auto bytes = static_cast<std::uint32_t>(label_.size());
  std::memcpy(cells_.data() + place.start, &bytes, sizeof bytes);
  label_bytes_ += label_.size();
  widths_[kFigureColumns] = std::max(widths_[kFigureColumns], display_width(label_));
  order_.push_back(place);
}

void TableText::arrange() {
  sort_by_rank_then_id(order_);
  const std::size_t figures = figures_width();
  // The header line, the dash line, then each row's padded figures, its
  // label and its line feed.
  size_ = header_bytes(figures) + order_.size() * (figures + 1) + label_bytes_;
}

std::size_t TableText::figures_width() const {
  std::size_t figures = 0;
  for (std::size_t c = 0; c < kFigureColumns; ++c) figures += widths_[c] + kGap.size();
  return figures;
}

char* TableText::put_rows(char* p, const Place* first, const Place* last) const {
  const std::vector<model::PlanNode>& nodes = analysis_.plan.nodes;
  // Rows in the table's order visit the nodes out of plan order, each a
  // wait on memory: a node is asked for a few rows ahead, and its target once
  // the node is at hand, so that the waits overlap.
  constexpr std::ptrdiff_t kNodeAhead = 16;
  constexpr std::ptrdiff_t kTargetAhead = 8;
  std::string label;
  for (const Place* place = first; place != last; ++place) {
    if (last - place > kNodeAhead) __builtin_prefetch(&nodes[place[kNodeAhead].id]);
    if (last - place > kTargetAhead) {
      const model::PlanNode& ahead = nodes[place[kTargetAhead].id];
      if (ahead.target) __builtin_prefetch(&*ahead.target);
    }
    const auto* lengths = reinterpret_cast<const unsigned char*>(cells_.data() + place->start +
                                                                 sizeof(std::uint32_t));
    const char* cell = cells_.data() + place->start + kRowHeader;
    for (std::size_t c = 0; c < kFigureColumns; ++c) {
      const std::size_t bytes = lengths[c];
      std::memset(p, ' ', widths_[c] - bytes);
      p += widths_[c] - bytes;
      std::memcpy(p, cell, bytes);
      p += bytes;
      cell += bytes;
      std::memcpy(p, kGap.data(), kGap.size());
      p += kGap.size();
    }
    // The label as add_row measured it.
    label.clear();
    append_node_label(label, nodes[place->id]);
    std::memcpy(p, label.data(), label.size());
    p += label.size();
    *p++ = '\n';
  }
  return p;
}

void TableText::append_to(TextOut& out) const {
  const std::size_t figures = figures_width();
  std::string& text = out.text();
  for (std::size_t c = 0; c < kHeaders.size(); ++c) {
    text.append(widths_[c] - kHeaders[c].size(), ' ');
    text += kHeaders[c];
    text += kGap;
  }
  text += "node\n";
  text.append(figures + widths_[kFigureColumns], '-');
  text += '\n';
  out.done_part();
  const Place* row = order_.data();
  const Place* const end = row + order_.size();
  while (row != end) {
    // Every row at once into a text kept whole, at the size measured for
    // them; into a piece, at least one row and then as many as it holds.
    const Place* last = end;
    std::size_t bytes = size_ - header_bytes(figures);
    if (out.streamed()) {
      const std::size_t room = out.piece_room();
      last = row;
      bytes = 0;
      do {
        bytes += row_bytes(*last, figures);
        ++last;
      } while (last != end && bytes + row_bytes(*last, figures) <= room);
    }
    const std::size_t at = text.size();
    text.resize_and_overwrite(at + bytes, [&](char* data, std::size_t) {
      return static_cast<std::size_t>(put_rows(data + at, row, last) - data);
    });
    out.done_part();
    row = last;
  }
}

std::string render_table(const Analysis& analysis) {
  const TableText table(analysis);
  return written_whole([&](TextOut& out) {
    out.expect(table.size());
    table.append_to(out);
  });
}

void stream_table(const Analysis& analysis, const TextOut::Sink& sink) {
  const TableText table(analysis);
  written_to(sink, [&](TextOut& out) { table.append_to(out); });
}

}  // namespace trob::render
