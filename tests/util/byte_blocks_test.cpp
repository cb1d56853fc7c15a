#include "util/byte_blocks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trob::util {
namespace {

// Where a scan of eight bytes says its first byte of interest is, against a
// reading of the bytes one by one: with one such byte at any place, and with
// a second one after it (whose borrow must not move the first).
TEST(ByteBlocks, TheFirstFlagIsTheFirstByteOfInterest) {
  struct Test {
    const char* name;
    std::uint64_t (*flags)(std::uint64_t);
    bool (*wanted)(unsigned char);
  };
  const Test tests[] = {
      {"below 0x20", [](std::uint64_t b) { return bytes_below(b, 0x20); },
       [](unsigned char c) { return c < 0x20; }},
      {"a quote", [](std::uint64_t b) { return bytes_equal(b, '"'); },
       [](unsigned char c) { return c == '"'; }},
      {"beyond ASCII", [](std::uint64_t b) { return bytes_above_ascii(b); },
       [](unsigned char c) { return c >= 0x80; }},
  };
  for (const Test& t : tests) {
    SCOPED_TRACE(t.name);
    for (std::size_t at = 0; at < 8; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        for (const char after : {'a', '\0', '"', '\xff'}) {
          std::string block(8, 'a');
          block[at] = static_cast<char>(byte);
          if (at + 1 < 8) block[at + 1] = after;
          std::optional<std::size_t> first;
          for (std::size_t i = 0; i < 8 && !first; ++i) {
            if (t.wanted(static_cast<unsigned char>(block[i]))) first = i;
          }
          const std::uint64_t flagged = t.flags(load_block(block.data()));
          ASSERT_EQ(flagged != 0, first.has_value()) << at << " " << byte;
          if (first && std::endian::native == std::endian::little) {
            ASSERT_EQ(bytes_before_flag(flagged), *first) << at << " " << byte;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace trob::util
