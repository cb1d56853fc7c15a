#pragma once

#include <cstddef>
#include <mutex>

namespace trob::util {

// Blocks of one size carved from large ones, for a record that a plan holds
// hundreds of thousands of: the allocator's own header and rounding come to
// a quarter of a 48-byte record. A freed block is taken again for the next;
// the large ones are kept until the process ends. Safe from any thread.
class BlockPool {
 public:
  BlockPool(std::size_t size, std::size_t alignment);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  void* take();
  void give_back(void* block) noexcept;

 private:
  struct Free {
    Free* next;
  };

  std::size_t size_;
  std::mutex mutex_;
  Free* free_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace trob::util
