#pragma once

#include <string>
#include <string_view>

namespace trob::anonymize {

// psql pads every line of its output to the column's width and ends it in a
// wrap marker ('+') or a border ('|', or a box-drawing one); the plan reader
// finds the markers by their column. After replacements have changed the
// length of some lines, this brings every such line back to one common width:
// the width it had, or more where a line grew past its padding. `rewritten`
// must be `original` with replacements that kept its lines; otherwise it is
// returned as it is.
std::string keep_frame_widths(std::string_view original, std::string rewritten);

}  // namespace trob::anonymize
