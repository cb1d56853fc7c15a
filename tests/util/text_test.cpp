#include "util/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace trob::util {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  a b  ", "a b"},
      {"\t\r\n x \v\f", "x"},
      {"\u00A0\u3000x\u2003\u202F", "x"},
      {"\u200Bx", "\u200Bx"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {"x\xC3", "x\xC3"},  // a truncated sequence at the end is kept
      {"\xFF  ", "\xFF"},  // an invalid byte stops nothing before it
      {" \u00A0 x\u0085 \u0085", "x"},
      {"x \x85", "x \x85"},  // a stray continuation byte is no white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim(c.input), c.expected);
  }
}

TEST(Text, CountsLeadingSpacesOnly) {
  struct Case {
    std::string input;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"x", 0},
      {"       ", 7},
      {"        ", 8},
      {"        x", 8},
      {"       x        ", 7},
      {std::string(17, ' ') + "->", 17},
      {std::string(40, ' '), 40},
      {"   \t   ", 3},
      {"  \u00A0", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(count_leading_spaces(c.input), c.expected);
  }
}

TEST(Text, CountsScalarValuesNotBytes) {
  EXPECT_EQ(count_scalars("abc"), 3u);
  EXPECT_EQ(count_scalars("→ é"), 3u);
  EXPECT_EQ(count_scalars("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(count_scalars("a\xFF\xFE"), 3u);  // each stray byte counts once
  EXPECT_EQ(take_scalars("éab", 2), "éa");
  EXPECT_EQ(take_scalars("ab", 5), "ab");
  // Counted as a character-by-character reading counts them, wherever the
  // characters of several bytes and the stray bytes stand.
  const std::vector<std::string> pieces = {"a", " ", "é", "→", "\xF0\x9F\x98\x80", "\xFF", "\xC3"};
  std::mt19937 random(20261218);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t count = random() % 24;
    for (std::size_t i = 0; i < count; ++i) {
      text += random() % 3 == 0 ? pieces[random() % pieces.size()] : std::string(1, 'a');
    }
    std::size_t expected = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += decode_utf8(text, pos).length) ++expected;
    ASSERT_EQ(count_scalars(text), expected) << text;
  }
}

// A word ends at white space of any kind or at the stop byte, wherever in
// a long text it stands; other bytes, control ones and DEL among them, are
// part of it.
TEST(Text, AWordEndsAtItsFirstSpaceOrStop) {
  for (std::size_t at = 0; at < 18; ++at) {
    SCOPED_TRACE(at);
    const std::string word(at, 'w');
    for (const std::string end : {" ", "\t", ".", "\u00a0", "\u3000"}) {
      EXPECT_EQ(word_end(word + end + "rest of it", 0, '.'), at) << end;
    }
    for (const std::string inside : {"\x01", "\x7f", "\u00e9", "\x80"}) {
      const std::string text = word + inside + "tail-of-the-word";
      EXPECT_EQ(word_end(text + " next", 0, '.'), text.size()) << inside;
    }
    EXPECT_EQ(word_end(word + "x", 1, '.'), at + 1);
  }
}

TEST(Text, SplitsLinesLikeTheReadersExpect) {
  struct Case {
    std::string input;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\r", {"a\r"}},
      {"\n", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto lines = split_lines(c.input);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.expected);
  }
}

TEST(Text, LowerCasingIsFullUnicode) {
  EXPECT_EQ(to_lower("ÀBC"), "àbc");
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma in context
  EXPECT_EQ(lower_char(U'Σ'), U'σ');
  EXPECT_EQ(lower_char(U'A'), U'a');
}

TEST(Text, CharacterClasses) {
  EXPECT_TRUE(is_alphanumeric(U'é'));
  EXPECT_TRUE(is_alphanumeric(U'٣'));  // Arabic-Indic digit
  EXPECT_TRUE(is_numeric(U'½'));
  EXPECT_FALSE(is_alphanumeric(U'_'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_FALSE(is_white_space(0x200B));
}

TEST(Text, DecodesInvalidBytesAsReplacementOfLengthOne) {
  const std::vector<std::string> invalid = {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF5\x80\x80\x80",
                                            "\xE2\x82"};
  for (const auto& s : invalid) {
    SCOPED_TRACE(s);
    const auto d = decode_utf8(s, 0);
    EXPECT_EQ(d.scalar, U'\uFFFD');
    EXPECT_EQ(d.length, 1u);
  }
  std::string out;
  append_utf8(out, U'€');
  EXPECT_EQ(out, "€");
}

}  // namespace
}  // namespace trob::util
