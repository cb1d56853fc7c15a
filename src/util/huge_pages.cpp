#include "util/huge_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace trob::util {

void prefer_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  // Below a few huge pages the faults saved are not worth a system call.
  if (size < 4 * huge) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (start + size) & ~(huge - 1);
  if (end <= begin) return;
  // A refusal (no such support, an odd mapping) leaves ordinary pages, which is fine.
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void prefer_huge_pages_for_heap(std::size_t input_size) {
#if defined(__GLIBC__)
  static bool asked = false;
  if (asked || input_size < (std::size_t{1} << 20)) return;
  asked = true;
  // Every growth of the heap from now on takes this much more than it needs,
  // and the heap is never trimmed below it.
  const std::size_t pad = std::min(input_size * 16, std::size_t{1} << 30);
  if (mallopt(M_TOP_PAD, static_cast<int>(pad)) == 0) return;
  // Blocks small enough to come from the heap are taken until it grows.
  auto* const before = static_cast<char*>(sbrk(0));
  constexpr std::size_t block = std::size_t{64} << 10;
  std::array<void*, 64> blocks{};
  std::size_t taken = 0;
  while (taken < blocks.size() && static_cast<char*>(sbrk(0)) == before) {
    blocks[taken] = std::malloc(block);
    if (blocks[taken] == nullptr) break;
    ++taken;
  }
  for (std::size_t i = 0; i < taken; ++i) std::free(blocks[i]);
  auto* const after = static_cast<char*>(sbrk(0));
  if (after > before) prefer_huge_pages(before, static_cast<std::size_t>(after - before));
#else
  (void)input_size;
#endif
}

void take_large_blocks_from_heap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_MAX, 0);
#endif
}

void give_back_freed_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace trob::util
