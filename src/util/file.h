#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace trob::util {

// Everything left to read on a file descriptor; the error is the errno that
// stopped the reading.
std::expected<std::string, int> read_all(int fd);

// A whole file, as bytes; the error is the errno of the open or the read.
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path);

}  // namespace trob::util
