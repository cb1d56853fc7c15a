#pragma once

#include <cstddef>
#include <string>

#include "render/analysis.h"
#include "render/table.h"
#include "render/text_out.h"

namespace trob::render {

// One line per node in plan order, drawn with box-drawing branches, each with
// its exclusive time, share and misestimate, followed by its detail lines.
std::string render_tree(const Analysis& analysis);
// The same, handed to `sink` in pieces as it is drawn.
void stream_tree(const Analysis& analysis, const TextOut::Sink& sink);
// The same, written to `out`, with each node's table row added to `table`
// (where given) as the node is met.
void append_tree(TextOut& out, const Analysis& analysis, TableText* table = nullptr);

// What a plan's tree takes per node, about, to guess its room by.
inline constexpr std::size_t kTreeBytesPerNode = 128;

}  // namespace trob::render
