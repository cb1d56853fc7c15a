#include "schema/ddl/statements.h"

#include <fmt/format.h>

#include <utility>

#include "pgquery/parse.h"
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

std::string qualified_name(const pg_query::RangeVar& relation) {
  if (relation.schemaname().empty()) return relation.relname();
  return fmt::format("{}.{}", relation.schemaname(), relation.relname());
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

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::starts_with_ascii_ci(a, b);
}

bool apply_create_table(schema::Schema& schema, const pg_query::CreateStmt& statement) {
  std::vector<schema::Column> columns;
  std::vector<schema::Constraint> constraints;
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
            constraints.push_back(
                plain_constraint(constraint, ConstraintKind::primary_key, {definition.colname()}));
            not_null = true;
            break;
          case pg_query::CONSTR_UNIQUE:
            constraints.push_back(
                plain_constraint(constraint, ConstraintKind::unique, {definition.colname()}));
            break;
          case pg_query::CONSTR_FOREIGN:
            constraints.push_back(foreign_key_constraint(constraint, {definition.colname()}));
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
        constraints.push_back(std::move(*constraint));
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
  auto& relation = schema::relation_entry(schema, qualified_name(statement.relation()));
  relation.columns = std::move(columns);
  for (auto& constraint : constraints) relation.constraints.push_back(std::move(constraint));
  if (partition_key) relation.partitioned_by = std::move(partition_key);
  return true;
}

bool apply_create_index(schema::Schema& schema, const pg_query::IndexStmt& statement) {
  std::vector<std::string> keys;
  for (const auto& param : statement.index_params()) {
    if (!param.has_index_elem()) continue;
    const auto& element = param.index_elem();
    if (!element.name().empty()) {
      keys.push_back(element.name());
    } else if (element.has_expr()) {
      if (auto text = deparse_expr(element.expr())) keys.push_back(std::move(*text));
    }
  }
  if (keys.empty()) return false;
  schema::Index index;
  index.name = statement.idxname();
  index.columns = std::move(keys);
  index.unique = statement.unique();
  index.method = statement.access_method().empty() ? "btree" : statement.access_method();
  if (statement.has_where_clause()) index.predicate = deparse_expr(statement.where_clause());
  for (const auto& param : statement.index_including_params()) {
    if (param.has_index_elem()) index.include.push_back(param.index_elem().name());
  }
  schema::relation_entry(schema, qualified_name(statement.relation()))
      .indexes.push_back(std::move(index));
  return true;
}

// ALTER INDEX, ALTER VIEW and ALTER SEQUENCE parse into the same statement
// and are read alike; only added constraints and SET NOT NULL count.
bool apply_alter_table(schema::Schema& schema, const pg_query::AlterTableStmt& statement) {
  const std::string name = qualified_name(statement.relation());
  bool changed = false;
  for (const auto& item : statement.cmds()) {
    if (!item.has_alter_table_cmd()) continue;
    const auto& command = item.alter_table_cmd();
    if (!command.has_def() || !command.def().has_constraint()) continue;
    if (auto constraint = read_table_constraint(command.def().constraint())) {
      schema::relation_entry(schema, name).constraints.push_back(std::move(*constraint));
      changed = true;
    }
  }
  for (const auto& item : statement.cmds()) {
    if (!item.has_alter_table_cmd()) continue;
    const auto& command = item.alter_table_cmd();
    if (command.subtype() != pg_query::AT_SetNotNull || command.name().empty()) continue;
    auto& relation = schema::relation_entry(schema, name);
    for (auto& column : relation.columns) {
      if (equals_ascii_ci(column.name, command.name())) {
        column.not_null = true;
        changed = true;
        break;
      }
    }
  }
  return changed;
}

std::optional<std::string> render_constant(const pg_query::A_Const& constant) {
  if (constant.isnull()) return "null";
  switch (constant.val_case()) {
    case pg_query::A_Const::kIval:
      return fmt::format("{}", constant.ival().ival());
    case pg_query::A_Const::kFval:
      return constant.fval().fval();
    case pg_query::A_Const::kBoolval:
      return constant.boolval().boolval() ? "true" : "false";
    case pg_query::A_Const::kSval:
      return fmt::format("'{}'", constant.sval().sval());
    default:
      return "null";
  }
}

// The operands an expression is rendered from, in the order they are
// written; empty for leaves and for forms that render as nothing.
std::vector<const Node*> operands(const Node& node) {
  std::vector<const Node*> out;
  switch (node.node_case()) {
    case Node::kAExpr: {
      const auto& expr = node.a_expr();
      // A schema-qualified operator, OPERATOR(pg_catalog.=), names the
      // schema first: the operator itself is the last name.
      if (expr.name().empty() || !expr.name(expr.name_size() - 1).has_string() ||
          !expr.has_rexpr()) {
        break;
      }
      if (expr.has_lexpr()) out.push_back(&expr.lexpr());
      out.push_back(&expr.rexpr());
      break;
    }
    case Node::kTypeCast:
      if (node.type_cast().has_arg() && node.type_cast().has_type_name()) {
        out.push_back(&node.type_cast().arg());
      }
      break;
    case Node::kFuncCall:
      for (const auto& arg : node.func_call().args()) out.push_back(&arg);
      break;
    case Node::kBoolExpr: {
      const auto& expr = node.bool_expr();
      if (expr.boolop() == pg_query::AND_EXPR || expr.boolop() == pg_query::OR_EXPR) {
        for (const auto& arg : expr.args()) out.push_back(&arg);
      } else if (!expr.args().empty()) {
        out.push_back(&expr.args(0));
      }
      break;
    }
    default:
      break;
  }
  return out;
}

// One expression node from its operands' texts, each absent when that
// operand rendered as nothing.
std::optional<std::string> render_node(const Node& node,
                                       const std::vector<std::optional<std::string>>& parts) {
  switch (node.node_case()) {
    case Node::kColumnRef: {
      const auto names = name_list(node.column_ref().fields());
      if (names.empty()) return std::nullopt;
      return join(names, ".");
    }
    case Node::kAConst:
      return render_constant(node.a_const());
    case Node::kAExpr: {
      if (parts.empty()) return std::nullopt;
      for (const auto& part : parts) {
        if (!part) return std::nullopt;
      }
      const auto& names = node.a_expr().name();
      const auto& op = names[names.size() - 1].string().sval();
      if (parts.size() == 1) return fmt::format("{} {}", op, *parts[0]);
      return fmt::format("{} {} {}", *parts[0], op, *parts[1]);
    }
    case Node::kTypeCast:
      if (parts.empty() || !parts[0]) return std::nullopt;
      return fmt::format("{}::{}", *parts[0],
                         join_dotted_names(node.type_cast().type_name().names()));
    case Node::kFuncCall: {
      const auto name = join_dotted_names(node.func_call().funcname());
      if (name.empty()) return std::nullopt;
      std::vector<std::string> args;
      for (const auto& part : parts) args.push_back(part.value_or("?"));
      return fmt::format("{}({})", name, join(args, ", "));
    }
    case Node::kBoolExpr: {
      const auto op = node.bool_expr().boolop();
      if (op == pg_query::AND_EXPR || op == pg_query::OR_EXPR) {
        std::vector<std::string> args;
        for (const auto& part : parts) {
          if (!part) return std::nullopt;
          args.push_back(*part);
        }
        return join(args, op == pg_query::AND_EXPR ? " AND " : " OR ");
      }
      if (parts.empty() || !parts[0]) return std::nullopt;
      return fmt::format("NOT {}", *parts[0]);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string join_dotted_names(const RepeatedPtrField<Node>& names) {
  std::vector<std::string> kept;
  for (auto& name : name_list(names)) {
    if (name != "pg_catalog") kept.push_back(std::move(name));
  }
  return join(kept, ".");
}

// Expressions nest as deep as the SQL does, so the rendering keeps its own
// stack: a node is rendered once all of its operands have been.
std::optional<std::string> deparse_expr(const Node& expr) {
  struct Frame {
    const Node* node;
    std::vector<const Node*> operands;
    std::vector<std::optional<std::string>> parts;
  };
  std::vector<Frame> stack;
  stack.push_back({&expr, operands(expr), {}});
  while (true) {
    Frame& top = stack.back();
    if (top.parts.size() < top.operands.size()) {
      const Node* next = top.operands[top.parts.size()];
      stack.push_back({next, operands(*next), {}});
      continue;
    }
    auto text = render_node(*top.node, top.parts);
    stack.pop_back();
    if (stack.empty()) return text;
    stack.back().parts.push_back(std::move(text));
  }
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

bool apply_ddl_statement(schema::Schema& schema, const Node& statement) {
  switch (statement.node_case()) {
    case Node::kCreateStmt:
      return statement.create_stmt().has_relation() &&
             apply_create_table(schema, statement.create_stmt());
    case Node::kIndexStmt:
      return statement.index_stmt().has_relation() &&
             apply_create_index(schema, statement.index_stmt());
    case Node::kAlterTableStmt:
      return statement.alter_table_stmt().has_relation() &&
             apply_alter_table(schema, statement.alter_table_stmt());
    default:
      return false;
  }
}

std::size_t apply_statement_texts(schema::Schema& schema, std::span<const std::string_view> texts) {
  std::size_t changed = 0;
  for (const auto text : texts) {
    auto parsed = pgquery::parse_sql(text);
    if (!parsed) continue;
    bool any = false;
    for (const auto& raw : parsed->result().stmts()) {
      if (raw.has_stmt() && apply_ddl_statement(schema, raw.stmt())) any = true;
    }
    if (any) ++changed;
  }
  return changed;
}

}  // namespace trob::ddl
