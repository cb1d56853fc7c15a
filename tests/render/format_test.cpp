/*
 * Pins how row counts, misestimate factors and padded cells are written, mostly at the values
 * where the notation changes.
 */
#include "render/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace trob::render {
namespace {

TEST(FormatCount, CompactsLargeCountsAndShowsFractions) {
  struct Case {
    double rows;
    std::string expected;
  };
  // The unit is chosen before rounding: 999999.5 is still below a million, so it becomes "1000k"
  // and not "1.0M". Whole counts stay in full up to 9999.
  const std::vector<Case> cases = {
      {2500000, "2.5M"}, {1000000, "1.0M"}, {999999.5, "1000k"}, {12345, "12k"},
      {10000, "10k"},    {9999, "9999"},    {42, "42"},          {0, "0"},
      {3.5, "3.50"},     {0.25, "0.25"},    {150031.2, "150k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    EXPECT_EQ(format_count(c.rows), c.expected);
  }
}

TEST(MisestimateText, DropsTheDecimalFromTenOn) {
  using derive::MisestimateDirection;
  struct Case {
    double factor;
    MisestimateDirection direction;
    std::string expected;
  };
  // The same holds here: 9.96 is below ten, so it keeps its decimal and rounds to "10.0x", while
  // 10 gives "10x".
  const std::vector<Case> cases = {
      {2.0, MisestimateDirection::overestimated, "2.0x over"},
      {3.46, MisestimateDirection::overestimated, "3.5x over"},
      {9.96, MisestimateDirection::underestimated, "10.0x under"},
      {10, MisestimateDirection::underestimated, "10x under"},
      {12.4, MisestimateDirection::underestimated, "12x under"},
      {123.4, MisestimateDirection::overestimated, "123x over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    EXPECT_EQ(misestimate_text(c.factor, c.direction), c.expected);
  }
}

TEST(PadLeft, CountsCharactersNotBytes) {
  // "é" takes two bytes in UTF-8, so counting bytes would add one space instead of two. Text
  // already wider than the field is returned uncut.
  EXPECT_EQ(pad_left("é", 3), "  é");
  EXPECT_EQ(pad_left("~1.00", 4), "~1.00");
}

}  // namespace
}  // namespace trob::render
