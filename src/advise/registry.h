#pragma once

#include <span>
#include <string_view>

#include "advise/rule.h"

namespace trob::advise {

// Every rule of the catalogue, sorted by id (bytewise); built on first use and
// never changed.
std::span<const Rule* const> rule_registry();

// The registered rule with this id, or null.
const Rule* find_rule(std::string_view id);

}  // namespace trob::advise
