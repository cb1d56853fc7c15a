#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trob::util {

// A regular file's bytes, mapped from the page cache: a large input read once
// takes neither a copy of itself nor the fresh memory a copy would fill.
//
// A mapped file can fault where a read would have failed (the file cut short
// by another process while it is mapped, a disk that fails): while a mapping
// is held, such a fault writes the message given to map() to standard error
// and ends the process with status 1, before anything else is written. One
// file is mapped at a time.
class MappedFile {
 public:
  // The file mapped whole; nothing when it is not a regular file, holds
  // fewer than `from` bytes, or cannot be mapped (the caller reads it
  // instead); the errno of the open, or EFBIG when it holds more than
  // `limit` bytes.
  static std::expected<std::optional<MappedFile>, int> map(const std::filesystem::path& path,
                                                           std::size_t from, std::size_t limit,
                                                           std::string fault_message);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data_, size_}; }

  // Lets the mapping go; bytes() is empty from then on.
  void release();

 private:
  MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}

  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Lets the pages of the mapping held before `at` go from the process's
// memory, as a reader that is done with them can: read again, they are
// mapped again from the page cache and read the same. Does nothing where no
// mapping holds `at`; cheap to call again with a place not much further on.
void let_mapped_pages_go_before(const char* at) noexcept;

}  // namespace trob::util
