#pragma once

#include <cstddef>
#include <string>

#include "render/analysis.h"
#include "render/table.h"

namespace trob::render {

// One line per node in plan order, drawn with box-drawing branches, each with
// its exclusive time, share and misestimate, followed by its detail lines.
std::string render_tree(const Analysis& analysis);
// The same, appended to `out`.
void append_tree(std::string& out, const Analysis& analysis);
// The same, with each node's table row added to `table` as the node is met.
void append_tree(std::string& out, const Analysis& analysis, TableText* table);

// What a plan's tree takes per node, about, to guess its room by.
inline constexpr std::size_t kTreeBytesPerNode = 128;

}  // namespace trob::render
