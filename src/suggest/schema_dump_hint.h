#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/plan.h"
#include "util/compact_text.h"
#include "util/json_writer.h"

namespace trob::suggest {

// What to run to fetch the schema behind a plan when none was given.
struct SchemaDumpHint {
  // Never empty: the node that first read each relation, in order of first
  // appearance. Each relation's text, in the form pg_dump's -t takes, is made
  // from its node as it is written (`relation_pattern`): a plan of many
  // partitions would hold them all again, and the report shows none.
  std::vector<model::NodeId> relation_nodes;
  std::string command;
  // Every scan that contributed a relation named its schema.
  bool schema_qualified = true;
  std::vector<std::string> likely_partition_parents;
  bool operator==(const SchemaDumpHint&) const = default;
};

// Absent when the plan reads no relation.
std::optional<SchemaDumpHint> build_schema_dump_hint(const model::Plan& plan);

// An identifier as pg_dump's -t expects it: bare when it is plain lower-case
// ASCII, else double-quoted with inner double quotes doubled.
std::string quote_identifier(std::string_view text);

// Null when absent.
// A relation's text in the form pg_dump's -t takes, in `out` (cleared
// first), from a node of the hint's `relation_nodes`.
void relation_pattern(std::string& out, const model::Plan& plan, model::NodeId node);

// `plan` is the plan the hint was built from.
void serialize_schema_dump_hint(util::JsonWriter& out, const model::Plan& plan,
                                const std::optional<SchemaDumpHint>& hint);

}  // namespace trob::suggest
