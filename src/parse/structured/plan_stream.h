#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/plan.h"
#include "parse/structured/structured_plan.h"
#include "parse/structured/value.h"

namespace trob::parse_structured {

// Reads a plan document while its events arrive, taking the same events as
// TreeBuilder. Each member of a node object is put in the place of its key as
// it arrives, and the node is read from those places as soon as it closes, so
// a large plan is never held as one document tree beside the plan, nor a
// node as an object of its own.
//
// It follows only the shape EXPLAIN writes: the document (or the first
// element of a top-level array) is an object with one "Plan" object, and
// every "Plans" is an array of node objects, within the nesting limits. On
// anything else it gives up and ignores the rest; the caller then reads the
// document whole, which gives every other shape its reading or its error.
class PlanStream {
 public:
  void begin_array();
  void begin_object();
  void key(std::string_view name);
  bool expects_key() const;
  void value(Value v);
  void end();
  std::size_t depth() const { return depth_; }

  // Room for the nodes that a text naming `key` this often will hold, so that
  // the node list is allocated once.
  void reserve_nodes(std::string_view text, std::string_view key);

  void give_up() { gave_up_ = true; }
  bool gave_up() const { return gave_up_; }

  // The plan, absent when the stream gave up or the document held no plan.
  std::optional<model::Plan> finish(model::SourceFormat format);

 private:
  enum class Role { top_array, document, node, plans, ignored };
  struct Frame {
    Role role = Role::document;
    bool has_key = false;
    // The top-level array has its plan, the document its "Plan", a node its "Plans".
    bool seen_part = false;
    // The key given; of a node only one that is not a known node key, whose
    // place is in `key_place` instead.
    std::string key;
    std::optional<std::size_t> key_place;
    Value::Object members;
    model::NodeId node = 0;
    std::size_t node_depth = 0;
  };

  // The members of one open node: the value of each known key in its place,
  // the others in order. One is kept per node level and reused.
  struct NodeMembers {
    std::array<Value, KNOWN_NODE_KEYS.size()> known;
    std::vector<std::size_t> given;
    bool has_blocks_key = false;
    Value::Object unknown;
    // The place of the last known key given, NODE_START before the first.
    std::uint8_t last_known = NODE_START;
  };
  // For `next_known_`: no place, and the start of a node.
  static constexpr std::uint8_t NO_PLACE = 0xFF;
  static constexpr std::uint8_t NODE_START = KNOWN_NODE_KEYS.size();
  static_assert(KNOWN_NODE_KEYS.size() < NO_PLACE);

  static Frame frame(Role role, model::NodeId node = 0, std::size_t node_depth = 0);
  void begin(bool object);
  void begin_node(std::optional<model::NodeId> parent, std::size_t node_depth);
  void end_node(Frame& frame);
  void add_member(Frame& frame, Value v);
  void set_key(Frame& frame, std::string_view name);
  bool key_is_part(const Frame& frame) const;
  NodeMembers& members_of(const Frame& frame) { return *node_members_[frame.node_depth]; }

  std::vector<Frame> frames_;
  // A member value that is a container is built here until it closes.
  TreeBuilder member_;
  bool in_member_ = false;
  std::size_t depth_ = 0;
  bool gave_up_ = false;
  bool have_document_ = false;
  Value::Object document_;
  std::vector<std::unique_ptr<NodeMembers>> node_members_;
  // The nodes of a plan give their keys in one order: the place of the
  // known key that came after each place (or first in a node) the last time.
  std::array<std::uint8_t, KNOWN_NODE_KEYS.size() + 1> next_known_ = [] {
    std::array<std::uint8_t, KNOWN_NODE_KEYS.size() + 1> none{};
    none.fill(NO_PLACE);
    return none;
  }();
  model::Plan plan_;
};

// For the readers that feed either builder: a stream gives up where a
// TreeBuilder's reader reports an error (true when it did), and says when it
// no longer reads.
template <typename Builder>
bool hands_over(Builder& builder) {
  if constexpr (requires { builder.give_up(); }) {
    builder.give_up();
    return true;
  } else {
    return false;
  }
}

template <typename Builder>
bool still_reading(const Builder& builder) {
  if constexpr (requires { builder.gave_up(); }) {
    return !builder.gave_up();
  } else {
    return true;
  }
}

}  // namespace trob::parse_structured
