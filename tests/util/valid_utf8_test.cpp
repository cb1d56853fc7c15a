#include "util/valid_utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trob::util {
namespace {

TEST(ValidUtf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases{
      {"empty", "", true},
      {"ASCII", "Seq Scan on orders", true},
      {"two, three and four bytes", "é — …\xF0\x9F\x98\x80", true},
      {"a real replacement character", "\xEF\xBF\xBD", true},
      {"a lone continuation byte", "a\x80z", false},
      {"an overlong form", "\xC0\x80", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short at the end", "ab\xE2\x80", false},
      {"latin-1 bytes", "caf\xE9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

// ASCII runs are skipped a block at a time: a bad byte is found at every
// place before, inside and after such a run, behind valid multi-byte text too.
TEST(ValidUtf8, FindsTheFirstBadByteAtAnyPlace) {
  for (const std::string prefix : {"", "\xC3\xA9"}) {
    for (std::size_t at = 0; at < 160; ++at) {
      std::string text = prefix + std::string(at, 'a');
      text += "\xFF";
      text += std::string(160 - at, 'b') + "\xE2\x80";
      SCOPED_TRACE(text);
      EXPECT_EQ(first_invalid_utf8(text), prefix.size() + at);
      EXPECT_EQ(first_invalid_utf8(text.substr(0, prefix.size() + at)), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace trob::util

namespace trob::util {
namespace {

TEST(LossyUtf8, ReplacesEachIllFormedSequenceOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain é", "plain é"},
      {"a\xE2\x82", "a\uFFFD"},  // a character cut short counts once
      {"\xE2\x82z", "\uFFFDz"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // bytes that start nothing, once each
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is not a character
      {"\xF0\x9F\x98", "\uFFFD"},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(lossy_utf8(bytes), expected);
  }
}

}  // namespace
}  // namespace trob::util
