#include "advise/schema_facts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "advise/schema_rules.h"
#include "schema/lookups.h"
#include "util/number.h"

namespace trob::advise {

std::vector<const schema::Relation*> plan_relations(std::span<const model::PlanNode> nodes,
                                                    const schema::Schema& schema) {
  std::vector<std::string> names = collect_node_relation_names(nodes);
  std::ranges::sort(names);
  const auto [first, last] = std::ranges::unique(names);
  names.erase(first, last);
  std::vector<const schema::Relation*> relations;
  for (const std::string& name : names) {
    if (const schema::Relation* relation = schema::find_relation(schema, name)) {
      relations.push_back(relation);
    }
  }
  return relations;
}

std::string format_age(std::int64_t seconds) {
  const double days = static_cast<double>(seconds) / 86400;
  const bool in_days = days >= 1;
  const double n = std::round(in_days ? days : days * 24);
  const std::string_view unit = in_days ? "day" : "hour";
  if (n == 1) return fmt::format("1 {}", unit);
  return fmt::format("{} {}s", util::format_fixed(n, 0), unit);
}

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
