#include "util/block_pool.h"

#include <cstddef>
#include <new>
#include <utility>

#include "util/only_thread.h"

namespace trob::util {

namespace {

// Large enough that carving is nearly all a take costs, small enough that a
// plan of a few nodes leaves little of it unused.
constexpr std::size_t kCarvedBytes = std::size_t{64} << 10;

}  // namespace

BlockPool::BlockPool(std::size_t size, std::size_t alignment) {
  if (size < sizeof(Free)) size = sizeof(Free);
  if (alignment < alignof(Free)) alignment = alignof(Free);
  size_ = (size + alignment - 1) / alignment * alignment;
  header_ = (sizeof(Carved) + alignment - 1) / alignment * alignment;
}

BlockPool::~BlockPool() { release_carved(); }

void* BlockPool::take() {
#if defined(__SANITIZE_ADDRESS__)
  // Each block on its own, so that the sanitizer sees every use of one.
  return ::operator new(size_);
#endif
  const LockUnlessAlone lock(mutex_);
  if (free_ != nullptr) {
    ++taken_;
    return std::exchange(free_, free_->next);
  }
  if (static_cast<std::size_t>(end_ - next_) < size_) {
    // What is left of the last large block is too small for one; it stays unused.
    char* const carved = static_cast<char*>(::operator new(kCarvedBytes));
    carved_ = ::new (carved) Carved{carved_};
    next_ = carved + header_;
    end_ = next_ + (kCarvedBytes - header_) / size_ * size_;
  }
  // Counted once it cannot fail, so that a refused allocation leaves the count true.
  ++taken_;
  return std::exchange(next_, next_ + size_);
}

void BlockPool::give_back(void* block) noexcept {
  if (block == nullptr) return;
#if defined(__SANITIZE_ADDRESS__)
  ::operator delete(block);
  return;
#endif
  const LockUnlessAlone lock(mutex_);
  free_ = ::new (block) Free{free_};
  if (--taken_ == 0) release_carved();
}

void BlockPool::release_carved() noexcept {
  while (carved_ != nullptr) ::operator delete(std::exchange(carved_, carved_->next));
  free_ = nullptr;
  next_ = end_ = nullptr;
}

namespace {

constexpr std::size_t kSmallStep = 16;
constexpr std::size_t kSmallClasses = 8;

// The pool of each size; never destroyed, as a text held in a static may
// outlive any other static.
BlockPool& small_pool(std::size_t size_class) {
  static BlockPool* const pools[kSmallClasses] = {
      new BlockPool(1 * kSmallStep, alignof(std::max_align_t)),
      new BlockPool(2 * kSmallStep, alignof(std::max_align_t)),
      new BlockPool(3 * kSmallStep, alignof(std::max_align_t)),
      new BlockPool(4 * kSmallStep, alignof(std::max_align_t)),
      new BlockPool(5 * kSmallStep, alignof(std::max_align_t)),
      new BlockPool(6 * kSmallStep, alignof(std::max_align_t)),
      new BlockPool(7 * kSmallStep, alignof(std::max_align_t)),
      new BlockPool(8 * kSmallStep, alignof(std::max_align_t)),
  };
  return *pools[size_class];
}

}  // namespace

void* take_small_block(std::size_t size) {
  if (size == 0 || size > kSmallClasses * kSmallStep) return ::operator new(size);
  return small_pool((size - 1) / kSmallStep).take();
}

void give_back_small_block(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (size == 0 || size > kSmallClasses * kSmallStep) {
    ::operator delete(block);
    return;
  }
  small_pool((size - 1) / kSmallStep).give_back(block);
}

}  // namespace trob::util
