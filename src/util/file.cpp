#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace trob::util {

std::expected<std::string, int> read_all(int fd) {
  // The bytes go straight into the string. For a regular file it is sized
  // once, one byte beyond the file, so that the read which finds the end needs
  // no room of its own; a pipe grows it by doubling.
  std::size_t room = 1 << 16;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    room = static_cast<std::size_t>(info.st_size) + 1;
  }
  std::string content;
  int error = 0;
  while (true) {
    // The bytes are read into the new room directly, so nothing fills it first.
    const std::size_t size = content.size();
    const std::size_t grown = std::max(room, size * 2);
    content.resize_and_overwrite(grown, [&](char* data, std::size_t) {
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
    if (content.size() < grown) return content;
  }
}

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto content = read_all(fd);
  close(fd);
  return content;
}

}  // namespace trob::util
