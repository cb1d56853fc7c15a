#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "schema/schema.h"

namespace trob::ddl {

// Applies SQL text to the schema in place, statement by statement, as the
// server would: what CREATE, ALTER, DROP and RENAME of tables, indexes,
// columns and constraints make of it, with unqualified names placed by the
// search_path. Never fails: a statement that does not parse costs only
// itself. The result counts the statement texts that changed the schema.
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

  // Each text is read as one session: its search_path starts as a new
  // connection's. The origin (a file's name) labels the statements it lists
  // in the schema's `passed_over`.
  std::size_t read(std::string_view sql, std::string_view origin = {});

 private:
  std::unique_ptr<Catalogue> catalogue_;
};

// Only the "-- migrate:up" sections of a text that has dbmate's markers: the
// lines of each "-- migrate:down" section become empty lines.
std::string up_sections(std::string_view sql);

// Drops psql meta-command lines (\connect and the like, which dump files
// carry): each becomes an empty line. A backslash at the start of a line
// inside a quoted text or a dollar-quoted body is left alone.
std::string strip_meta_commands(std::string_view sql);

}  // namespace trob::ddl
