#include "util/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "util/huge_pages.h"

namespace trob::util {

std::string too_large_text(std::string_view subject, std::size_t bound, std::string_view kind) {
  const std::size_t mebibyte = std::size_t{1} << 20;
  const auto size = bound % mebibyte == 0 ? fmt::format("{} MiB", bound / mebibyte)
                                          : fmt::format("{} bytes", bound);
  return fmt::format("{} holds more than {}, the most trob reads as {}", subject, size, kind);
}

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
    if (content.size() < grown) return content;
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
