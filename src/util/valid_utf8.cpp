#include "util/valid_utf8.h"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/text.h"

namespace trob::util {

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  // Plans are nearly all ASCII: 64 or 32 and then eight bytes at a time go
  // by while none of them has its high bit set.
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
#if defined(__SSE2__)
      // Sixty-four at a time where the processor looks at sixteen at once.
      while (pos + 64 <= text.size()) {
        const auto* at = reinterpret_cast<const __m128i*>(text.data() + pos);
        const __m128i any =
            _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                         _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
        if (_mm_movemask_epi8(any) != 0) break;
        pos += 64;
      }
#endif
      std::uint64_t words[4];
      while (pos + sizeof words <= text.size()) {
        std::memcpy(words, text.data() + pos, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & high_bits) != 0) break;
        pos += sizeof words;
      }
      std::uint64_t word = 0;
      while (pos + sizeof word <= text.size()) {
        std::memcpy(&word, text.data() + pos, sizeof word);
        if ((word & high_bits) != 0) break;
        pos += sizeof word;
      }
      while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
      continue;
    }
    const Decoded decoded = decode_utf8(text, pos);
    // A well-formed U+FFFD takes three bytes; the one-byte form marks a bad sequence.
    if (decoded.length == 1) return pos;
    pos += decoded.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text).has_value(); }

std::string not_utf8_position(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  return fmt::format("byte {} (0x{:02X}) on line {}, column {} is not part of a UTF-8 character",
                     offset + 1, static_cast<unsigned char>(text[offset]), line,
                     1 + count_scalars(before.substr(line_start)));
}

namespace {

// How many bytes at pos make one ill-formed sequence: the lead byte and those
// of its continuation bytes that still fit a well-formed character, so that a
// character cut short counts once.
std::size_t ill_formed_length(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  while (taken < length && pos + taken < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[pos + taken]);
    if (b < low || b > high) {
      break;
    }
    low = 0x80;
    high = 0xBF;
    ++taken;
  }
  return taken;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_utf8(bytes, pos);
    append_utf8(out, d.scalar);
    // The decoder refuses an ill-formed sequence one byte at a time.
    const bool ill_formed = d.scalar == U'\uFFFD' && d.length == 1;
    pos += ill_formed ? ill_formed_length(bytes, pos) : d.length;
  }
  return out;
}

}  // namespace trob::util
