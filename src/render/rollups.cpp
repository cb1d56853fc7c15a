#include "render/rollups.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "render/format.h"
#include "util/number.h"

namespace trob::render {

namespace {

void append_row(std::string& out, std::string_view exclusive, std::string_view nodes,
                std::string_view rows, std::string_view key) {
  // Columns count characters, so pad by hand rather than through fmt's widths.
  out += pad_left(exclusive, 10);
  out += "  ";
  out += pad_left(nodes, 6);
  out += "  ";
  out += pad_left(rows, 12);
  out += "  ";
  out += key;
  out += '\n';
}

void append_section(std::string& out, std::string_view title,
                    const std::vector<derive::RollupRow>& rows) {
  if (rows.empty()) return;
  out += fmt::format("\n{}\n", title);
  append_row(out, "exclusive", "nodes", "rows", "key");
  out.append(60, '-');
  out += '\n';
  for (const derive::RollupRow& row : rows) {
    append_row(out, row.exclusive_ms ? util::format_fixed(*row.exclusive_ms, 2) : "-",
               fmt::format("{}", row.nodes), format_count(row.actual_rows), row.key);
  }
}

}  // namespace

std::string render_rollups(const derive::DerivedMetrics& derived) {
  std::string out;
  append_section(out, "by relation", derived.by_relation);
  append_section(out, "by index", derived.by_index);
  append_section(out, "by node type", derived.by_node_kind);
  return out;
}

}  // namespace trob::render
