/*
 * Reads UTF-8 text through string views: decoding, character classes, trimming, counting, line
 * splitting and lower-casing. The scans handle ASCII bytes directly or in blocks of eight and hand
 * other bytes to decode_utf8, whose length is at least one even for malformed input, so a loop
 * that adds it moves on. Beyond ASCII, white space comes from a fixed list, while letters, numbers
 * and case come from ICU. Trimmed texts, prefixes and lines are views into the caller's bytes,
 * which must outlive them.
 */
#include "util/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "util/byte_blocks.h"

namespace trob::util {

// `pos` must lie inside the text, as the first byte is read unchecked. The lead byte gives the
// length and the top bits, and each continuation byte adds six more: E2 82 AC goes 0x2, 0x82,
// 0x20AC.
Decoded decode_utf8(std::string_view text, std::size_t pos) {
  constexpr Decoded invalid{U'\uFFFD', 1};
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t scalar = 0;
  char32_t minimum = 0;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; 80 to BF are
  // continuation bytes and cannot lead.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    scalar = b0 & 0x1F;
    minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    scalar = b0 & 0x0F;
    minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    scalar = b0 & 0x07;
    minimum = 0x10000;
  } else {
    return invalid;
  }
  // A character cut off by the end of the text is refused before its missing bytes would be read.
  if (pos + length > text.size()) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return invalid;
    scalar = (scalar << 6) | (b & 0x3F);
  }
  // `minimum` catches overlong forms the lead byte lets through: E0 80 80 yields 0, below 0x800.
  // F4 90 80 80 yields 0x110000, past the last scalar.
  if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
    return invalid;
  }
  return {scalar, length};
}

// The value is not checked, so the caller must pass a real scalar. U+00E9 becomes C3 A9: 0xC0 | 3,
// then 0x80 | 0x29.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alphabetic(char32_t c) {
  // Setting bit 0x20 folds capitals onto small letters; the neighbours '@' and '[' land on 0x60
  // and 0x7B, just outside the range.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string_view trim_start(std::string_view text) {
  return text.substr(leading_white_space_bytes(text));
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Plan lines end in ASCII nearly always: a byte below 0x80 is a whole
    // character of its own.
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!is_ascii_white_space(last)) break;
      --end;
      continue;
    }
    // Step back to the first byte of the last character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Decoded d = decode_utf8(text, start);
    // The decoded character must end exactly at `end`. In C2 A0 A0 the step back reaches C2, whose
    // character takes two of the three bytes, so the stray last byte stops the trim.
    if (start + d.length != end || !is_white_space(d.scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::size_t leading_white_space_bytes(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (!is_ascii_white_space(byte)) break;
      ++pos;
      continue;
    }
    const Decoded d = decode_utf8(text, pos);
    if (!is_white_space(d.scalar)) break;
    pos += d.length;
  }
  return pos;
}

bool is_blank(std::string_view text) { return leading_white_space_bytes(text) == text.size(); }

// A malformed byte counts as one character. The tail may be checked by rereading counted bytes:
// with 13 ASCII bytes, 8 are counted, bytes 5 to 12 are loaded, and 8 + 5 is returned.
std::size_t count_scalars(std::string_view text) {
  const std::size_t size = text.size();
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < size) {
    // Eight ASCII bytes are eight characters.
    if (pos + 8 <= size) {
      if (bytes_above_ascii(load_block(text.data() + pos)) == 0) {
        pos += 8;
        count += 8;
        continue;
      }
    } else if (size >= 8 && bytes_above_ascii(load_block(text.data() + size - 8)) == 0) {
      // What is left lies within the last eight bytes, all of them ASCII.
      return count + (size - pos);
    }
    pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_utf8(text, pos).length;
    ++count;
  }
  return count;
}

std::string_view take_scalars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (; pos < text.size() && n > 0; --n) pos += decode_utf8(text, pos).length;
  return text.substr(0, pos);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Counting the line feeds first is a fast pass, and the list is then
  // placed once rather than copied each time it grows.
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only a "\r" before a line feed goes: "a\r\n\nb\r" gives "a", "" and "b\r".
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string to_lower(std::string_view text) {
  std::string out;
  // The root locale keeps the result independent of the machine's language; Turkish rules would
  // turn 'I' into a dotless i.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

char32_t lower_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  // std::equal reads as many bytes of `text` as the prefix has, so the length must be tested
  // first.
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    auto lower = [](char x) { return (x >= 'A' && x <= 'Z') ? static_cast<char>(x + 32) : x; };
    return lower(a) == lower(b);
  });
}

std::size_t word_end(std::string_view text, std::size_t pos, char stop) {
  return word_extent(text, pos, stop).end;
}

}  // namespace trob::util
