/*
 * Turns the parse trees of SQL statements into changes of a schema held in memory: its relations
 * with their columns, indexes, constraints and partitions. apply_statement_texts parses each text
 * by itself and hands its statements to apply_ddl_statement, which picks a handler by node kind.
 * Handlers resolve names through the Catalogue, whose search_path, transaction flag and known
 * schemas come from the statements before, so statements have to arrive in their written order.
 * The Catalogue also keeps side tables beside the relations (taken names, index owners, children
 * by parent), and a change to a relation must update both or later lookups miss. A handler that
 * meets something it cannot model sets `passed_over`, which apply_statement_texts turns into a
 * call of its caller's callback.
 */
#include "schema/ddl/statements.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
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

// Nodes that are not strings are left out, so the result can be shorter than the list: the fields
// of `t.*` give just "t", and those of a bare `*` give nothing.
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

// The relation's entry in that schema, made when missing.
schema::Relation& entry_in(Catalogue& catalogue, const std::string& schema_name,
                           const std::string& name) {
  // Placing a relation in a schema makes that schema known, even where no CREATE SCHEMA was read;
  // creation_schema considers only known ones.
  catalogue.schemas.insert(schema_name);
  schema::Relation& found = schema::relation_entry(catalogue.schema, schema_name, name);
  // Recorded on every call, whether the entry was found or just made, so that a new relation's
  // name counts as taken when an index name is chosen later.
  catalogue.add_name(found, found.name);
  return found;
}

// The entry of the relation a statement refers to.
schema::Relation& entry(Catalogue& catalogue, const pg_query::RangeVar& relation) {
  // A relation that no schema of the path holds gets an entry in the creation schema. An ALTER
  // TABLE or CREATE INDEX on a table not declared so far thus still has somewhere to put its
  // change.
  return entry_in(catalogue, catalogue.relation_schema(relation), relation.relname());
}

// The schema a statement that creates the relation puts it in.
std::string created_schema(const Catalogue& catalogue, const pg_query::RangeVar& relation) {
  // This differs from relation_schema, which prefers a schema that already holds the name. With
  // the path a, b, both known, and t only in b, CREATE TABLE t makes a.t, while a reference to t
  // means b.t.
  return relation.schemaname().empty() ? catalogue.creation_schema() : relation.schemaname();
}

// The key under which created_entry files the relation, worked out without making it, so that IF
// NOT EXISTS can look first.
std::string created_key(const Catalogue& catalogue, const pg_query::RangeVar& relation) {
  return schema::relation_key(created_schema(catalogue, relation), relation.relname());
}

schema::Relation& created_entry(Catalogue& catalogue, const pg_query::RangeVar& relation) {
  return entry_in(catalogue, created_schema(catalogue, relation), relation.relname());
}

// "schema.name" of a foreign key's target, as the catalogue stores the names.
std::string qualified_name(const Catalogue& catalogue, const pg_query::RangeVar& relation) {
  // The target is resolved when the constraint is read, so a later change of search_path does not
  // move it. The form has to equal that of target_name: dropping or moving a relation finds the
  // foreign keys that point at it by comparing these strings.
  return fmt::format("{}.{}", catalogue.relation_schema(relation), relation.relname());
}

// Built-in types come from the parser as pg_catalog.int4 and the like; only
// integer type modifiers are kept, so text[] reads as text.
std::string render_type_name(const pg_query::TypeName& type) {
  // numeric(10,2) arrives as pg_catalog.numeric with the modifiers 10 and 2, and reads
  // "numeric(10, 2)".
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
  // Fills only what the constraint kinds share; a foreign key's target and a check's expression
  // are set by the callers. An empty name means the statement gave none, and add_constraint
  // settles it.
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
  // A byte of the form 10xxxxxx continues a character, so the cut moves back to that character's
  // first byte. For "aé", three bytes, and a limit of 2, byte 2 is such a byte and the cut falls
  // to 1, which leaves "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// "table_cols_label" cut to the name limit the way the server cuts it: the
// longer of the two first parts loses a byte at a time.
std::string object_name(std::string_view table, std::string_view columns, std::string_view label) {
  // One underscore stands before the label, and a second between table and columns where there are
  // columns. With columns and the label "idx" that is 5 bytes, which leaves 58 of the 63 for the
  // two parts.
  const std::size_t overhead = label.size() + 1 + (columns.empty() ? 0 : 1);
  const std::size_t available = NAME_LIMIT > overhead ? NAME_LIMIT - overhead : 0;
  std::size_t table_length = table.size();
  std::size_t columns_length = columns.size();
  while (table_length + columns_length > available) {
    // On a tie the columns give way. A table of 40 bytes and columns of 30, with 58 available: the
    // table falls to 30, then the columns to 29, then the table to 29, and 29 + 29 fits.
    if (table_length > columns_length) {
      --table_length;
    } else {
      --columns_length;
    }
  }
  // The lengths are shared out in bytes and only then moved back to a character boundary, so with
  // multibyte names the result can be a little shorter than the limit allows.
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
    // Numbering starts at 1 on the first repeat: two keys that are both called "expr" become
    // "expr" and "expr1", and a third becomes "expr2".
    for (int n = 1; std::ranges::find(distinct, name) != distinct.end(); ++n) {
      name = original + std::to_string(n);
    }
    distinct.push_back(std::move(name));
  }
  // A primary key's name leaves the columns out: table users gives "users_pkey". The empty string
  // also tells object_name to drop the underscore between table and columns.
  std::string columns = label == "pkey" ? std::string() : join(distinct, "_");
  if (columns.size() > NAME_LIMIT) columns.resize(clip_utf8(columns, NAME_LIMIT));
  std::string name = object_name(relation.name, columns, label);
  // The number is made part of the label, so object_name counts it when it cuts: t_a_idx, then
  // t_a_idx1, then t_a_idx2. The names checked are those of tables and indexes alike. The chosen
  // name is not recorded here; add_index does that before another is chosen.
  for (int n = 1; name_taken(catalogue, relation, name); ++n) {
    name = object_name(relation.name, columns, std::string(label) + std::to_string(n));
  }
  return name;
}

// The name the server gives a foreign key or check constraint that its
// statement leaves unnamed: the table's name, the column names and the label,
// with a number after the label while the relation has a constraint of that
// name. (The server looks across the schema for a foreign key; a clash with
// another table's constraint needs a name that ends like this one's, and is
// left out.) The partitions below take the same name, as the server's copies
// do.
std::string choose_constraint_name(const schema::Relation& relation,
                                   const std::vector<std::string>& column_names,
                                   std::string_view label) {
  // Unlike index names, repeated columns are not numbered here. An empty list, as a check on
  // several columns passes, gives just the table and the label: t_check.
  std::string columns = join(column_names, "_");
  if (columns.size() > NAME_LIMIT) columns.resize(clip_utf8(columns, NAME_LIMIT));
  const auto taken = [&](const std::string& name) {
    return std::ranges::any_of(relation.constraints,
                               [&](const schema::Constraint& c) { return c.name == name; });
  };
  std::string name = object_name(relation.name, columns, label);
  for (int n = 1; taken(name); ++n) {
    name = object_name(relation.name, columns, std::string(label) + std::to_string(n));
  }
  return name;
}

// An index and the column names the server would name it by.
struct IndexDefinition {
  schema::Index index;
  // Not the same as the index's own columns: an expression key stands here under a short name such
  // as "lower" or "expr", and the included columns follow the keys.
  std::vector<std::string> name_columns;
  // For a plain index; one that backs a constraint carries "pkey", "key" or "excl" instead.
  std::string_view label = "idx";
};

bool same_definition(const schema::Index& a, const schema::Index& b) {
  // The name takes no part, since a partition's copy of an index is named after the partition;
  // comparing names would make each copy look missing and add it again.
  return a.columns == b.columns && a.include == b.include && a.predicate == b.predicate &&
         a.method == b.method && a.unique == b.unique && a.comparable == b.comparable &&
         a.operator_classes == b.operator_classes && a.collations == b.collations;
}

// The relations whose parent is `key`, each once.
std::vector<std::string> partitions_of(const Catalogue& catalogue, const std::string& key) {
  // Looked up with find, so asking about a relation without partitions leaves no empty set behind.
  // The result is a copy, which lets callers change the partition table while they go through it.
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
    // Copied out of the list, since pop_back destroys the element and the pushes further down may
    // move the rest.
    const auto [current, first] = pending.back();
    pending.pop_back();
    auto it = schema.relations.find(current);
    // A key with no relation behind it is passed over quietly, so callers that want an index on a
    // table not yet known have to call entry first.
    if (it == schema.relations.end()) continue;
    schema::Relation& relation = it->second;
    schema::Index index = definition.index;
    // Only partitions are checked for an equal index. The relation the statement names gets its
    // index even beside an equal one.
    if (!first) {
      const bool present = std::ranges::any_of(relation.indexes, [&](const schema::Index& other) {
        return same_definition(other, index);
      });
      // This also ends the walk on this branch: the partitions below one that already has the
      // index are not visited through it.
      if (present) continue;
      // A name can be used once in a schema, so the copy cannot take the parent's; cleared, it is
      // chosen anew from the partition's own name.
      index.name.clear();
    }
    if (index.name.empty()) {
      index.name =
          choose_index_name(catalogue, relation, definition.name_columns, definition.label);
    }
    // Done while `index` still holds its name, which the next line moves away, and before the next
    // partition's name is chosen, so that one sees this name as taken.
    catalogue.add_index_name(relation, index.name, current);
    // Put at the end on purpose: add_constraint reads the name chosen here from the last index of
    // the relation.
    relation.indexes.push_back(std::move(index));
    if (!recurse) continue;
    for (auto& child : partitions_of(catalogue, current))
      pending.emplace_back(std::move(child), false);
  }
}

// The index behind a primary key, unique or exclusion constraint.
std::optional<IndexDefinition> constraint_index(const pg_query::Constraint& node,
                                                std::vector<std::string> columns) {
  // No value comes back for a kind that no index backs (a check, a foreign key), for an exclusion
  // element of another shape than a pair, and for a key that ends up with no columns.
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
  // An index name of its own wins over the constraint's. When both are empty the name stays empty,
  // and add_index chooses one from the label.
  definition.index.name = node.indexname().empty() ? node.conname() : node.indexname();
  definition.index.unique = node.contype() != pg_query::CONSTR_EXCLUSION;
  definition.index.method = node.access_method().empty() ? "btree" : node.access_method();
  if (node.contype() == pg_query::CONSTR_EXCLUSION) {
    // The keys of an exclusion constraint are (element, operator) pairs.
    columns.clear();
    // EXCLUDE USING gist (room WITH =, during WITH &&) gives the columns room and during; the
    // operators are not carried into the index.
    for (const auto& pair : node.exclusions()) {
      if (!pair.has_list() || pair.list().items_size() != 2) return std::nullopt;
      const auto& element = pair.list().items(0);
      if (!element.has_index_elem() || element.index_elem().name().empty()) {
        // An element that is an expression keeps its place as "expr", so the later ones hold their
        // positions, and the index is marked as one whose keys are not fully known.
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
    // One empty entry per column is the shape apply_create_index builds for keys written without a
    // class or collation, so that same_definition compares like with like.
    definition.index.operator_classes = std::vector<std::string>(columns.size());
    definition.index.collations = std::vector<std::string>(columns.size());
  }
  definition.index.columns = columns;
  definition.name_columns = std::move(columns);
  // Included columns count towards the name too: UNIQUE (a) INCLUDE (b) on t is named t_a_b_key.
  for (const auto& name : name_list(node.including())) {
    definition.index.include.push_back(name);
    definition.name_columns.push_back(name);
  }
  return definition;
}

// A constraint as a statement declares it: with the index that backs a key,
// and for a check the column the server names it by when the statement does
// not.
struct DeclaredConstraint {
  // Its name may still be empty; add_constraint fills it in.
  schema::Constraint constraint;
  // Without a value for foreign keys and checks, which no index backs.
  std::optional<IndexDefinition> index;
  // Used for checks alone: a foreign key is named by its own columns, and a key by its index.
  std::vector<std::string> name_columns;
};

// A constraint of the relation, with the index that backs a key; recursing
// adds both to the partitions below, as the server does unless told ONLY. A
// primary key makes its columns NOT NULL.
void add_constraint(Catalogue& catalogue, const std::string& key, DeclaredConstraint declared,
                    bool recurse) {
  schema::Schema& schema = catalogue.schema;
  schema::Constraint& constraint = declared.constraint;
  const std::optional<IndexDefinition>& index = declared.index;
  if (index) {
    // A constraint without a name of its own takes the one its index was given.
    if (constraint.name.empty() && !index->index.name.empty()) constraint.name = index->index.name;
  }
  // Only foreign keys and checks are named here, before the walk, so that every partition gets the
  // same name. A key constraint stays unnamed until its index has a name.
  if (constraint.name.empty()) {
    if (auto it = schema.relations.find(key); it != schema.relations.end()) {
      if (constraint.kind == ConstraintKind::foreign_key) {
        constraint.name = choose_constraint_name(it->second, constraint.columns, "fkey");
      } else if (constraint.kind == ConstraintKind::check) {
        constraint.name = choose_constraint_name(it->second, declared.name_columns, "check");
      }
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
      // On a partition the index is named afresh from the partition; the name in the statement
      // belongs to the first relation only.
      if (!first) definition.index.name.clear();
      // Told not to recurse, since this loop visits the partitions itself. If both did, each
      // partition would get the index twice, and the last index would no longer be sure to be the
      // one just made.
      add_index(catalogue, current, std::move(definition), false);
      it = schema.relations.find(current);
    }
    // A copy for each relation, since the name below differs from one partition to the next.
    schema::Constraint own = constraint;
    // A key constraint is named as its index is.
    if (index) own.name = it->second.indexes.back().name;
    if (own.kind == ConstraintKind::primary_key) {
      // Marks only columns the relation already has, so callers put the columns in place before
      // they add a primary key.
      for (auto& column : it->second.columns) {
        if (std::ranges::find(own.columns, column.name) != own.columns.end()) {
          column.not_null = true;
        }
      }
    }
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
  // A copy, so the loops below go over a fixed picture of the parent while add_index and
  // add_constraint change relations in the same map.
  const schema::Relation copy = parent->second;
  // `at` throws where the key is missing, so callers make the child's entry before they come here.
  schema::Relation& attached = schema.relations.at(child_key);
  // A partition has one parent. Left in the old parent's set as well, it would be reached by walks
  // from both.
  if (attached.partition_of && *attached.partition_of != parent_key) {
    catalogue.partitions[*attached.partition_of].erase(child_key);
  }
  attached.partition_of = parent_key;
  catalogue.partitions[parent_key].insert(child_key);
  for (const auto& index : copy.indexes) {
    // An index backs a key constraint when the two share a name, which add_constraint sets up.
    // Foreign keys and checks are ruled out because they may happen to bear an index's name
    // without resting on it.
    const auto backing = std::ranges::find_if(copy.constraints, [&](const schema::Constraint& c) {
      return c.name == index.name && c.kind != ConstraintKind::foreign_key &&
             c.kind != ConstraintKind::check;
    });
    IndexDefinition definition;
    definition.index = index;
    // The name, the scan count and the size belong to the parent's index and say nothing about the
    // one to be made.
    definition.index.name.clear();
    definition.index.scans.reset();
    definition.index.size_bytes.reset();
    definition.name_columns = index.columns;
    // Only the rendered text of a key is at hand here, not its parse tree, so a key with a
    // parenthesis or a space is taken for an expression: lower(email) on partition p leads to
    // p_expr_idx.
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
    // Fetched again on each turn, since the turn before may have added an index to the child.
    auto& child = schema.relations.at(child_key);
    const bool present = std::ranges::any_of(
        child.indexes, [&](const schema::Index& other) { return same_definition(other, index); });
    if (present) continue;
    if (backing != copy.constraints.end()) {
      // The constraint goes in under the parent's name, but add_constraint replaces that with the
      // name of the child's new index. Recursing carries both to partitions below the child.
      add_constraint(catalogue, child_key, {*backing, std::move(definition), {}}, true);
    } else {
      add_index(catalogue, child_key, std::move(definition), true);
    }
  }
  for (const auto& constraint : copy.constraints) {
    // The key constraints came along with their indexes above, so foreign keys are what is copied
    // here.
    if (constraint.kind != ConstraintKind::foreign_key) continue;
    auto& child = schema.relations.at(child_key);
    // Compared by columns and target, not by name, so a partition that declares the same foreign
    // key under another name gets no second one.
    const bool present = std::ranges::any_of(child.constraints, [&](const schema::Constraint& c) {
      return c.kind == constraint.kind && c.columns == constraint.columns &&
             c.references == constraint.references;
    });
    if (!present) add_constraint(catalogue, child_key, {constraint, std::nullopt, {}}, true);
  }
}

// The names of the columns an expression reads, each once, in order.
std::vector<std::string> referenced_columns(const Node& expr) {
  std::vector<std::string> out;
  // Expressions nest as deep as the parser lets them: the walk keeps its own
  // list of what is still to visit.
  std::vector<const Node*> pending{&expr};
  while (!pending.empty()) {
    // Still good after pop_back: the list holds pointers into the parse tree, and only the pointer
    // goes.
    const Node& node = *pending.back();
    pending.pop_back();
    if (node.has_column_ref()) {
      // Only the last part is kept, so t.price and price count as the same column.
      const auto names = name_list(node.column_ref().fields());
      if (!names.empty() && std::ranges::find(out, names.back()) == out.end()) {
        out.push_back(names.back());
      }
      continue;
    }
    const auto operands = schema::expression_operands(node);
    // Pushed back to front, because the last one pushed is the first one visited: the operands are
    // then read in their own order.
    pending.insert(pending.end(), operands.rbegin(), operands.rend());
  }
  return out;
}

// The server names an unnamed check by the one column it reads, or by none
// when it reads several.
std::vector<std::string> check_name_columns(const pg_query::Constraint& node) {
  std::vector<std::string> columns;
  if (node.contype() == pg_query::CONSTR_CHECK && node.has_raw_expr()) {
    columns = referenced_columns(node.raw_expr());
  }
  // CHECK (price > 0) on t keeps {price} and is named t_price_check; CHECK (low < high) reads two
  // columns, ends up with an empty list and is named t_check.
  if (columns.size() != 1) columns.clear();
  return columns;
}

// A serial type is an integer with a sequence behind its default, and NOT
// NULL; the catalogue holds the integer.
std::optional<std::string_view> serial_integer(const pg_query::TypeName& type) {
  // Only a bare one-part name counts as serial; a type written with a schema in front stays what
  // it says.
  if (type.names_size() != 1 || !type.names(0).has_string()) return std::nullopt;
  const std::string& name = type.names(0).string().sval();
  if (name == "serial" || name == "serial4") return "int4";
  if (name == "bigserial" || name == "serial8") return "int8";
  if (name == "smallserial" || name == "serial2") return "int2";
  return std::nullopt;
}

std::string column_type(const pg_query::TypeName& type) {
  // The text is the one a plain integer gets, since pg_catalog.int4 also renders as "int4", so a
  // serial column and an integer column have equal types.
  if (auto integer = serial_integer(type)) return std::string(*integer);
  return render_type_name(type);
}

// A column as CREATE TABLE or ADD COLUMN declares it, with the constraints
// written on it.
schema::Column read_column(const Catalogue& catalogue, const pg_query::ColumnDef& definition,
                           std::vector<DeclaredConstraint>& constraints) {
  bool not_null = definition.is_not_null();
  std::optional<std::string> generated;
  // Constraints are gathered for the caller, not applied, since the column is not in any relation
  // yet; the callers add them once it is.
  for (const auto& item : definition.constraints()) {
    if (!item.has_constraint()) continue;
    const auto& constraint = item.constraint();
    switch (constraint.contype()) {
      case pg_query::CONSTR_NOTNULL:
        not_null = true;
        break;
      case pg_query::CONSTR_PRIMARY:
        // A constraint written on a column has no key list of its own in the parse tree, so the
        // column's name is passed in here. Reading it as a table constraint would give a key on no
        // columns.
        constraints.push_back(
            {plain_constraint(constraint, ConstraintKind::primary_key, {definition.colname()}),
             constraint_index(constraint, {definition.colname()}),
             {}});
        not_null = true;
        break;
      case pg_query::CONSTR_UNIQUE:
        constraints.push_back(
            {plain_constraint(constraint, ConstraintKind::unique, {definition.colname()}),
             constraint_index(constraint, {definition.colname()}),
             {}});
        break;
      case pg_query::CONSTR_FOREIGN:
        constraints.push_back(
            {foreign_key_constraint(catalogue, constraint, {definition.colname()}),
             std::nullopt,
             {}});
        break;
      case pg_query::CONSTR_CHECK:
        // The catalogue holds it as a table's check, on no key columns.
        if (auto check = read_table_constraint(catalogue, constraint)) {
          constraints.push_back({std::move(*check), std::nullopt, check_name_columns(constraint)});
        }
        break;
      case pg_query::CONSTR_GENERATED:
        if (constraint.has_raw_expr()) generated = deparse_expr(constraint.raw_expr());
        break;
      default:
        // NULL does not undo NOT NULL.
        break;
    }
  }
  schema::Column column;
  column.generated = std::move(generated);
  column.name = definition.colname();
  if (definition.has_type_name()) {
    column.type_name = column_type(definition.type_name());
    // Serial implies NOT NULL without saying so, which is why it is applied after the written
    // constraints have been read.
    if (serial_integer(definition.type_name())) not_null = true;
  }
  column.not_null = not_null;
  return column;
}

bool apply_create_table(Catalogue& catalogue, const pg_query::CreateStmt& statement) {
  schema::Schema& schema = catalogue.schema;
  // Columns and constraints are collected apart from the schema, which is first touched when the
  // entry is made below; IF NOT EXISTS can then return with no relation changed.
  std::vector<schema::Column> columns;
  std::vector<DeclaredConstraint> constraints;
  for (const auto& element : statement.table_elts()) {
    if (element.has_column_def()) {
      columns.push_back(read_column(catalogue, element.column_def(), constraints));
    } else if (element.has_constraint()) {
      if (auto constraint = read_table_constraint(catalogue, element.constraint())) {
        // Built before the next statement moves the constraint away, since it reads the
        // constraint's columns.
        auto index = constraint_index(element.constraint(), constraint->columns);
        constraints.push_back(
            {std::move(*constraint), std::move(index), check_name_columns(element.constraint())});
      }
    } else if (element.has_table_like_clause()) {
      // The columns of another table, which the reader does not copy.
      catalogue.passed_over = true;
    }
  }
  // INHERITS without a partition bound: the parent's columns are not brought in, so the statement
  // is reported as passed over, though the table is still made from the columns it writes itself.
  if (!statement.has_partbound() && statement.inh_relations_size() > 0) {
    catalogue.passed_over = true;
  }
  std::optional<std::string> partition_key;
  if (statement.has_partspec()) {
    std::vector<std::string> names;
    for (const auto& param : statement.partspec().part_params()) {
      if (param.has_partition_elem()) names.push_back(param.partition_elem().name());
    }
    // PARTITION BY RANGE (region, day) gives "region, day"; the strategy is not part of it.
    partition_key = join(names, ", ");
  }
  const std::string key = created_key(catalogue, statement.relation());
  // CREATE TABLE IF NOT EXISTS of a table the schema holds makes nothing.
  if (statement.if_not_exists()) {
    const auto existing = schema.relations.find(key);
    // An entry without columns may have been made by an earlier statement that only referred to
    // the table, such as a CREATE INDEX, so it does not count as existing and is filled in now.
    if (existing != schema.relations.end() && !existing->second.columns.empty()) return false;
  }
  std::optional<std::string> parent_key;
  if (statement.has_partbound() && statement.inh_relations_size() == 1 &&
      statement.inh_relations(0).has_range_var()) {
    parent_key = catalogue.relation_key(statement.inh_relations(0).range_var());
    // A partition has its parent's columns.
    if (const auto found = schema.relations.find(*parent_key); found != schema.relations.end()) {
      std::vector<schema::Column> inherited = found->second.columns;
      for (auto& column : columns) {
        const auto same = std::ranges::find(inherited, column.name, &schema::Column::name);
        // The parent's columns come first and in its order; of the partition's own, only names the
        // parent lacks are appended. For a name both have, the parent's column stands. Constraints
        // written on the partition's columns were gathered before and are kept either way.
        if (same == inherited.end()) inherited.push_back(std::move(column));
      }
      columns = std::move(inherited);
    }
  }
  auto& relation = created_entry(catalogue, statement.relation());
  // Set before the constraints are added, as a primary key marks its columns NOT NULL in this
  // list. On an entry made earlier, the indexes and constraints it already holds stay.
  relation.columns = std::move(columns);
  if (partition_key) relation.partitioned_by = std::move(partition_key);
  for (auto& constraint : constraints) {
    add_constraint(catalogue, key, std::move(constraint), false);
  }
  // Comes after the table's own constraints, so that a key the partition declares itself is found
  // to be present and is not added a second time from the parent.
  if (parent_key) inherit_from_parent(catalogue, *parent_key, key);
  return true;
}

bool apply_create_table_as(Catalogue& catalogue, const pg_query::CreateTableAsStmt& statement) {
  // Without a target relation there is nothing to name an entry by.
  if (!statement.has_into() || !statement.into().has_rel()) return false;
  if (statement.objtype() != pg_query::OBJECT_MATVIEW) {
    // A table whose columns are those of a query the reader cannot type.
    catalogue.passed_over = true;
    return false;
  }
  // The entry gives the view a name and a place for its indexes. Its columns are not filled in, as
  // the query behind it is not analysed.
  created_entry(catalogue, statement.into().rel()).materialized_view = true;
  return true;
}

// The name the server figures for an expression key, which names the index
// when its statement does not (lower(email) gives t_lower_idx): a function's
// or a column's name, strong; a cast's type or a construct's word, weak,
// and only where what it holds names nothing stronger.
struct FiguredName {
  std::optional<std::string> name;
  // 0 for no name, 1 for a weak one that an outer construct may replace, 2 for a strong one that
  // stands.
  int strength = 0;
};

FiguredName figure_name(const Node& node) {
  switch (node.node_case()) {
    case Node::kColumnRef: {
      const auto names = name_list(node.column_ref().fields());
      if (names.empty()) return {};
      return {names.back(), 2};
    }
    case Node::kFuncCall: {
      const auto names = name_list(node.func_call().funcname());
      if (names.empty()) return {};
      return {names.back(), 2};
    }
    case Node::kAExpr:
      // Among operators only NULLIF has a name of its own. An expression such as a + b has none,
      // and the caller falls back to "expr".
      if (node.a_expr().kind() == pg_query::AEXPR_NULLIF) return {"nullif", 2};
      return {};
    case Node::kTypeCast: {
      FiguredName inner =
          node.type_cast().has_arg() ? figure_name(node.type_cast().arg()) : FiguredName{};
      // email::text keeps "email", as a column's name is strong. (a || b)::text has nothing strong
      // inside and takes the type's name, "text".
      if (inner.strength <= 1 && node.type_cast().has_type_name()) {
        const auto names = name_list(node.type_cast().type_name().names());
        if (!names.empty()) return {names.back(), 1};
      }
      return inner;
    }
    case Node::kCollateClause:
      // COLLATE adds no name, so the answer is that of what it is applied to.
      return node.collate_clause().has_arg() ? figure_name(node.collate_clause().arg())
                                             : FiguredName{};
    case Node::kCaseExpr: {
      FiguredName inner = node.case_expr().has_defresult()
                              ? figure_name(node.case_expr().defresult())
                              : FiguredName{};
      // Only the ELSE branch can give a stronger name: CASE ... ELSE total END is "total", while
      // an ELSE that is a constant, or none at all, leaves "case".
      if (inner.strength <= 1) return {"case", 1};
      return inner;
    }
    case Node::kAArrayExpr:
      return {"array", 1};
    case Node::kRowExpr:
      return {"row", 1};
    case Node::kCoalesceExpr:
      return {"coalesce", 2};
    case Node::kMinMaxExpr:
      return {node.min_max_expr().op() == pg_query::IS_GREATEST ? "greatest" : "least", 2};
    default:
      return {};
  }
}

std::optional<std::string> figured_column_name(const Node& expr) { return figure_name(expr).name; }

bool apply_create_index(Catalogue& catalogue, const pg_query::IndexStmt& statement) {
  IndexDefinition definition;
  bool comparable = true;
  // These two lists run in step with the index's columns, one entry per key and empty where
  // nothing is written; same_definition compares them position by position.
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
      definition.name_columns.push_back(element.indexcolname().empty()
                                            ? figured_column_name(element.expr()).value_or("expr")
                                            : element.indexcolname());
    }
    // A collation or operator class other than the column's own changes what
    // the index can answer; one not written is the key's own.
    operator_classes.push_back(join_dotted_names(element.opclass()));
    collations.push_back(join_dotted_names(element.collation()));
  }
  // Returns before entry is called, so a statement with no readable key does not make its table
  // known either.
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
      // Included columns take part in a chosen name after the keys: CREATE INDEX ON t (a) INCLUDE
      // (b) gives t_a_b_idx.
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
  // Makes the relation if it is not known yet. add_index passes over a missing relation, so
  // without this an index on an undeclared table would be lost.
  const auto& relation = entry(catalogue, statement.relation());
  // CREATE INDEX IF NOT EXISTS of a name the schema holds makes nothing.
  if (statement.if_not_exists() && !definition.index.name.empty() &&
      catalogue.has_name(relation, definition.index.name)) {
    return false;
  }
  // ON ONLY makes the index on the partitioned table alone.
  add_index(catalogue, catalogue.relation_key(statement.relation()), std::move(definition),
            statement.relation().inh());
  return true;
}

// Identifiers in an expression's text, outside its string literals: where
// a column is renamed or dropped, the keys, predicates and checks that read
// it follow.
bool identifier_character(char c) {
  // Bytes from 0x80 up belong to multibyte characters and count as part of a name, so a non-ASCII
  // identifier is not split. The cast keeps isalnum away from negative values, for which it is
  // undefined.
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

template <typename Found>
void for_each_identifier(std::string_view text, Found found) {
  // The first character decides what a token is. A digit starts a number, which also takes the
  // letters joined to it, so 1e5 does not report an identifier "e5".
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '\'') {
      // A doubled quote needs no case of its own: 'it''s' is passed over as two literals side by
      // side. An unclosed literal runs to the end of the text.
      pos = text.find('\'', pos + 1);
      pos = pos == std::string_view::npos ? text.size() : pos + 1;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (pos < text.size() && identifier_character(text[pos])) ++pos;
    } else if (identifier_character(c)) {
      const std::size_t start = pos;
      while (pos < text.size() && identifier_character(text[pos])) ++pos;
      found(start, pos - start);
    } else {
      ++pos;
    }
  }
}

bool mentions(std::string_view text, std::string_view name) {
  bool seen = false;
  for_each_identifier(text, [&](std::size_t start, std::size_t length) {
    // Whole identifiers are compared, so the column id is not found in user_id.
    if (text.substr(start, length) == name) seen = true;
  });
  return seen;
}

std::string renamed_in(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // Where the part of the text already written to `out` ends. Renaming a to b in "a > 0 AND aa <
  // 5" writes "b", sets this to 1, leaves aa alone as another identifier, and the final append
  // adds " > 0 AND aa < 5".
  std::size_t copied = 0;
  for_each_identifier(text, [&](std::size_t start, std::size_t length) {
    if (text.substr(start, length) != from) return;
    out.append(text.substr(copied, start - copied));
    out.append(to);
    copied = start + length;
  });
  out.append(text.substr(copied));
  return out;
}

// Whether an index key is an expression rather than a column name.
bool expression_key(std::string_view key) {
  // Judged from the rendered text, by the same two marks inherit_from_parent looks for:
  // lower(email) has a parenthesis, and a + b has spaces.
  return key.find_first_of("( ") != std::string_view::npos;
}

bool index_reads(const schema::Index& index, std::string_view column) {
  const auto key_reads = [&](const std::string& key) {
    // A plain key has to equal the column's name; only an expression is searched for it.
    return key == column || (expression_key(key) && mentions(key, column));
  };
  return std::ranges::any_of(index.columns, key_reads) ||
         std::ranges::find(index.include, column) != index.include.end() ||
         (index.predicate && mentions(*index.predicate, column));
}

// "schema.name" of a relation, as foreign keys name their target.
std::string target_name(const schema::Relation& relation) {
  // A relation with no schema noted counts as one in the default schema, as it does in name_entry.
  // The form has to stay the same as that of qualified_name.
  return fmt::format("{}.{}", relation.schema.value_or(std::string(schema::DEFAULT_SCHEMA)),
                     relation.name);
}

// The relation and its partitions, each once, the relation first.
std::vector<std::string> with_partitions(const Catalogue& catalogue, const std::string& key) {
  std::vector<std::string> all{key};
  // The list grows while it is read, so it is walked by position: push_back may move the elements,
  // which would break an iterator. A parent comes before its partitions.
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (auto& child : partitions_of(catalogue, all[i])) all.push_back(std::move(child));
  }
  return all;
}

void remove_indexes_if(Catalogue& catalogue, schema::Relation& relation,
                       const std::function<bool(const schema::Index&)>& doomed) {
  std::erase_if(relation.indexes, [&](const schema::Index& index) {
    if (!doomed(index)) return false;
    // Frees the name along with the index. Erasing from the relation alone would leave the name
    // taken and index_owner still pointing at this relation.
    catalogue.remove_index_name(relation, index.name);
    return true;
  });
}

// Drops the relation with its partitions and the foreign keys that
// reference any of them, as DROP TABLE ... CASCADE does.
void drop_relation(Catalogue& catalogue, const std::string& key) {
  schema::Schema& schema = catalogue.schema;
  std::set<std::string> targets;
  // The list of relations is complete before the first one goes, so erasing their partition
  // entries below does not cut the walk short.
  for (const std::string& current : with_partitions(catalogue, key)) {
    const auto it = schema.relations.find(current);
    if (it == schema.relations.end()) continue;
    schema::Relation& relation = it->second;
    // `relation` refers into the map, so its names, its link to the parent and its target name are
    // all read before it is erased at the end of the turn.
    for (const auto& index : relation.indexes) catalogue.remove_index_name(relation, index.name);
    catalogue.remove_name(relation, relation.name);
    if (relation.partition_of) catalogue.partitions[*relation.partition_of].erase(current);
    catalogue.partitions.erase(current);
    targets.insert(target_name(relation));
    schema.relations.erase(it);
  }
  // One pass over all relations at the end, with every dropped name gathered, instead of a pass
  // for each dropped partition.
  for (auto& [other_key, other] : schema.relations) {
    std::erase_if(other.constraints, [&](const schema::Constraint& c) {
      return c.references && targets.contains(c.references->relation);
    });
  }
}

// Moves the relation to a new schema, a new name or both, with its indexes;
// the foreign keys that reference it and its partitions follow. False when
// the new name is taken.
bool move_relation(Catalogue& catalogue, const std::string& key, std::string new_schema,
                   std::string new_name) {
  schema::Schema& schema = catalogue.schema;
  const std::string new_key = schema::relation_key(new_schema, new_name);
  // Tested before the relation is taken out of the map, so a refusal leaves everything as it was.
  if (schema.relations.contains(new_key)) return false;
  auto node = schema.relations.extract(key);
  if (node.empty()) return false;
  schema::Relation relation = std::move(node.mapped());
  // Taken before the rename, since the foreign keys elsewhere still name the relation this way.
  const std::string old_target = target_name(relation);
  // The names are filed under the relation's schema, so they are removed while it still has the
  // old one; after the change below, the lookups would look in the new schema and miss them.
  catalogue.remove_name(relation, relation.name);
  for (const auto& index : relation.indexes) catalogue.remove_index_name(relation, index.name);
  relation.schema = std::move(new_schema);
  relation.name = std::move(new_name);
  // The new schema counts as known from here on, whether or not a CREATE SCHEMA named it.
  catalogue.schemas.insert(*relation.schema);
  catalogue.add_name(relation, relation.name);
  for (const auto& index : relation.indexes)
    catalogue.add_index_name(relation, index.name, new_key);
  // Children are filed under the parent's key, so the whole set is moved to the new key and each
  // child's own link is changed to match.
  if (auto children = catalogue.partitions.extract(key); !children.empty()) {
    for (const auto& child : children.mapped()) schema.relations.at(child).partition_of = new_key;
    children.key() = new_key;
    catalogue.partitions.insert(std::move(children));
  }
  if (relation.partition_of) {
    // The relation may itself be a partition; its parent's set lists it by key and has to take the
    // new one.
    auto& siblings = catalogue.partitions[*relation.partition_of];
    siblings.erase(key);
    siblings.insert(new_key);
  }
  const std::string new_target = target_name(relation);
  // Put back before the loop below, so that a foreign key from the table to itself is updated with
  // the others.
  schema.relations.emplace(new_key, std::move(relation));
  for (auto& [other_key, other] : schema.relations) {
    for (auto& constraint : other.constraints) {
      if (constraint.references && constraint.references->relation == old_target) {
        constraint.references->relation = new_target;
      }
    }
  }
  return true;
}

// The foreign keys of every relation that reference these columns of the
// target, each handed to `change`; those it returns true for are dropped.
void referencing_keys(schema::Schema& schema, const std::string& target,
                      const std::function<bool(schema::Constraint&)>& change) {
  for (auto& [key, relation] : schema.relations) {
    std::erase_if(relation.constraints, [&](schema::Constraint& c) {
      // `change` may edit the constraint in place and return false to keep it, as rename_column
      // does, or return true to have it dropped, as drop_column does. The target's keys to itself
      // are covered too.
      return c.references && c.references->relation == target && change(c);
    });
  }
}

void rename_column(Catalogue& catalogue, const std::string& key, const std::string& from,
                   const std::string& to) {
  schema::Schema& schema = catalogue.schema;
  for (const std::string& current : with_partitions(catalogue, key)) {
    const auto it = schema.relations.find(current);
    if (it == schema.relations.end()) continue;
    schema::Relation& relation = it->second;
    const auto column = std::ranges::find(relation.columns, from, &schema::Column::name);
    // A relation without the column is left alone entirely, its expressions included.
    if (column == relation.columns.end()) continue;
    column->name = to;
    // A plain name has to match whole, while an expression has its identifiers replaced: renaming
    // email to mail turns lower(email) into lower(mail).
    const auto rename = [&](std::string& name) {
      if (name == from) {
        name = to;
      } else if (expression_key(name)) {
        name = renamed_in(name, from, to);
      }
    };
    for (auto& index : relation.indexes) {
      std::ranges::for_each(index.columns, rename);
      std::ranges::for_each(index.include, rename);
      if (index.predicate) *index.predicate = renamed_in(*index.predicate, from, to);
    }
    for (auto& constraint : relation.constraints) {
      std::ranges::for_each(constraint.columns, rename);
      if (constraint.expression)
        *constraint.expression = renamed_in(*constraint.expression, from, to);
    }
    // Foreign keys elsewhere list the target's columns by name, so those lists follow. One that
    // lists none has nothing to change.
    referencing_keys(schema, target_name(relation), [&](schema::Constraint& c) {
      std::ranges::for_each(c.references->columns, rename);
      return false;
    });
  }
}

// DROP COLUMN takes the indexes and constraints that involve the column
// with it, and (as CASCADE) the foreign keys that reference it.
void drop_column(Catalogue& catalogue, const std::string& key, const std::string& name) {
  schema::Schema& schema = catalogue.schema;
  for (const std::string& current : with_partitions(catalogue, key)) {
    const auto it = schema.relations.find(current);
    if (it == schema.relations.end()) continue;
    schema::Relation& relation = it->second;
    // Where nothing was erased the relation never had the column, and its indexes and constraints
    // stay.
    if (std::erase_if(relation.columns, [&](const auto& c) { return c.name == name; }) == 0) {
      continue;
    }
    // Names of the indexes that go, needed for key constraints whose columns do not show the link:
    // with UNIQUE (a) INCLUDE (b), dropping b takes the index, and the constraint on a alone is
    // found by this name.
    std::set<std::string> dropped_indexes;
    remove_indexes_if(catalogue, relation, [&](const schema::Index& index) {
      if (!index_reads(index, name)) return false;
      dropped_indexes.insert(index.name);
      return true;
    });
    std::erase_if(relation.constraints, [&](const schema::Constraint& c) {
      return std::ranges::find(c.columns, name) != c.columns.end() ||
             (c.expression && mentions(*c.expression, name)) ||
             (c.kind != ConstraintKind::foreign_key && c.kind != ConstraintKind::check &&
              dropped_indexes.contains(c.name));
    });
    referencing_keys(schema, target_name(relation), [&](schema::Constraint& c) {
      return std::ranges::find(c.references->columns, name) != c.references->columns.end();
    });
  }
}

// The kinds backed by an index of the same name. Code that renames or drops one of the pair uses
// this to find the other.
bool is_key_constraint(const schema::Constraint& c) {
  return c.kind == ConstraintKind::primary_key || c.kind == ConstraintKind::unique ||
         c.kind == ConstraintKind::exclusion;
}

// DROP CONSTRAINT, on the table and on the copies its partitions hold; a
// key's index goes with it.
bool drop_constraint(Catalogue& catalogue, const std::string& key, const std::string& name) {
  schema::Schema& schema = catalogue.schema;
  const auto it = schema.relations.find(key);
  if (it == schema.relations.end()) return false;
  const auto found = std::ranges::find(it->second.constraints, name, &schema::Constraint::name);
  if (found == it->second.constraints.end()) return false;
  // A copy, since the first turn of the loop erases the original and the partitions after it are
  // still compared with its kind and columns.
  const schema::Constraint dropped = *found;
  for (const std::string& current : with_partitions(catalogue, key)) {
    schema::Relation& relation = schema.relations.at(current);
    // A partition's copy of a key is named after the partition.
    const auto copy = std::ranges::find_if(relation.constraints, [&](const schema::Constraint& c) {
      return c.name == name || (current != key && is_key_constraint(dropped) &&
                                c.kind == dropped.kind && c.columns == dropped.columns);
    });
    if (copy == relation.constraints.end()) continue;
    // Saved now, because `copy` is no longer valid once the constraint is erased.
    const std::string index_name = copy->name;
    const bool key_kind = is_key_constraint(*copy);
    relation.constraints.erase(copy);
    // Only a key takes an index with it. A check or foreign key that happens to share an index's
    // name leaves that index in place.
    if (key_kind) {
      remove_indexes_if(catalogue, relation,
                        [&](const schema::Index& index) { return index.name == index_name; });
    }
  }
  return true;
}

void set_column_type(Catalogue& catalogue, const std::string& key, const std::string& name,
                     const std::string& type) {
  for (const std::string& current : with_partitions(catalogue, key)) {
    auto& relation = catalogue.schema.relations.at(current);
    const auto column = std::ranges::find(relation.columns, name, &schema::Column::name);
    // A partition that lacks the column is passed over.
    if (column != relation.columns.end()) column->type_name = type;
  }
}

void add_column(Catalogue& catalogue, const std::string& key, const pg_query::ColumnDef& definition,
                bool recurse) {
  std::vector<DeclaredConstraint> constraints;
  // Read once, so the named relation and its partitions all get the same column.
  const schema::Column column = read_column(catalogue, definition, constraints);
  const std::vector<std::string> targets =
      recurse ? with_partitions(catalogue, key) : std::vector<std::string>{key};
  for (const std::string& current : targets) {
    auto& relation = catalogue.schema.relations.at(current);
    // ADD COLUMN IF NOT EXISTS, or a partition that has it already.
    if (std::ranges::find(relation.columns, column.name, &schema::Column::name) !=
        relation.columns.end()) {
      // The named relation comes first in the list, so this returns before anything is added, and
      // the constraints written on the column are not added either. A partition that has the
      // column is merely skipped.
      if (current == key) return;
      continue;
    }
    relation.columns.push_back(column);
  }
  // Comes after the column is in every target, since a primary key on it marks the column NOT NULL
  // in each relation it reaches.
  for (auto& constraint : constraints)
    add_constraint(catalogue, key, std::move(constraint), recurse);
}

// The index that a name written in a statement refers to, by the
// search_path where it is unqualified: the key of its relation.
std::optional<std::string> index_relation(const Catalogue& catalogue,
                                          const pg_query::RangeVar& index) {
  if (!index.schemaname().empty())
    return catalogue.index_owner(index.schemaname(), index.relname());
  // The first schema on the path that holds an index of that name wins, as the server resolves an
  // unqualified name.
  for (const std::string& path_schema : catalogue.search_path()) {
    if (auto owner = catalogue.index_owner(path_schema, index.relname())) return owner;
  }
  return std::nullopt;
}

// DROP INDEX, and the partitions' indexes made from it. An index that backs
// a constraint the server refuses to drop.
bool drop_index(Catalogue& catalogue, const pg_query::RangeVar& name) {
  const auto owner = index_relation(catalogue, name);
  if (!owner) return false;
  auto& relation = catalogue.schema.relations.at(*owner);
  const auto found = std::ranges::find(relation.indexes, name.relname(), &schema::Index::name);
  if (found == relation.indexes.end()) return false;
  if (std::ranges::any_of(relation.constraints, [&](const schema::Constraint& c) {
        return is_key_constraint(c) && c.name == found->name;
      })) {
    return false;
  }
  // A copy, as the owner is handled first and loses the original before the partitions are
  // compared with it.
  const schema::Index dropped = *found;
  for (const std::string& current : with_partitions(catalogue, *owner)) {
    auto& holder = catalogue.schema.relations.at(current);
    // Stops after one index in each relation, so a partition with two equal indexes keeps the
    // second.
    bool first = true;
    remove_indexes_if(catalogue, holder, [&](const schema::Index& index) {
      // In the owner the index is known by its name; in a partition the copy bears another name
      // and is known by its definition.
      const bool match =
          current == *owner ? index.name == dropped.name : same_definition(index, dropped);
      if (!match || !first) return false;
      first = false;
      return true;
    });
  }
  return true;
}

// ALTER INDEX ... RENAME TO; the constraint an index backs takes its name.
bool rename_index(Catalogue& catalogue, const pg_query::RangeVar& name,
                  const std::string& new_name) {
  const auto owner = index_relation(catalogue, name);
  if (!owner) return false;
  auto& relation = catalogue.schema.relations.at(*owner);
  const auto found = std::ranges::find(relation.indexes, name.relname(), &schema::Index::name);
  // The new name is checked against tables and indexes of the schema. Nothing has changed at this
  // point, so a refusal leaves both the index and its constraint as they were.
  if (found == relation.indexes.end() || catalogue.has_name(relation, new_name)) return false;
  for (auto& constraint : relation.constraints) {
    // Done while `found` still has the old name, which is what ties the constraint to it.
    if (is_key_constraint(constraint) && constraint.name == found->name) constraint.name = new_name;
  }
  catalogue.remove_index_name(relation, found->name);
  found->name = new_name;
  catalogue.add_index_name(relation, new_name, *owner);
  return true;
}

std::optional<std::string> existing_key(const Catalogue& catalogue,
                                        const pg_query::RangeVar& relation) {
  // Unlike entry, this makes nothing: a DROP or RENAME of an unknown relation has no effect and
  // leaves no trace.
  std::string key = catalogue.relation_key(relation);
  if (!catalogue.schema.relations.contains(key)) return std::nullopt;
  return key;
}

// A name that DROP gives as a list of strings, as a relation name.
pg_query::RangeVar range_var_of(const Node& object) {
  pg_query::RangeVar relation;
  if (!object.has_list()) return relation;
  const auto names = name_list(object.list().items());
  if (names.empty()) return relation;
  relation.set_relname(names.back());
  // Of a longer name the last two parts count: db.app.users gives the schema app and the relation
  // users.
  if (names.size() >= 2) relation.set_schemaname(names[names.size() - 2]);
  return relation;
}

bool apply_drop(Catalogue& catalogue, const pg_query::DropStmt& statement) {
  bool changed = false;
  switch (statement.remove_type()) {
    case pg_query::OBJECT_TABLE:
    case pg_query::OBJECT_MATVIEW:
      for (const auto& object : statement.objects()) {
        if (auto key = existing_key(catalogue, range_var_of(object))) {
          drop_relation(catalogue, *key);
          changed = true;
        }
      }
      break;
    case pg_query::OBJECT_INDEX:
      for (const auto& object : statement.objects()) {
        if (drop_index(catalogue, range_var_of(object))) changed = true;
      }
      break;
    case pg_query::OBJECT_SCHEMA:
      for (const auto& object : statement.objects()) {
        if (!object.has_string()) continue;
        const std::string& name = object.string().sval();
        // From here on creation_schema passes over this schema, even while it is still on the
        // search_path.
        catalogue.schemas.erase(name);
        // Keys are gathered first, because drop_relation erases from the map this loop is walking.
        std::vector<std::string> doomed;
        for (const auto& [key, relation] : catalogue.schema.relations) {
          if (relation.schema == name) doomed.push_back(key);
        }
        // A key may be gone already, dropped as the partition of one before it; drop_relation then
        // finds nothing under it.
        for (const auto& key : doomed) drop_relation(catalogue, key);
        // Dropping a schema that held no relations does not count as a change.
        changed = changed || !doomed.empty();
      }
      break;
    default:
      break;
  }
  return changed;
}

bool apply_rename(Catalogue& catalogue, const pg_query::RenameStmt& statement) {
  if (!statement.has_relation()) return false;
  const auto& target = statement.relation();
  switch (statement.rename_type()) {
    case pg_query::OBJECT_TABLE:
    case pg_query::OBJECT_MATVIEW:
    case pg_query::OBJECT_FOREIGN_TABLE: {
      // A table or view of that name is tried first; its schema is passed on unchanged, so only
      // the name moves.
      if (auto key = existing_key(catalogue, target)) {
        const auto& relation = catalogue.schema.relations.at(*key);
        return move_relation(catalogue, *key,
                             relation.schema.value_or(std::string(schema::DEFAULT_SCHEMA)),
                             statement.newname());
      }
      // ALTER TABLE renames an index too.
      return rename_index(catalogue, target, statement.newname());
    }
    case pg_query::OBJECT_INDEX:
      return rename_index(catalogue, target, statement.newname());
    case pg_query::OBJECT_COLUMN: {
      const auto key = existing_key(catalogue, target);
      if (!key) return false;
      rename_column(catalogue, *key, statement.subname(), statement.newname());
      return true;
    }
    case pg_query::OBJECT_TABCONSTRAINT: {
      const auto key = existing_key(catalogue, target);
      if (!key) return false;
      auto& relation = catalogue.schema.relations.at(*key);
      const auto found =
          std::ranges::find(relation.constraints, statement.subname(), &schema::Constraint::name);
      if (found == relation.constraints.end()) return false;
      if (is_key_constraint(*found)) {
        // Its index is renamed with it.
        const auto index = std::ranges::find(relation.indexes, found->name, &schema::Index::name);
        if (index != relation.indexes.end()) {
          // The old name is released before the index takes the new one, because the side tables
          // are looked up by name.
          catalogue.remove_index_name(relation, index->name);
          index->name = statement.newname();
          catalogue.add_index_name(relation, index->name, *key);
        }
      }
      found->name = statement.newname();
      return true;
    }
    default:
      return false;
  }
}

bool apply_set_schema(Catalogue& catalogue, const pg_query::AlterObjectSchemaStmt& statement) {
  if (!statement.has_relation()) return false;
  if (statement.object_type() != pg_query::OBJECT_TABLE &&
      statement.object_type() != pg_query::OBJECT_MATVIEW) {
    return false;
  }
  const auto key = existing_key(catalogue, statement.relation());
  if (!key) return false;
  // Only the schema changes; the relation keeps its name, and move_relation refuses if the new
  // schema already has one called that.
  const std::string name = catalogue.schema.relations.at(*key).name;
  return move_relation(catalogue, *key, statement.newschema(), name);
}

// ALTER INDEX, ALTER VIEW and ALTER SEQUENCE parse into the same statement;
// only a table's commands change what the schema holds.
bool apply_alter_table(Catalogue& catalogue, const pg_query::AlterTableStmt& statement) {
  if (statement.objtype() != pg_query::OBJECT_TABLE) return false;
  const auto& target = statement.relation();
  // Resolved once for all the commands. For a table not yet known this is the key entry will file
  // it under, since both go through relation_schema.
  const std::string key = catalogue.relation_key(target);
  // ALTER TABLE IF EXISTS of a table that does not exist does nothing.
  if (statement.missing_ok() && !catalogue.schema.relations.contains(key)) return false;
  bool changed = false;
  // Commands take effect one after another, so a later one in the same statement sees what the
  // earlier ones did: a constraint can name a column added just before it.
  for (const auto& item : statement.cmds()) {
    if (!item.has_alter_table_cmd()) continue;
    const auto& command = item.alter_table_cmd();
    switch (command.subtype()) {
      case pg_query::AT_AttachPartition:
        if (command.has_def() && command.def().has_partition_cmd() &&
            command.def().partition_cmd().has_name()) {
          const auto& partition = command.def().partition_cmd().name();
          // Both sides get an entry if they have none: inherit_from_parent returns early without
          // the parent and throws without the child.
          entry(catalogue, target);
          entry(catalogue, partition);
          inherit_from_parent(catalogue, key, catalogue.relation_key(partition));
          changed = true;
        }
        break;
      case pg_query::AT_DetachPartition:
        if (command.has_def() && command.def().has_partition_cmd() &&
            command.def().partition_cmd().has_name()) {
          const std::string child = catalogue.relation_key(command.def().partition_cmd().name());
          if (auto it = catalogue.schema.relations.find(child);
              it != catalogue.schema.relations.end() && it->second.partition_of == key) {
            // The link is kept on both sides, in the child and in the parent's set, and both are
            // cleared. The indexes and constraints copied on attaching stay with the table.
            it->second.partition_of.reset();
            catalogue.partitions[key].erase(child);
            changed = true;
          }
        }
        break;
      case pg_query::AT_AddColumn:
        if (command.has_def() && command.def().has_column_def()) {
          // add_column needs the relation to be there, so an unknown table is made first. Dropping
          // a column, below, makes no such entry.
          entry(catalogue, target);
          add_column(catalogue, key, command.def().column_def(), target.inh());
          changed = true;
        }
        break;
      case pg_query::AT_DropColumn:
        if (catalogue.schema.relations.contains(key)) {
          drop_column(catalogue, key, command.name());
          changed = true;
        }
        break;
      case pg_query::AT_AlterColumnType:
        if (catalogue.schema.relations.contains(key) && command.has_def() &&
            command.def().has_column_def() && command.def().column_def().has_type_name()) {
          set_column_type(catalogue, key, command.name(),
                          column_type(command.def().column_def().type_name()));
          changed = true;
        }
        break;
      case pg_query::AT_DropConstraint:
        if (drop_constraint(catalogue, key, command.name())) changed = true;
        break;
      case pg_query::AT_SetNotNull:
      case pg_query::AT_DropNotNull: {
        if (command.name().empty()) break;
        auto& relation = entry(catalogue, target);
        const auto column =
            std::ranges::find(relation.columns, command.name(), &schema::Column::name);
        // A table whose columns are not known, or that lacks this one, is left unchanged.
        if (column == relation.columns.end()) break;
        column->not_null = command.subtype() == pg_query::AT_SetNotNull;
        changed = true;
        break;
      }
      default:
        // ADD CONSTRAINT ends up here, recognised by the constraint it carries; commands without
        // one are ignored.
        if (!command.has_def() || !command.def().has_constraint()) break;
        if (!command.def().constraint().indexname().empty()) {
          // A key made of an existing index, which the server renames.
          catalogue.passed_over = true;
          break;
        }
        if (auto constraint = read_table_constraint(catalogue, command.def().constraint())) {
          entry(catalogue, target);
          const auto& node = command.def().constraint();
          // Worked out ahead of the call below, which moves the constraint and its columns away.
          auto index = constraint_index(node, constraint->columns);
          add_constraint(catalogue, key,
                         {std::move(*constraint), std::move(index), check_name_columns(node)},
                         target.inh());
          changed = true;
        }
        break;
    }
  }
  return changed;
}

const std::vector<std::string>& default_search_path() {
  // "$user" is kept as a plain entry, the way the server shows its default; creation_schema steps
  // over it.
  static const std::vector<std::string> path{"$user", std::string(schema::DEFAULT_SCHEMA)};
  return path;
}

bool apply_variable_set(Catalogue& catalogue, const pg_query::VariableSetStmt& statement) {
  // RESET ALL names no variable but resets search_path with the rest, so it has to pass the test
  // on the name.
  const bool all = statement.kind() == pg_query::VAR_RESET_ALL;
  if (!all && statement.name() != "search_path") return false;
  std::vector<std::string> path;
  if (statement.kind() == pg_query::VAR_SET_VALUE) {
    for (const auto& arg : statement.args()) {
      if (arg.has_a_const() && arg.a_const().has_sval()) {
        // SET search_path = 'a, b' is one string holding the list.
        const std::string_view list = arg.a_const().sval().sval();
        // For "a, b", four characters: the comma at 1 gives "a" and a start of 2; no further comma
        // is found, so the end is 4, " b" is trimmed to "b", and a start of 5 ends the loop. A
        // path written as separate names comes as one argument each and passes through once.
        for (std::size_t start = 0; start <= list.size();) {
          const std::size_t comma = std::min(list.find(',', start), list.size());
          std::string_view part = util::trim(list.substr(start, comma - start));
          start = comma + 1;
          if (part.size() >= 2 && part.front() == '"' && part.back() == '"') {
            // Quotes around a schema's name are not part of it; the catalogue holds names without
            // them.
            part = part.substr(1, part.size() - 2);
          }
          if (!part.empty()) path.emplace_back(part);
        }
      }
    }
  } else if (statement.kind() == pg_query::VAR_SET_DEFAULT ||
             statement.kind() == pg_query::VAR_RESET || all) {
    path = default_search_path();
  } else {
    // Other forms of SET leave the path as it was.
    return false;
  }
  if (statement.is_local()) {
    // Outside a transaction SET LOCAL has no effect.
    if (catalogue.in_transaction) catalogue.local_search_path = std::move(path);
  } else {
    // The local path would hide the new one, so it is dropped and a plain SET takes effect at
    // once, inside a transaction too.
    catalogue.session_search_path = std::move(path);
    catalogue.local_search_path.reset();
  }
  // The path decides where later names go but changes nothing in the schema, so the statement is
  // not counted.
  return false;
}

void apply_transaction(Catalogue& catalogue, const pg_query::TransactionStmt& statement) {
  switch (statement.kind()) {
    case pg_query::TRANS_STMT_BEGIN:
    case pg_query::TRANS_STMT_START:
      catalogue.in_transaction = true;
      break;
    case pg_query::TRANS_STMT_COMMIT:
    case pg_query::TRANS_STMT_ROLLBACK:
    case pg_query::TRANS_STMT_PREPARE:
      catalogue.in_transaction = false;
      // What SET LOCAL set lasts until the transaction ends; the session's path applies again
      // after it.
      catalogue.local_search_path.reset();
      break;
    default:
      break;
  }
}

std::string name_entry(const schema::Relation& in, std::string_view name) {
  std::string entry = in.schema.value_or(std::string(schema::DEFAULT_SCHEMA));
  // A NUL cannot occur in an SQL identifier, so two different pairs cannot give the same entry.
  // With a dot between them, schema "a" with "b.c" and schema "a.b" with "c" would.
  entry += '\0';
  entry += name;
  return entry;
}

std::string name_entry(std::string_view schema_name, std::string_view name) {
  // For callers that have a schema's name and no relation at hand. It must build the same string
  // as the overload above, or index_owner would miss what add_index_name stored.
  std::string entry(schema_name);
  entry += '\0';
  entry += name;
  return entry;
}

}  // namespace

Catalogue::Catalogue(schema::Schema& schema) : schema(schema) {
  // Known from the start, so unqualified names have a place to go before any CREATE SCHEMA is
  // read.
  schemas.insert(std::string(schema::DEFAULT_SCHEMA));
  session_search_path = default_search_path();
  // The schema handed in may already hold relations, so the side tables are filled from them
  // before the first statement is applied.
  for (const auto& [key, relation] : schema.relations) {
    add_name(relation, relation.name);
    for (const auto& index : relation.indexes) add_index_name(relation, index.name, key);
    if (relation.partition_of) partitions[*relation.partition_of].insert(key);
    if (relation.schema) schemas.insert(*relation.schema);
  }
}

bool Catalogue::has_name(const schema::Relation& in, std::string_view name) const {
  return names.contains(name_entry(in, name));
}

void Catalogue::add_name(const schema::Relation& in, std::string_view name) {
  // Tables and indexes share one set, as the server keeps them in one namespace per schema: an
  // index cannot take a table's name there.
  names.insert(name_entry(in, name));
}

void Catalogue::remove_name(const schema::Relation& in, std::string_view name) {
  names.erase(name_entry(in, name));
}

void Catalogue::add_index_name(const schema::Relation& in, std::string_view index,
                               const std::string& key) {
  add_name(in, index);
  // `key` is the relation's key in the schema. After a move it has to be the new one, since
  // callers look the relation up by it and expect to find it.
  index_owners[name_entry(in, index)] = key;
}

void Catalogue::remove_index_name(const schema::Relation& in, std::string_view index) {
  // The entry is built from the relation's current schema, so this has to be called before that
  // schema changes.
  remove_name(in, index);
  index_owners.erase(name_entry(in, index));
}

std::optional<std::string> Catalogue::index_owner(std::string_view schema_name,
                                                  std::string_view index) const {
  const auto it = index_owners.find(name_entry(schema_name, index));
  if (it == index_owners.end()) return std::nullopt;
  return it->second;
}

const std::vector<std::string>& Catalogue::search_path() const {
  // A path set by SET LOCAL hides the session's for as long as it exists, even when it is empty.
  return local_search_path ? *local_search_path : session_search_path;
}

void Catalogue::reset_session() {
  // Only what belongs to a connection is reset. Names, index owners, partitions and known schemas
  // stay, because the next text builds on the same schema.
  session_search_path = default_search_path();
  local_search_path.reset();
  in_transaction = false;
}

std::string Catalogue::creation_schema() const {
  for (const std::string& candidate : search_path()) {
    // These entries do not name an ordinary schema that a new table could be filed under here.
    if (candidate == "$user" || candidate == "pg_catalog" || candidate == "pg_temp") continue;
    // A schema that is on the path but not known is passed over, as the server does: with the path
    // app, public and no app so far, new tables go to public.
    if (schemas.contains(candidate)) return candidate;
  }
  return std::string(schema::DEFAULT_SCHEMA);
}

std::string Catalogue::relation_schema(const pg_query::RangeVar& relation) const {
  // A written schema is taken at its word, known or not.
  if (!relation.schemaname().empty()) return relation.schemaname();
  for (const std::string& candidate : search_path()) {
    if (schema.relations.contains(schema::relation_key(candidate, relation.relname()))) {
      return candidate;
    }
  }
  // A relation found nowhere is placed where a CREATE would put it, so that a reference made
  // before the table is declared and the later declaration normally meet in one entry.
  return creation_schema();
}

std::string Catalogue::relation_key(const pg_query::RangeVar& relation) const {
  return schema::relation_key(relation_schema(relation), relation.relname());
}

std::string join_dotted_names(const RepeatedPtrField<Node>& names) {
  std::vector<std::string> kept;
  for (auto& name : name_list(names)) {
    // Built-in types carry this schema in the parse tree and others do not: pg_catalog.int4
    // becomes "int4", while app.mood stays "app.mood". An empty list gives an empty string, which
    // stands for an operator class or collation that was not written.
    if (name != "pg_catalog") kept.push_back(std::move(name));
  }
  return join(kept, ".");
}

std::optional<std::string> deparse_expr(const Node& expr) {
  return schema::deparse_expression(expr);
}

schema::Constraint foreign_key_constraint(const Catalogue& catalogue,
                                          const pg_query::Constraint& node,
                                          std::vector<std::string> columns) {
  auto constraint = plain_constraint(node, ConstraintKind::foreign_key, std::move(columns));
  if (node.has_pktable()) {
    // REFERENCES t without a column list gives an empty list here; the columns are not looked up.
    constraint.references = schema::ForeignKeyTarget{qualified_name(catalogue, node.pktable()),
                                                     name_list(node.pk_attrs())};
  }
  return constraint;
}

std::optional<schema::Constraint> read_table_constraint(const Catalogue& catalogue,
                                                        const pg_query::Constraint& node) {
  switch (node.contype()) {
    case pg_query::CONSTR_CHECK: {
      auto constraint = plain_constraint(node, ConstraintKind::check, name_list(node.keys()));
      // The expression is kept as text, which is what the renaming and dropping of columns search
      // for names.
      if (node.has_raw_expr()) constraint.expression = deparse_expr(node.raw_expr());
      return constraint;
    }
    case pg_query::CONSTR_PRIMARY:
      return plain_constraint(node, ConstraintKind::primary_key, name_list(node.keys()));
    case pg_query::CONSTR_UNIQUE:
      return plain_constraint(node, ConstraintKind::unique, name_list(node.keys()));
    case pg_query::CONSTR_EXCLUSION:
      // The elements of an exclusion are not among its keys; constraint_index reads them for the
      // index.
      return plain_constraint(node, ConstraintKind::exclusion, name_list(node.keys()));
    case pg_query::CONSTR_FOREIGN:
      return foreign_key_constraint(catalogue, node, name_list(node.fk_attrs()));
    default:
      // Kinds that are not constraints of the table in this sense, such as NOT NULL or a default;
      // callers skip them.
      return std::nullopt;
  }
}

bool apply_ddl_statement(Catalogue& catalogue, const Node& statement) {
  // The result says whether the schema itself changed. Statements that only touch the session or
  // the set of known schemas return false, though they still steer the ones after them.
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
      return apply_create_table_as(catalogue, statement.create_table_as_stmt());
    case Node::kDropStmt:
      return apply_drop(catalogue, statement.drop_stmt());
    case Node::kRenameStmt:
      return apply_rename(catalogue, statement.rename_stmt());
    case Node::kAlterObjectSchemaStmt:
      return apply_set_schema(catalogue, statement.alter_object_schema_stmt());
    case Node::kCreateSchemaStmt:
      // Makes the schema eligible when the search_path is used to place a new table.
      catalogue.schemas.insert(statement.create_schema_stmt().schemaname());
      return false;
    case Node::kVariableSetStmt:
      return apply_variable_set(catalogue, statement.variable_set_stmt());
    case Node::kTransactionStmt:
      apply_transaction(catalogue, statement.transaction_stmt());
      return false;
    case Node::kDoStmt:
    case Node::kCallStmt:
      // Code the reader does not run, which may change the schema.
      catalogue.passed_over = true;
      return false;
    case Node::kSelectStmt:
      // SELECT ... INTO makes a table of a query's columns.
      if (statement.select_stmt().has_into_clause()) catalogue.passed_over = true;
      return false;
    default:
      return false;
  }
}

std::size_t apply_statement_texts(Catalogue& catalogue, std::span<const std::string_view> texts,
                                  const std::function<void(std::string_view)>& passed_over) {
  // Counts texts, not statements: a text with several changes adds one.
  std::size_t changed = 0;
  for (const auto text : texts) {
    auto parsed = pgquery::parse_sql(text);
    if (!parsed) {
      // A text that does not parse is reported and left behind, and the next one is still applied.
      // Reports come in the order of the texts, which DdlReader::read needs, since it counts lines
      // forward from one report to the next.
      if (passed_over) passed_over(text);
      continue;
    }
    bool any = false;
    // Handlers only ever set the flag, so it is cleared before each text; otherwise one report
    // would carry over to the texts that follow.
    catalogue.passed_over = false;
    for (const auto& raw : parsed->result().stmts()) {
      // Each statement is applied even after one has made a change; `any` only remembers that.
      if (raw.has_stmt() && apply_ddl_statement(catalogue, raw.stmt())) any = true;
    }
    // Reported once for a text, however many of its statements set the flag. A text can be both
    // reported and counted, such as a CREATE TABLE with a LIKE clause, which is made without the
    // copied columns.
    if (catalogue.passed_over && passed_over) passed_over(text);
    catalogue.passed_over = false;
    if (any) ++changed;
  }
  return changed;
}

}  // namespace trob::ddl
