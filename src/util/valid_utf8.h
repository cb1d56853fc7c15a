#pragma once

#include <string>
#include <string_view>

namespace trob::util {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// The bytes read as UTF-8, each ill-formed sequence replaced by one U+FFFD
// (a character cut short counts once; a byte that can start nothing, once each).
std::string lossy_utf8(std::string_view bytes);

}  // namespace trob::util
