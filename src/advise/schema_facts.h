#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/plan.h"
#include "schema/schema.h"

namespace trob::advise {

// The schema's relations that the plan's nodes name, in the bytewise order of
// the names as the plan writes them, each distinct name once. Names the
// schema does not hold are left out; two names that differ only in letter
// case resolve to the same relation and bring it twice.
std::vector<const schema::Relation*> plan_relations(std::span<const model::PlanNode> nodes,
                                                    const schema::Schema& schema);

// A span of time as people say it: "3 days", "1 day", "2 hours", "0 hours".
std::string format_age(std::int64_t seconds);

// A byte count in binary units: "1.5 kB", "38.1 MB", "1.0 GB", "1023 bytes".
std::string format_size(std::uint64_t bytes);

}  // namespace trob::advise
