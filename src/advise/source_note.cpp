/*
 * Words one sentence per kind of source: snapshot and live return at once, while the declared
 * kinds break out to the longer text; with no default label, compilers can warn when a new kind is
 * unhandled.
 */
#include "advise/source_note.h"

#include <fmt/format.h>

namespace trob::advise {

std::string source_note(const schema::SchemaSource& source) {
  const std::string shown = schema::display_schema_source(source);
  switch (source.kind) {
    case schema::SourceKind::snapshot:
    case schema::SourceKind::live:
      return fmt::format("Read from {}.", shown);
    case schema::SourceKind::tree:
    case schema::SourceKind::dump_file:
    case schema::SourceKind::git:
      break;
  }
  return fmt::format(
      "Read from {} — this is the *declared* schema; if the database has drifted from it, a "
      "snapshot of the live database (`trob snapshot`) is what proves otherwise.",
      shown);
}

}  // namespace trob::advise
