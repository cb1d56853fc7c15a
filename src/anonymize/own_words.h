#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "model/plan.h"

namespace trob::anonymize {

// A byte range [begin, end) of a plan text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// Where the text holds EXPLAIN's own words rather than the user's: keys, node
// types, summary labels and the values of keys that only take fixed words
// ("Node Type": "Index Scan"). A quoted column may be named like any of them
// ("Name", "Index"), and renaming these would leave a text that no longer
// reads as the same plan. Ascending and without overlaps.
std::vector<Span> explain_own_words(std::string_view text, model::SourceFormat format);

// The "Key: value" lines of a text plan with one of `keys`, paste marks set
// aside, each as it stands, also where a key repeats ("Hash Key" once per
// grouping set).
struct TextProperty {
  std::string_view key;
  std::string_view value;
};
std::vector<TextProperty> text_properties(std::string_view text,
                                          std::span<const std::string_view> keys);

}  // namespace trob::anonymize
