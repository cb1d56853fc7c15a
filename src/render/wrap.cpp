#include "render/wrap.h"

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/byte_blocks.h"
#include "util/text.h"

namespace trob::render {

namespace {

constexpr std::size_t kLineWidth = 78;

// Calls `word` with each word of a text, split at runs of Unicode white
// space, and the number of characters it holds.
template <typename Word>
void for_each_word(std::string_view text, Word word) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const util::WordExtent extent = util::word_extent(text, pos);
    if (extent.end > pos) word(text.substr(pos, extent.end - pos), extent.chars);
    pos = extent.end;
    // Past the white space that ended the word.
    if (pos < text.size()) {
      pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : util::decode_utf8(text, pos).length;
    }
  }
}

// The words that open the report's own lines ("  fix: …", "  note: …"). A
// line that a wrap began with one would read as one of those lines, and the
// text being wrapped carries the plan's names, which anyone may have chosen:
// such a word stays on the line before, which then runs over.
bool opens_a_report_line(std::string_view word) {
  // Asked of the word after every break: most end in no colon.
  if (word.size() < 4 || word.back() != ':') return false;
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

// Whether the text's words are one space apart and nothing else: printable
// ASCII and single spaces, none at either end. Looked at sixteen or eight
// bytes at a time; a block that may hold anything else says no.
bool plain_words(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* at = begin;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  for (; end - at >= 16; at += 16) {
    const __m128i block = util::load_block16(at);
    const auto spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, space)));
    if (util::not_printable_bits(block) != 0 || (spaces & (spaces >> 1)) != 0 ||
        (at != begin && at[-1] == ' ' && at[0] == ' ')) {
      return false;
    }
  }
#endif
  for (; end - at >= 8; at += 8) {
    const std::uint64_t block = util::load_block(at);
    const std::uint64_t spaces = util::bytes_equal(block, ' ');
    if ((util::bytes_not_printable(block) | (spaces & (spaces >> 8))) != 0 ||
        (at != begin && at[-1] == ' ' && at[0] == ' ')) {
      return false;
    }
  }
  for (; at < end; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x20 || byte >= 0x7F || (byte == ' ' && at != begin && at[-1] == ' ')) return false;
  }
  return true;
}

// The same lay-out for a plain text, a line at a time: the words that fit
// after a line's first word end at the last space within its room.
void append_plain_words(std::string& out, std::string_view text, std::string_view indent,
                        std::size_t line_chars, std::size_t after_break, std::size_t width) {
  const std::size_t n = text.size();
  const auto word_end = [&](std::size_t from) { return std::min(text.find(' ', from), n); };
  std::size_t line = 0;
  while (true) {
    std::size_t end = word_end(line);
    line_chars += end - line;
    while (end < n) {
      const std::size_t room = width > line_chars ? width - line_chars : 0;
      // text[end] is a space, so one is found.
      const std::size_t fit = n - end <= room ? n : text.rfind(' ', end + room);
      line_chars += fit - end;
      end = fit;
      if (end == n) break;
      const std::size_t next = word_end(end + 1);
      if (!opens_a_report_line(text.substr(end + 1, next - end - 1))) break;
      line_chars += next - end;
      end = next;
    }
    out.append(text.substr(line, end - line));
    if (end == n) return;
    out += '\n';
    out += indent;
    line_chars = after_break;
    line = end + 1;
  }
}

// Lays the words of a text out in lines of at most `width` characters, the
// first taking `first_chars` already, each later one `indent` and then
// `after_break` characters.
void append_words(std::string& out, std::string_view text, std::string_view indent,
                  std::size_t first_chars, std::size_t after_break, std::size_t width) {
  if (plain_words(text)) {
    append_plain_words(out, text, indent, first_chars, after_break, width);
    return;
  }
  std::size_t line_chars = first_chars;
  // The words of a line that stand in the text as they will on the line,
  // one space apart, are copied as one run.
  const char* run = nullptr;
  const char* run_end = nullptr;
  const auto flush = [&] {
    if (run != nullptr) out.append(run, static_cast<std::size_t>(run_end - run));
  };
  for_each_word(text, [&](std::string_view word, std::size_t word_chars) {
    if (run == nullptr) {
      run = word.data();
    } else if (line_chars + 1 + word_chars <= width || opens_a_report_line(word)) {
      ++line_chars;
      if (word.data() != run_end + 1 || *run_end != ' ') {
        flush();
        out += ' ';
        run = word.data();
      }
    } else {
      flush();
      out += '\n';
      out += indent;
      line_chars = after_break;
      run = word.data();
    }
    run_end = word.data() + word.size();
    line_chars += word_chars;
  });
  flush();
}

}  // namespace

void append_wrapped(std::string& out, std::string_view text, std::string_view indent,
                    std::size_t first_line_lead) {
  // The first line starts as if the lead were already on it.
  append_words(out, text, indent, std::min(first_line_lead, kLineWidth), 0, kLineWidth);
}

namespace {

std::size_t fitted_width(std::size_t indent_chars) {
  return std::max(TEXT_WIDTH, indent_chars + MIN_TEXT_COLUMNS);
}

}  // namespace

void append_fitted(std::string& out, std::string_view text, std::string_view indent,
                   std::size_t first_column) {
  const std::size_t indent_chars = util::count_scalars(indent);
  append_words(out, text, indent, first_column, indent_chars, fitted_width(indent_chars));
}

bool append_if_it_fits(std::string& out, std::string_view text, std::size_t first_column,
                       std::size_t indent_chars) {
  // Plain words are ASCII: a byte is a character.
  if (first_column + text.size() > fitted_width(indent_chars) || !plain_words(text)) return false;
  out += text;
  return true;
}

}  // namespace trob::render
