#include "render/rollups.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <vector>

#include "render/format.h"
#include "util/number.h"

namespace trob::render {

namespace {

void append_row(std::string& out, std::string_view exclusive, std::string_view nodes,
                std::string_view rows, std::string_view key) {
  // Columns count characters, so pad by hand rather than through fmt's widths.
  append_padded_left(out, exclusive, 10);
  out += "  ";
  append_padded_left(out, nodes, 6);
  out += "  ";
  append_padded_left(out, rows, 12);
  out += "  ";
  out += key;
  out += '\n';
}

// Shows a row's figure for the rows only where the plan has actual figures:
// without ANALYZE its 0 would read as a count.
enum class WithActualRows { no, yes };

void append_section(std::string& out, std::string_view title,
                    const std::vector<derive::RollupRow>& rows, WithActualRows actual) {
  if (rows.empty()) return;
  out += '\n';
  out += title;
  out += '\n';
  append_row(out, "exclusive", "nodes", "rows", "key");
  out.append(60, '-');
  out += '\n';
  for (const derive::RollupRow& row : rows) {
    char nodes[24];
    const auto written = std::to_chars(std::begin(nodes), std::end(nodes), row.nodes);
    append_row(out, row.exclusive_ms ? util::format_figure(*row.exclusive_ms, 2) : "-",
               std::string_view(nodes, static_cast<std::size_t>(written.ptr - nodes)),
               actual == WithActualRows::yes ? format_count(row.actual_rows) : "-", row.key);
  }
}

}  // namespace

std::string render_rollups(const derive::DerivedMetrics& derived) {
  std::string out;
  append_rollups(out, derived);
  return out;
}

void append_rollups(std::string& out, const derive::DerivedMetrics& derived) {
  const WithActualRows actual =
      std::ranges::any_of(derived.nodes,
                          [](const auto& m) { return m.actual_rows_total.has_value(); })
          ? WithActualRows::yes
          : WithActualRows::no;
  append_section(out, "by relation", derived.by_relation, actual);
  append_section(out, "by index", derived.by_index, actual);
  append_section(out, "by node type", derived.by_node_kind, actual);
}

}  // namespace trob::render
