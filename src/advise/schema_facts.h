#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/plan.h"
#include "schema/schema.h"

namespace trob::advise {

// The schema's relations that the plan's nodes name, each once, in the order
// of their keys. Names the schema does not hold are left out.
std::vector<const schema::Relation*> plan_relations(std::span<const model::PlanNode> nodes,
                                                    const schema::Schema& schema);

// A foreign key that a trigger of the plan enforces, on the relation that
// holds it: the referencing one, which a delete or key update on the parent
// scans for each row.
struct EnforcedForeignKey {
  const schema::Relation* relation = nullptr;
  const schema::Constraint* constraint = nullptr;
  bool operator==(const EnforcedForeignKey&) const = default;
};

// Every foreign key the plan's triggers name ("Trigger for constraint …"),
// each once, in trigger order. The trigger's relation, where the plan gives
// one, is the referenced or the referencing table; a name that partitions
// share with their parent is the parent's.
std::vector<EnforcedForeignKey> trigger_foreign_keys(const model::Plan& plan,
                                                     const schema::Schema& schema);

// The relation a node reads, by its schema (when the plan gives one) and name
// compared by identifier rules; null when the schema does not hold it.
const schema::Relation* node_relation(const schema::Schema& schema, const model::PlanNode& node);

// The index a node scans, on the relation it reads; null when either is not
// in the schema. A bitmap index scan names no relation and finds nothing.
const schema::Index* node_index(const schema::Schema& schema, const model::PlanNode& node);

// The partitioned table at the top of the relation's partition tree, or the
// relation itself: an index made on a partitioned table reaches every
// partition, so that is where a proposal belongs.
const schema::Relation& partition_root(const schema::Schema& schema,
                                       const schema::Relation& relation);

// The statement that makes an index on the relation from the rest of its
// text ("(a, b)", "using gin (c)"): CONCURRENTLY, so that writes go on while
// it builds, except on a partitioned table, which refuses it.
std::string create_index_statement(const schema::Relation& relation, std::string_view body);

// The indexes the plan's nodes scan, on the relations they read. A bitmap
// index scan names only its index, so the heap scan above it gives the
// relation.
std::set<const schema::Index*> plan_scanned_indexes(const model::Plan& plan,
                                                    const schema::Schema& schema);

// A span of time as people say it: "3 days", "1 day", "2 hours", "0 hours".
std::string format_age(std::int64_t seconds);

// A byte count in binary units: "1.5 kB", "38.1 MB", "1.0 GB", "1023 bytes".
std::string format_size(std::uint64_t bytes);

}  // namespace trob::advise
