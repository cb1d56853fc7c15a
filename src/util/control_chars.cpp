#include "util/control_chars.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "util/byte_blocks.h"

namespace trob::util {

namespace {

// The length of the control character at `pos` (1 for C0 and DEL, 2 for the
// UTF-8 form of a C1 control), or 0.
std::size_t control_at(std::string_view text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && pos + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[pos + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

// Which control characters stay as they are.
enum class Kept { none, line_feeds, layout };

bool is_kept(std::string_view text, std::size_t pos, Kept kept) {
  const char c = text[pos];
  switch (kept) {
    case Kept::none:
      return false;
    case Kept::line_feeds:
      return c == '\n';
    case Kept::layout:
      return c == '\n' || c == '\t' ||
             (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n');
  }
  return false;
}

// Where the first control character that `kept` does not keep is, or the
// end of the text.
//
// A block of bytes may hold a control character where one is below 0x20, DEL,
// or has its high bit set (a C1 control's UTF-8 form starts 0xC2). Texts are
// long and nearly always plain ASCII, so they are passed over sixteen or
// eight bytes at a time and only a block so flagged is looked at byte by byte.
std::size_t first_escaped(std::string_view text, Kept kept) {
  std::size_t pos = 0;
  while (pos < text.size()) {
#if defined(__SSE2__)
    if (pos + 16 <= text.size() && not_printable_bits(load_block16(text.data() + pos)) == 0) {
      pos += 16;
      continue;
    }
#endif
    if (pos + 8 <= text.size()) {
      if (bytes_not_printable(load_block(text.data() + pos)) == 0) {
        pos += 8;
        continue;
      }
    }
    // A block that may hold one is looked at byte by byte; a line feed
    // that stays sends the scan back to blocks after it.
    const std::size_t block_end = std::min(pos + 8, text.size());
    for (; pos < block_end; ++pos) {
      if (control_at(text, pos) != 0 && !is_kept(text, pos, kept)) return pos;
    }
  }
  return text.size();
}

void append_escaped(std::string& out, std::string_view text, Kept kept) {
  std::size_t copied = 0;
  for (std::size_t pos = first_escaped(text, kept); pos < text.size();) {
    const std::size_t length = control_at(text, pos);
    if (length == 0 || is_kept(text, pos, kept)) {
      ++pos;
      continue;
    }
    out.append(text.substr(copied, pos - copied));
    if (length == 1) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[pos]));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}",
                     static_cast<unsigned char>(text[pos + 1]));
    }
    pos += length;
    copied = pos;
  }
  out.append(text.substr(copied));
}

}  // namespace

bool has_control_chars(std::string_view text) {
  return first_escaped(text, Kept::none) != text.size();
}

void escape_control_chars(std::string& out, std::size_t from) {
  if (from >= out.size() || !has_control_chars(std::string_view(out).substr(from))) return;
  const std::string tail = out.substr(from);
  out.resize(from);
  append_escaped(out, tail, Kept::none);
}

void append_control_escaped(std::string& out, std::string_view text) {
  append_escaped(out, text, Kept::none);
}

std::string control_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, Kept::none);
  return out;
}

std::string_view control_escaped(std::string_view text, std::string& room) {
  if (!has_control_chars(text)) return text;
  room.clear();
  append_escaped(room, text, Kept::none);
  return room;
}

std::string control_escaped_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, Kept::line_feeds);
  return out;
}

void escape_control_chars_but_layout(std::string& text) {
  // A plan's text has line feeds throughout and mostly nothing else to
  // escape: it stays where it is, with the room it has.
  const std::size_t first = first_escaped(text, Kept::layout);
  if (first == text.size()) return;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  out.append(text, 0, first);
  append_escaped(out, std::string_view(text).substr(first), Kept::layout);
  text = std::move(out);
}

}  // namespace trob::util
