#pragma once

#include <span>

#include "advise/rule.h"

namespace trob::advise {

// The rules that read the plan alone, in id order.
std::span<const Rule* const> plan_rules();

}  // namespace trob::advise
