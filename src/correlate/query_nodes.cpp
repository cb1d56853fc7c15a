#include "correlate/query_nodes.h"

#include <algorithm>
#include <vector>

#include "pgquery/walk.h"
#include "util/text.h"

namespace trob::correlate {

namespace {

std::optional<std::uint64_t> known(std::int32_t location) {
  if (location < 0) return std::nullopt;
  return static_cast<std::uint64_t>(location);
}

}  // namespace

std::optional<std::uint64_t> own_location(const pg_query::Node& node) {
  switch (node.node_case()) {
    case pg_query::Node::kBoolExpr:
      return known(node.bool_expr().location());
    case pg_query::Node::kSubLink:
      return known(node.sub_link().location());
    case pg_query::Node::kColumnRef:
      return known(node.column_ref().location());
    case pg_query::Node::kParamRef:
      return known(node.param_ref().location());
    case pg_query::Node::kAExpr:
      return known(node.a_expr().location());
    case pg_query::Node::kTypeCast:
      return known(node.type_cast().location());
    case pg_query::Node::kFuncCall:
      return known(node.func_call().location());
    case pg_query::Node::kAConst:
      return known(node.a_const().location());
    default:
      return std::nullopt;
  }
}

std::set<std::string> collect_column_names(const pg_query::ParseResult& result) {
  std::set<std::string> names;
  for (const pgquery::WalkedNode& walked : pgquery::walk_parse_tree(result)) {
    const auto* ref = walked.get<pg_query::ColumnRef>();
    if (ref == nullptr || ref->fields_size() == 0) continue;
    const pg_query::Node& last = ref->fields(ref->fields_size() - 1);
    if (last.node_case() != pg_query::Node::kString) continue;
    names.insert(util::to_lower(last.string().sval()));
  }
  return names;
}

std::optional<std::uint64_t> min_node_location(const pg_query::Node& node) {
  std::optional<std::uint64_t> smallest;
  std::vector<const pg_query::Node*> stack = {&node};
  while (!stack.empty()) {
    const pg_query::Node* current = stack.back();
    stack.pop_back();
    if (const auto location = own_location(*current)) {
      smallest = smallest ? std::min(*smallest, *location) : *location;
    }
    switch (current->node_case()) {
      case pg_query::Node::kBoolExpr:
        for (const auto& arg : current->bool_expr().args()) stack.push_back(&arg);
        break;
      case pg_query::Node::kFuncCall:
        for (const auto& arg : current->func_call().args()) stack.push_back(&arg);
        break;
      case pg_query::Node::kAExpr:
        if (current->a_expr().has_lexpr()) stack.push_back(&current->a_expr().lexpr());
        if (current->a_expr().has_rexpr()) stack.push_back(&current->a_expr().rexpr());
        break;
      case pg_query::Node::kTypeCast:
        if (current->type_cast().has_arg()) stack.push_back(&current->type_cast().arg());
        break;
      default:
        break;
    }
  }
  return smallest;
}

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
