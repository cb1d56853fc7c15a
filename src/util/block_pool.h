#pragma once

#include <cstddef>
#include <mutex>
#include <new>

namespace trob::util {

// Blocks of one size carved from large ones, for a record that a plan holds
// hundreds of thousands of: the allocator's own header and rounding come to
// a quarter of a 48-byte record. A freed block is taken again for the next,
// and once every block is back the large ones go back to the allocator, so
// that a plan let go leaves nothing behind. Safe from any thread; every
// block goes back before the pool does.
class BlockPool {
 public:
  BlockPool(std::size_t size, std::size_t alignment);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  void* take();
  void give_back(void* block) noexcept;

 private:
  struct Free {
    Free* next;
  };
  // The start of each large block, before the blocks carved from it.
  struct Carved {
    Carved* next;
  };

  void release_carved() noexcept;

  std::size_t size_;
  std::size_t header_;
  std::mutex mutex_;
  Free* free_ = nullptr;
  Carved* carved_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t taken_ = 0;
};

// The pool of a record type's blocks, for its class-wide operator new and
// delete. Never destroyed: a plan held in a static may outlive any other
// static.
template <typename T>
BlockPool& blocks_of() {
  static auto* const pool = new BlockPool(sizeof(T), alignof(T));
  return *pool;
}

// A record's operator new and delete, taking its blocks from its pool; a
// derived type of another size goes to the allocator.
template <typename T>
void* take_block(std::size_t size) {
  return size == sizeof(T) ? blocks_of<T>().take() : ::operator new(size);
}

template <typename T>
void give_back_block(void* block, std::size_t size) noexcept {
  if (size == sizeof(T)) {
    blocks_of<T>().give_back(block);
  } else {
    ::operator delete(block);
  }
}

// Blocks of a few bytes to a few dozen, such as the texts a plan holds
// hundreds of thousands of, from pools of sizes in steps of 16 bytes: the
// allocator would add its header and its rounding to each, about half again
// the room of a short text. A larger block comes from the allocator. A block
// goes back with the size it was taken with.
void* take_small_block(std::size_t size);
void give_back_small_block(void* block, std::size_t size) noexcept;

}  // namespace trob::util
