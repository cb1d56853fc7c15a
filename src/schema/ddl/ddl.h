#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "schema/schema.h"

namespace trob::ddl {

// Reads the tables, indexes and constraints that SQL text declares into the
// schema, in place. Never fails: a statement that does not parse costs only
// itself, and every statement other than CREATE TABLE, CREATE INDEX and
// ALTER TABLE is passed over. The result counts the statements (or, when the
// whole text does not parse, the statement texts) that changed the schema.
std::size_t read_ddl(schema::Schema& schema, std::string_view sql);

struct Catalogue;

// Reads the texts of one source (the files of a tree) into one schema, each
// as `read_ddl` does; what it keeps between them spares each text a walk over
// everything the others declared. The schema is changed only through it
// while it lives.
class DdlReader {
 public:
  explicit DdlReader(schema::Schema& schema);
  ~DdlReader();
  DdlReader(const DdlReader&) = delete;
  DdlReader& operator=(const DdlReader&) = delete;

  std::size_t read(std::string_view sql);

 private:
  std::unique_ptr<Catalogue> catalogue_;
};

// Drops psql meta-command lines (\connect and the like, which dump files
// carry): each becomes an empty line. A backslash at the start of a line
// inside a quoted text or a dollar-quoted body is left alone.
std::string strip_meta_commands(std::string_view sql);

}  // namespace trob::ddl
