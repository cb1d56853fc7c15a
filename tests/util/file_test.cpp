#include "util/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace trob::util {
namespace {

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7) % 26);
  return out;
}

TEST(ReadFileBytes, ReadsEveryByteOfAFile) {
  const auto dir = std::filesystem::temp_directory_path();
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{3'000'001}}) {
    SCOPED_TRACE(size);
    const auto path = dir / ("trob-file-test-" + std::to_string(getpid()));
    const std::string content = pattern(size);
    std::ofstream(path, std::ios::binary) << content;
    const auto read = read_file_bytes(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, content);
  }
  EXPECT_EQ(read_file_bytes(dir / "trob-no-such-file").error(), ENOENT);
}

TEST(ReadAll, ReadsAPipeToItsEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string content = pattern(1'000'003);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < content.size()) {
      // Small writes make the reader see many short reads.
      const auto n =
          write(fds[1], content.data() + done, std::min<std::size_t>(4099, content.size() - done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fds[1]);
  });
  const auto read = read_all(fds[0]);
  writer.join();
  close(fds[0]);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, content);
}

}  // namespace
}  // namespace trob::util
