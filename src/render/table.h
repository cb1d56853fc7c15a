#pragma once

#include <string>
#include <vector>

#include "derive/metrics.h"
#include "model/plan.h"
#include "render/analysis.h"

namespace trob::render {

struct TableRowKey {
  model::NodeId id = 0;
  const derive::NodeMetrics* metrics = nullptr;
};

// Every node in pre-order, paired with its metrics.
std::vector<TableRowKey> table_row_keys(const Analysis& analysis);

// Costliest first (no exclusive time counts as 0, NaN above every number),
// equal times by ascending id.
bool table_row_order(const TableRowKey& a, const TableRowKey& b);

// Header line, dash line and one right-aligned line per node.
std::string render_table(const Analysis& analysis);
// The same, appended to `out`.
void append_table(std::string& out, const Analysis& analysis);

}  // namespace trob::render
