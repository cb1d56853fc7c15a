#include "util/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "util/huge_pages.h"

namespace trob::util {

std::string too_large_text(std::string_view subject, std::size_t bound, std::string_view kind) {
  const std::size_t mebibyte = std::size_t{1} << 20;
  const auto size = bound % mebibyte == 0 ? fmt::format("{} MiB", bound / mebibyte)
                                          : fmt::format("{} bytes", bound);
  return fmt::format("{} holds more than {}, the most trob reads as {}", subject, size, kind);
}

namespace {

// The C library takes the room for small allocations from the heap by moving
// the program break a little at a time, and the kernel backs it with 4 KB
// pages, each a fault when first touched. The plan read from a large input
// fills such a heap with its strings and records, up to about ten times the
// input's size for a dense text plan, and those faults cost more than the work
// done in them. The heap is made to grow at once by more than that, and the
// room asked for in huge pages; what is never touched costs nothing. Only a
// hint again: where the C library or the kernel does otherwise, the heap stays
// as it was.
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

}  // namespace

std::expected<std::string, int> read_all(int fd, std::size_t limit) {
  // The bytes go straight into the string. For a regular file it is sized
  // once, one byte beyond the file, so that the read which finds the end needs
  // no room of its own; a pipe grows it by doubling.
  std::size_t room = 1 << 16;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    // A regular file too large is refused before any of it is read.
    if (static_cast<std::uintmax_t>(info.st_size) > limit) return std::unexpected(EFBIG);
    room = static_cast<std::size_t>(info.st_size) + 1;
  }
  // One byte past the bound is enough to know that the input goes beyond it.
  const std::size_t most = limit == SIZE_MAX ? limit : limit + 1;
  std::string content;
  int error = 0;
  while (true) {
    // The bytes are read into the new room directly, so nothing fills it first.
    const std::size_t size = content.size();
    const std::size_t grown = std::min(std::max(room, size * 2), most);
    content.resize_and_overwrite(grown, [&](char* data, std::size_t) {
      // Each ordinary page of a large input costs a fault when the read first
      // fills it and again when it is first read; huge pages cut both.
      prefer_huge_pages(data + size, grown - size);
      std::size_t end = size;
      while (end < grown) {
        const ssize_t n = read(fd, data + end, grown - end);
        if (n > 0) {
          end += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
          if (n < 0) error = errno;
          break;
        }
      }
      return end;
    });
    if (error != 0) return std::unexpected(error);
    // A pipe, or a file that grows while it is read, stops at the bound.
    if (content.size() > limit) return std::unexpected(EFBIG);
    if (content.size() < grown) {
      // Asked for once the input has its own room, which would otherwise be
      // taken from the grown heap.
      prefer_huge_pages_for_heap(content.size());
      return content;
    }
  }
}

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path,
                                                std::size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto content = read_all(fd, limit);
  close(fd);
  return content;
}

}  // namespace trob::util
