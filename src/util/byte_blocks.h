#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
