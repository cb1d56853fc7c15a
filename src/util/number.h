#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace trob::util {

// An unsigned 64-bit decimal integer with an optional leading '+'; absent when
// the text is empty, holds any other character or overflows.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// A 64-bit real in decimal notation: optional sign, digits with an optional
// fraction, optional exponent. Names such as "inf" or "nan" do not read.
std::optional<double> parse_real(std::string_view text);

// A number as JSON writes it, already checked against the JSON grammar: a
// whole number that fits 64 bits as an integer (below zero or written with a
// minus sign as signed, else unsigned), anything else as a real. An exponent
// beyond the reals reads as an infinity or zero rather than failing, and a
// zero with any exponent is zero.
std::variant<std::uint64_t, std::int64_t, double> parse_json_number(std::string_view text);

// JSON readers refuse an exponent beyond the range of the reals outright.
// This is a copy of JSON text with the digits of every such exponent (three
// or more digits, outside strings) written as zeros, so that the text keeps
// its shape and every offset; absent when there is none. The numbers are
// then taken from the original text at the same place.
std::optional<std::string> json_with_small_exponents(std::string_view text);

// "{}" of a real: the shortest decimal text that reads back to the same value,
// never in exponent form and without a fraction when the value is whole.
// Non-finite values read "inf", "-inf" and "NaN".
std::string format_real(double value);

// The decimals a real was written with: the digits after the point of its
// shortest round-trip form (0.012 has 3, 12.0 none), at most MAX_DECIMAL_PLACES;
// 0 for a value that is not finite.
inline constexpr int MAX_DECIMAL_PLACES = 9;
int decimal_places(double value);

// The real nearest to `value` rounded to that many decimals, so that a
// difference of figures written with 3 decimals prints with 3 again. A value
// too large to scale, or not finite, is returned as it is.
double round_to_decimals(double value, int decimals);

// "{:.N}" of a real: rounded to N decimals.
std::string format_fixed(double value, int decimals);

// A figure as a report shows it: rounded to N decimals; from 1e15 in
// magnitude on, in the shortest exponent form the JSON writer uses, so an
// absurd input never prints hundreds of digits; "-" when it is not finite.
std::string format_figure(double value, int decimals);
// The same, appended to `out`.
void append_figure(std::string& out, double value, int decimals);

// A count of rows as texts show it: 12.3M, 45k, 678; beyond 1e15 in the
// exponent form; "-" when it is not finite.
std::string format_compact_count(double n);
// The same, appended to `out`.
void append_compact_count(std::string& out, double n);

// A real as a JSON number: shortest round-trip form with ".0" on whole values.
// The caller writes null for values that are not finite.
std::string format_json_real(double value);
// The same, appended to `out`.
void append_json_real(std::string& out, double value);
// The most bytes the JSON form of a real takes.
inline constexpr std::size_t MOST_JSON_REAL = 400;
// The same, written at `out`, which has room for MOST_JSON_REAL bytes; the
// end of what was written.
char* write_json_real(char* out, double value);

}  // namespace trob::util
