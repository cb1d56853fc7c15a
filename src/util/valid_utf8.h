#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trob::util {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);
// Where the first byte stands that begins no well-formed character.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);
// "byte N (0xE9) on line L, column C is not part of a UTF-8 character", for
// the byte at that offset.
std::string not_utf8_position(std::string_view text, std::size_t offset);

// The bytes read as UTF-8, each ill-formed sequence replaced by one U+FFFD
// (a character cut short counts once; a byte that can start nothing, once each).
std::string lossy_utf8(std::string_view bytes);

}  // namespace trob::util
