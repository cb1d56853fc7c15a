#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/byte_blocks.h"

namespace trob::util {

// One decoded scalar value and the number of bytes it took. A byte that does
// not start a well-formed UTF-8 sequence decodes as U+FFFD of length one, so
// odd input never stops a scan.
struct Decoded {
  char32_t scalar;
  std::size_t length;
};

Decoded decode_utf8(std::string_view text, std::size_t pos);
void append_utf8(std::string& out, char32_t scalar);

// The Unicode White_Space set.
bool is_white_space(char32_t c);
// Alphabetic property; numeric is the general categories Nd, Nl and No.
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
// ASCII letters and digits, or any Unicode alphabetic or numeric character.
bool is_alphanumeric(char32_t c);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// Bytes of white space at the start of the text.
std::size_t leading_white_space_bytes(std::string_view text);
bool is_blank(std::string_view text);
// Bytes of ' ' at the start of the text. Plan lines are indented with dozens
// of them, so they are counted eight at a time; it is asked of every line of
// a plan, and kept here to be inlined.
inline std::size_t count_leading_spaces(std::string_view text) {
  constexpr std::uint64_t SPACES = 0x2020202020202020;
  std::size_t n = 0;
#if defined(__SSE2__)
  // Sixteen at a time where the processor compares that many at once.
  const __m128i spaces = _mm_set1_epi8(' ');
  for (; n + 16 <= text.size(); n += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + n));
    const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, spaces)));
    if (same != 0xFFFF) return n + static_cast<std::size_t>(std::countr_one(same));
  }
#endif
  for (; n + 8 <= text.size(); n += 8) {
    // The first byte that is no space is the lowest differing byte in
    // memory order.
    if (const std::uint64_t differ = load_block(text.data() + n) ^ SPACES; differ != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return n + static_cast<std::size_t>(std::countr_zero(differ)) / 8;
      } else {
        return n + static_cast<std::size_t>(std::countl_zero(differ)) / 8;
      }
    }
  }
  while (n < text.size() && text[n] == ' ') ++n;
  return n;
}
// The white space among the ASCII characters, which is all of it that a
// plan's indentation and line ends hold in practice.
inline bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Where the word that starts at `pos` ends: at the next white space, or at
// the first `stop` byte before it.
std::size_t word_end(std::string_view text, std::size_t pos, char stop = ' ');
// The same end, and the number of characters before it.
struct WordExtent {
  std::size_t end = 0;
  std::size_t chars = 0;
};
inline WordExtent word_extent(std::string_view text, std::size_t pos, char stop = ' ');

// Number of Unicode scalar values (characters) in the text.
std::size_t count_scalars(std::string_view text);
// The first n characters of the text (all of it when shorter).
std::string_view take_scalars(std::string_view text, std::size_t n);

// Lines as the readers see them: split at "\n", one "\r" before it dropped,
// no empty last line for a text that ends in a line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// Full Unicode lower-casing (context rules such as the final sigma apply).
std::string to_lower(std::string_view text);
// Lower-case mapping of a single character, without context.
char32_t lower_char(char32_t c);

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

// Finds a std::string key of a hashed container by any view of its text.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// The pieces one after another, in one allocation: for the texts made for
// every node of a plan, where a format string would be read each time.
template <typename... Pieces>
void assign_concat(std::string& out, const Pieces&... pieces);
template <typename... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  assign_concat(out, pieces...);
  return out;
}
// The same, written over `out` in the room it has: for a text made again and
// again in one string.
template <typename... Pieces>
void assign_concat(std::string& out, const Pieces&... pieces) {
  const std::array<std::string_view, sizeof...(Pieces)> views{std::string_view(pieces)...};
  std::size_t size = 0;
  for (const std::string_view view : views) size += view.size();
  out.clear();
  out.reserve(size);
  for (const std::string_view view : views) out.append(view);
}

// A byte below 0x80 is a character of its own, and most of a plan is ASCII:
// only what lies beyond is decoded. Inline: the report's wrap calls it for
// every word it lays out.
inline WordExtent word_extent(std::string_view text, std::size_t pos, char stop) {
  std::size_t chars = 0;
  while (pos < text.size()) {
    if (pos + 8 <= text.size()) {
      // Bytes from '!' to DEL, other than `stop`, go on the word eight at a
      // time.
      const std::uint64_t block = load_block(text.data() + pos);
      const std::uint64_t flagged = bytes_below(block, 0x21) | bytes_above_ascii(block) |
                                    bytes_equal(block, static_cast<std::uint8_t>(stop));
      if (flagged == 0) {
        pos += 8;
        chars += 8;
        continue;
      }
      const std::size_t plain = bytes_before_flag(flagged);
      pos += plain;
      chars += plain;
    }
    if (text[pos] == stop) break;
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (is_ascii_white_space(byte)) break;
      ++pos;
    } else {
      const Decoded d = decode_utf8(text, pos);
      if (is_white_space(d.scalar)) break;
      pos += d.length;
    }
    ++chars;
  }
  return {.end = pos, .chars = chars};
}

}  // namespace trob::util
