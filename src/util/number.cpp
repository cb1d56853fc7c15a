#include "util/number.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace trob::util {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

// The value of digits with at most one point and no exponent, where there
// are few enough digits for the division below to be exact: plans print
// their costs and times so, and the general reading costs several times more.
// The digits make an integer below 2^53 and the power of ten is exact, so
// the one rounding of the division gives the nearest double, as any correct
// reading does.
std::optional<double> short_decimal(std::string_view digits) {
  static constexpr std::array<double, 16> POWERS = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (digits.size() > 16) return std::nullopt;
  std::uint64_t whole = 0;
  std::size_t count = 0;
  std::size_t after_point = 0;
  bool point = false;
  for (const char c : digits) {
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
    ++count;
    if (point) ++after_point;
  }
  // "5." and ".5" are left to the general reading, as are longer numbers.
  if (count == 0 || count > 15 || (point && (after_point == 0 || after_point == count))) {
    return std::nullopt;
  }
  return static_cast<double>(whole) / POWERS[after_point];
}

}  // namespace

std::optional<double> parse_real(std::string_view text) {
  // Check the shape first: from_chars alone would take "inf", "nan" and hex.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t number_start = i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  const bool negative = number_start == 1 && text[0] == '-';
  if (const auto exact = short_decimal(text.substr(number_start))) {
    return negative ? -*exact : *exact;
  }
  double value = 0;
  const char* first = text.data() + number_start;
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // from_chars refuses overflow and underflow; a decimal text still has a value.
    value = std::strtod(std::string(first, text.data() + text.size()).c_str(), nullptr);
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::variant<std::uint64_t, std::int64_t, double> parse_json_number(std::string_view text) {
  // The JSON reader has checked the number's form. Most are a few digits,
  // with a point or without, and are read here without the general reading.
  const bool negative = text.starts_with('-');
  const std::string_view digits = text.substr(negative ? 1 : 0);
  if (!digits.empty() && digits.size() <= 19 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t whole = 0;  // below 10^19, so within 64 bits
    for (const char c : digits) whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
    if (!negative) return whole;
    if (whole <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return -static_cast<std::int64_t>(whole);
    }
  } else if (const auto exact = short_decimal(digits)) {
    return negative ? -*exact : *exact;
  }
  // Looked at byte by byte: a search for any of a set calls the library for
  // each byte, and a number is a few bytes.
  if (std::none_of(text.begin(), text.end(),
                   [](char c) { return c == '.' || c == 'e' || c == 'E'; })) {
    const char* last = text.data() + text.size();
    if (text.starts_with('-')) {
      std::int64_t value = 0;
      if (std::from_chars(text.data(), last, value).ec == std::errc()) return value;
    } else {
      std::uint64_t value = 0;
      if (std::from_chars(text.data(), last, value).ec == std::errc()) return value;
    }
  }
  return parse_real(text).value_or(0.0);
}

std::optional<std::string> json_with_small_exponents(std::string_view text) {
  std::optional<std::string> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if ((c != 'e' && c != 'E') || i == 0 || text[i - 1] < '0' || text[i - 1] > '9') continue;
    std::size_t first = i + 1;
    if (first < text.size() && text[first] == '+') ++first;
    std::size_t last = first;
    while (last < text.size() && text[last] >= '0' && text[last] <= '9') ++last;
    if (last - first < 3) continue;
    if (!out) out.emplace(text);
    std::fill(out->begin() + static_cast<std::ptrdiff_t>(first),
              out->begin() + static_cast<std::ptrdiff_t>(last), '0');
    i = last - 1;
  }
  return out;
}

std::string format_real(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) value = 0;  // "-0" reads as 0
  std::array<char, 400> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), result.ptr);
}

int decimal_places(double value) {
  if (!std::isfinite(value)) return 0;
  // A plan's times have at most three decimals. A text of k decimals, m
  // over 10^k, reads back as m / 10^k rounded, which is what the division
  // gives: where it gives the value, k decimals are enough, and the fewest
  // such k is the shortest form's. Below 2^40 the integers m are exact.
  if (std::fabs(value) < 0x1p40) {
    constexpr std::array<double, 4> SCALES{1, 10, 100, 1000};
    for (std::size_t k = 0; k < SCALES.size(); ++k) {
      if (std::nearbyint(value * SCALES[k]) / SCALES[k] == value) return static_cast<int>(k);
    }
  }
  std::array<char, 400> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  const std::string_view text(buffer.data(), result.ptr);
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos) return 0;
  return static_cast<int>(std::min<std::size_t>(text.size() - point - 1, MAX_DECIMAL_PLACES));
}

double round_to_decimals(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double scaled = value * scale;
  // Past 2^53 a real holds no fraction to round away.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9007199254740992.0) return value;
  return std::round(scaled) / scale;
}

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return fmt::format("{:.{}f}", value, decimals);
}

namespace {

constexpr double EXPONENT_FROM = 1e15;

void append_shortest_exponent_form(std::string& out, double value) {
  std::array<char, 64> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::general);
  out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

constexpr std::array<std::uint64_t, 10> POWERS_OF_TEN = {
    1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000};

// The figure rounded through one multiplication, where that is sure to give
// what rounding the exact value gives; false, with nothing written, where it
// is not. The product is off the exact one by at most half a unit in its
// last place, so only a product that close to a half between two whole
// numbers could round the other way; exact ties land there too, and are left
// to the exact formatting, which sends them to even.
bool append_rounded_fast(std::string& out, double value, int decimals) {
  if (decimals < 0 || static_cast<std::size_t>(decimals) >= POWERS_OF_TEN.size()) return false;
  const auto scale = static_cast<double>(POWERS_OF_TEN[static_cast<std::size_t>(decimals)]);
  const double scaled = std::fabs(value) * scale;
  // From 2^52 on the doubt below is a whole unit or more.
  if (!(scaled < 0x1p52)) return false;
  const auto whole = static_cast<std::uint64_t>(scaled);
  const double fraction = scaled - static_cast<double>(whole);
  const double doubt = scaled * 0x1p-52;
  if (!(std::fabs(fraction - 0.5) > doubt)) return false;
  std::uint64_t digits = whole + (fraction > 0.5 ? 1 : 0);
  // Digits come out backwards from the last decimal; the whole part has at
  // least its one digit, and a negative value keeps its sign even when it
  // rounds to zero, as printf writes it.
  std::array<char, 32> buffer;
  char* const end = buffer.data() + buffer.size();
  char* p = end;
  for (int i = 0; i < decimals; ++i) {
    *--p = static_cast<char>('0' + digits % 10);
    digits /= 10;
  }
  if (decimals > 0) *--p = '.';
  do {
    *--p = static_cast<char>('0' + digits % 10);
    digits /= 10;
  } while (digits != 0);
  if (std::signbit(value)) *--p = '-';
  out.append(p, static_cast<std::size_t>(end - p));
  return true;
}

}  // namespace

std::string format_figure(double value, int decimals) {
  std::string out;
  append_figure(out, value, decimals);
  return out;
}

void append_figure(std::string& out, double value, int decimals) {
  if (!std::isfinite(value)) {
    out += '-';
    return;
  }
  if (std::fabs(value) >= EXPONENT_FROM) {
    append_shortest_exponent_form(out, value);
    return;
  }
  if (append_rounded_fast(out, value, decimals)) return;
  if (decimals >= 0 && decimals <= 64) {
    // Below 1e15 the whole part has at most 15 digits.
    std::array<char, 96> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, decimals);
    out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    return;
  }
  out += fmt::format("{:.{}f}", value, decimals);
}

std::string format_compact_count(double n) {
  std::string out;
  append_compact_count(out, n);
  return out;
}

void append_compact_count(std::string& out, double n) {
  if (!std::isfinite(n)) {
    out += '-';
  } else if (std::fabs(n) >= EXPONENT_FROM) {
    append_shortest_exponent_form(out, n);
  } else if (n >= 1'000'000) {
    append_figure(out, n / 1'000'000, 1);
    out += 'M';
  } else if (n >= 10'000) {
    append_figure(out, n / 1'000, 0);
    out += 'k';
  } else {
    append_figure(out, n, 0);
  }
}

namespace {

// Below this magnitude two texts with three decimals never read back to the
// same real (the reals lie closer together than half a thousandth), so a
// text of at most three decimals that reads back to a value is its one
// shortest form.
constexpr double THOUSANDTHS_UNIQUE_BELOW = 0x1p40;

// The shortest form of a value that is a whole or fixed-point figure of at
// most three decimals, as milliseconds, costs and counts mostly are, written
// at `out` without the general formatting; nullptr, with nothing written,
// for any other value. A text of the thousandths m reads back as m / 1000
// rounded, which is what the division gives, so the test is exact.
char* write_thousandths(char* out, double value) {
  if (!(value >= 0 && value < THOUSANDTHS_UNIQUE_BELOW) || std::signbit(value)) return nullptr;
  const double scaled = std::nearbyint(value * 1000);
  if (scaled / 1000 != value) return nullptr;
  auto thousandths = static_cast<std::uint64_t>(scaled);
  std::uint64_t whole = thousandths / 1000;
  auto fraction = static_cast<unsigned>(thousandths % 1000);
  std::array<char, 24> digits;
  char* const digits_end = digits.data() + digits.size();
  char* p = digits_end;
  do {
    *--p = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  const auto size = static_cast<std::size_t>(digits_end - p);
  std::memcpy(out, p, size);
  out += size;
  *out++ = '.';
  if (fraction == 0) {
    *out++ = '0';
    return out;
  }
  out[0] = static_cast<char>('0' + fraction / 100);
  out[1] = static_cast<char>('0' + fraction / 10 % 10);
  out[2] = static_cast<char>('0' + fraction % 10);
  int length = 3;
  while (out[length - 1] == '0') --length;
  return out + length;
}

}  // namespace

char* write_json_real(char* out, double value) {
  if (char* end = write_thousandths(out, value)) return end;
  if (value < 0 && value > -THOUSANDTHS_UNIQUE_BELOW) {
    *out = '-';
    if (char* end = write_thousandths(out + 1, -value)) return end;
  }
  // Left unfilled: to_chars writes every byte that is read back.
  std::array<char, MOST_JSON_REAL> buffer;
  // Plain decimals up to 1e16, as people read them; beyond that the exponent
  // form is far shorter and still reads back exactly.
  const auto format = std::fabs(value) < 1e16 && std::fabs(value) >= 1e-5
                          ? std::chars_format::fixed
                          : std::chars_format::general;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  std::memcpy(out, text.data(), text.size());
  out += text.size();
  // Looked at byte by byte: a search for any of a set calls the library for
  // each byte, and a number is a few bytes.
  if (std::none_of(text.begin(), text.end(),
                   [](char c) { return c == '.' || c == 'e' || c == 'E'; })) {
    std::memcpy(out, ".0", 2);
    out += 2;
  }
  return out;
}

void append_json_real(std::string& out, double value) {
  const std::size_t size = out.size();
  out.resize_and_overwrite(size + MOST_JSON_REAL, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write_json_real(data + size, value) - data);
  });
}

std::string format_json_real(double value) {
  std::string text;
  append_json_real(text, value);
  return text;
}

}  // namespace trob::util
