#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace trob::util {

// The largest inputs trob reads. Real ones are far smaller (a plan of
// thousands of nodes, printed with every option, runs to a few megabytes);
// the bounds keep a wrong file or an endless stream from taking the memory.
inline constexpr std::size_t MAX_PLAN_BYTES = std::size_t{128} << 20;
inline constexpr std::size_t MAX_QUERY_BYTES = std::size_t{16} << 20;

// Why an input past its bound was not read: "the file holds more than 16 MiB,
// the most trob reads as a query" for the subject "the file" and the kind
// "a query".
std::string too_large_text(std::string_view subject, std::size_t bound, std::string_view kind);

// Everything left to read on a file descriptor; the error is the errno that
// stopped the reading, EFBIG when there is more than `limit` bytes.
std::expected<std::string, int> read_all(
    int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// A whole file, as bytes; the error is the errno of the open or the read,
// EFBIG when the file holds more than `limit` bytes.
std::expected<std::string, int> read_file_bytes(
    const std::filesystem::path& path, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace trob::util
