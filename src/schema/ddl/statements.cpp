#include "schema/ddl/statements.h"

#include <fmt/format.h>

#include <utility>

#include "pgquery/parse.h"
#include "schema/expression.h"
#include "schema/lookups.h"
#include "util/text.h"

namespace trob::ddl {

namespace {

using google::protobuf::RepeatedPtrField;
using pg_query::Node;
using schema::ConstraintKind;

std::vector<std::string> name_list(const RepeatedPtrField<Node>& nodes) {
  std::vector<std::string> names;
  for (const auto& node : nodes) {
    if (node.has_string()) names.push_back(node.string().sval());
  }
  return names;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::optional<std::string> schema_name(const pg_query::RangeVar& relation) {
  if (relation.schemaname().empty()) return std::nullopt;
  return relation.schemaname();
}

schema::Relation& entry(Catalogue& catalogue, const pg_query::RangeVar& relation) {
  schema::Relation& found =
      schema::relation_entry(catalogue.schema, schema_name(relation), relation.relname());
  catalogue.add_name(found, found.name);
  return found;
}

// "schema.name" of a foreign key's target, as the catalogue stores the names.
std::string qualified_name(const pg_query::RangeVar& relation) {
  return fmt::format("{}.{}", schema_name(relation).value_or(std::string(schema::DEFAULT_SCHEMA)),
                     relation.relname());
}

// Built-in types come from the parser as pg_catalog.int4 and the like; only
// integer type modifiers are kept, so text[] reads as text.
std::string render_type_name(const pg_query::TypeName& type) {
  std::string name = join_dotted_names(type.names());
  std::vector<std::string> modifiers;
  for (const auto& modifier : type.typmods()) {
    if (modifier.has_a_const() && modifier.a_const().has_ival()) {
      modifiers.push_back(fmt::format("{}", modifier.a_const().ival().ival()));
    }
  }
  if (modifiers.empty()) return name;
  return fmt::format("{}({})", name, join(modifiers, ", "));
}

schema::Constraint plain_constraint(const pg_query::Constraint& node, ConstraintKind kind,
                                    std::vector<std::string> columns) {
  schema::Constraint constraint;
  constraint.name = node.conname();
  constraint.kind = kind;
  constraint.columns = std::move(columns);
  return constraint;
}

// The server's longest name, in bytes.
constexpr std::size_t NAME_LIMIT = 63;

// The length of a prefix of at most `limit` bytes that ends on a character
// boundary.
std::size_t clip_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// "table_cols_label" cut to the name limit the way the server cuts it: the
// longer of the two first parts loses a byte at a time.
std::string object_name(std::string_view table, std::string_view columns, std::string_view label) {
  const std::size_t overhead = label.size() + 1 + (columns.empty() ? 0 : 1);
  const std::size_t available = NAME_LIMIT > overhead ? NAME_LIMIT - overhead : 0;
  std::size_t table_length = table.size();
  std::size_t columns_length = columns.size();
  while (table_length + columns_length > available) {
    if (table_length > columns_length) {
      --table_length;
    } else {
      --columns_length;
    }
  }
  std::string name(table.substr(0, clip_utf8(table, table_length)));
  if (!columns.empty()) {
    name += "_";
    name += columns.substr(0, clip_utf8(columns, columns_length));
  }
  return name + "_" + std::string(label);
}

bool name_taken(const Catalogue& catalogue, const schema::Relation& relation,
                std::string_view name) {
  return catalogue.has_name(relation, name);
}

// The name the server gives an index that its statement leaves unnamed: the
// table's name, its key and included column names ("expr" for an
// expression, numbered when repeated) and a label, with a number after the
// label while the name is taken in the schema.
std::string choose_index_name(const Catalogue& catalogue, const schema::Relation& relation,
                              const std::vector<std::string>& column_names,
                              std::string_view label) {
  std::vector<std::string> distinct;
  for (const auto& original : column_names) {
    std::string name = original;
    for (int n = 1; std::ranges::find(distinct, name) != distinct.end(); ++n) {
      name = original + std::to_string(n);
    }
    distinct.push_back(std::move(name));
  }
  std::string columns = label == "pkey" ? std::string() : join(distinct, "_");
  if (columns.size() > NAME_LIMIT) columns.resize(clip_utf8(columns, NAME_LIMIT));
  std::string name = object_name(relation.name, columns, label);
  for (int n = 1; name_taken(catalogue, relation, name); ++n) {
    name = object_name(relation.name, columns, std::string(label) + std::to_string(n));
  }
  return name;
}

// The name the server gives a foreign key that its statement leaves
// unnamed: the table's name, the referencing column names and "fkey", with a
// number after the label while the relation has a constraint of that name.
// (The server looks across the schema; a clash with another table's
// constraint needs a name that ends like this one's, and is left out.) The
// partitions below take the same name, as the server's copies do.
std::string choose_foreign_key_name(const schema::Relation& relation,
                                    const std::vector<std::string>& column_names) {
  std::string columns = join(column_names, "_");
  if (columns.size() > NAME_LIMIT) columns.resize(clip_utf8(columns, NAME_LIMIT));
  const auto taken = [&](const std::string& name) {
    return std::ranges::any_of(relation.constraints,
                               [&](const schema::Constraint& c) { return c.name == name; });
  };
  std::string name = object_name(relation.name, columns, "fkey");
  for (int n = 1; taken(name); ++n) {
    name = object_name(relation.name, columns, "fkey" + std::to_string(n));
  }
  return name;
}

// An index and the column names the server would name it by.
struct IndexDefinition {
  schema::Index index;
  std::vector<std::string> name_columns;
  std::string_view label = "idx";
};

bool same_definition(const schema::Index& a, const schema::Index& b) {
  return a.columns == b.columns && a.include == b.include && a.predicate == b.predicate &&
         a.method == b.method && a.unique == b.unique && a.comparable == b.comparable &&
         a.operator_classes == b.operator_classes && a.collations == b.collations;
}

// The relations whose parent is `key`, each once.
std::vector<std::string> partitions_of(const Catalogue& catalogue, const std::string& key) {
  const auto it = catalogue.partitions.find(key);
  if (it == catalogue.partitions.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Adds the index to the relation under its own name, or the name the server
// would choose; and, as the server does for an index made on a partitioned
// table, an equal index to every partition below it that lacks one, under
// the name the server would choose there.
void add_index(Catalogue& catalogue, const std::string& key, IndexDefinition definition,
               bool recurse) {
  schema::Schema& schema = catalogue.schema;
  // Partitions nest, so the walk keeps its own list; each relation is
  // visited once, as a partition has one parent.
  std::vector<std::pair<std::string, bool>> pending{{key, true}};
  while (!pending.empty()) {
    const auto [current, first] = pending.back();
    pending.pop_back();
    auto it = schema.relations.find(current);
    if (it == schema.relations.end()) continue;
    schema::Relation& relation = it->second;
    schema::Index index = definition.index;
    if (!first) {
      const bool present = std::ranges::any_of(relation.indexes, [&](const schema::Index& other) {
        return same_definition(other, index);
      });
      if (present) continue;
      index.name.clear();
    }
    if (index.name.empty()) {
      index.name =
          choose_index_name(catalogue, relation, definition.name_columns, definition.label);
    }
    catalogue.add_name(relation, index.name);
    relation.indexes.push_back(std::move(index));
    if (!recurse) continue;
    for (auto& child : partitions_of(catalogue, current))
      pending.emplace_back(std::move(child), false);
  }
}

// The index behind a primary key, unique or exclusion constraint.
std::optional<IndexDefinition> constraint_index(const pg_query::Constraint& node,
                                                std::vector<std::string> columns) {
  IndexDefinition definition;
  switch (node.contype()) {
    case pg_query::CONSTR_PRIMARY:
      definition.label = "pkey";
      break;
    case pg_query::CONSTR_UNIQUE:
      definition.label = "key";
      break;
    case pg_query::CONSTR_EXCLUSION:
      definition.label = "excl";
      break;
    default:
      return std::nullopt;
  }
  definition.index.name = node.indexname().empty() ? node.conname() : node.indexname();
  definition.index.unique = node.contype() != pg_query::CONSTR_EXCLUSION;
  definition.index.method = node.access_method().empty() ? "btree" : node.access_method();
  if (node.contype() == pg_query::CONSTR_EXCLUSION) {
    // The keys of an exclusion constraint are (element, operator) pairs.
    columns.clear();
    for (const auto& pair : node.exclusions()) {
      if (!pair.has_list() || pair.list().items_size() != 2) return std::nullopt;
      const auto& element = pair.list().items(0);
      if (!element.has_index_elem() || element.index_elem().name().empty()) {
        definition.index.comparable = false;
        columns.emplace_back("expr");
        continue;
      }
      columns.push_back(element.index_elem().name());
    }
    if (node.has_where_clause()) {
      definition.index.predicate = deparse_expr(node.where_clause());
      if (!definition.index.predicate) definition.index.comparable = false;
    }
  }
  if (columns.empty()) return std::nullopt;
  // A key or unique constraint's index takes the defaults of its columns.
  if (node.contype() != pg_query::CONSTR_EXCLUSION) {
    definition.index.operator_classes = std::vector<std::string>(columns.size());
    definition.index.collations = std::vector<std::string>(columns.size());
  }
  definition.index.columns = columns;
  definition.name_columns = std::move(columns);
  for (const auto& name : name_list(node.including())) {
    definition.index.include.push_back(name);
    definition.name_columns.push_back(name);
  }
  return definition;
}

// A constraint of the relation, with the index that backs a key; recursing
// adds both to the partitions below, as the server does unless told ONLY.
void add_constraint(Catalogue& catalogue, const std::string& key, schema::Constraint constraint,
                    std::optional<IndexDefinition> index, bool recurse) {
  schema::Schema& schema = catalogue.schema;
  if (index) {
    if (constraint.name.empty() && !index->index.name.empty()) constraint.name = index->index.name;
  }
  if (constraint.kind == ConstraintKind::foreign_key && constraint.name.empty()) {
    if (auto it = schema.relations.find(key); it != schema.relations.end()) {
      constraint.name = choose_foreign_key_name(it->second, constraint.columns);
    }
  }
  std::vector<std::pair<std::string, bool>> pending{{key, true}};
  while (!pending.empty()) {
    const auto [current, first] = pending.back();
    pending.pop_back();
    auto it = schema.relations.find(current);
    if (it == schema.relations.end()) continue;
    if (index) {
      IndexDefinition definition = *index;
      if (!first) definition.index.name.clear();
      add_index(catalogue, current, std::move(definition), false);
      it = schema.relations.find(current);
    }
    schema::Constraint own = constraint;
    // A key constraint is named as its index is.
    if (index) own.name = it->second.indexes.back().name;
    it->second.constraints.push_back(std::move(own));
    if (!recurse) continue;
    for (auto& child : partitions_of(catalogue, current))
      pending.emplace_back(std::move(child), false);
  }
}

// What a partition takes from its parent on being made or attached: every
// index it lacks, every key and foreign key constraint it lacks.
void inherit_from_parent(Catalogue& catalogue, const std::string& parent_key,
                         const std::string& child_key) {
  schema::Schema& schema = catalogue.schema;
  const auto parent = schema.relations.find(parent_key);
  if (parent == schema.relations.end()) return;
  const schema::Relation copy = parent->second;
  schema::Relation& attached = schema.relations.at(child_key);
  if (attached.partition_of && *attached.partition_of != parent_key) {
    catalogue.partitions[*attached.partition_of].erase(child_key);
  }
  attached.partition_of = parent_key;
  catalogue.partitions[parent_key].insert(child_key);
  for (const auto& index : copy.indexes) {
    const auto backing = std::ranges::find_if(copy.constraints, [&](const schema::Constraint& c) {
      return c.name == index.name && c.kind != ConstraintKind::foreign_key &&
             c.kind != ConstraintKind::check;
    });
    IndexDefinition definition;
    definition.index = index;
    definition.index.name.clear();
    definition.index.scans.reset();
    definition.index.size_bytes.reset();
    definition.name_columns = index.columns;
    for (auto& column : definition.name_columns) {
      if (column.find('(') != std::string::npos || column.find(' ') != std::string::npos) {
        column = "expr";
      }
    }
    for (const auto& name : index.include) definition.name_columns.push_back(name);
    if (backing != copy.constraints.end()) {
      definition.label = backing->kind == ConstraintKind::primary_key ? "pkey"
                         : backing->kind == ConstraintKind::unique    ? "key"
                                                                      : "excl";
    }
    auto& child = schema.relations.at(child_key);
    const bool present = std::ranges::any_of(
        child.indexes, [&](const schema::Index& other) { return same_definition(other, index); });
    if (present) continue;
    if (backing != copy.constraints.end()) {
      schema::Constraint constraint = *backing;
      add_constraint(catalogue, child_key, std::move(constraint), std::move(definition), true);
    } else {
      add_index(catalogue, child_key, std::move(definition), true);
    }
  }
  for (const auto& constraint : copy.constraints) {
    if (constraint.kind != ConstraintKind::foreign_key) continue;
    auto& child = schema.relations.at(child_key);
    const bool present = std::ranges::any_of(child.constraints, [&](const schema::Constraint& c) {
      return c.kind == constraint.kind && c.columns == constraint.columns &&
             c.references == constraint.references;
    });
    if (!present) add_constraint(catalogue, child_key, constraint, std::nullopt, true);
  }
}

bool apply_create_table(Catalogue& catalogue, const pg_query::CreateStmt& statement) {
  schema::Schema& schema = catalogue.schema;
  std::vector<schema::Column> columns;
  // Each constraint with the index that backs it, when it is a key.
  std::vector<std::pair<schema::Constraint, std::optional<IndexDefinition>>> constraints;
  for (const auto& element : statement.table_elts()) {
    if (element.has_column_def()) {
      const auto& definition = element.column_def();
      bool not_null = definition.is_not_null();
      for (const auto& item : definition.constraints()) {
        if (!item.has_constraint()) continue;
        const auto& constraint = item.constraint();
        switch (constraint.contype()) {
          case pg_query::CONSTR_NOTNULL:
            not_null = true;
            break;
          case pg_query::CONSTR_PRIMARY:
            constraints.emplace_back(
                plain_constraint(constraint, ConstraintKind::primary_key, {definition.colname()}),
                constraint_index(constraint, {definition.colname()}));
            not_null = true;
            break;
          case pg_query::CONSTR_UNIQUE:
            constraints.emplace_back(
                plain_constraint(constraint, ConstraintKind::unique, {definition.colname()}),
                constraint_index(constraint, {definition.colname()}));
            break;
          case pg_query::CONSTR_FOREIGN:
            constraints.emplace_back(foreign_key_constraint(constraint, {definition.colname()}),
                                     std::nullopt);
            break;
          default:
            // A column-level CHECK is not recorded, and NULL does not undo
            // NOT NULL.
            break;
        }
      }
      schema::Column column;
      column.name = definition.colname();
      if (definition.has_type_name()) column.type_name = render_type_name(definition.type_name());
      column.not_null = not_null;
      columns.push_back(std::move(column));
    } else if (element.has_constraint()) {
      if (auto constraint = read_table_constraint(element.constraint())) {
        auto index = constraint_index(element.constraint(), constraint->columns);
        constraints.emplace_back(std::move(*constraint), std::move(index));
      }
    }
  }
  std::optional<std::string> partition_key;
  if (statement.has_partspec()) {
    std::vector<std::string> names;
    for (const auto& param : statement.partspec().part_params()) {
      if (param.has_partition_elem()) names.push_back(param.partition_elem().name());
    }
    partition_key = join(names, ", ");
  }
  const std::string key = schema::relation_key(
      schema_name(statement.relation()).value_or(std::string(schema::DEFAULT_SCHEMA)),
      statement.relation().relname());
  std::optional<std::string> parent_key;
  if (statement.has_partbound() && statement.inh_relations_size() == 1 &&
      statement.inh_relations(0).has_range_var()) {
    const auto& parent = statement.inh_relations(0).range_var();
    parent_key = schema::relation_key(
        schema_name(parent).value_or(std::string(schema::DEFAULT_SCHEMA)), parent.relname());
    // A partition has its parent's columns.
    if (const auto found = schema.relations.find(*parent_key); found != schema.relations.end()) {
      std::vector<schema::Column> inherited = found->second.columns;
      for (auto& column : columns) {
        const auto same = std::ranges::find(inherited, column.name, &schema::Column::name);
        if (same == inherited.end()) inherited.push_back(std::move(column));
      }
      columns = std::move(inherited);
    }
  }
  auto& relation = entry(catalogue, statement.relation());
  relation.columns = std::move(columns);
  if (partition_key) relation.partitioned_by = std::move(partition_key);
  for (auto& [constraint, index] : constraints) {
    add_constraint(catalogue, key, std::move(constraint), std::move(index), false);
  }
  if (parent_key) inherit_from_parent(catalogue, *parent_key, key);
  return true;
}

bool apply_create_materialized_view(Catalogue& catalogue,
                                    const pg_query::CreateTableAsStmt& statement) {
  if (statement.objtype() != pg_query::OBJECT_MATVIEW || !statement.has_into() ||
      !statement.into().has_rel()) {
    return false;
  }
  entry(catalogue, statement.into().rel()).materialized_view = true;
  return true;
}

bool apply_create_index(Catalogue& catalogue, const pg_query::IndexStmt& statement) {
  IndexDefinition definition;
  bool comparable = true;
  std::vector<std::string> operator_classes;
  std::vector<std::string> collations;
  for (const auto& param : statement.index_params()) {
    if (!param.has_index_elem()) continue;
    const auto& element = param.index_elem();
    if (!element.name().empty()) {
      definition.index.columns.push_back(element.name());
      definition.name_columns.push_back(element.indexcolname().empty() ? element.name()
                                                                       : element.indexcolname());
    } else if (element.has_expr()) {
      // A key that does not render is kept in its place as unknown, so that
      // the keys after it keep their positions.
      auto text = deparse_expr(element.expr());
      if (!text) comparable = false;
      definition.index.columns.push_back(text ? std::move(*text) : std::string("?"));
      definition.name_columns.push_back(element.indexcolname().empty() ? "expr"
                                                                       : element.indexcolname());
    }
    // A collation or operator class other than the column's own changes what
    // the index can answer; one not written is the key's own.
    operator_classes.push_back(join_dotted_names(element.opclass()));
    collations.push_back(join_dotted_names(element.collation()));
  }
  if (definition.index.columns.empty()) return false;
  definition.index.name = statement.idxname();
  definition.index.unique = statement.unique();
  definition.index.method = statement.access_method().empty() ? "btree" : statement.access_method();
  if (statement.has_where_clause()) {
    definition.index.predicate = deparse_expr(statement.where_clause());
    if (!definition.index.predicate) {
      // Unknown, but a predicate still: never a full index.
      definition.index.predicate = "?";
      comparable = false;
    }
  }
  for (const auto& param : statement.index_including_params()) {
    if (param.has_index_elem()) {
      definition.index.include.push_back(param.index_elem().name());
      definition.name_columns.push_back(param.index_elem().name());
    }
  }
  definition.index.comparable = comparable;
  definition.index.operator_classes = std::move(operator_classes);
  definition.index.collations = std::move(collations);
  if (statement.primary()) {
    definition.label = "pkey";
  } else if (statement.isconstraint()) {
    definition.label = "key";
  }
  entry(catalogue, statement.relation());
  const std::string key = schema::relation_key(
      schema_name(statement.relation()).value_or(std::string(schema::DEFAULT_SCHEMA)),
      statement.relation().relname());
  // ON ONLY makes the index on the partitioned table alone.
  add_index(catalogue, key, std::move(definition), statement.relation().inh());
  return true;
}

// ALTER INDEX, ALTER VIEW and ALTER SEQUENCE parse into the same statement
// and are read alike; only added constraints, attached partitions and SET
// NOT NULL count.
bool apply_alter_table(Catalogue& catalogue, const pg_query::AlterTableStmt& statement) {
  if (statement.objtype() != pg_query::OBJECT_TABLE) return false;
  const auto& target = statement.relation();
  const std::string key = schema::relation_key(
      schema_name(target).value_or(std::string(schema::DEFAULT_SCHEMA)), target.relname());
  bool changed = false;
  for (const auto& item : statement.cmds()) {
    if (!item.has_alter_table_cmd()) continue;
    const auto& command = item.alter_table_cmd();
    if (command.subtype() == pg_query::AT_AttachPartition && command.has_def() &&
        command.def().has_partition_cmd() && command.def().partition_cmd().has_name()) {
      const auto& partition = command.def().partition_cmd().name();
      entry(catalogue, target);
      entry(catalogue, partition);
      inherit_from_parent(
          catalogue, key,
          schema::relation_key(schema_name(partition).value_or(std::string(schema::DEFAULT_SCHEMA)),
                               partition.relname()));
      changed = true;
      continue;
    }
    if (!command.has_def() || !command.def().has_constraint()) continue;
    const auto& node = command.def().constraint();
    if (auto constraint = read_table_constraint(node)) {
      entry(catalogue, target);
      auto index = constraint_index(node, constraint->columns);
      add_constraint(catalogue, key, std::move(*constraint), std::move(index), target.inh());
      changed = true;
    }
  }
  for (const auto& item : statement.cmds()) {
    if (!item.has_alter_table_cmd()) continue;
    const auto& command = item.alter_table_cmd();
    if (command.subtype() != pg_query::AT_SetNotNull || command.name().empty()) continue;
    auto& relation = entry(catalogue, target);
    for (auto& column : relation.columns) {
      if (column.name == command.name()) {
        column.not_null = true;
        changed = true;
        break;
      }
    }
  }
  return changed;
}

std::string name_entry(const schema::Relation& in, std::string_view name) {
  std::string entry = in.schema.value_or(std::string(schema::DEFAULT_SCHEMA));
  entry += '\0';
  entry += name;
  return entry;
}

}  // namespace

Catalogue::Catalogue(schema::Schema& schema) : schema(schema) {
  for (const auto& [key, relation] : schema.relations) {
    add_name(relation, relation.name);
    for (const auto& index : relation.indexes) add_name(relation, index.name);
    if (relation.partition_of) partitions[*relation.partition_of].insert(key);
  }
}

bool Catalogue::has_name(const schema::Relation& in, std::string_view name) const {
  return names.contains(name_entry(in, name));
}

void Catalogue::add_name(const schema::Relation& in, std::string_view name) {
  names.insert(name_entry(in, name));
}

std::string join_dotted_names(const RepeatedPtrField<Node>& names) {
  std::vector<std::string> kept;
  for (auto& name : name_list(names)) {
    if (name != "pg_catalog") kept.push_back(std::move(name));
  }
  return join(kept, ".");
}

std::optional<std::string> deparse_expr(const Node& expr) {
  return schema::deparse_expression(expr);
}

schema::Constraint foreign_key_constraint(const pg_query::Constraint& node,
                                          std::vector<std::string> columns) {
  auto constraint = plain_constraint(node, ConstraintKind::foreign_key, std::move(columns));
  if (node.has_pktable()) {
    constraint.references =
        schema::ForeignKeyTarget{qualified_name(node.pktable()), name_list(node.pk_attrs())};
  }
  return constraint;
}

std::optional<schema::Constraint> read_table_constraint(const pg_query::Constraint& node) {
  switch (node.contype()) {
    case pg_query::CONSTR_CHECK: {
      auto constraint = plain_constraint(node, ConstraintKind::check, name_list(node.keys()));
      if (node.has_raw_expr()) constraint.expression = deparse_expr(node.raw_expr());
      return constraint;
    }
    case pg_query::CONSTR_PRIMARY:
      return plain_constraint(node, ConstraintKind::primary_key, name_list(node.keys()));
    case pg_query::CONSTR_UNIQUE:
      return plain_constraint(node, ConstraintKind::unique, name_list(node.keys()));
    case pg_query::CONSTR_EXCLUSION:
      return plain_constraint(node, ConstraintKind::exclusion, name_list(node.keys()));
    case pg_query::CONSTR_FOREIGN:
      return foreign_key_constraint(node, name_list(node.fk_attrs()));
    default:
      return std::nullopt;
  }
}

bool apply_ddl_statement(Catalogue& catalogue, const Node& statement) {
  switch (statement.node_case()) {
    case Node::kCreateStmt:
      return statement.create_stmt().has_relation() &&
             apply_create_table(catalogue, statement.create_stmt());
    case Node::kIndexStmt:
      return statement.index_stmt().has_relation() &&
             apply_create_index(catalogue, statement.index_stmt());
    case Node::kAlterTableStmt:
      return statement.alter_table_stmt().has_relation() &&
             apply_alter_table(catalogue, statement.alter_table_stmt());
    case Node::kCreateTableAsStmt:
      return apply_create_materialized_view(catalogue, statement.create_table_as_stmt());
    default:
      return false;
  }
}

std::size_t apply_statement_texts(Catalogue& catalogue, std::span<const std::string_view> texts) {
  std::size_t changed = 0;
  for (const auto text : texts) {
    auto parsed = pgquery::parse_sql(text);
    if (!parsed) continue;
    bool any = false;
    for (const auto& raw : parsed->result().stmts()) {
      if (raw.has_stmt() && apply_ddl_statement(catalogue, raw.stmt())) any = true;
    }
    if (any) ++changed;
  }
  return changed;
}

}  // namespace trob::ddl
