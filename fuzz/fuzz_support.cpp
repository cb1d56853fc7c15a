/*
 * Holds the checks that fuzz targets share: cutting the input into texts, testing for UTF-8 and
 * asserting what a parsed plan must look like. check_plan_shape does the structural work and hands
 * each node to check_node_texts, whose helpers end in require. A broken property reaches fail and
 * aborts the process, so code after a require can rely on its condition. That is why range and
 * presence tests stand before the lookups that need them.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/node_properties.h"
#include "util/valid_utf8.h"

namespace trob::fuzz {

// The pieces are views into data, so its buffer must outlive them. With count 3, "a\0b\0c\0d"
// gives "a", "b" and "c\0d"; an input without a NUL comes back whole as one piece.
std::vector<std::string_view> split_at_nul(std::string_view data, std::size_t count) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < count) {
    const auto nul = data.find('\0');
    if (nul == std::string_view::npos) break;
    pieces.push_back(data.substr(0, nul));
    data.remove_prefix(nul + 1);
  }
  pieces.push_back(data);
  return pieces;
}

void fail(std::string_view property, std::string_view detail) {
  // A view need not end in a NUL, so the length goes to printf as a precision, which has to be an
  // int.
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(property.size()),
               property.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

bool readable_text(std::string_view text) { return util::is_valid_utf8(text); }

namespace {

void check_text(std::string_view text, std::string_view where) {
  require(util::is_valid_utf8(text), "every text of the plan is UTF-8", where);
}

void check_texts(const model::TextMap& map, std::string_view where) {
  for (const auto& [key, value] : map) {
    check_text(key, where);
    check_text(value, where);
  }
}

void check_optional(const std::optional<std::string>& text, std::string_view where) {
  if (text) check_text(*text, where);
}

void check_node_texts(const model::PlanNode& node) {
  check_text(*node.raw_type, "raw_type");
  check_optional(node.detail->rare->relationship_word, "relationship");
  check_optional(node.detail->rare->label, "label");
  if (node.target) {
    check_optional(node.target->schema, "target schema");
    check_optional(node.target->name, "target name");
    check_optional(node.target->alias, "target alias");
    check_optional(node.target->index, "target index");
  }
  const auto& d = *node.detail;
  for (const auto field : model::CONDITION_FIELDS) check_optional(field.of(d), "condition");
  for (const auto field : model::KEY_LIST_FIELDS) {
    for (const auto& item : field.of(d)) check_text(item, "key or output");
  }
  check_texts(*node.extra, "node extra");
}

}  // namespace

// Stops at the first broken property, and nodes must be non-empty before nodes[0] is read below.
void check_plan_shape(const model::Plan& plan) {
  const auto& nodes = plan.nodes;
  require(!nodes.empty(), "a plan has nodes");
  require(plan.root == 0, "the root is node 0");
  require(!nodes[0].parent && nodes[0].relationship.kind == model::RelationshipKind::root,
          "node 0 has no parent and the root relationship");
  for (std::size_t id = 0; id < nodes.size(); ++id) {
    const auto& node = nodes[id];
    require(node.id == id, "a node's id is its index", std::to_string(id));
    if (id > 0) {
      require(node.parent.has_value(), "every node but the root has a parent", std::to_string(id));
      require(*node.parent < id, "a parent comes before its children", std::to_string(id));
    }
    // Starting at the node's own id makes its first child come later than itself, and the strict
    // comparison below also refuses a child listed twice.
    model::NodeId previous = static_cast<model::NodeId>(id);
    for (const auto child : node.children) {
      // Must come before nodes[child] is read two lines down.
      require(child < nodes.size(), "child ids are in range", std::to_string(id));
      require(child > previous, "children follow in pre-order", std::to_string(id));
      require(nodes[child].parent == node.id, "a child's parent lists it", std::to_string(child));
      previous = child;
    }
    check_node_texts(node);
  }
  // Each node but the root is listed by exactly one parent: count them.
  std::size_t listed = 0;
  // The parent check above already rules out two parents listing one node, so the total can only
  // fall short: four nodes need exactly three listings.
  for (const auto& node : nodes) listed += node.children.size();
  require(listed + 1 == nodes.size(), "every node but the root is some node's child");
  require(model::preorder_node_ids(plan).size() == nodes.size(), "every node is reachable");
  for (const auto& trigger : plan.triggers) {
    check_text(trigger.name, "trigger");
    check_optional(trigger.relation, "trigger relation");
  }
  check_texts(plan.settings, "settings");
  check_texts(plan.extra, "plan extra");
  check_optional(plan.query_text, "query text");
}

}  // namespace trob::fuzz
