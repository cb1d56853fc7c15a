#include "util/huge_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

namespace {

// Whether the heap was set to grow by more than it is asked for.
bool heap_padded = false;
// Whether large blocks were set to come from the heap alone.
bool mappings_off = false;

// Whether the process is held to an address space or a data segment of a
// fixed size (ulimit -v or -d): the heap's padding would take from it room
// that the work needs.
bool address_space_is_limited() {
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
  }
  return false;
}

}  // namespace

void prefer_huge_pages_for_heap(std::size_t input_size) {
#if defined(__GLIBC__)
  static bool asked = false;
  if (asked || input_size < (std::size_t{1} << 20)) return;
  asked = true;
  if (address_space_is_limited()) return;
  // Every growth of the heap from now on takes this much more than it needs,
  // and the heap is never trimmed below it.
  const std::size_t pad = std::min(input_size * 16, std::size_t{1} << 30);
  if (mallopt(M_TOP_PAD, static_cast<int>(pad)) == 0) return;
  heap_padded = true;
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
  // Mappings of their own go back to the system when freed, which a process
  // held to a fixed address space needs more than the pages saved.
  if (!address_space_is_limited() && mallopt(M_MMAP_MAX, 0) != 0) mappings_off = true;
#endif
}

bool undo_heap_tuning() {
#if defined(__GLIBC__)
  if (!heap_padded && !mappings_off) return false;
  // The C library's own defaults: no padding beyond 128 KiB, and large
  // blocks in mappings of their own, which take room wherever it is free.
  if (heap_padded) mallopt(M_TOP_PAD, 128 << 10);
  if (mappings_off) mallopt(M_MMAP_MAX, 65536);
  heap_padded = false;
  mappings_off = false;
  malloc_trim(0);
  return true;
#else
  return false;
#endif
}

void give_back_freed_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace trob::util
