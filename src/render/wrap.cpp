#include "render/wrap.h"

#include <algorithm>
#include <vector>

#include "util/text.h"

namespace trob::render {

namespace {

constexpr std::size_t kLineWidth = 78;

// The words of a text, split at runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const auto [scalar, length] = util::decode_utf8(text, pos);
    if (util::is_white_space(scalar)) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, pos - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += length;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace

std::string wrap_text(std::string_view text, std::string_view indent, std::size_t first_line_lead) {
  std::string out;
  // The first line starts as if the lead were already on it.
  std::size_t line_chars = std::min(first_line_lead, kLineWidth);
  bool line_open = false;
  for (const std::string_view word : split_words(text)) {
    const std::size_t word_chars = util::count_scalars(word);
    if (!line_open) {
      line_open = true;
    } else if (line_chars + 1 + word_chars <= kLineWidth) {
      out += ' ';
      ++line_chars;
    } else {
      out += '\n';
      out += indent;
      line_chars = 0;
    }
    out += word;
    line_chars += word_chars;
  }
  return out;
}

}  // namespace trob::render
