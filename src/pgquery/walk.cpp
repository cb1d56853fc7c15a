#include "pgquery/walk.h"

#include <google/protobuf/descriptor.h>

#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace trob::pgquery {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Which member of Node's oneof a message type is; NODE_NOT_SET for message
// types that are not nodes (there are few, and they are looked through).
pg_query::Node::NodeCase kind_of(const Descriptor* type) {
  static const std::unordered_map<const Descriptor*, pg_query::Node::NodeCase> kinds = [] {
    std::unordered_map<const Descriptor*, pg_query::Node::NodeCase> map;
    const google::protobuf::OneofDescriptor* oneof = pg_query::Node::descriptor()->oneof_decl(0);
    for (int i = 0; i < oneof->field_count(); ++i) {
      const FieldDescriptor* field = oneof->field(i);
      if (field->message_type() != nullptr) {
        map.emplace(field->message_type(), static_cast<pg_query::Node::NodeCase>(field->number()));
      }
    }
    return map;
  }();
  const auto found = kinds.find(type);
  return found == kinds.end() ? pg_query::Node::NODE_NOT_SET : found->second;
}

// The context a statement opens for its parts; absent for nodes that are
// not statements.
std::optional<StatementContext> opened_context(pg_query::Node::NodeCase kind,
                                               const Message& message) {
  switch (kind) {
    case pg_query::Node::kSelectStmt:
      return StatementContext::select;
    case pg_query::Node::kInsertStmt:
    case pg_query::Node::kUpdateStmt:
    case pg_query::Node::kDeleteStmt:
    case pg_query::Node::kMergeStmt:
      return StatementContext::data_modifying;
    default:
      break;
  }
  const std::string_view name = message.GetDescriptor()->name();
  if (name.ends_with("Stmt")) return StatementContext::other;
  return std::nullopt;
}

// The field that holds the WHERE root, for the three statements whose WHERE
// clause is marked.
const FieldDescriptor* where_field(pg_query::Node::NodeCase kind) {
  static const FieldDescriptor* const select_where =
      pg_query::SelectStmt::descriptor()->FindFieldByName("where_clause");
  static const FieldDescriptor* const update_where =
      pg_query::UpdateStmt::descriptor()->FindFieldByName("where_clause");
  static const FieldDescriptor* const delete_where =
      pg_query::DeleteStmt::descriptor()->FindFieldByName("where_clause");
  switch (kind) {
    case pg_query::Node::kSelectStmt:
      return select_where;
    case pg_query::Node::kUpdateStmt:
      return update_where;
    case pg_query::Node::kDeleteStmt:
      return delete_where;
    default:
      return nullptr;
  }
}

struct Pending {
  const Message* message;
  pg_query::Node::NodeCase kind;
  std::uint32_t depth;
  StatementContext context;
  bool in_where;
};

// A message below a node that is not itself a node: its node fields count
// as children of the node that holds it.
struct Frame {
  const Message* message;
  std::vector<const FieldDescriptor*> fields;
  std::size_t field = 0;
  int element = 0;
  // The node's own message, whose fields are its direct parts.
  bool direct = false;
};

Frame open_frame(const Message& message, bool direct) {
  Frame frame{.message = &message, .fields = {}, .direct = direct};
  message.GetReflection()->ListFields(message, &frame.fields);
  return frame;
}

// Appends the children of one node to the queue, in field order.
void enqueue_children(const Pending& parent, std::deque<Pending>& queue) {
  const std::optional<StatementContext> opened = opened_context(parent.kind, *parent.message);
  const FieldDescriptor* marked_field = where_field(parent.kind);
  const Descriptor* node_type = pg_query::Node::descriptor();

  const auto add_child = [&](const Message& child, pg_query::Node::NodeCase kind,
                             const FieldDescriptor* field, bool direct) {
    Pending pending{.message = &child,
                    .kind = kind,
                    .depth = parent.depth + 1,
                    .context = parent.context,
                    .in_where = parent.in_where};
    if (opened) {
      // A statement's parts start afresh: its own context, and the mark
      // only on its WHERE root.
      pending.context = *opened;
      pending.in_where = direct && field == marked_field;
    }
    // A statement is in the context it opens.
    if (const auto own = opened_context(kind, child)) pending.context = *own;
    queue.push_back(pending);
  };

  std::vector<Frame> frames;
  frames.push_back(open_frame(*parent.message, true));
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.field == frame.fields.size()) {
      frames.pop_back();
      continue;
    }
    const FieldDescriptor* field = frame.fields[frame.field];
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      ++frame.field;
      continue;
    }
    const Reflection* reflection = frame.message->GetReflection();
    const Message* child = nullptr;
    if (field->is_repeated()) {
      if (frame.element == reflection->FieldSize(*frame.message, field)) {
        ++frame.field;
        frame.element = 0;
        continue;
      }
      child = &reflection->GetRepeatedMessage(*frame.message, field, frame.element);
      ++frame.element;
    } else {
      child = &reflection->GetMessage(*frame.message, field);
      ++frame.field;
    }
    const bool direct = frame.direct;
    if (field->message_type() == node_type) {
      const Message* inner = node_message(static_cast<const pg_query::Node&>(*child));
      if (inner != nullptr) {
        add_child(*inner, static_cast<const pg_query::Node&>(*child).node_case(), field, direct);
      }
      continue;
    }
    const pg_query::Node::NodeCase kind = kind_of(field->message_type());
    if (kind != pg_query::Node::NODE_NOT_SET) {
      add_child(*child, kind, field, direct);
    } else {
      // `frame` may dangle after this push; it is not used again here.
      frames.push_back(open_frame(*child, false));
    }
  }
}

}  // namespace

const Message* node_message(const pg_query::Node& node) {
  if (node.node_case() == pg_query::Node::NODE_NOT_SET) return nullptr;
  const FieldDescriptor* field =
      pg_query::Node::descriptor()->FindFieldByNumber(static_cast<int>(node.node_case()));
  if (field == nullptr || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return nullptr;
  return &node.GetReflection()->GetMessage(node, field);
}

std::vector<WalkedNode> walk_subtree(const pg_query::Node& root) {
  std::vector<WalkedNode> walked;
  const Message* message = node_message(root);
  if (message == nullptr) return walked;
  std::deque<Pending> queue;
  queue.push_back(
      {.message = message,
       .kind = root.node_case(),
       .depth = 0,
       .context = opened_context(root.node_case(), *message).value_or(StatementContext::other),
       .in_where = false});
  while (!queue.empty()) {
    const Pending current = queue.front();
    queue.pop_front();
    walked.push_back({.message = current.message,
                      .kind = current.kind,
                      .statement = 0,
                      .depth = current.depth,
                      .context = current.context,
                      .in_where = current.in_where});
    enqueue_children(current, queue);
  }
  return walked;
}

std::vector<WalkedNode> walk_parse_tree(const pg_query::ParseResult& result) {
  std::vector<WalkedNode> walked;
  std::deque<Pending> queue;
  for (int index = 0; index < result.stmts_size(); ++index) {
    const pg_query::RawStmt& raw = result.stmts(index);
    if (!raw.has_stmt()) continue;
    const Message* root = node_message(raw.stmt());
    if (root == nullptr) continue;
    const pg_query::Node::NodeCase kind = raw.stmt().node_case();
    queue.push_back({.message = root,
                     .kind = kind,
                     .depth = 0,
                     .context = opened_context(kind, *root).value_or(StatementContext::other),
                     .in_where = false});
    while (!queue.empty()) {
      const Pending current = queue.front();
      queue.pop_front();
      walked.push_back({.message = current.message,
                        .kind = current.kind,
                        .statement = static_cast<std::size_t>(index),
                        .depth = current.depth,
                        .context = current.context,
                        .in_where = current.in_where});
      enqueue_children(current, queue);
    }
  }
  return walked;
}

}  // namespace trob::pgquery
