#include "pgquery/walk.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trob::pgquery {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// What the walk needs of a message type, found the first time the walk meets
// the type: a tree holds a few dozen types many times over.
struct TypeShape {
  const Reflection* reflection = nullptr;
  // Which member of Node's oneof the type is; NODE_NOT_SET for message types
  // that are not nodes (there are few, and they are looked through).
  pg_query::Node::NodeCase kind = pg_query::Node::NODE_NOT_SET;
  // Whether the type is a statement of a kind other than those that open a
  // context of their own.
  bool other_statement = false;
  // Its fields that hold messages, in the order of their numbers, and the
  // shapes of those messages once needed; Node fields have none, as their
  // member is looked up.
  std::vector<const FieldDescriptor*> message_fields;
  mutable std::vector<const TypeShape*> field_shapes;
};

class Shapes {
 public:
  static Shapes& get() {
    static Shapes shapes;
    return shapes;
  }

  // The shape of a message's type.
  const TypeShape& of(const Message& message) {
    const Descriptor* type = message.GetDescriptor();
    std::unique_ptr<TypeShape>& shape = by_type_[type];
    if (!shape) shape = make_shape(type, message.GetReflection());
    return *shape;
  }

  // The shape of the messages of a field: the field's `index` of `shape`,
  // whose value is `child`.
  const TypeShape& of_field(const TypeShape& shape, std::size_t index, const Message& child) {
    const TypeShape*& known = shape.field_shapes[index];
    if (known == nullptr) known = &of(child);
    return *known;
  }

  // The member of a Node and its shape; null for an empty Node.
  std::pair<const Message*, const TypeShape*> member(const pg_query::Node& node) {
    const auto number = static_cast<std::size_t>(node.node_case());
    if (number == 0) return {nullptr, nullptr};
    if (members_.size() <= number) members_.resize(number + 1);
    Member& found = members_[number];
    if (found.field == nullptr) {
      const FieldDescriptor* field =
          pg_query::Node::descriptor()->FindFieldByNumber(static_cast<int>(number));
      if (field == nullptr || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        return {nullptr, nullptr};
      }
      found.field = field;
    }
    const Message& inner = node_reflection_->GetMessage(node, found.field);
    if (found.shape == nullptr) found.shape = &of(inner);
    return {&inner, found.shape};
  }

  // Which member of Node's oneof a type is.
  pg_query::Node::NodeCase kind_of(const Descriptor* type) const {
    const auto found = kinds_.find(type);
    return found == kinds_.end() ? pg_query::Node::NODE_NOT_SET : found->second;
  }

 private:
  struct Member {
    const FieldDescriptor* field = nullptr;
    const TypeShape* shape = nullptr;
  };

  Shapes() : node_reflection_(pg_query::Node::default_instance().GetReflection()) {
    const google::protobuf::OneofDescriptor* oneof = pg_query::Node::descriptor()->oneof_decl(0);
    for (int i = 0; i < oneof->field_count(); ++i) {
      const FieldDescriptor* field = oneof->field(i);
      if (field->message_type() != nullptr) {
        kinds_.emplace(field->message_type(),
                       static_cast<pg_query::Node::NodeCase>(field->number()));
      }
    }
  }

  std::unique_ptr<TypeShape> make_shape(const Descriptor* type, const Reflection* reflection) {
    auto shape = std::make_unique<TypeShape>();
    shape->reflection = reflection;
    shape->kind = kind_of(type);
    shape->other_statement = type->name().ends_with("Stmt");
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        shape->message_fields.push_back(field);
      }
    }
    std::ranges::sort(shape->message_fields, {}, &FieldDescriptor::number);
    shape->field_shapes.assign(shape->message_fields.size(), nullptr);
    return shape;
  }

  std::unordered_map<const Descriptor*, std::unique_ptr<TypeShape>> by_type_;
  std::unordered_map<const Descriptor*, pg_query::Node::NodeCase> kinds_;
  std::vector<Member> members_;
  const Reflection* node_reflection_;
};

// The context a statement opens for its parts; absent for nodes that are
// not statements.
std::optional<StatementContext> opened_context(const TypeShape& shape) {
  switch (shape.kind) {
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
  if (shape.other_statement) return StatementContext::other;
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
  const TypeShape* shape;
  std::uint32_t depth;
  StatementContext context;
  bool in_where;
};

// A message below a node that is not itself a node: its node fields count
// as children of the node that holds it.
struct Frame {
  const Message* message;
  const TypeShape* shape;
  std::size_t field = 0;
  int element = 0;
  // The node's own message, whose fields are its direct parts.
  bool direct = false;
};

// Appends the children of one node to the queue, in field order.
void enqueue_children(Shapes& shapes, const Pending& parent, std::deque<Pending>& queue,
                      std::vector<Frame>& frames) {
  const std::optional<StatementContext> opened = opened_context(*parent.shape);
  const FieldDescriptor* marked_field = where_field(parent.shape->kind);

  const auto add_child = [&](const Message& child, const TypeShape& shape,
                             const FieldDescriptor* field, bool direct) {
    Pending pending{.message = &child,
                    .shape = &shape,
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
    if (const auto own = opened_context(shape)) pending.context = *own;
    queue.push_back(pending);
  };

  frames.clear();
  frames.push_back(Frame{.message = parent.message, .shape = parent.shape, .direct = true});
  while (!frames.empty()) {
    Frame& frame = frames.back();
    const TypeShape& shape = *frame.shape;
    if (frame.field == shape.message_fields.size()) {
      frames.pop_back();
      continue;
    }
    const std::size_t index = frame.field;
    const FieldDescriptor* field = shape.message_fields[index];
    const Reflection* reflection = shape.reflection;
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
      ++frame.field;
      if (!reflection->HasField(*frame.message, field)) continue;
      child = &reflection->GetMessage(*frame.message, field);
    }
    const bool direct = frame.direct;
    if (field->message_type() == pg_query::Node::descriptor()) {
      const auto [inner, inner_shape] = shapes.member(static_cast<const pg_query::Node&>(*child));
      if (inner != nullptr) add_child(*inner, *inner_shape, field, direct);
      continue;
    }
    const TypeShape& child_shape = shapes.of_field(shape, index, *child);
    if (child_shape.kind != pg_query::Node::NODE_NOT_SET) {
      add_child(*child, child_shape, field, direct);
    } else {
      // `frame` may dangle after this push; it is not used again here.
      frames.push_back(Frame{.message = child, .shape = &child_shape, .direct = false});
    }
  }
}

// Walks breadth first from the queue's nodes, each yielded with `statement`.
void walk_queue(Shapes& shapes, std::deque<Pending>& queue, std::size_t statement,
                std::vector<WalkedNode>& walked) {
  std::vector<Frame> frames;
  while (!queue.empty()) {
    const Pending current = queue.front();
    queue.pop_front();
    walked.push_back({.message = current.message,
                      .kind = current.shape->kind,
                      .statement = statement,
                      .depth = current.depth,
                      .context = current.context,
                      .in_where = current.in_where});
    enqueue_children(shapes, current, queue, frames);
  }
}

// The first entry of a walk from a Node; absent for an empty one.
std::optional<Pending> root_of(Shapes& shapes, const pg_query::Node& node) {
  const auto [message, shape] = shapes.member(node);
  if (message == nullptr) return std::nullopt;
  return Pending{.message = message,
                 .shape = shape,
                 .depth = 0,
                 .context = opened_context(*shape).value_or(StatementContext::other),
                 .in_where = false};
}

}  // namespace

pg_query::Node::NodeCase node_case_of(const Descriptor* type) {
  return Shapes::get().kind_of(type);
}

const Message* node_message(const pg_query::Node& node) { return Shapes::get().member(node).first; }

std::vector<WalkedNode> walk_subtree(const pg_query::Node& root) {
  std::vector<WalkedNode> walked;
  Shapes& shapes = Shapes::get();
  const std::optional<Pending> first = root_of(shapes, root);
  if (!first) return walked;
  std::deque<Pending> queue = {*first};
  walk_queue(shapes, queue, 0, walked);
  return walked;
}

std::vector<WalkedNode> walk_parse_tree(const pg_query::ParseResult& result) {
  std::vector<WalkedNode> walked;
  Shapes& shapes = Shapes::get();
  std::deque<Pending> queue;
  for (int index = 0; index < result.stmts_size(); ++index) {
    const pg_query::RawStmt& raw = result.stmts(index);
    if (!raw.has_stmt()) continue;
    const std::optional<Pending> first = root_of(shapes, raw.stmt());
    if (!first) continue;
    queue.push_back(*first);
    walk_queue(shapes, queue, static_cast<std::size_t>(index), walked);
  }
  return walked;
}

}  // namespace trob::pgquery
