#pragma once

#include <cstddef>
#include <string>

#include "derive/metrics.h"

namespace trob::render {

// The "by relation", "by index" and "by node type" sections, each beginning
// with an empty line; an empty list leaves its section out entirely.
std::string render_rollups(const derive::DerivedMetrics& derived);
// The same, appended to `out`.
void append_rollups(std::string& out, const derive::DerivedMetrics& derived);

// At least the bytes append_rollups adds.
std::size_t rollups_size_bound(const derive::DerivedMetrics& derived);

}  // namespace trob::render
