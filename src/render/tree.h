#pragma once

#include <string>

#include "render/analysis.h"

namespace trob::render {

// One line per node in plan order, drawn with box-drawing branches, each with
// its exclusive time, share and misestimate, followed by its detail lines.
std::string render_tree(const Analysis& analysis);
// The same, appended to `out`.
void append_tree(std::string& out, const Analysis& analysis);

}  // namespace trob::render
