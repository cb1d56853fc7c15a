#pragma once

#include <string>

#include "schema/schema.h"

namespace trob::advise {

// The sentence that ends the detail of every schema and statistics finding:
// where the schema was read from and, for a declared schema, that the database
// itself may differ from it.
std::string source_note(const schema::SchemaSource& source);

}  // namespace trob::advise
