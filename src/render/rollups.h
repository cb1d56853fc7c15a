#pragma once

#include <cstddef>
#include <string>

#include "derive/metrics.h"
#include "render/text_out.h"

namespace trob::render {

// The "by relation", "by index" and "by node type" sections, each beginning
// with an empty line; an empty list leaves its section out entirely.
// `plan` is the plan the figures were derived from.
std::string render_rollups(const model::Plan& plan, const derive::DerivedMetrics& derived);

// Whether the first section keeps its leading empty line: the rollups shown
// on their own begin with their first title.
enum class LeadingLine { no, yes };

// The same, handed to `sink` in pieces as it is written.
void stream_rollups(const model::Plan& plan, const derive::DerivedMetrics& derived,
                    LeadingLine leading, const TextOut::Sink& sink);
// The same, written to `out`.
void append_rollups(TextOut& out, const model::Plan& plan, const derive::DerivedMetrics& derived,
                    LeadingLine leading = LeadingLine::yes);

// At least the bytes append_rollups adds.
std::size_t rollups_size_bound(const model::Plan& plan, const derive::DerivedMetrics& derived);

}  // namespace trob::render
