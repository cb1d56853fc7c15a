#pragma once

#include <google/protobuf/message.h>

#include <cstddef>

namespace trob::pgquery {

// Fills `root` (a message of libpg_query's tree, empty, on an arena or not)
// from the library's JSON form of the same tree: every key is a field's JSON
// name, every object a message, every array a repeated field and every enum
// value its name. The library writes that form as it walks its tree once,
// where its binary form costs a measure of every message at every level above
// it. `json` is overwritten while it is read. What `root` holds already is
// kept: the repeated fields of a second tree go after the first's. Every
// position (a `location` or `stmt_location`) that is not negative is moved on
// by `shift`, for a tree of a part of a longer text. False, with `root` partly
// filled, as soon as anything is not what that form holds: the caller then
// reads the binary form instead.
bool read_json_tree(char* json, google::protobuf::Message& root, std::size_t shift = 0);

// Moves every position of the tree (a `location` or `stmt_location`) that is
// not negative on by `shift`, as read_json_tree does while it reads. False
// when a position would pass what its field holds.
bool shift_positions(google::protobuf::Message& root, std::size_t shift);

}  // namespace trob::pgquery
