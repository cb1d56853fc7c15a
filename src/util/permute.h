#pragma once

#include <utility>
#include <vector>

namespace trob::util {

// Puts the items in the order given: position i takes the item that stood at
// order[i]. Each cycle of the permutation is walked once, so that every item
// moves once (the first of a cycle twice) and no second list of items is
// made. `order` must hold each position once; it is left as 0, 1, 2, ...
template <typename Item, typename Index>
void apply_order(std::vector<Item>& items, std::vector<Index>& order) {
  for (Index start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    Item held = std::move(items[start]);
    Index at = start;
    while (order[at] != start) {
      const Index from = order[at];
      items[at] = std::move(items[from]);
      order[at] = at;
      at = from;
    }
    items[at] = std::move(held);
    order[at] = at;
  }
}

}  // namespace trob::util
