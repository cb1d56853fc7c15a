#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Texts are passed over eight bytes at a time where most bytes are of no
// interest: a block is loaded as one word and the bytes that need a closer
// look are flagged by the high bit of their byte. Only the lowest flag of a
// block is exact (a borrow can flag a byte above a flagged one), which is
// all a scan for the first such byte needs.
namespace trob::util {

inline constexpr std::uint64_t BYTE_ONES = 0x0101010101010101;
inline constexpr std::uint64_t BYTE_HIGHS = 0x8080808080808080;

inline std::uint64_t load_block(const char* at) {
  std::uint64_t block = 0;
  std::memcpy(&block, at, sizeof block);
  return block;
}

// The bytes below `limit` (at most 0x80): they borrow through their high bit
// when `limit` is taken from them.
constexpr std::uint64_t bytes_below(std::uint64_t block, std::uint8_t limit) {
  return (block - limit * BYTE_ONES) & ~block & BYTE_HIGHS;
}

// The bytes equal to `c`: zero after an exclusive or.
constexpr std::uint64_t bytes_equal(std::uint64_t block, std::uint8_t c) {
  return bytes_below(block ^ (c * BYTE_ONES), 1);
}

// The bytes with their high bit set: none in ASCII.
constexpr std::uint64_t bytes_above_ascii(std::uint64_t block) { return block & BYTE_HIGHS; }

// The bytes that are no printable ASCII: a control below 0x20, DEL (which
// gains its high bit when 1 is added) or a byte with its high bit set. Only a
// byte of 0xFF carries into the next when 1 is added, and it is flagged
// itself, so the lowest flag stays exact.
constexpr std::uint64_t bytes_not_printable(std::uint64_t block) {
  return bytes_below(block, 0x20) | bytes_above_ascii(block) | bytes_above_ascii(block + BYTE_ONES);
}

#if defined(__SSE2__)
// Sixteen bytes at once where the processor compares that many.
inline __m128i load_block16(const char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The same test as bytes_not_printable, a bit a byte in memory order: read
// as signed, a byte with its high bit set is below 0x20 too.
inline unsigned not_printable_bits(__m128i block) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
      _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(block, _mm_set1_epi8(0x7F)))));
}
#endif

// How many bytes of the block surely come before its first flagged byte in
// memory order. A borrow runs towards the more significant bytes, which come
// first in memory on a big-endian machine, so there nothing is sure and the
// bytes are looked at from the block's start.
inline std::size_t bytes_before_flag(std::uint64_t flagged) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
  } else {
    return 0;
  }
}

}  // namespace trob::util
