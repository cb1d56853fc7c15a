#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace trob::util {

// Numbers the distinct keys of a sequence 0, 1, 2, ... in the order they are
// first met. It holds no keys: the caller keeps them, indexed by number, and
// says whether a number's key equals the one at hand. A plan of many nodes
// groups them by relation or type in one table of two words a slot, instead
// of one heap node a key and a copy of every key text.
class FirstSeenIndex {
 public:
  // Room for `at_most` keys without growing. The table is taken zeroed from
  // calloc, which hands out fresh pages without writing them, so a table
  // sized for every node having its own key costs only the pages that the
  // keys actually met land in.
  explicit FirstSeenIndex(std::size_t at_most) { allocate(capacity_for(at_most)); }

  // The number of the key whose hash this is, if `same(number)` finds it
  // numbered already; else the next number, now taken. The flag says which.
  template <typename Same>
  std::pair<std::uint32_t, bool> insert(std::size_t hash, Same same) {
    if (2 * (std::size_t{size_} + 1) > capacity_) grow();
    const auto h = fold(hash);
    const std::size_t mask = capacity_ - 1;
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
    std::uint32_t number_plus_one;
    std::uint32_t hash;
  };
  struct Free {
    void operator()(Slot* slots) const { std::free(slots); }
  };

  // A power of two, at least twice the keys, so probes stay short.
  static std::size_t capacity_for(std::size_t keys) {
    std::size_t capacity = 16;
    while (capacity < 2 * keys) capacity *= 2;
    return capacity;
  }

  // Both halves count, so a hash whose variety lies in its high bits still
  // spreads over the table.
  static std::uint32_t fold(std::size_t hash) {
    return static_cast<std::uint32_t>(hash ^ (static_cast<std::uint64_t>(hash) >> 32));
  }

  void allocate(std::size_t capacity) {
    // An all-zero Slot is an empty one.
    slots_.reset(static_cast<Slot*>(std::calloc(capacity, sizeof(Slot))));
    if (!slots_) throw std::bad_alloc();
    capacity_ = capacity;
  }

  // Only when more keys came than announced. A slot keeps its folded hash, so
  // no key is asked for.
  void grow() {
    std::unique_ptr<Slot[], Free> old = std::move(slots_);
    const std::size_t old_capacity = capacity_;
    allocate(2 * old_capacity);
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = 0; i < old_capacity; ++i) {
      const Slot& slot = old[i];
      if (slot.number_plus_one == 0) continue;
      std::size_t at = slot.hash & mask;
      while (slots_[at].number_plus_one != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::unique_ptr<Slot[], Free> slots_;
  std::size_t capacity_ = 0;
  std::uint32_t size_ = 0;
};

}  // namespace trob::util
