#include "util/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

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

}  // namespace trob::util
