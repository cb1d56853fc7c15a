#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace trob::util {

// Numbers the distinct keys of a sequence 0, 1, 2, ... in the order they are
// first met. It holds no keys: the caller keeps them, indexed by number, and
// says whether a number's key equals the one at hand. A plan of many nodes
// groups them by relation or type in one table of two words a key, instead
// of one heap node a key and a copy of every key text.
class FirstSeenIndex {
 public:
  // The number of the key whose hash this is, if `same(number)` finds it
  // numbered already; else the next number, now taken. The flag says which.
  template <typename Same>
  std::pair<std::uint32_t, bool> insert(std::size_t hash, Same same) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    const auto h = fold(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.number_plus_one == 0) {
        slot = {size_ + 1, h};
        return {size_++, true};
      }
      if (slot.hash == h && same(slot.number_plus_one - 1))
        return {slot.number_plus_one - 1, false};
    }
  }

  // How many distinct keys were met.
  std::uint32_t size() const { return size_; }

 private:
  struct Slot {
    std::uint32_t number_plus_one = 0;
    std::uint32_t hash = 0;
  };

  // Both halves count, so a hash whose variety lies in its high bits still
  // spreads over the table.
  static std::uint32_t fold(std::size_t hash) {
    return static_cast<std::uint32_t>(hash ^ (static_cast<std::uint64_t>(hash) >> 32));
  }

  // Doubles the table; a slot keeps its folded hash, so no key is asked for.
  void grow() {
    std::vector<Slot> old =
        std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 16 : 2 * slots_.size()));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.number_plus_one == 0) continue;
      std::size_t at = slot.hash & mask;
      while (slots_[at].number_plus_one != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::uint32_t size_ = 0;
};

}  // namespace trob::util
