#include "util/compact_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trob::util {
namespace {

// Both kinds stand in for std::optional<std::string> alike; the short kind
// keeps a text of up to 15 bytes in itself and a longer one in a block.
template <typename Text>
class CompactTexts : public testing::Test {};
using Kinds = testing::Types<CompactText, ShortText>;
TYPED_TEST_SUITE(CompactTexts, Kinds);

// Every text, the empty one, one holding a NUL and those on either side of
// the short kind's limit included, must read back as it was put in, and
// absence must stay apart from the empty text.
TYPED_TEST(CompactTexts, ReadAndCompareAsAnOptionalText) {
  using Text = TypeParam;
  const std::vector<std::optional<std::string>> cases = {std::nullopt,
                                                         "",
                                                         "a",
                                                         std::string("x\0y", 3),
                                                         std::string(15, 'p'),
                                                         std::string(16, 'p'),
                                                         "(note = 'value 0000001'::text)",
                                                         std::string(70000, 'z')};
  for (const auto& a : cases) {
    SCOPED_TRACE(a ? "\"" + a->substr(0, 20) + "\"" : "nullopt");
    const Text text = a;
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
      const Text other = b;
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
TYPED_TEST(CompactTexts, CopyMoveAndReassign) {
  using Text = TypeParam;
  for (const std::string& long_name : {std::string("orders"), std::string(40, 'o')}) {
    Text name = std::string_view(long_name);
    Text index = std::move(name);
    EXPECT_FALSE(name.has_value());
    EXPECT_EQ(index, long_name);
    Text copy = index;
    copy = index;
    EXPECT_EQ(copy, long_name);
    copy = Text(std::string(20, 'c'));
    EXPECT_EQ(index, long_name);
    EXPECT_EQ(copy, std::string(20, 'c'));
  }

  Text index = std::string_view("orders");
  Text alias = index;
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
  EXPECT_EQ(index, Text());
  EXPECT_THROW(static_cast<void>(index.value()), std::bad_optional_access);
  EXPECT_EQ(index.emplace("idx"), "idx");
  EXPECT_EQ(index.view(), std::optional<std::string_view>("idx"));
}

}  // namespace
}  // namespace trob::util
