#include "util/control_chars.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trob::util {
namespace {

struct EscapeCase {
  std::string name;
  std::string text;
  std::string escaped;
  std::string escaped_lines;
  // Line feeds, tabs and a carriage return that ends a line kept.
  std::string escaped_but_layout;
};

TEST(ControlChars, EscapedAsTheyWouldReachATerminal) {
  const std::vector<EscapeCase> cases = {
      {"plain text stays", "orders \"Oncology Ward\" é", "orders \"Oncology Ward\" é",
       "orders \"Oncology Ward\" é", "orders \"Oncology Ward\" é"},
      {"escape, bell and carriage return", "a\x1b]0;owned\x07\rb", "a\\x1b]0;owned\\x07\\x0db",
       "a\\x1b]0;owned\\x07\\x0db", "a\\x1b]0;owned\\x07\\x0db"},
      {"a line feed forges a line unless escaped", "t\n[LOW] x", "t\\x0a[LOW] x", "t\n[LOW] x",
       "t\n[LOW] x"},
      {"a line's end of a paste", "a\r\n\tb\r", "a\\x0d\\x0a\\x09b\\x0d", "a\\x0d\n\\x09b\\x0d",
       "a\r\n\tb\\x0d"},
      {"tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\\x09b\\x00c\\x7f",
       "a\\x09b\\x00c\\x7f", "a\tb\\x00c\\x7f"},
      {"a C1 control (CSI) is one character of two bytes",
       "a\xc2\x9b"
       "31mb",
       "a\\u009b31mb", "a\\u009b31mb", "a\\u009b31mb"},
      {"a character past the C1 block stays", "\xc2\xa0x", "\xc2\xa0x", "\xc2\xa0x", "\xc2\xa0x"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(control_escaped(c.text), c.escaped);
    EXPECT_EQ(control_escaped_lines(c.text), c.escaped_lines);
    EXPECT_EQ(has_control_chars(c.text), c.escaped != c.text);
    std::string in_place = "kept\x1b" + c.text;
    escape_control_chars(in_place, 5);
    EXPECT_EQ(in_place, "kept\x1b" + c.escaped);
    std::string laid_out = c.text;
    escape_control_chars_but_layout(laid_out);
    EXPECT_EQ(laid_out, c.escaped_but_layout);
  }
}

// Long texts are scanned in blocks: a control at any place in a block, or a
// C1 control cut by a block's end, is found as a scan of single bytes finds
// it, and a line feed that stays does not hide a control after it.
TEST(ControlChars, FoundAtAnyPlaceOfALongText) {
  for (std::size_t at = 0; at < 40; ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text(48, 'a');
      text[at] = static_cast<char>(byte);
      const bool control = byte < 0x20 || byte == 0x7F;
      EXPECT_EQ(has_control_chars(text), control) << at << " " << byte;
      text[at] = '\xc2';
      text[at + 1] = static_cast<char>(byte);
      EXPECT_EQ(has_control_chars(text), control || (byte >= 0x80 && byte <= 0x9F))
          << at << " 0xc2 " << byte;
    }
    std::string laid_out = std::string(at, 'a') + "\n" + std::string(17, 'b') + "\x1b";
    escape_control_chars_but_layout(laid_out);
    EXPECT_EQ(laid_out, std::string(at, 'a') + "\n" + std::string(17, 'b') + "\\x1b");
  }
}

}  // namespace
}  // namespace trob::util
