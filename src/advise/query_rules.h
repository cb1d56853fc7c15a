#pragma once

#include <span>

#include "advise/rule.h"

namespace trob::advise {

// The rules that read the query's shape, in id order.
std::span<const Rule* const> query_rules();

}  // namespace trob::advise
