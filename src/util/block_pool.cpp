#include "util/block_pool.h"

#include <new>
#include <utility>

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
  const std::lock_guard lock(mutex_);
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
  const std::lock_guard lock(mutex_);
  free_ = ::new (block) Free{free_};
  if (--taken_ == 0) release_carved();
}

void BlockPool::release_carved() noexcept {
  while (carved_ != nullptr) ::operator delete(std::exchange(carved_, carved_->next));
  free_ = nullptr;
  next_ = end_ = nullptr;
}

}  // namespace trob::util
