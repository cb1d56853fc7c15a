#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/plan.h"

namespace trob::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first NUL bytes into at most `count` pieces; the last
// piece keeps any further NUL bytes. Targets that take several texts (a plan
// and its query, say) read them this way, so one file holds them all.
std::vector<std::string_view> split_at_nul(std::string_view data, std::size_t count);

// Reports a broken property on standard error and aborts, which the fuzzer
// records as a crash with the input that caused it.
[[noreturn]] void fail(std::string_view property, std::string_view detail = {});

inline void require(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) fail(property, detail);
}

// What every reader promises of a plan it returns: node 0 is the root, ids
// run in pre-order, parents and children agree, every id is in range, and
// every text is UTF-8.
void check_plan_shape(const model::Plan& plan);

// Valid UTF-8 is all the command ever passes on, so it is all the targets
// look at.
bool readable_text(std::string_view text);

}  // namespace trob::fuzz
