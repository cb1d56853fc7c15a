/*
 * Gives each distinct text a number, the index at which its view was appended. Both lookup and
 * insertion first compare against the text after the last one met, and only when that fails do
 * they hash and probe the slot arrays. A new text then takes the free slot the probe ended on, and
 * its view points into the input or into a block owned here. Growth rebuilds the slots from the
 * texts, so numbers never change.
 */
#include "anonymize/value_table.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "util/huge_pages.h"

namespace trob::anonymize {

namespace {

constexpr std::size_t FIRST_BLOCK_BYTES = std::size_t{64} << 10;
constexpr std::size_t LAST_BLOCK_BYTES = std::size_t{64} << 20;

std::uint64_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The set high bit keeps a tag from ever being 0, the mark of a free slot: a hash of 0 gives 0x80.
std::uint8_t tag_of(std::uint64_t hash) { return static_cast<std::uint8_t>((hash >> 57) | 0x80); }

}  // namespace

// Needs a table that has slots, their count a power of two for the mask to wrap. The probe ends
// because at least half of the slots are free.
std::size_t ValueTable::slot_of(std::string_view text, std::uint64_t hash) const {
  const std::uint8_t tag = tag_of(hash);
  const std::size_t mask = tags_.size() - 1;
  std::size_t at = hash & mask;
  for (; tags_[at] != 0; at = (at + 1) & mask) {
    if (tags_[at] == tag && texts_[numbers_[at]] == text) break;
  }
  return at;
}

std::uint32_t ValueTable::find(std::string_view text) const {
  if (next_guess_ < texts_.size() && texts_[next_guess_] == text) return next_guess_++;
  if (tags_.empty()) return ABSENT;
  const std::size_t at = slot_of(text, hash_of(text));
  if (tags_[at] == 0) return ABSENT;
  next_guess_ = numbers_[at] + 1;
  return numbers_[at];
}

void ValueTable::reserve(std::size_t count) {
  // A count of 100 asks for 200 slots and gets 256.
  std::size_t slots = 64;
  while (slots < count * 2) slots *= 2;
  if (slots > tags_.size()) rehash(slots);
}

void ValueTable::add(std::string_view text) {
  if (text.empty()) return;
  if (next_guess_ < texts_.size() && texts_[next_guess_] == text) {
    ++next_guess_;
    return;
  }
  // Comes before the probe, since a rehash moves the slots. With 64 slots the 32nd text still fits
  // and the 33rd doubles them.
  if ((texts_.size() + 1) * 2 > tags_.size()) rehash(std::max<std::size_t>(64, tags_.size() * 2));
  const std::uint64_t hash = hash_of(text);
  const std::size_t at = slot_of(text, hash);
  if (tags_[at] != 0) {
    next_guess_ = numbers_[at] + 1;
    return;
  }
  const auto number = static_cast<std::uint32_t>(texts_.size());
  tags_[at] = tag_of(hash);
  numbers_[at] = number;
  texts_.push_back(kept(text));
  next_guess_ = number + 1;
}

// A view of the input stays valid as long as the table; any other text is
// copied into the table's blocks.
std::string_view ValueTable::kept(std::string_view text) {
  // std::less orders pointers into unrelated buffers, which the built-in < does not promise.
  const std::less<const char*> before;
  if (!before(text.data(), input_.data()) &&
      !before(input_.data() + input_.size(), text.data() + text.size())) {
    return text;
  }
  if (text.size() > block_left_) {
    block_bytes_ = std::clamp(block_bytes_ * 2, FIRST_BLOCK_BYTES, LAST_BLOCK_BYTES);
    // A text longer than the block size gets a block of its own length. Filled blocks stay where
    // they are, so earlier views hold.
    const std::size_t bytes = std::max(block_bytes_, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    block_free_ = blocks_.back().get();
    block_left_ = bytes;
    util::prefer_huge_pages(block_free_, bytes);
  }
  std::memcpy(block_free_, text.data(), text.size());
  const std::string_view copy(block_free_, text.size());
  block_free_ += text.size();
  block_left_ -= text.size();
  return copy;
}

// Takes `slots` slots, and room for as many texts as they may hold.
void ValueTable::rehash(std::size_t slots) {
  std::vector<std::uint8_t> tags;
  util::reserve_preferring_huge_pages(tags, slots);
  tags.resize(slots, 0);
  auto numbers = std::make_unique_for_overwrite<std::uint32_t[]>(slots);
  util::prefer_huge_pages(numbers.get(), slots * sizeof(std::uint32_t));
  const std::size_t mask = slots - 1;
  // The texts are distinct, so the first free slot will do without comparing.
  for (std::uint32_t number = 0; number < texts_.size(); ++number) {
    const std::uint64_t hash = hash_of(texts_[number]);
    std::size_t at = hash & mask;
    while (tags[at] != 0) at = (at + 1) & mask;
    tags[at] = tag_of(hash);
    numbers[at] = number;
  }
  tags_ = std::move(tags);
  numbers_ = std::move(numbers);
  std::vector<std::string_view> texts;
  util::reserve_preferring_huge_pages(texts, slots / 2);
  texts.assign(texts_.begin(), texts_.end());
  texts_ = std::move(texts);
}

}  // namespace trob::anonymize
