#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "advise/rule.h"
#include "schema/schema.h"

namespace trob::advise {

// The rules that read a snapshot's measured statistics, in id order.
std::span<const Rule* const> statistics_rules();

// How long before the snapshot a table was last analyzed ("3 days ago"), or
// "never". When the snapshot cannot say (no collection time, or one before the
// analysis), the age is taken at `now_unix_seconds` instead.
std::string last_analyzed_text(const schema::RelationStats& stats,
                               const schema::SchemaSource& source, std::int64_t now_unix_seconds);

}  // namespace trob::advise
