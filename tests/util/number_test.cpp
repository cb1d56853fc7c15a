#include "util/number.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace trob::util {
namespace {

TEST(Number, ReadsU64) {
  struct Case {
    std::string input;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"+42", 42},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1kB", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_u64(c.input), c.expected);
  }
}

TEST(Number, ReadsRealsInDecimalNotationOnly) {
  struct Case {
    std::string input;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"1.5", 1.5},
      {"-0.25", -0.25},
      {"+3", 3.0},
      {"1e3", 1000.0},
      {"2.5E-2", 0.025},
      {".5", 0.5},
      {"5.", 5.0},
      {"0.1", 0.1},
      {"inf", {}},
      {"nan", {}},
      {"1e", {}},
      {"", {}},
      {"-", {}},
      {"0x10", {}},
      {"1.2.3", {}},
      {"N.N", {}},
      {"1e400", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_real(c.input), c.expected);
  }
}

// Decimals of up to fifteen digits, as plans print their costs and times,
// read to the very double the C library's reading gives, sign of zero too.
TEST(Number, ReadsShortDecimalsToTheNearestDouble) {
  std::uint64_t seed = 7;
  const auto next = [&] { return seed = seed * 6364136223846793005u + 1442695040888963407u; };
  for (int round = 0; round < 200000; ++round) {
    const std::size_t digits = 1 + (next() >> 33) % 17;
    std::string text = (next() >> 40) % 4 == 0 ? "-" : "";
    const std::size_t point = (next() >> 33) % (digits + 1);
    for (std::size_t i = 0; i < digits; ++i) {
      if (i == point && i > 0) text += '.';
      text += static_cast<char>('0' + (next() >> 33) % 10);
    }
    SCOPED_TRACE(text);
    const std::optional<double> read = parse_real(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*read),
              std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)));
  }
}

// A JSON number reads as the integer the C library's reading gives where it
// is one that fits, else as the double it gives; random decimals and
// the edges of the integer types alike.
TEST(Number, ReadsJsonNumbersAsTheLibraryDoes) {
  using Read = std::variant<std::uint64_t, std::int64_t, double>;
  // The C library's readings: an integer where the text is one in range.
  const auto reference = [](const std::string& text) -> Read {
    if (text.find_first_of(".eE") == std::string::npos) {
      errno = 0;
      if (text.starts_with('-')) {
        const long long value = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) return static_cast<std::int64_t>(value);
      } else {
        const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) return static_cast<std::uint64_t>(value);
      }
    }
    return std::strtod(text.c_str(), nullptr);
  };
  const auto same = [](const Read& a, const Read& b) {
    if (a.index() != b.index()) return false;
    if (const double* x = std::get_if<double>(&a)) {
      return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
    }
    return a == b;
  };
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "-0.0",
                                    "7",
                                    "1e3",
                                    "-2.5E-2",
                                    "123456789012345678",
                                    "9999999999999999999",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "-9223372036854775807",
                                    "-9223372036854775808",
                                    "-9223372036854775809",
                                    "0.1234567890123456",
                                    "123456789012345.6"};
  std::uint64_t seed = 11;
  const auto next = [&] { return seed = seed * 6364136223846793005u + 1442695040888963407u; };
  for (int round = 0; round < 100000; ++round) {
    std::string text = (next() >> 40) % 3 == 0 ? "-" : "";
    const std::size_t whole = 1 + (next() >> 33) % 20;
    const std::size_t fraction = (next() >> 33) % 3 == 0 ? 0 : 1 + (next() >> 33) % 8;
    text += static_cast<char>('1' + (next() >> 33) % 9);
    for (std::size_t i = 1; i < whole; ++i) text += static_cast<char>('0' + (next() >> 33) % 10);
    if (fraction > 0) text += '.';
    for (std::size_t i = 0; i < fraction; ++i) {
      text += static_cast<char>('0' + (next() >> 33) % 10);
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(same(parse_json_number(text), reference(text)));
  }
}

TEST(Number, FormatsRealsForTexts) {
  struct Case {
    double value;
    std::string real;
    std::string fixed2;
    std::string json;
  };
  const std::vector<Case> cases = {
      {5.0, "5", "5.00", "5.0"},
      {0.1, "0.1", "0.10", "0.1"},
      {1234.5678, "1234.5678", "1234.57", "1234.5678"},
      {-0.0, "0", "-0.00", "-0.0"},
      {1e21, "1000000000000000000000", "1000000000000000000000.00", "1e+21"},
      {1e-7, "0.0000001", "0.00", "1e-07"},
      {0.125, "0.125", "0.12", "0.125"},  // ties go to even, as printf does
      {1e6, "1000000", "1000000.00", "1000000.0"},
      {123456789012.5, "123456789012.5", "123456789012.50", "123456789012.5"},
      {0.0, "0", "0.00", "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.real);
    EXPECT_EQ(format_real(c.value), c.real);
    EXPECT_EQ(format_fixed(c.value, 2), c.fixed2);
    EXPECT_EQ(format_json_real(c.value), c.json);
    EXPECT_EQ(parse_real(format_json_real(c.value)), c.value);
  }
  EXPECT_EQ(format_real(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_real(std::nan("")), "NaN");
}

// Whole and three-decimal figures take a shortcut past the general
// formatting; at its edges (four decimals, sums that miss a thousandth, the
// magnitude where thousandths stop being told apart, signs) the text must be
// the same shortest form.
TEST(Number, FormatsMillisecondsAsJsonRealsInTheirShortestForm) {
  struct Case {
    double value;
    std::string json;
  };
  const std::vector<Case> cases = {
      {0.001, "0.001"},
      {0.01, "0.01"},
      {999.999, "999.999"},
      {1.0005, "1.0005"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-12.5, "-12.5"},
      {-0.001, "-0.001"},
      {-3.0, "-3.0"},
      {0.0005, "0.0005"},
      {1099511627775.5, "1099511627775.5"},
      {1099511627776.001, "1099511627776.001"},
      {1e15, "1000000000000000.0"},
      {4503599627370497.0, "4503599627370497.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(format_json_real(c.value), c.json);
  }
  // Thousandths of every magnitude, against the general shortest formatting.
  std::uint64_t state = 7;
  for (int i = 0; i < 200000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t thousandths = (state >> 11) >> ((state >> 3) % 53);
    const double value = static_cast<double>(thousandths) / 1000 * ((state & 1) ? -1 : 1);
    std::array<char, 400> buffer;
    const auto format = std::fabs(value) >= 1e-5 && std::fabs(value) < 1e16
                            ? std::chars_format::fixed
                            : std::chars_format::general;
    std::string expected(
        buffer.data(),
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format).ptr);
    if (expected.find_first_of(".e") == std::string::npos) expected += ".0";
    ASSERT_EQ(format_json_real(value), expected) << thousandths;
  }
}

TEST(Number, FormatsFiguresThatStayReadable) {
  struct Case {
    double value;
    std::string figure2;
    std::string count;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {12.345, "12.35", "12"},
      {25000, "25000.00", "25k"},
      {2.5e6, "2500000.00", "2.5M"},
      {999999999999999.0, "999999999999999.00", "1000000000.0M"},
      {1e15, "1e+15", "1e+15"},
      {1e308, "1e+308", "1e+308"},
      {-1e300, "-1e+300", "-1e+300"},
      {inf, "-", "-"},
      {-inf, "-", "-"},
      {std::nan(""), "-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.figure2);
    EXPECT_EQ(format_figure(c.value, 2), c.figure2);
    EXPECT_EQ(format_compact_count(c.value), c.count);
  }
}

// The figures are rounded through one multiplication where that is safe and
// by exact formatting where it is not: both must give what printf gives.
TEST(Number, RoundsFiguresAsTheExactValueDoes) {
  struct Case {
    double value;
    int decimals;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0.125, 2, "0.12"},  // exact ties go to even
      {0.375, 2, "0.38"},
      {0.5, 0, "0"},
      {1.5, 0, "2"},
      {2.5, 0, "2"},
      {-2.5, 0, "-2"},
      {0.25, 1, "0.2"},
      {1234567.125, 2, "1234567.12"},
      {1.005, 2, "1.00"},  // just below the half in binary
      {2.675, 2, "2.67"},
      {9.995, 2, "9.99"},
      {0.95, 1, "0.9"},
      {0.05, 1, "0.1"},  // just above it
      {0.0005, 3, "0.001"},
      {7796.765, 2, "7796.77"},
      {999.995, 2, "1000.00"},  // rounds into one more digit
      {99.5, 0, "100"},
      {-0.001, 2, "-0.00"},  // the sign stays on a negative value that rounds to zero
      {-0.0, 0, "-0"},
      {1e-320, 2, "0.00"},
      {123.456, 3, "123.456"},
      {99999999999999.98, 2, "99999999999999.98"},
      {22517998136852.48, 2, "22517998136852.48"},  // the product near 2^51
      {4503599627370.4975, 2, "4503599627370.50"},
      {999999999999999.9, 0, "1000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_figure(c.value, c.decimals), c.expected);
    std::string appended = "x";
    append_figure(appended, c.value, c.decimals);
    EXPECT_EQ(appended, "x" + c.expected);
  }
  // Whole ranges of the values plans print, against fmt's exact formatting.
  for (int decimals = 0; decimals <= 3; ++decimals) {
    for (std::int64_t k = -20000; k <= 20000; ++k) {
      for (const double value : {static_cast<double>(k) / 1000, static_cast<double>(k) / 8,
                                 static_cast<double>(k) * 1234.5678901, std::ldexp(k, 30) / 1e3}) {
        if (std::fabs(value) >= 1e15) continue;
        ASSERT_EQ(format_figure(value, decimals), fmt::format("{:.{}f}", value, decimals))
            << value << " to " << decimals;
      }
    }
  }
}

TEST(Number, DecimalPlacesAndRoundingToThem) {
  struct Case {
    double value;
    int places;
    double rounded_to_3;
  };
  const std::vector<Case> cases{
      {0.012, 3, 0.012},       {12.0, 0, 12.0},   {108.777, 3, 108.777},
      {0.5 - 3 * 0.1, 9, 0.2},  // 0.19999999999999996: noise, at most 9 places counted
      {0.1 * 3, 9, 0.3},       {1e300, 0, 1e300},  // too large to scale: kept
      {-0.25, 2, -0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(decimal_places(c.value), c.places);
    EXPECT_EQ(round_to_decimals(c.value, 3), c.rounded_to_3);
  }
  EXPECT_EQ(decimal_places(std::numeric_limits<double>::infinity()), 0);
  EXPECT_TRUE(std::isnan(round_to_decimals(std::nan(""), 3)));
}

// The places are those of the shortest text that reads back to the value,
// as the C++ library writes it: for figures of a few decimals, as a plan
// prints them, and for any real.
TEST(Number, DecimalPlacesAreThoseOfTheShortestForm) {
  const auto library = [](double value) {
    std::array<char, 400> buffer{};
    const auto end =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed)
            .ptr;
    const std::string_view text(buffer.data(), end);
    const std::size_t point = text.find('.');
    return point == std::string_view::npos
               ? 0
               : std::min(static_cast<int>(text.size() - point - 1), MAX_DECIMAL_PLACES);
  };
  std::mt19937_64 random(20261218);
  for (int i = 0; i < 300000; ++i) {
    double value = 0;
    switch (i % 4) {
      case 0: {  // a figure of up to three decimals
        const double scale = std::array<double, 4>{1, 10, 100, 1000}[random() % 4];
        value = static_cast<double>(random() % 10'000'000'000ULL) / scale;
        break;
      }
      case 1:  // a share or a ratio
        value = static_cast<double>(random() % 1000) / static_cast<double>(1 + random() % 997);
        break;
      case 2: {  // any real
        const std::uint64_t bits = random();
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        break;
      }
      default:  // near the edge of the exact integers
        value = std::ldexp(static_cast<double>(random() % 1000 + 1),
                           30 + static_cast<int>(random() % 14)) /
                std::array<double, 3>{1, 100, 1000}[random() % 3];
    }
    if (random() % 2 == 0) value = -value;
    ASSERT_EQ(decimal_places(value), library(value)) << std::hexfloat << value;
  }
}

}  // namespace
}  // namespace trob::util
