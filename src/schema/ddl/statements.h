#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pgquery/nodes.h"
#include "schema/schema.h"

namespace trob::ddl {

// The schema being read, and what naming an object and reaching a table's
// partitions need kept beside it: built from the schema once, then kept in
// step by every change the reader makes, so that neither walks the whole
// schema for each statement. It also holds the session's search_path, which
// decides where an unqualified name lives.
struct Catalogue {
  explicit Catalogue(schema::Schema& schema);

  // Whether a relation or an index of that schema already has the name.
  bool has_name(const schema::Relation& in, std::string_view name) const;
  void add_name(const schema::Relation& in, std::string_view name);
  void remove_name(const schema::Relation& in, std::string_view name);

  // An index and the key of the relation that holds it.
  void add_index_name(const schema::Relation& in, std::string_view index, const std::string& key);
  void remove_index_name(const schema::Relation& in, std::string_view index);
  // The key of the relation holding the index of that schema and name.
  std::optional<std::string> index_owner(std::string_view schema, std::string_view index) const;

  // The schema an unqualified name is created in: the first schema of the
  // search_path that exists, the default one when none does.
  std::string creation_schema() const;
  // The schema of the relation the name refers to: its own when qualified,
  // else the first schema of the search_path that holds such a relation,
  // else the one it would be created in.
  std::string relation_schema(const pg_query::RangeVar& relation) const;
  std::string relation_key(const pg_query::RangeVar& relation) const;
  // The search_path in force: a SET LOCAL's until its transaction ends.
  const std::vector<std::string>& search_path() const;
  // A new session: the search_path as a connection starts with it.
  void reset_session();

  schema::Schema& schema;
  // Each name as "schema" NUL "name".
  std::unordered_set<std::string> names;
  // Each index as "schema" NUL "name", with the key of its relation.
  std::unordered_map<std::string, std::string> index_owners;
  // The keys of each table's partitions, in key order.
  std::map<std::string, std::set<std::string>, std::less<>> partitions;
  // The schemas known to exist: the default one, those created, and those
  // a qualified name used.
  std::set<std::string, std::less<>> schemas;
  std::vector<std::string> session_search_path;
  std::optional<std::vector<std::string>> local_search_path;
  bool in_transaction = false;
  // Set by a statement that may change the schema in a way the reader
  // cannot follow (a DO block, CREATE TABLE AS); the reader lists it.
  bool passed_over = false;
};

// Applies one parsed statement; whether it changed the schema.
bool apply_ddl_statement(Catalogue& catalogue, const pg_query::Node& statement);

// Parses each text on its own and applies its statements; a text that does
// not parse, or holds a statement the reader cannot apply, is handed to
// `passed_over` when given. Counts the texts in which a statement changed
// the schema.
std::size_t apply_statement_texts(
    Catalogue& catalogue, std::span<const std::string_view> texts,
    const std::function<void(std::string_view)>& passed_over = nullptr);

// A constraint written among the columns or added by ALTER TABLE; absent for
// the kinds the schema does not record.
std::optional<schema::Constraint> read_table_constraint(const Catalogue& catalogue,
                                                        const pg_query::Constraint& node);

schema::Constraint foreign_key_constraint(const Catalogue& catalogue,
                                          const pg_query::Constraint& node,
                                          std::vector<std::string> columns);

// The SQL text of the expression forms that index keys, index predicates and
// CHECK constraints use, without parentheses; absent for any other form.
std::optional<std::string> deparse_expr(const pg_query::Node& expr);

// The names of the list joined with ".", "pg_catalog" left out.
std::string join_dotted_names(const google::protobuf::RepeatedPtrField<pg_query::Node>& names);

}  // namespace trob::ddl
