#pragma once

#include <cstddef>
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

// Drops psql meta-command lines (\connect and the like, which dump files
// carry): each becomes an empty line. A backslash at the start of a line
// inside a quoted text or a dollar-quoted body is left alone.
std::string strip_meta_commands(std::string_view sql);

}  // namespace trob::ddl
