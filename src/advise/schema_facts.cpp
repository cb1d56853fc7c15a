/*
 * Ties what a plan names, its tables, indexes and constraint triggers, to the entries of a loaded
 * schema, and formats a few values for the texts of findings. node_relation is the base:
 * plan_relations, node_index and plan_scanned_indexes all resolve a node's table through it and so
 * share its refusal of views. The pointers and references handed out point into the schema passed
 * in, which must outlive them and stay unchanged. A name that finds no match is skipped or gives
 * null.
 */
#include "advise/schema_facts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "advise/sql_names.h"
#include "schema/lookups.h"
#include "util/number.h"

namespace trob::advise {

std::vector<const schema::Relation*> plan_relations(std::span<const model::PlanNode> nodes,
                                                    const schema::Schema& schema) {
  std::vector<const schema::Relation*> relations;
  for (const model::PlanNode& node : nodes) {
    if (const schema::Relation* relation = node_relation(schema, node)) {
      relations.push_back(relation);
    }
  }
  // In the order of the relations' keys, each once.
  std::ranges::sort(relations, [](const schema::Relation* a, const schema::Relation* b) {
    return schema::relation_key(a->schema, a->name) < schema::relation_key(b->schema, b->name);
  });
  // Nodes that read the same table hold the same pointer and thus the same key, so the sort has
  // put them side by side, as unique needs.
  const auto [first, last] = std::ranges::unique(relations);
  relations.erase(first, last);
  return relations;
}

namespace {

// Whether the trigger, by the relation it names, can be enforcing this
// constraint of that relation.
bool trigger_may_enforce(const schema::Schema& schema, const model::Trigger& trigger,
                         const schema::Relation& holder, const schema::Constraint& constraint) {
  // Without a relation on the trigger, the constraint's name alone has to decide.
  if (!trigger.relation) return true;
  const schema::Relation* named = schema::find_relation(schema, *trigger.relation);
  if (named == nullptr) return false;
  if (named == &holder) return true;
  // A foreign key is enforced from both ends, so the trigger may sit on the referenced table
  // instead of the one that holds the constraint.
  return constraint.references &&
         schema::find_referenced_relation(schema, *constraint.references) == named;
}

}  // namespace

// Works in three steps: collect the constraint names the triggers give, gather every foreign key
// of the schema with such a name, then choose one per trigger. Names can repeat across tables,
// which is why each maps to a list.
std::vector<EnforcedForeignKey> trigger_foreign_keys(const model::Plan& plan,
                                                     const schema::Schema& schema) {
  std::vector<EnforcedForeignKey> found;
  // One pass over the schema for every name the triggers give, however many
  // triggers there are.
  std::map<std::string, std::vector<EnforcedForeignKey>, std::less<>> by_name;
  for (const model::Trigger& trigger : plan.triggers) {
    if (auto name = model::trigger_constraint(trigger)) by_name.try_emplace(std::string(*name));
  }
  if (by_name.empty()) return found;
  for (const auto& [key, relation] : schema.relations) {
    for (const schema::Constraint& constraint : relation.constraints) {
      if (constraint.kind != schema::ConstraintKind::foreign_key) continue;
      if (auto it = by_name.find(constraint.name); it != by_name.end()) {
        it->second.push_back({&relation, &constraint});
      }
    }
  }
  for (const model::Trigger& trigger : plan.triggers) {
    const std::optional<std::string_view> name = model::trigger_constraint(trigger);
    if (!name) continue;
    std::optional<EnforcedForeignKey> chosen;
    // The lookup needs no check against end, because the first loop entered every name that
    // trigger_constraint gives for these same triggers.
    for (const EnforcedForeignKey& candidate : by_name.find(*name)->second) {
      if (!trigger_may_enforce(schema, trigger, *candidate.relation, *candidate.constraint)) {
        continue;
      }
      // A partition's copy of its parent's key goes by the parent's name.
      if (!chosen || (chosen->relation->partition_of && !candidate.relation->partition_of)) {
        // The first match stands unless it lies on a partition and a later one does not; among
        // equals the earlier in the schema's order is kept.
        chosen = candidate;
      }
    }
    // Both ends' triggers, or those of several partitions, can lead to one key, which is listed
    // once, at the place of the first trigger that led to it.
    if (chosen && std::ranges::find(found, *chosen) == found.end()) found.push_back(*chosen);
  }
  return found;
}

const schema::Relation* node_relation(const schema::Schema& schema, const model::PlanNode& node) {
  if (!node.target || !node.target->name) return nullptr;
  const schema::Relation* relation =
      schema::find_relation(schema, node.target->schema, *node.target->name);
  // A plan reads a view's tables, never the view: a node named like one is
  // a subquery's alias.
  if (relation != nullptr && relation->view) return nullptr;
  return relation;
}

const schema::Index* node_index(const schema::Schema& schema, const model::PlanNode& node) {
  if (!node.target || !node.target->index) return nullptr;
  const schema::Relation* relation = node_relation(schema, node);
  if (relation == nullptr) return nullptr;
  return schema::find_index(*relation, *node.target->index);
}

// Follows partition_of upwards and returns the relation itself when it is no partition. If a
// parent is not in the schema, the topmost relation that was found is returned.
const schema::Relation& partition_root(const schema::Schema& schema,
                                       const schema::Relation& relation) {
  const schema::Relation* current = &relation;
  // A partition tree is as deep as the schema has relations at most; a
  // document that loops is cut off there.
  for (std::size_t depth = 0; depth < schema.relations.size() && current->partition_of; ++depth) {
    const auto parent = schema.relations.find(*current->partition_of);
    if (parent == schema.relations.end()) break;
    current = &parent->second;
  }
  return *current;
}

std::string create_index_statement(const schema::Relation& relation, std::string_view body) {
  // PostgreSQL refuses to build an index concurrently on a partitioned table, so the word is left
  // out there. The body is inserted as given and has to be valid SQL already.
  return fmt::format("create index {}on {} {};", relation.partitioned_by ? "" : "concurrently ",
                     sql_relation_name(relation.schema, relation.name), body);
}

std::set<const schema::Index*> plan_scanned_indexes(const model::Plan& plan,
                                                    const schema::Schema& schema) {
  std::set<const schema::Index*> scanned;
  for (const model::PlanNode& node : plan.nodes) {
    if (const schema::Index* index = node_index(schema, node)) scanned.insert(index);
    const schema::Relation* relation = node_relation(schema, node);
    if (relation == nullptr) continue;
    // In a bitmap scan the index is named by a child node that has no table of its own, so it is
    // looked up in the table of the parent. Children that name a table are passed over here, as
    // node_index handles them on their own turn.
    for (const model::NodeId child_id : node.children) {
      const model::PlanNode& child = plan.nodes[child_id];
      if (!child.target || !child.target->index || child.target->name) continue;
      if (const schema::Index* index = schema::find_index(*relation, *child.target->index)) {
        scanned.insert(index);
      }
    }
  }
  return scanned;
}

// The unit is chosen before rounding: 86399 seconds is just under a day and reads "24 hours",
// while 129600 is 1.5 days and reads "2 days". Comparing the rounded number with 1 keeps the
// singular right, so 4000 seconds gives "1 hour".
std::string format_age(std::int64_t seconds) {
  const double days = static_cast<double>(seconds) / 86400;
  const bool in_days = days >= 1;
  const double n = std::round(in_days ? days : days * 24);
  const std::string_view unit = in_days ? "day" : "hour";
  if (n == 1) return fmt::format("1 {}", unit);
  return fmt::format("{} {}s", util::format_fixed(n, 0), unit);
}

// Units step by 1024 and are chosen from the exact byte count: 1023 stays "1023 bytes", and 1536
// becomes "1.5 kB".
std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t KIB = 1024;
  constexpr std::uint64_t MIB = KIB * 1024;
  constexpr std::uint64_t GIB = MIB * 1024;
  const double value = static_cast<double>(bytes);
  if (bytes >= GIB) return util::format_fixed(value / GIB, 1) + " GB";
  if (bytes >= MIB) return util::format_fixed(value / MIB, 1) + " MB";
  if (bytes >= KIB) return util::format_fixed(value / KIB, 1) + " kB";
  return fmt::format("{} bytes", bytes);
}

}  // namespace trob::advise
