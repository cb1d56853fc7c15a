#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "model/plan.h"

namespace trob::model {

// The node-type names a text header line can begin with, longest first where
// one name begins another followed by a space.
extern const std::array<std::string_view, 85> NODE_TYPE_NAMES;

// The kind of a node-type text, with its "Parallel " and "Async " prefixes set aside.
NodeKind node_kind_from_type(std::string_view node_type);

// The node-type text at the start of a line, prefixes included, or absent
// when the line does not begin with a node-type name.
std::optional<std::string_view> classify_node_header(std::string_view line);

}  // namespace trob::model
