#include "util/valid_utf8.h"

#include "util/text.h"

namespace trob::util {

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded decoded = decode_utf8(text, pos);
    // A well-formed U+FFFD takes three bytes; the one-byte form marks a bad sequence.
    if (decoded.length == 1) return false;
    pos += decoded.length;
  }
  return true;
}

}  // namespace trob::util
