#include "util/control_chars.h"

#include <fmt/format.h>

#include <iterator>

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

void append_escaped(std::string& out, std::string_view text, bool keep_line_feeds) {
  std::size_t copied = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = control_at(text, pos);
    if (length == 0 || (keep_line_feeds && text[pos] == '\n')) {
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
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (control_at(text, pos) != 0) return true;
  }
  return false;
}

void escape_control_chars(std::string& out, std::size_t from) {
  if (from >= out.size() || !has_control_chars(std::string_view(out).substr(from))) return;
  const std::string tail = out.substr(from);
  out.resize(from);
  append_escaped(out, tail, false);
}

void append_control_escaped(std::string& out, std::string_view text) {
  append_escaped(out, text, false);
}

std::string control_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string control_escaped_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, true);
  return out;
}

}  // namespace trob::util
