/*
 * Looks for signs of a known binary form in the input and turns the first match into a message
 * with advice, or returns nothing when none matches. The checks run from specific to general:
 * fixed signatures and the UTF-16 byte pattern come before the search for a NUL byte, which UTF-16
 * text would also trip.
 */
#include "util/binary_input.h"

#include <fmt/format.h>

#include <cstddef>

namespace trob::util {

namespace {

// UTF-16 without a byte order mark: of the first pairs of bytes, nearly all
// ASCII characters, so one byte of each pair is zero, on the same side.
enum class ZeroSide { none, high_first, low_first };

ZeroSide utf16_zero_side(std::string_view bytes) {
  constexpr std::size_t PAIRS = 64;
  std::size_t even = 0;
  std::size_t odd = 0;
  std::size_t pairs = 0;
  // A trailing odd byte is left out, and a pair of two zeros counts as a pair but for neither
  // side.
  for (std::size_t i = 0; i + 1 < bytes.size() && pairs < PAIRS; i += 2, ++pairs) {
    if (bytes[i] == '\0' && bytes[i + 1] != '\0') ++even;
    if (bytes[i] != '\0' && bytes[i + 1] == '\0') ++odd;
  }
  // Without this, empty input would pass the next test, as 0 >= 0, and be called UTF-16LE.
  if (pairs < 2) return ZeroSide::none;
  // Nine tenths in whole numbers: of 64 pairs, 58 are enough (580 >= 576) and 57 are not.
  if (odd * 10 >= pairs * 9) return ZeroSide::low_first;
  if (even * 10 >= pairs * 9) return ZeroSide::high_first;
  return ZeroSide::none;
}

std::string iconv_advice(std::string_view encoding, std::string_view file, TextInput input) {
  return fmt::format(
      "this is UTF-16 text, and trob reads UTF-8: convert it with iconv -f {} -t "
      "UTF-8 {}{}",
      encoding, file, input == TextInput::plan ? " | trob -" : " > schema.sql");
}

}  // namespace

std::optional<std::string> binary_input_text(std::string_view bytes,
                                             std::optional<std::string_view> path,
                                             TextInput input) {
  const std::string_view file = path ? *path : std::string_view("FILE");
  const std::string_view what = input == TextInput::plan ? "a plan" : "a schema";
  if (bytes.starts_with("PGDMP")) {
    return fmt::format(
        "this is a pg_dump archive (custom format, pg_dump -Fc), not SQL text; {}write it out as "
        "SQL with pg_restore -s -f - {} > schema.sql, or dump with pg_dump -s in its plain "
        "format, and give trob --schema schema.sql",
        input == TextInput::plan ? "a schema goes in --schema: " : "", file);
  }
  // With a byte order mark, plain UTF-16 will do as the name, since iconv takes the order from the
  // mark.
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    return iconv_advice("UTF-16", file, input);
  }
  switch (utf16_zero_side(bytes)) {
    case ZeroSide::low_first:
      return iconv_advice("UTF-16LE", file, input);
    case ZeroSide::high_first:
      return iconv_advice("UTF-16BE", file, input);
    case ZeroSide::none:
      break;
  }
  if (bytes.starts_with("\x1F\x8B")) {
    return fmt::format("this is gzip-compressed data, not {}; decompress it first: gunzip -c {}{}",
                       what, file, input == TextInput::plan ? " | trob -" : " > schema.sql");
  }
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x
  // escape.
  if (bytes.starts_with("\x7F"
                        "ELF")) {
    return fmt::format("this is a program (an ELF executable), not {}", what);
  }
  // Searches the whole input; the position is reported counting from 1, so a NUL at index 0 is
  // byte 1.
  if (const std::size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
    return fmt::format("byte {} is a NUL byte, so this is binary data rather than {} in text",
                       nul + 1, what);
  }
  return std::nullopt;
}

}  // namespace trob::util
