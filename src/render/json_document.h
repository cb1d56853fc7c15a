#pragma once

#include <string>

#include "render/analysis.h"
#include "util/json_writer.h"

namespace trob::render {

// The analysis as one JSON object with the keys plan, derived, correlation,
// schema, findings, context and schema_dump, every key always written.
void serialize_analysis(util::JsonWriter& out, const Analysis& analysis);

// That object as pretty-printed text (no final line feed).
std::string render_json(const Analysis& analysis);

// The same text and a final line feed, handed to `sink` in pieces as it is
// written, so that the document of a large plan is never held whole.
void stream_json(const Analysis& analysis, const util::JsonWriter::Sink& sink);

}  // namespace trob::render
