#include "render/wrap.h"

#include <algorithm>

#include "util/text.h"

namespace trob::render {

namespace {

constexpr std::size_t kLineWidth = 78;

// Calls `word` with each word of a text, split at runs of Unicode white
// space. The texts are nearly all ASCII, whose bytes need no decoding.
template <typename Word>
void for_each_word(std::string_view text, Word word) {
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    bool space = false;
    std::size_t length = 1;
    if (byte < 0x80) {
      space = util::is_ascii_white_space(byte);
    } else {
      const auto decoded = util::decode_utf8(text, pos);
      space = util::is_white_space(decoded.scalar);
      length = decoded.length;
    }
    if (space) {
      if (word_start != std::string_view::npos) {
        word(text.substr(word_start, pos - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += length;
  }
  if (word_start != std::string_view::npos) word(text.substr(word_start));
}

// The words that open the report's own lines ("  fix: …", "  note: …"). A
// line that a wrap began with one would read as one of those lines, and the
// text being wrapped carries the plan's names, which anyone may have chosen:
// such a word stays on the line before, which then runs over.
bool opens_a_report_line(std::string_view word) {
  for (const std::string_view label : {"fix:", "evidence:", "note:", "rule:"}) {
    if (word == label) return true;
  }
  return false;
}

}  // namespace

std::string wrap_text(std::string_view text, std::string_view indent, std::size_t first_line_lead) {
  std::string out;
  append_wrapped(out, text, indent, first_line_lead);
  return out;
}

namespace {

// Lays the words of a text out in lines of at most `width` characters, the
// first taking `first_chars` already, each later one `indent` and then
// `after_break` characters.
void append_words(std::string& out, std::string_view text, std::string_view indent,
                  std::size_t first_chars, std::size_t after_break, std::size_t width) {
  std::size_t line_chars = first_chars;
  bool line_open = false;
  for_each_word(text, [&](std::string_view word) {
    const std::size_t word_chars = util::count_scalars(word);
    if (!line_open) {
      line_open = true;
    } else if (line_chars + 1 + word_chars <= width || opens_a_report_line(word)) {
      out += ' ';
      ++line_chars;
    } else {
      out += '\n';
      out += indent;
      line_chars = after_break;
    }
    out += word;
    line_chars += word_chars;
  });
}

}  // namespace

void append_wrapped(std::string& out, std::string_view text, std::string_view indent,
                    std::size_t first_line_lead) {
  // The first line starts as if the lead were already on it.
  append_words(out, text, indent, std::min(first_line_lead, kLineWidth), 0, kLineWidth);
}

void append_fitted(std::string& out, std::string_view text, std::string_view indent,
                   std::size_t first_column) {
  const std::size_t indent_chars = util::count_scalars(indent);
  append_words(out, text, indent, first_column, indent_chars,
               std::max(TEXT_WIDTH, indent_chars + MIN_TEXT_COLUMNS));
}

}  // namespace trob::render
