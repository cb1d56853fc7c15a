#include "anonymize/frame.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <vector>

#include "util/text.h"

namespace trob::anonymize {

namespace {

struct Line {
  std::string_view body;
  // "\n", "\r\n" or nothing for an unterminated last line.
  std::string_view end;
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    std::size_t end_length = feed == std::string_view::npos ? 0 : 1;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
      ++end_length;
    }
    lines.push_back({line, text.substr(line.size(), end_length)});
    text.remove_prefix(line.size() + end_length);
  }
  return lines;
}

// The columns a text takes on a terminal, as psql counts them when it pads a
// frame: wide and full-width characters take two, combining marks and
// control characters none.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const util::Decoded decoded = util::decode_utf8(text, pos);
    pos += decoded.length;
    const auto c = static_cast<UChar32>(decoded.scalar);
    if (c < 0x80) {
      width += c >= 0x20 && c < 0x7F ? 1 : 0;
      continue;
    }
    const auto category = u_charType(c);
    if (c < 0xA0 || category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
        category == U_FORMAT_CHAR) {
      continue;
    }
    const auto east_asian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    width += east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
  }
  return width;
}

constexpr std::array<std::string_view, 4> FRAME_MARKS = {"+", "|", "\u2502", "\u2551"};

// Bytes of wrap markers and borders at the end of the line.
std::size_t frame_suffix_bytes(std::string_view line) {
  std::size_t bytes = 0;
  while (true) {
    const std::string_view rest = line.substr(0, line.size() - bytes);
    const auto mark = std::find_if(FRAME_MARKS.begin(), FRAME_MARKS.end(),
                                   [&](std::string_view m) { return rest.ends_with(m); });
    if (mark == FRAME_MARKS.end()) return bytes;
    bytes += mark->size();
  }
}

// A horizontal rule ("-----", "+----+", "├────┤"): nothing but dashes, plus
// signs and box-drawing characters.
bool is_rule(std::string_view line) {
  if (line.find_first_not_of("-+=") == std::string_view::npos) {
    return line.find('-') != std::string_view::npos || line.find('=') != std::string_view::npos;
  }
  for (std::size_t pos = 0; pos < line.size();) {
    const util::Decoded decoded = util::decode_utf8(line, pos);
    const char32_t c = decoded.scalar;
    if (c != U'-' && c != U'+' && c != U'=' && (c < 0x2500 || c > 0x257F)) return false;
    pos += decoded.length;
  }
  return !line.empty();
}

// A framed line taken apart: what it shows, the spaces after that, the frame.
struct Framed {
  std::string_view content;
  std::string_view frame;
};

Framed split_framed(std::string_view line, std::size_t frame_bytes) {
  const std::string_view before = line.substr(0, line.size() - frame_bytes);
  const std::size_t content_end = before.find_last_not_of(' ');
  const std::size_t content_bytes = content_end == std::string_view::npos ? 0 : content_end + 1;
  return {before.substr(0, content_bytes), line.substr(line.size() - frame_bytes)};
}

// The rule made `extra` characters wider by repeating its fill before its
// closing corner.
std::string widen_rule(std::string_view rule, std::size_t extra) {
  std::size_t last = rule.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(rule[last]) & 0xC0) == 0x80) --last;
  std::size_t fill_begin = last;
  if (fill_begin > 0) {
    --fill_begin;
    while (fill_begin > 0 && (static_cast<unsigned char>(rule[fill_begin]) & 0xC0) == 0x80) {
      --fill_begin;
    }
  }
  const std::string_view closing = rule.substr(last);
  const std::string_view fill =
      fill_begin < last ? rule.substr(fill_begin, last - fill_begin) : closing;
  std::string widened(rule.substr(0, last));
  for (std::size_t i = 0; i < extra; ++i) widened += fill;
  widened += closing;
  return widened;
}

}  // namespace

std::string keep_frame_widths(std::string_view original, std::string rewritten) {
  if (original == rewritten) return rewritten;
  const std::vector<Line> before = lines_of(original);
  const std::vector<Line> after = lines_of(rewritten);
  if (before.size() != after.size()) return rewritten;

  // psql pads every line of a frame to one width, so a frame is a set of lines
  // ending in the same marks that mostly share a width. A line that merely ends
  // in "+" or "|" (an operator at the end of a query text line) stands apart
  // from them and keeps its own spacing.
  std::vector<bool> framed(before.size(), false);
  std::map<std::string_view, std::map<std::size_t, std::size_t>> lines_by_width;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::size_t frame_bytes = frame_suffix_bytes(before[i].body);
    if (frame_bytes == 0 || frame_bytes != frame_suffix_bytes(after[i].body) ||
        is_rule(before[i].body)) {
      continue;
    }
    framed[i] = true;
    const std::string_view frame = before[i].body.substr(before[i].body.size() - frame_bytes);
    ++lines_by_width[frame][display_width(before[i].body)];
  }
  std::map<std::string_view, std::size_t> frame_width;
  for (const auto& [frame, widths] : lines_by_width) {
    std::size_t width = 0;
    std::size_t lines = 0;
    for (const auto& [candidate, count] : widths) {
      if (count >= lines) {
        width = candidate;
        lines = count;
      }
    }
    if (lines >= 2) frame_width.emplace(frame, width);
  }
  // Without a frame every line stays as it is.
  if (frame_width.empty()) return rewritten;

  // The least padding that lines with the same frame had: a border keeps the
  // space in front of it ("... |"), a wrap marker may touch the text ("...+").
  std::map<std::string_view, std::size_t> least_padding;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!framed[i]) continue;
    const std::size_t frame_bytes = frame_suffix_bytes(before[i].body);
    const auto width = frame_width.find(before[i].body.substr(before[i].body.size() - frame_bytes));
    if (width == frame_width.end() || width->second != display_width(before[i].body)) {
      framed[i] = false;
      continue;
    }
    const Framed then = split_framed(before[i].body, frame_bytes);
    const std::size_t padding = before[i].body.size() - then.content.size() - then.frame.size();
    const auto [entry, inserted] = least_padding.emplace(then.frame, padding);
    if (!inserted) entry->second = std::min(entry->second, padding);
  }

  // How far a line that grew past its padding pushes every frame out.
  std::size_t growth = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!framed[i]) continue;
    const Framed now = split_framed(after[i].body, frame_suffix_bytes(before[i].body));
    const std::size_t width = display_width(before[i].body);
    const std::size_t used =
        display_width(now.content) + least_padding[now.frame] + display_width(now.frame);
    if (used > width) growth = std::max(growth, used - width);
  }

  std::string out;
  out.reserve(rewritten.size() + growth * before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (framed[i]) {
      const Framed now = split_framed(after[i].body, frame_suffix_bytes(before[i].body));
      const std::size_t width = display_width(before[i].body) + growth;
      const std::size_t used = display_width(now.content) + display_width(now.frame);
      out += now.content;
      out.append(width - used, ' ');
      out += now.frame;
    } else if (growth > 0 && is_rule(after[i].body) && before[i].body == after[i].body) {
      out += widen_rule(after[i].body, growth);
    } else {
      out += after[i].body;
    }
    out += after[i].end;
  }
  return out;
}

}  // namespace trob::anonymize
