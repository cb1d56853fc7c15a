#pragma once

#include <span>
#include <string>
#include <vector>

#include "advise/rule.h"
#include "model/plan.h"

namespace trob::advise {

// The rules that hold the plan against a loaded schema, in id order.
std::span<const Rule* const> schema_rules();

// The relation name of every node that reads one, in node id order, exactly as
// the plan writes it (no schema part); a table read by several nodes appears
// once per node.
std::vector<std::string> collect_node_relation_names(std::span<const model::PlanNode> nodes);

}  // namespace trob::advise
