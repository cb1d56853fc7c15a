// The snapshot reader, and the writer behind it: a document that reads is
// written out and read back, and must come back equal, and write the same.
#include "snapshot/snapshot.h"

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = trob::fuzz::as_text(data, size);
  if (!trob::fuzz::readable_text(text)) return 0;
  auto first = trob::snapshot::parse_snapshot_json(text);
  if (!first) return 0;
  const auto written = trob::snapshot::write_snapshot_json(*first);
  auto second = trob::snapshot::parse_snapshot_json(written);
  trob::fuzz::require(second.has_value(), "a written snapshot reads back",
                      second ? std::string_view() : std::string_view(second.error()));
  trob::fuzz::require(*second == *first, "a snapshot read back is equal", written);
  trob::fuzz::require(trob::snapshot::write_snapshot_json(*second) == written,
                      "a snapshot read back writes the same document", written);
  return 0;
}
