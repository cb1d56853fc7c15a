// The DDL reader over any SQL text; what it builds must survive the snapshot
// document, the other way a schema is kept, unchanged.
#include "schema/ddl/ddl.h"

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "snapshot/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = trob::fuzz::as_text(data, size);
  if (!trob::fuzz::readable_text(text)) return 0;
  const auto stripped = trob::ddl::strip_meta_commands(text);
  trob::fuzz::require(trob::fuzz::readable_text(stripped), "meta-command stripping keeps UTF-8");
  trob::snapshot::Snapshot document;
  trob::ddl::read_ddl(document.schema, text);
  const auto written = trob::snapshot::write_snapshot_json(document);
  auto read = trob::snapshot::parse_snapshot_json(written);
  trob::fuzz::require(read.has_value(), "the schema's snapshot document reads",
                      read ? std::string_view() : std::string_view(read.error()));
  trob::fuzz::require(*read == document, "the schema's snapshot document reads back equal",
                      written);
  return 0;
}
