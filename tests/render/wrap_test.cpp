#include "render/wrap.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace trob::render {
namespace {

// Ten words of 19 characters each: 199 characters with their spaces.
std::string ten_words() {
  std::string text;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) text += ' ';
    text += "abcdefghij-klmnopq" + std::to_string(i);
  }
  return text;
}

TEST(WrapText, ReflowsWordsIntoLinesOf78Characters) {
  const std::string long_word(100, 'x');
  const std::string word_19 = "abcdefghij-klmnopq0";
  struct Case {
    std::string name;
    std::string text;
    std::string indent;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", "  ", ""},
      {"only white space", " \t\n\u00a0 ", "  ", ""},
      {"white space runs and line breaks collapse", "  one\ntwo \t three\r\n", "  ",
       "one two three"},
      {"199 characters of 19-character words wrap three to a line", ten_words(), "  ",
       "abcdefghij-klmnopq0 abcdefghij-klmnopq1 abcdefghij-klmnopq2\n"
       "  abcdefghij-klmnopq3 abcdefghij-klmnopq4 abcdefghij-klmnopq5\n"
       "  abcdefghij-klmnopq6 abcdefghij-klmnopq7 abcdefghij-klmnopq8\n"
       "  abcdefghij-klmnopq9"},
      {"a line of exactly 78 characters stays whole",
       std::string(39, 'a') + " " + std::string(38, 'b') + " c", "",
       std::string(39, 'a') + " " + std::string(38, 'b') + "\nc"},
      {"a 100-character word stands alone", "short " + long_word + " tail", "  ",
       "short\n  " + long_word + "\n  tail"},
      // Twenty words of three characters and four bytes: nineteen fill 75 characters.
      {"characters are counted, not bytes",
       [] {
         std::string text;
         for (int i = 0; i < 20; ++i) text += "éab ";
         return text;
       }(),
       "",
       [] {
         std::string text = "éab";
         for (int i = 1; i < 19; ++i) text += " éab";
         return text + "\néab";
       }()},
      {"a wide space and a tab between words become one space", "a\u3000b\tc d", "", "a b c d"},
      {"a stray byte is a character of its own", std::string(77, 'a') + " \x80 b", "",
       std::string(77, 'a') + "\n\x80 b"},
      {"the indent follows every line feed", word_19 + " " + std::string(70, 'y'), ">> ",
       word_19 + "\n>> " + std::string(70, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_text(c.text, c.indent), c.expected);
  }
}

// A label on the first line takes its room from that line alone.
TEST(WrapText, TheFirstLineGivesUpTheRoomOfItsLead) {
  EXPECT_EQ(wrap_text(ten_words(), "  ", 5),
            "abcdefghij-klmnopq0 abcdefghij-klmnopq1 abcdefghij-klmnopq2\n"
            "  abcdefghij-klmnopq3 abcdefghij-klmnopq4 abcdefghij-klmnopq5\n"
            "  abcdefghij-klmnopq6 abcdefghij-klmnopq7 abcdefghij-klmnopq8\n"
            "  abcdefghij-klmnopq9");
  // 19 + 1 + 19 + 1 + 19 = 59 fits in 78, not in 78 - 20.
  EXPECT_EQ(wrap_text(ten_words(), "  ", 20).substr(0, 40),
            "abcdefghij-klmnopq0 abcdefghij-klmnopq1\n");
  const std::string long_word(100, 'x');
  EXPECT_EQ(wrap_text(long_word + " a", "  ", 5), long_word + "\n  a");
}

// Words one space apart are laid out a line at a time; the same words apart
// by tabs are taken a word at a time, and must come out alike: long words,
// lines filled to the last column, labels that stay on the line before,
// leads and first columns past the width.
TEST(WrapText, WordsOneSpaceApartLayOutAsAnyOtherWords) {
  std::mt19937 random(20261218);
  const std::vector<std::string> labels = {"fix:", "note:", "rule:", "evidence:"};
  for (int round = 0; round < 2000; ++round) {
    std::string spaced;
    const int words = 1 + static_cast<int>(random() % 40);
    for (int w = 0; w < words; ++w) {
      if (w > 0) spaced += ' ';
      if (random() % 10 == 0) {
        spaced += labels[random() % labels.size()];
      } else {
        const std::size_t length = random() % 8 == 0 ? 1 + random() % 100 : 1 + random() % 12;
        // '~' is kept for the mark below.
        for (std::size_t i = 0; i < length; ++i) spaced += static_cast<char>('!' + random() % 93);
      }
    }
    std::string tabbed = spaced;
    for (char& c : tabbed) {
      if (c == ' ') c = '\t';
    }
    const std::string indent(random() % 60, ' ');
    const std::size_t lead = random() % 100;
    SCOPED_TRACE(spaced + " | indent " + std::to_string(indent.size()) + " | lead " +
                 std::to_string(lead));
    EXPECT_EQ(wrap_text(spaced, indent, lead), wrap_text(tabbed, indent, lead));
    std::string fitted_spaced;
    std::string fitted_tabbed;
    append_fitted(fitted_spaced, spaced, indent, lead);
    append_fitted(fitted_tabbed, tabbed, indent, lead);
    EXPECT_EQ(fitted_spaced, fitted_tabbed);
    // A second space anywhere is white space as the first is; a letter of
    // two bytes takes one column, as the mark it stands in for does.
    std::string doubled = spaced;
    std::string marked = spaced;
    const std::size_t place = random() % spaced.size();
    if (spaced[place] == ' ') {
      doubled.insert(place, 1, ' ');
      EXPECT_EQ(wrap_text(doubled, indent, lead), wrap_text(spaced, indent, lead));
    } else {
      marked[place] = '~';
      std::string accented = wrap_text(marked, indent, lead);
      accented.replace(accented.find('~'), 1, "\xc3\xa9");
      marked.replace(place, 1, "\xc3\xa9");
      EXPECT_EQ(wrap_text(marked, indent, lead), accented);
    }
    // A text put in as it stands is what the general layout makes of it.
    std::string as_it_stands;
    if (append_if_it_fits(as_it_stands, spaced, lead, indent.size())) {
      EXPECT_EQ(as_it_stands, fitted_tabbed);
    } else {
      EXPECT_EQ(as_it_stands, "");
    }
  }
}

// Only a printable ASCII text of single spaces that fits goes in as it
// stands: anything an escape or the layout would change is left to them.
TEST(WrapText, OnlyAPlainTextThatFitsGoesInAsItStands) {
  const std::string at_width(70, 'x');  // 10 + 70 = 80 columns
  const struct {
    std::string text;
    bool fits;
  } cases[] = {
      {"Filter: (a = 1)", true},
      {at_width, true},
      {at_width + "x", false},
      {"a  b", false},
      {" a", false},
      {"a ", false},
      {"a\177b", false},  // DEL
      {"a\tb", false},
      {"a\001b", false},
      {"caf\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "lead";
    EXPECT_EQ(append_if_it_fits(out, c.text, 10, 12), c.fits);
    EXPECT_EQ(out, c.fits ? "lead" + c.text : "lead");
  }
  // Past a deep indent the line has room for forty more columns.
  std::string deep;
  EXPECT_TRUE(append_if_it_fits(deep, std::string(40, 'y'), 60, 60));
  EXPECT_FALSE(append_if_it_fits(deep, std::string(41, 'y'), 60, 60));
}

}  // namespace
}  // namespace trob::render
