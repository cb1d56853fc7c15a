/*
 * Words a schema load failure as one line of text, picked by its kind around the stored subject.
 */
#include "schema/load/schema_error.h"

#include <fmt/format.h>

namespace trob::schema_load {

// Only read uses message: subject "a.sql" with message "Permission denied" gives "could not read
// a.sql: Permission denied".
std::string SchemaError::display() const {
  switch (kind) {
    case Kind::missing:
      return fmt::format("no schema at {}", subject);
    case Kind::read:
      return fmt::format("could not read {}: {}", subject, message);
    case Kind::fetch:
      return fmt::format("could not fetch the schema: {}", subject);
    case Kind::invalid_snapshot:
      return fmt::format("invalid snapshot: {}", subject);
    case Kind::no_tables:
      return fmt::format(
          "{} declared no tables \u2014 trob reads a tree of SQL, a pg_dump -s file, or a trob "
          "snapshot",
          subject);
  }
  // Reached only when kind holds none of the enumerators.
  return subject;
}

std::string display_schema_error(const SchemaError& error) { return error.display(); }

}  // namespace trob::schema_load
