#pragma once

#include <cstddef>
#include <mutex>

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

}  // namespace trob::util
