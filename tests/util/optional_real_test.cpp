/*
 * Checks that OptionalReal can replace std::optional<double> without a visible difference. The
 * first test sends doubles in and back out, the second compares pairs against the standard type's
 * own answers, and the third walks one object through being set, changed and emptied. The tests
 * share no state.
 */
#include "util/optional_real.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace trob::util {
namespace {

// Every value a reader or a computation can hold must stay a value, NaNs
// and infinities included; only what was never set reads as absent.
TEST(OptionalReal, KeepsEveryDoubleAsAValue) {
  // Dividing this by itself below gives a NaN made by arithmetic, whose sign and payload bits may
  // differ from those of the library's constants.
  const double zero = 0.0;
  const std::vector<double> values = {0.0,
                                      -0.0,
                                      1.5,
                                      -1e308,
                                      std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::signaling_NaN(),
                                      zero / zero,
                                      std::nan("1"),
                                      std::nan("0x40000a85e47f")};
  for (const double v : values) {
    SCOPED_TRACE(v);
    const OptionalReal o = v;
    ASSERT_TRUE(o.has_value());
    // Since 0.0 == -0.0, the equality check below would not notice a lost sign.
    EXPECT_EQ(std::signbit(*o), std::signbit(v));
    EXPECT_EQ(std::isnan(*o), std::isnan(v));
    // A NaN is unequal to itself, so for NaNs only the class and sign are compared.
    if (!std::isnan(v)) {
      EXPECT_EQ(*o, v);
    }
    const std::optional<double> back = o;
    ASSERT_TRUE(back.has_value());
  }
}

// It stands in for std::optional<double> in records that are compared and
// sorted: each comparison must come out as the standard one does.
TEST(OptionalReal, ComparesAsAnOptionalDouble) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The standard order puts nullopt below any value, so nullopt < nan is true, while -1.0 < nan is
  // false.
  const std::vector<std::optional<double>> cases = {std::nullopt, -1.0, 0.0, 2.5, nan};
  for (const auto& a : cases) {
    for (const auto& b : cases) {
      const OptionalReal x = a;
      const OptionalReal y = b;
      // -99 only labels an absent side in the trace; no case holds it.
      SCOPED_TRACE(testing::Message() << (a ? *a : -99) << " vs " << (b ? *b : -99));
      EXPECT_EQ(x == y, a == b);
      EXPECT_EQ(x < y, a < b);
      EXPECT_EQ(x > y, a > b);
      EXPECT_EQ(x == b, a == b);
      // Comparing with a bare double dereferences b, which is undefined when b is empty.
      if (b) {
        EXPECT_EQ(x == *b, a == *b);
        EXPECT_EQ(x < *b, a < *b);
      }
    }
  }
}

TEST(OptionalReal, BehavesAsAnOptionalValue) {
  OptionalReal empty;
  EXPECT_FALSE(empty.has_value());
  EXPECT_FALSE(static_cast<bool>(empty));
  EXPECT_EQ(empty, std::nullopt);
  EXPECT_EQ(empty.value_or(7), 7.0);
  EXPECT_THROW((void)empty.value(), std::bad_optional_access);
  EXPECT_EQ(std::optional<double>(empty), std::nullopt);

  OptionalReal a = 3;
  EXPECT_EQ(a.value(), 3.0);
  *a += 1;
  // The addition went through the reference *a gives: 3 + 1 is stored in a itself.
  EXPECT_EQ(a, 4.0);
  a = std::nullopt;
  EXPECT_FALSE(a.has_value());
  a.emplace(2.0);
  EXPECT_EQ(a.value_or(0), 2.0);
  a.reset();
  EXPECT_EQ(a, OptionalReal());
  a = std::optional<double>(5.0);
  EXPECT_EQ(a, std::optional<double>(5.0));
}

}  // namespace
}  // namespace trob::util
