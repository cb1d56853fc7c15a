#include "util/mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace trob::util {

namespace {

// What a fault on the mapping writes, and where the mapping is; the handler
// reads only these, so they are set before it is installed.
std::array<char, 4096> fault_text{};
std::size_t fault_size = 0;
const char* mapped_begin = nullptr;
const char* mapped_end = nullptr;
// Where the pages still mapped begin.
const char* kept_from = nullptr;
bool mapped = false;
struct sigaction before {};

extern "C" void on_mapping_fault(int signal, siginfo_t* info, void*) {
  const auto* at = static_cast<const char*>(info->si_addr);
  if (at < mapped_begin || at >= mapped_end) {
    // Not the mapping's fault: it ends the process as it would have.
    sigaction(signal, &before, nullptr);
    raise(signal);
    return;
  }
  const char* text = fault_text.data();
  std::size_t left = fault_size;
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, text, left);
    if (n > 0) {
      text += n;
      left -= static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      break;
    }
  }
  _exit(1);
}

}  // namespace

std::expected<std::optional<MappedFile>, int> MappedFile::map(const std::filesystem::path& path,
                                                              std::size_t from, std::size_t limit,
                                                              std::string fault_message) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    return std::unexpected(error);
  }
  const auto size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  if (S_ISREG(info.st_mode) && size > limit) {
    close(fd);
    return std::unexpected(EFBIG);
  }
  if (mapped || !S_ISREG(info.st_mode) || size < from || size == 0) {
    close(fd);
    return std::nullopt;
  }
  fault_size = std::min(fault_message.size(), fault_text.size());
  std::copy_n(fault_message.data(), fault_size, fault_text.data());
  // The pages are mapped at once: they are in the page cache, as a file just
  // written or read is, and one call maps them all.
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  if (data == MAP_FAILED) return std::nullopt;
  mapped_begin = static_cast<const char*>(data);
  mapped_end = mapped_begin + size;
  struct sigaction on_fault {};
  on_fault.sa_sigaction = on_mapping_fault;
  on_fault.sa_flags = SA_SIGINFO;
  sigemptyset(&on_fault.sa_mask);
  if (sigaction(SIGBUS, &on_fault, &before) != 0) {
    munmap(data, size);
    return std::nullopt;
  }
  madvise(data, size, MADV_SEQUENTIAL);
  kept_from = mapped_begin;
  mapped = true;
  return MappedFile(static_cast<const char*>(data), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
  if (data_ == nullptr) return;
  sigaction(SIGBUS, &before, nullptr);
  munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  mapped = false;
}

void let_mapped_pages_go_before(const char* at) noexcept {
  if (!mapped || at <= kept_from || at > mapped_end) return;
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // The mapping begins on a page; only whole pages before `at` go.
  const auto* end =
      reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(at) & ~(page - 1));
  if (end <= kept_from) return;
  madvise(const_cast<char*>(kept_from), static_cast<std::size_t>(end - kept_from), MADV_DONTNEED);
  kept_from = end;
}

}  // namespace trob::util
