#include "util/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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

// What read_all makes of a pipe that carries `text`, read with that bound.
std::expected<std::string, int> read_pipe(const std::string& text, std::size_t limit) {
  // A reader that stops at the bound closes the pipe under the writer, whose
  // next write must fail with EPIPE rather than end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (pipe(fds) != 0) return std::unexpected(errno);
  std::thread writer([&] {
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    close(fds[1]);
  });
  auto content = read_all(fds[0], limit);
  // The reader may stop early: closing its end ends the writer's last write.
  close(fds[0]);
  writer.join();
  return content;
}

TEST(ReadAll, AStreamStopsAtItsBound) {
  const std::string text(200000, 'x');
  struct Case {
    std::size_t limit;
    bool read;
  };
  for (const auto& c : {Case{200000, true}, Case{199999, false}, Case{65536, false}, Case{1, false},
                        Case{1000000, true}}) {
    const auto content = read_pipe(text, c.limit);
    if (c.read) {
      ASSERT_TRUE(content) << c.limit;
      EXPECT_EQ(*content, text) << c.limit;
    } else {
      ASSERT_FALSE(content) << c.limit;
      EXPECT_EQ(content.error(), EFBIG) << c.limit;
    }
  }
  EXPECT_EQ(read_pipe("", 0).value_or("-"), "");
}

TEST(TooLargeText, NamesTheBoundInTheUnitItWasSetIn) {
  EXPECT_EQ(too_large_text("the file", std::size_t{16} << 20, "a query"),
            "the file holds more than 16 MiB, the most trob reads as a query");
  EXPECT_EQ(too_large_text("the input", 1000, "a plan"),
            "the input holds more than 1000 bytes, the most trob reads as a plan");
}

}  // namespace
}  // namespace trob::util
