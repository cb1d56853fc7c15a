#include "util/mapped_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace trob::util {
namespace {

constexpr std::string_view FAULT = "trob: could not read the plan: it was cut short\n";

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("trob-mapped-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::string write(std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    std::ofstream(path_, std::ios::binary) << content;
    return content;
  }

  std::filesystem::path path_;
};

TEST_F(MappedFileTest, MapsAWholeFileAndLetsItGo) {
  const std::string content = write(3 * 4096 + 17);
  auto mapped = MappedFile::map(path_, 1, content.size(), std::string(FAULT));
  ASSERT_TRUE(mapped.has_value() && mapped->has_value());
  EXPECT_EQ((*mapped)->bytes(), content);
  // One file at a time: another is read, not mapped, while it is held.
  EXPECT_FALSE(MappedFile::map(path_, 1, content.size(), std::string(FAULT))->has_value());
  MappedFile moved = std::move(**mapped);
  EXPECT_TRUE((*mapped)->bytes().empty());
  EXPECT_EQ(moved.bytes(), content);
  moved.release();
  EXPECT_TRUE(moved.bytes().empty());
  EXPECT_TRUE(MappedFile::map(path_, 1, content.size(), std::string(FAULT))->has_value());
}

// The file-backed pages this process has mapped, in kB.
long mapped_file_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssFile:")) return std::stol(line.substr(8));
  }
  return -1;
}

TEST_F(MappedFileTest, PagesLetGoReadTheSameAgain) {
  const std::string content = write(4 << 20);
  auto mapped = MappedFile::map(path_, 1, content.size(), std::string(FAULT));
  ASSERT_TRUE(mapped.has_value() && mapped->has_value());
  const std::string_view bytes = (*mapped)->bytes();
  const long before = mapped_file_kb();
  // Not on a page: the page it falls in stays.
  let_mapped_pages_go_before(bytes.data() + (3 << 20) + 100);
  let_mapped_pages_go_before(bytes.data() + (1 << 20));
  const long after = mapped_file_kb();
  if (before >= 0) {
    EXPECT_LE(after, before - 2 * 1024);
  }
  EXPECT_EQ(bytes, content);
  // Outside the mapping, or with none held, nothing happens.
  let_mapped_pages_go_before(content.data() + content.size());
  (*mapped)->release();
  let_mapped_pages_go_before(bytes.data() + content.size());
}

TEST_F(MappedFileTest, LeavesToTheReaderWhatItDoesNotMap) {
  write(100);
  EXPECT_FALSE(MappedFile::map(path_, 101, 1000, std::string(FAULT))->has_value());
  write(0);
  EXPECT_FALSE(MappedFile::map(path_, 0, 1000, std::string(FAULT))->has_value());
  EXPECT_FALSE(MappedFile::map(std::filesystem::temp_directory_path(), 0, 1000, std::string(FAULT))
                   ->has_value());
  write(1001);
  EXPECT_EQ(MappedFile::map(path_, 1, 1000, std::string(FAULT)).error(), EFBIG);
  EXPECT_EQ(MappedFile::map(path_.string() + "-none", 1, 1000, std::string(FAULT)).error(), ENOENT);
}

// Another process that cuts the file short while it is mapped makes the next
// read of a page past the new end fault: the run ends with the message it was
// given and status 1.
TEST_F(MappedFileTest, AFileCutShortWhileMappedEndsTheRunWithItsMessage) {
  const std::string content = write(8 * 4096);
  EXPECT_EXIT(
      {
        auto mapped = MappedFile::map(path_, 1, content.size(), std::string(FAULT));
        if (!mapped || !*mapped) std::_Exit(3);
        std::filesystem::resize_file(path_, 0);
        const volatile char last = (*mapped)->bytes().back();
        (void)last;
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "could not read the plan: it was cut short");
}

}  // namespace
}  // namespace trob::util
