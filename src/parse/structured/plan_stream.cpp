#include "parse/structured/plan_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "parse/structured/structured_plan.h"
#include "util/huge_pages.h"

namespace trob::parse_structured {

namespace {

constexpr std::size_t PLANS = [] {
  std::size_t i = 0;
  while (KNOWN_NODE_KEYS[i] != "Plans") ++i;
  return i;
}();

}  // namespace

PlanStream::Frame PlanStream::frame(Role role, model::NodeId node, std::size_t node_depth) {
  Frame out;
  out.role = role;
  out.node = node;
  out.node_depth = node_depth;
  return out;
}

void PlanStream::reserve_nodes(std::string_view text, std::string_view key) {
  // The key's first letter is rare in a plan (a node names it about twice)
  // and the C library finds a byte far faster than it finds a text: each
  // such byte is a place where the key may stand.
  std::size_t count = 0;
  if (key.empty()) return;
  const std::size_t pivot = std::min(key.find_first_not_of('"'), key.size() - 1);
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  while (static_cast<std::size_t>(end - at) >= key.size()) {
    const void* found =
        std::memchr(at + pivot, key[pivot], static_cast<std::size_t>(end - at) - pivot);
    if (found == nullptr) break;
    const char* const start = static_cast<const char*>(found) - pivot;
    if (static_cast<std::size_t>(end - start) < key.size()) break;
    if (std::memcmp(start, key.data(), key.size()) == 0) {
      ++count;
      at = start + key.size();
    } else {
      at = start + 1;
    }
  }
  // The count is only a guess from the text; a bound keeps a text made of
  // nothing but the key from reserving more than it could ever fill.
  constexpr std::size_t most = std::size_t{1} << 18;
  util::reserve_preferring_huge_pages(plan_.nodes, std::min(count, most));
}

void PlanStream::begin_array() { begin(false); }

void PlanStream::begin_object() { begin(true); }

void PlanStream::begin(bool object) {
  if (gave_up_) return;
  if (depth_ >= MAX_VALUE_DEPTH) return give_up();
  ++depth_;
  if (in_member_) {
    object ? member_.begin_object() : member_.begin_array();
    return;
  }
  if (frames_.empty()) {
    if (have_document_) return give_up();
    frames_.push_back(frame(object ? Role::document : Role::top_array));
    return;
  }
  Frame& top = frames_.back();
  switch (top.role) {
    case Role::top_array:
      if (top.seen_part) {
        frames_.push_back(frame(Role::ignored));
      } else if (object) {
        top.seen_part = true;
        frames_.push_back(frame(Role::document));
      } else {
        give_up();
      }
      return;
    case Role::ignored:
      frames_.push_back(frame(Role::ignored));
      return;
    case Role::plans:
      if (!object) return give_up();
      begin_node(frames_.back().node, frames_.back().node_depth + 1);
      return;
    case Role::document:
    case Role::node:
      break;
  }
  if (!top.has_key) return give_up();
  const bool is_document = top.role == Role::document;
  if (key_is_part(top)) {
    // A second "Plan" or "Plans" would replace the first: the whole-document
    // reading knows what to keep.
    if (top.seen_part || object != is_document) return give_up();
    top.seen_part = true;
    top.has_key = false;
    top.key.clear();
    top.key_place.reset();
    if (is_document) {
      begin_node(std::nullopt, 0);
    } else {
      frames_.push_back(frame(Role::plans, top.node, top.node_depth));
    }
    return;
  }
  in_member_ = true;
  object ? member_.begin_object() : member_.begin_array();
}

void PlanStream::begin_node(std::optional<model::NodeId> parent, std::size_t node_depth) {
  if (node_depth >= MAX_PLAN_DEPTH) return give_up();
  // Ids are handed out as nodes open, which is the order of a depth-first walk.
  const auto id = static_cast<model::NodeId>(plan_.nodes.size());
  model::PlanNode& node = plan_.nodes.emplace_back();
  node.id = id;
  node.parent = parent;
  if (parent) plan_.nodes[*parent].children.push_back(id);
  if (node_members_.size() <= node_depth) node_members_.push_back(std::make_unique<NodeMembers>());
  frames_.push_back(frame(Role::node, id, node_depth));
}

void PlanStream::key(std::string_view name) {
  if (gave_up_) return;
  if (in_member_) return member_.key(name);
  if (frames_.empty()) return give_up();
  set_key(frames_.back(), name);
}

void PlanStream::set_key(Frame& frame, std::string_view name) {
  frame.has_key = true;
  if (frame.role != Role::node) {
    frame.key = name;
    return;
  }
  NodeMembers& members = members_of(frame);
  if (is_blocks_key(name)) members.has_blocks_key = true;
  // The key that came after the last one the time before is tried first.
  std::uint8_t& next = next_known_[members.last_known];
  if (next != NO_PLACE && KNOWN_NODE_KEYS[next] == name) {
    frame.key_place = next;
  } else {
    frame.key_place = known_node_key(name);
    if (frame.key_place) next = static_cast<std::uint8_t>(*frame.key_place);
  }
  if (frame.key_place) {
    members.last_known = static_cast<std::uint8_t>(*frame.key_place);
  } else {
    frame.key = name;
  }
}

bool PlanStream::key_is_part(const Frame& frame) const {
  if (frame.role == Role::node) return frame.key_place == PLANS;
  return frame.role == Role::document && frame.key == "Plan";
}

bool PlanStream::expects_key() const {
  if (in_member_) return member_.expects_key();
  if (frames_.empty()) return false;
  const Frame& top = frames_.back();
  return (top.role == Role::document || top.role == Role::node) && !top.has_key;
}

void PlanStream::add_member(Frame& frame, Value v) {
  if (!frame.has_key) {
    // A key that is not a text (YAML allows any node as a key) is kept as its text form.
    set_key(frame, value_to_string(v));
    return;
  }
  if (key_is_part(frame)) return give_up();
  if (frame.role != Role::node) {
    frame.members.push_back(Member{std::move(frame.key), std::move(v)});
  } else if (frame.key_place) {
    // Of a key given twice the last value counts, as in a document's object.
    NodeMembers& members = members_of(frame);
    members.known[*frame.key_place] = std::move(v);
    members.given.push_back(*frame.key_place);
  } else {
    members_of(frame).unknown.push_back(Member{std::move(frame.key), std::move(v)});
  }
  frame.key.clear();
  frame.key_place.reset();
  frame.has_key = false;
}

void PlanStream::value(Value v) {
  if (gave_up_) return;
  if (in_member_) return member_.value(std::move(v));
  if (frames_.empty()) return give_up();
  Frame& top = frames_.back();
  switch (top.role) {
    case Role::top_array:
      if (!top.seen_part) give_up();
      return;
    case Role::ignored:
      return;
    case Role::plans:
      return give_up();
    case Role::document:
    case Role::node:
      return add_member(top, std::move(v));
  }
}

void PlanStream::end_node(Frame& frame) {
  if (frame.has_key) add_member(frame, Value());
  if (gave_up_) return;
  NodeMembers& members = members_of(frame);
  NodeFields fields;
  for (const std::size_t place : members.given) fields.known[place] = &members.known[place];
  fields.has_blocks_key = members.has_blocks_key;
  fields.unknown.reserve(members.unknown.size());
  for (const Member& m : members.unknown) fields.unknown.emplace_back(m.key, &m.value);
  model::PlanNode& node = plan_.nodes[frame.node];
  node.relationship =
      node.parent ? relationship_of(fields) : model::Relationship{model::RelationshipKind::root};
  read_node_fields(fields, node);
  // The places are left empty for the next node at this level.
  for (const std::size_t place : members.given) members.known[place] = Value();
  members.given.clear();
  members.has_blocks_key = false;
  members.last_known = NODE_START;
  members.unknown.clear();
}

void PlanStream::end() {
  if (gave_up_) return;
  --depth_;
  if (in_member_) {
    member_.end();
    if (member_.depth() > 0) return;
    in_member_ = false;
    return add_member(frames_.back(), member_.finish());
  }
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  switch (frame.role) {
    case Role::node:
      return end_node(frame);
    case Role::document:
      if (frame.has_key) add_member(frame, Value());
      if (!frame.seen_part) return give_up();
      have_document_ = true;
      document_ = std::move(frame.members);
      return;
    case Role::top_array:
      if (!frame.seen_part) give_up();
      return;
    case Role::plans:
    case Role::ignored:
      return;
  }
}

std::optional<model::Plan> PlanStream::finish(model::SourceFormat format) {
  if (gave_up_ || !have_document_ || !frames_.empty()) return std::nullopt;
  plan_.root = 0;
  read_plan_wide_items(Value::object(std::move(document_)), plan_);
  plan_.source_format = format;
  return std::move(plan_);
}

}  // namespace trob::parse_structured
