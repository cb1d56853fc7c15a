#include "advise/registry.h"

#include <algorithm>
#include <vector>

#include "advise/plan_rules.h"
#include "advise/query_rules.h"
#include "advise/schema_rules.h"
#include "advise/statistics_rules.h"

namespace trob::advise {

std::span<const Rule* const> rule_registry() {
  // Built once, on first use, by whichever caller comes first; the static
  // initialisation is thread-safe, and nothing changes it afterwards.
  static const std::vector<const Rule*> rules = [] {
    std::vector<const Rule*> all;
    for (const Rule* rule : plan_rules()) all.push_back(rule);
    for (const Rule* rule : query_rules()) all.push_back(rule);
    for (const Rule* rule : schema_rules()) all.push_back(rule);
    for (const Rule* rule : statistics_rules()) all.push_back(rule);
    std::ranges::stable_sort(all, {}, [](const Rule* rule) { return rule->id(); });
    return all;
  }();
  return rules;
}

const Rule* find_rule(std::string_view id) {
  for (const Rule* rule : rule_registry()) {
    if (rule->id() == id) return rule;
  }
  return nullptr;
}

}  // namespace trob::advise
