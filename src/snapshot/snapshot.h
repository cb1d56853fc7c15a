#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "schema/schema.h"

namespace trob::snapshot {

// The only format of the snapshot document there is.
inline constexpr std::uint32_t SNAPSHOT_FORMAT_VERSION = 1;

// The file form of a schema with its statistics. In the document the schema's
// "relations" and "source" stand beside "trob_snapshot", not under a key of
// their own.
struct Snapshot {
  std::uint32_t trob_snapshot = SNAPSHOT_FORMAT_VERSION;
  schema::Schema schema;
  bool operator==(const Snapshot&) const = default;
};

// The document, pretty-printed, without a final newline.
std::string write_snapshot_json(const Snapshot& snapshot);

// Reads a whole document. The version is not checked and nothing is changed:
// relation keys are taken as they stand. The error is one message that says
// what went wrong and where ("line 3, column 7: ...").
std::expected<Snapshot, std::string> parse_snapshot_json(std::string_view text);

}  // namespace trob::snapshot
