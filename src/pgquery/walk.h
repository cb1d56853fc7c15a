#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pgquery/nodes.h"

namespace trob::pgquery {

// The kind of the nearest enclosing statement.
enum class StatementContext {
  select,
  // INSERT, UPDATE, DELETE and MERGE.
  data_modifying,
  other,
};

// Which member of Node's oneof a message type is; NODE_NOT_SET for the types
// that are not nodes.
pg_query::Node::NodeCase node_case_of(const google::protobuf::Descriptor* type);

struct WalkedNode {
  // The node message itself (an A_Expr, a SelectStmt ...), never the Node
  // wrapper around it. Points into the parse result, which must outlive the
  // walk's result.
  const google::protobuf::Message* message = nullptr;
  // Which member of Node's oneof the message is.
  pg_query::Node::NodeCase kind = pg_query::Node::NODE_NOT_SET;
  // Index of the raw statement in ParseResult::stmts.
  std::size_t statement = 0;
  // 0 for the statement itself, one more per node below it.
  std::uint32_t depth = 0;
  StatementContext context = StatementContext::other;
  // Set on the WHERE root of every SELECT, UPDATE and DELETE and handed down
  // through expressions; the other parts of a statement, nested SELECTs
  // included, start unmarked.
  bool in_where = false;

  // The message as T, or null when it is another kind:
  //   if (const auto* e = walked.get<pg_query::A_Expr>()) ...
  template <typename T>
  const T* get() const {
    // The kind is found once per type: asking a message for its type goes
    // through the check that the descriptors of its file were built.
    static const pg_query::Node::NodeCase wanted = node_case_of(T::descriptor());
    if (message == nullptr || wanted == pg_query::Node::NODE_NOT_SET || kind != wanted) {
      return nullptr;
    }
    return static_cast<const T*>(message);
  }
};

// The message inside a Node wrapper, or null for an empty one.
const google::protobuf::Message* node_message(const pg_query::Node& node);

// Every node of every statement: statement after statement, each statement
// breadth first, children in the order of their fields. Node kinds held
// directly rather than through a Node (the RangeVar of UpdateStmt.relation, the
// branches of a UNION, a TypeCast's TypeName) are yielded like the others.
// Iterative, so the depth of the input costs no stack.
std::vector<WalkedNode> walk_parse_tree(const pg_query::ParseResult& result);

// The nodes of one expression or statement, itself first, in the same order;
// `statement` is 0 and the context starts as the node's own, unmarked.
std::vector<WalkedNode> walk_subtree(const pg_query::Node& root);

}  // namespace trob::pgquery
