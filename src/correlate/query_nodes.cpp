/*
 * Reads facts out of parsed SQL: column names, constants, source positions, a comparable word for
 * an operator, the parts of an AND, and the presence of a subquery. Name and fact collection goes
 * through the pgquery tree walkers, while the AND split and the subquery search keep their own
 * stacks of node pointers. The trees are only read, and the one state kept between calls is a
 * per-thread cache of location fields.
 */
#include "correlate/query_nodes.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pgquery/walk.h"
#include "util/text.h"

namespace trob::correlate {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The `location` field of a node type, or null when it has none.
const FieldDescriptor* location_field(const Descriptor* type) {
  // Null results are cached too, so a type without a usable location is looked up by name once per
  // thread. Being per thread, the map needs no lock.
  static thread_local std::unordered_map<const Descriptor*, const FieldDescriptor*> fields;
  const auto found = fields.find(type);
  if (found != fields.end()) return found->second;
  const FieldDescriptor* field = type->FindFieldByName("location");
  // Protobuf reflection treats GetInt32 on a field of another type as a fatal error, so such a
  // field counts as no location.
  if (field != nullptr && field->cpp_type() != FieldDescriptor::CPPTYPE_INT32) field = nullptr;
  fields.emplace(type, field);
  return field;
}

std::optional<std::uint64_t> location_of(const Message& message) {
  const FieldDescriptor* field = location_field(message.GetDescriptor());
  if (field == nullptr) return std::nullopt;
  const std::int32_t location = message.GetReflection()->GetInt32(message, field);
  // PostgreSQL marks an unknown position with a negative location; cast to unsigned it would
  // become a huge offset.
  if (location < 0) return std::nullopt;
  return static_cast<std::uint64_t>(location);
}

std::optional<std::string> column_name(const pg_query::ColumnRef& ref) {
  if (ref.fields_size() == 0) return std::nullopt;
  // The last field is the column and those before it qualify it: "t.Id" gives "id". A star ends in
  // a node that is not a string and gives no name.
  const pg_query::Node& last = ref.fields(ref.fields_size() - 1);
  if (last.node_case() != pg_query::Node::kString) return std::nullopt;
  return util::to_lower(last.string().sval());
}

// The elements of an array literal such as {1,2,"a b"}, or absent when the
// text is none.
std::optional<std::vector<std::string>> array_elements(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::vector<std::string> elements;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes the character after a backslash is taken as it stands, so an escaped quote
    // does not end the element. The bound keeps the extra step off the closing brace.
    if (quoted && c == '\\' && i + 2 < text.size()) {
      current += text[++i];
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      elements.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next element is
      // gathered.
      current.clear();
    } else {
      current += c;
    }
  }
  elements.push_back(std::move(current));
  return elements;
}

// Values are kept as text, so 1 and '1' give the same entry. An array literal is split into its
// elements, which lets IN (1, 2) and = ANY ('{1,2}') both give the set 1, 2.
void add_constant(const pg_query::A_Const& constant, std::set<std::string>& out) {
  if (constant.has_ival()) {
    out.insert(std::to_string(constant.ival().ival()));
  } else if (constant.has_fval()) {
    out.insert(constant.fval().fval());
  } else if (constant.has_boolval()) {
    out.insert(constant.boolval().boolval() ? "true" : "false");
  } else if (constant.has_bsval()) {
    out.insert(constant.bsval().bsval());
  } else if (constant.has_sval()) {
    const std::string& text = constant.sval().sval();
    if (auto elements = array_elements(text)) {
      for (std::string& element : *elements) out.insert(std::move(element));
    } else {
      out.insert(text);
    }
  } else if (constant.isnull()) {
    out.insert("null");
  }
}

// Searches from the end, because a qualified operator such as OPERATOR(pg_catalog.=) carries its
// schema first; this gives "=".
std::string last_name(const google::protobuf::RepeatedPtrField<pg_query::Node>& names) {
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it->node_case() == pg_query::Node::kString) return it->string().sval();
  }
  return "?";
}

}  // namespace

// Qualifiers and case are dropped, so a.id and b.ID share the one entry "id".
std::set<std::string> collect_column_names(const pg_query::ParseResult& result) {
  std::set<std::string> names;
  for (const pgquery::WalkedNode& walked : pgquery::walk_parse_tree(result)) {
    const auto* ref = walked.get<pg_query::ColumnRef>();
    if (ref == nullptr) continue;
    if (auto name = column_name(*ref)) names.insert(std::move(*name));
  }
  return names;
}

// Both positions are node starts: last is where the last located node begins, not where the
// expression ends. They stay absent when no node has a location.
ExpressionFacts expression_facts(const pg_query::Node& node) {
  ExpressionFacts facts;
  for (const pgquery::WalkedNode& walked : pgquery::walk_subtree(node)) {
    if (const auto location = location_of(*walked.message)) {
      // An operator's location is that of its sign, so the outermost node need not be leftmost: in
      // "a = 10" the nodes start at 2, 0 and 4, giving first 0 and last 4.
      facts.first = facts.first ? std::min(*facts.first, *location) : *location;
      facts.last = facts.last ? std::max(*facts.last, *location) : *location;
    }
    if (const auto* ref = walked.get<pg_query::ColumnRef>()) {
      if (auto name = column_name(*ref)) facts.columns.insert(std::move(*name));
    } else if (const auto* constant = walked.get<pg_query::A_Const>()) {
      // A subquery's constants are its own, not the condition's.
      if (walked.context == pgquery::StatementContext::other) {
        add_constant(*constant, facts.constants);
      }
    }
  }
  return facts;
}

// Gives different spellings of one test the same word, so that conditions can be compared by it.
std::string condition_operator(const pg_query::Node& node) {
  switch (node.node_case()) {
    case pg_query::Node::kAExpr: {
      const pg_query::A_Expr& expr = node.a_expr();
      const std::string name = last_name(expr.name());
      switch (expr.kind()) {
        case pg_query::AEXPR_OP_ANY:
          return name + " any";
        case pg_query::AEXPR_OP_ALL:
          return name + " all";
        case pg_query::AEXPR_IN:
          // The parser names IN "=" and NOT IN "<>", so they come out like = ANY and <> ALL.
          return name == "=" ? "= any" : "<> all";
        case pg_query::AEXPR_BETWEEN:
        case pg_query::AEXPR_BETWEEN_SYM:
          return "between";
        case pg_query::AEXPR_NOT_BETWEEN:
        case pg_query::AEXPR_NOT_BETWEEN_SYM:
          return "not between";
        case pg_query::AEXPR_DISTINCT:
          return "is distinct";
        case pg_query::AEXPR_NOT_DISTINCT:
          return "is not distinct";
        default:
          // LIKE ends up here under its operator name "~~", the same as when that operator is
          // written out.
          return name;
      }
    }
    case pg_query::Node::kBoolExpr:
      switch (node.bool_expr().boolop()) {
        case pg_query::AND_EXPR:
          return "and";
        case pg_query::OR_EXPR:
          return "or";
        default:
          return "not";
      }
    case pg_query::Node::kNullTest:
      return node.null_test().nulltesttype() == pg_query::IS_NULL ? "is null" : "is not null";
    case pg_query::Node::kTypeCast:
      // A cast is looked through, so (a = 1)::bool gives "=".
      return node.type_cast().has_arg() ? condition_operator(node.type_cast().arg()) : "cast";
    // Other nodes go by their message type, such as "ColumnRef" for a bare boolean column.
    default: {
      const google::protobuf::Message* message = pgquery::node_message(node);
      return message != nullptr ? std::string(message->GetDescriptor()->name()) : "?";
    }
  }
}

// Nested ANDs are flattened in source order, while OR and NOT stay whole: "a AND (b AND c) AND d"
// gives a, b, c, d. A condition without a top AND is returned as the single entry. The pointers
// lead into the caller's tree, which must outlive them unchanged.
std::vector<const pg_query::Node*> conjuncts(const pg_query::Node& condition) {
  std::vector<const pg_query::Node*> found;
  std::vector<const pg_query::Node*> stack = {&condition};
  while (!stack.empty()) {
    const pg_query::Node* current = stack.back();
    stack.pop_back();
    if (current->node_case() == pg_query::Node::kBoolExpr &&
        current->bool_expr().boolop() == pg_query::AND_EXPR) {
      const auto& args = current->bool_expr().args();
      // Pushed in reverse because the stack hands back the last one first.
      for (auto it = args.rbegin(); it != args.rend(); ++it) stack.push_back(&*it);
    } else {
      found.push_back(current);
    }
  }
  return found;
}

// Descends only through select list entries, casts and the two operands of an operator expression;
// any other kind of node ends the search along that branch.
bool expression_has_sublink(const pg_query::Node& node) {
  std::vector<const pg_query::Node*> stack = {&node};
  while (!stack.empty()) {
    const pg_query::Node* current = stack.back();
    stack.pop_back();
    switch (current->node_case()) {
      case pg_query::Node::kSubLink:
        return true;
      case pg_query::Node::kResTarget:
        if (current->res_target().has_val()) stack.push_back(&current->res_target().val());
        break;
      case pg_query::Node::kTypeCast:
        if (current->type_cast().has_arg()) stack.push_back(&current->type_cast().arg());
        break;
      case pg_query::Node::kAExpr:
        // rexpr pushed first so that lexpr is looked at first.
        if (current->a_expr().has_rexpr()) stack.push_back(&current->a_expr().rexpr());
        if (current->a_expr().has_lexpr()) stack.push_back(&current->a_expr().lexpr());
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace trob::correlate
