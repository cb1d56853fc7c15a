#include "anonymize/value_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trob::anonymize {
namespace {

struct TableCase {
  std::string name;
  std::vector<std::string> added;
  std::vector<std::string> asked;
  std::string expected;
};

// Each text asked for, as its number or "-" when the table lacks it, then
// the texts in the order of their numbers.
std::string render(const std::vector<std::string>& added, const std::vector<std::string>& asked) {
  const std::string input = "input with 'a' and 'bc' in it";
  ValueTable table(input);
  for (const std::string& text : added) {
    // A text that names a piece of the input is added as a view of it.
    const std::size_t at = text.starts_with("@") ? input.find(text.substr(1)) : std::string::npos;
    table.add(at == std::string::npos ? std::string_view(text)
                                      : std::string_view(input).substr(at, text.size() - 1));
  }
  std::string out;
  for (const std::string& text : asked) {
    const std::uint32_t number = table.find(text);
    out += number == ValueTable::ABSENT ? "-" : fmt::format("{}", number);
    out += ' ';
  }
  out += '|';
  for (std::uint32_t number = 0; number < table.size(); ++number) {
    out += fmt::format(" {}", table.text(number));
  }
  return out;
}

std::vector<std::string> numbered(const char* prefix, int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(fmt::format("{}{}", prefix, i));
  return texts;
}

TEST(ValueTable, NumbersEachTextOnceInTheOrderItCame) {
  const std::vector<TableCase> cases = {
      {"a repeat keeps its first number",
       {"b", "a", "b", "c", "a"},
       {"a", "b", "c"},
       "1 0 2 | b a c"},
      {"the empty text is never added", {"", "x", ""}, {"", "x"}, "- 0 | x"},
      {"a prefix is a text of its own",
       {"ab", "a", "abc"},
       {"a", "ab", "abc", "b"},
       "1 0 2 - | ab a abc"},
      {"asked out of order",
       {"p", "q", "r", "s"},
       {"s", "q", "r", "p", "q"},
       "3 1 2 0 1 | p q r s"},
      {"a view of the input and a copy of the same text are one",
       {"@bc", "bc", "@a", "zz"},
       {"bc", "a", "zz"},
       "0 1 2 | bc a zz"},
      {"a zero byte is part of the text",
       {std::string("a\0b", 3), "a"},
       {"a", std::string("a\0b", 3)},
       fmt::format("1 0 | {} a", std::string("a\0b", 3))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.added, c.asked), c.expected);
  }
}

TEST(ValueTable, KeepsEveryTextThroughGrowingAndOutlivesItsCopies) {
  const std::vector<std::string> added = numbered("v", 5000);
  ValueTable table("");
  // Each from a copy that is gone when the table is asked.
  for (const std::string& text : added) table.add(std::string(text));
  for (const std::string& text : numbered("v", 5000)) table.add(text);
  std::string lost;
  for (std::size_t i = 0; i < added.size(); ++i) {
    // Backwards, so that no lookup is the one after the last.
    const std::string& text = added[added.size() - 1 - i];
    if (table.find(text) != added.size() - 1 - i) lost += text + " ";
    if (table.text(static_cast<std::uint32_t>(i)) != added[i]) lost += added[i] + " ";
  }
  for (const std::string& text : numbered("w", 50)) {
    if (table.find(text) != ValueTable::ABSENT) lost += text + " ";
  }
  EXPECT_EQ(table.size(), added.size());
  EXPECT_EQ(lost, "");
}

}  // namespace
}  // namespace trob::anonymize
