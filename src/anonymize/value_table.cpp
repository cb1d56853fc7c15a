#include "anonymize/value_table.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace trob::anonymize {

namespace {

constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;

std::uint64_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::uint64_t slot_of(std::uint64_t hash, std::uint32_t number) {
  return (hash & 0xFFFFFFFF00000000U) | (std::uint64_t{number} + 1);
}

}  // namespace

std::uint32_t ValueTable::find(std::string_view text) const {
  if (slots_.empty()) return ABSENT;
  const std::uint64_t hash = hash_of(text);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return ABSENT;
    if ((slot ^ hash) >> 32 != 0) continue;
    const auto number = static_cast<std::uint32_t>((slot & 0xFFFFFFFFU) - 1);
    if (texts_[number] == text) return number;
  }
}

void ValueTable::add(std::string_view text) {
  if (text.empty()) return;
  if ((texts_.size() + 1) * 2 > slots_.size()) grow();
  const std::uint64_t hash = hash_of(text);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  for (; slots_[at] != 0; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if ((slot ^ hash) >> 32 == 0 && texts_[(slot & 0xFFFFFFFFU) - 1] == text) return;
  }
  slots_[at] = slot_of(hash, static_cast<std::uint32_t>(texts_.size()));
  texts_.push_back(kept(text));
}

// A view of the input stays valid as long as the table; any other text is
// copied into the table's blocks.
std::string_view ValueTable::kept(std::string_view text) {
  const std::less<const char*> before;
  if (!before(text.data(), input_.data()) &&
      !before(input_.data() + input_.size(), text.data() + text.size())) {
    return text;
  }
  if (text.size() > block_left_) {
    const std::size_t bytes = std::max(BLOCK_BYTES, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    block_free_ = blocks_.back().get();
    block_left_ = bytes;
  }
  std::memcpy(block_free_, text.data(), text.size());
  const std::string_view copy(block_free_, text.size());
  block_free_ += text.size();
  block_left_ -= text.size();
  return copy;
}

void ValueTable::grow() {
  slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint32_t number = 0; number < texts_.size(); ++number) {
    const std::uint64_t hash = hash_of(texts_[number]);
    std::size_t at = hash & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot_of(hash, number);
  }
}

}  // namespace trob::anonymize
