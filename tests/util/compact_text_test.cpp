#include "util/compact_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trob::util {
namespace {

// It stands in for std::optional<std::string>: every text, the empty one and
// one holding a NUL included, must read back as it was put in, and absence
// must stay apart from the empty text.
TEST(CompactText, ReadsAndComparesAsAnOptionalText) {
  const std::vector<std::optional<std::string>> cases = {
      std::nullopt,           "", "a", std::string("x\0y", 3), "(note = 'value 0000001'::text)",
      std::string(70000, 'z')};
  for (const auto& a : cases) {
    SCOPED_TRACE(a ? "\"" + a->substr(0, 20) + "\"" : "nullopt");
    const CompactText text = a;
    ASSERT_EQ(text.has_value(), a.has_value());
    EXPECT_EQ(text == std::nullopt, !a);
    EXPECT_EQ(std::optional<std::string>(text), a);
    EXPECT_EQ(text.value_or("-"), a.value_or("-"));
    if (a) {
      EXPECT_EQ(std::string_view(*text), *a);
      EXPECT_EQ(text->size(), a->size());
      const std::string copy = *text;
      EXPECT_EQ(copy, *a);
    }
    for (const auto& b : cases) {
      const CompactText other = b;
      EXPECT_EQ(text == other, a == b);
      EXPECT_EQ(text == b, a == b);
      if (b) {
        EXPECT_EQ(text == *b, a == *b);
        EXPECT_EQ(text == std::string_view(*b), a == *b);
      }
    }
  }
}

// Readers copy, move, reassign and reset the texts of a node (the text reader
// moves a name into the index of a bitmap scan and resets the name).
TEST(CompactText, CopiesMovesAndReassigns) {
  CompactText name = std::string_view("orders");
  CompactText index = std::move(name);
  EXPECT_FALSE(name.has_value());
  EXPECT_EQ(index, "orders");

  CompactText alias = index;
  alias = std::string("o");
  EXPECT_EQ(index, "orders");
  EXPECT_EQ(alias, "o");

  alias = alias;
  EXPECT_EQ(alias, "o");
  alias = std::nullopt;
  EXPECT_FALSE(alias);
  alias = "";
  ASSERT_TRUE(alias);
  EXPECT_TRUE(alias->empty());

  index.reset();
  EXPECT_EQ(index, CompactText());
  EXPECT_THROW(static_cast<void>(index.value()), std::bad_optional_access);
  EXPECT_EQ(index.emplace("idx"), "idx");
  EXPECT_EQ(index.view(), std::optional<std::string_view>("idx"));
}

}  // namespace
}  // namespace trob::util
