#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pgquery/nodes.h"
#include "schema/schema.h"

namespace trob::ddl {

// The schema being read, and what naming an object and reaching a table's
// partitions need kept beside it: built from the schema once, then kept in
// step by every change the reader makes, so that neither walks the whole
// schema for each statement.
struct Catalogue {
  explicit Catalogue(schema::Schema& schema);

  // Whether a relation or an index of that schema already has the name.
  bool has_name(const schema::Relation& in, std::string_view name) const;
  void add_name(const schema::Relation& in, std::string_view name);

  schema::Schema& schema;
  // Each name as "schema" NUL "name".
  std::unordered_set<std::string> names;
  // The keys of each table's partitions, in key order.
  std::map<std::string, std::set<std::string>, std::less<>> partitions;
};

// Applies one parsed statement; whether it changed the schema.
bool apply_ddl_statement(Catalogue& catalogue, const pg_query::Node& statement);

// Parses each text on its own and applies its statements; a text that does
// not parse is skipped. Counts the texts in which a statement changed the
// schema.
std::size_t apply_statement_texts(Catalogue& catalogue, std::span<const std::string_view> texts);

// A constraint written among the columns or added by ALTER TABLE; absent for
// the kinds the schema does not record.
std::optional<schema::Constraint> read_table_constraint(const pg_query::Constraint& node);

schema::Constraint foreign_key_constraint(const pg_query::Constraint& node,
                                          std::vector<std::string> columns);

// The SQL text of the expression forms that index keys, index predicates and
// CHECK constraints use, without parentheses; absent for any other form.
std::optional<std::string> deparse_expr(const pg_query::Node& expr);

// The names of the list joined with ".", "pg_catalog" left out.
std::string join_dotted_names(const google::protobuf::RepeatedPtrField<pg_query::Node>& names);

}  // namespace trob::ddl
