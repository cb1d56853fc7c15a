#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace trob::util {

// An optional double in the room of a double: a plan of a million nodes
// carries several of them per node, and std::optional pads each to 16 bytes.
// Absence is one signalling NaN whose bits no arithmetic, parser or reader
// makes (a NaN they make is quiet), so every double, a NaN or an infinity
// included, is still a value. It reads like std::optional<double> and
// converts to one, so that a field can switch between the two without its
// readers changing.
class OptionalReal {
 public:
  using value_type = double;

  constexpr OptionalReal() = default;
  constexpr OptionalReal(std::nullopt_t) {}
  constexpr OptionalReal(double value) : value_(value) {}
  constexpr OptionalReal(const std::optional<double>& value) : value_(value ? *value : absent()) {}
  // Whatever converts to a double as std::optional<double> takes it (a float,
  // an integer), but not an optional of another type.
  template <typename U>
  requires(std::is_arithmetic_v<std::remove_cvref_t<U>> &&
           !std::is_same_v<std::remove_cvref_t<U>, double> &&
           !std::is_same_v<std::remove_cvref_t<U>, bool>) constexpr OptionalReal(U value)
      : value_(static_cast<double>(value)) {}

  constexpr bool has_value() const { return !is_absent(value_); }
  constexpr explicit operator bool() const { return has_value(); }

  constexpr double& operator*() { return value_; }
  constexpr const double& operator*() const { return value_; }

  constexpr double value() const {
    if (!has_value()) throw std::bad_optional_access();
    return value_;
  }
  template <typename U>
  constexpr double value_or(U&& fallback) const {
    return has_value() ? value_ : static_cast<double>(std::forward<U>(fallback));
  }

  constexpr void reset() { value_ = absent(); }
  constexpr double& emplace(double value) { return value_ = value; }

  constexpr operator std::optional<double>() const {
    return has_value() ? std::optional<double>(value_) : std::nullopt;
  }

  // As std::optional compares: two absent are equal, absent is below every
  // value, and present values compare as doubles (a NaN equals nothing).
  friend constexpr bool operator==(const OptionalReal& a, const OptionalReal& b) {
    if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
    return a.value_ == b.value_;
  }
  friend constexpr bool operator==(const OptionalReal& a, std::nullopt_t) { return !a.has_value(); }
  friend constexpr bool operator==(const OptionalReal& a, double b) {
    return a.has_value() && a.value_ == b;
  }
  friend constexpr bool operator==(const OptionalReal& a, const std::optional<double>& b) {
    return a == OptionalReal(b);
  }
  friend constexpr std::partial_ordering operator<=>(const OptionalReal& a, const OptionalReal& b) {
    if (!a.has_value() || !b.has_value()) return a.has_value() <=> b.has_value();
    return a.value_ <=> b.value_;
  }
  friend constexpr std::partial_ordering operator<=>(const OptionalReal& a, double b) {
    if (!a.has_value()) return std::partial_ordering::less;
    return a.value_ <=> b;
  }

 private:
  static constexpr std::uint64_t ABSENT_BITS = 0x7FF4'0000'0A85'E47Full;
  static constexpr double absent() { return std::bit_cast<double>(ABSENT_BITS); }
  static constexpr bool is_absent(double value) {
    return std::bit_cast<std::uint64_t>(value) == ABSENT_BITS;
  }

  double value_ = absent();
};

static_assert(sizeof(OptionalReal) == sizeof(double));

}  // namespace trob::util
