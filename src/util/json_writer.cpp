#include "util/json_writer.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/huge_pages.h"
#include "util/number.h"

namespace trob::util {

namespace {

void append_json_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

template <typename Integer>
void append_integer(std::string& out, Integer v) {
  std::array<char, 24> digits;
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), v);
  out.append(digits.data(), static_cast<std::size_t>(result.ptr - digits.data()));
}

// The bytes that a JSON string literal cannot hold as they are.
constexpr std::array<bool, 256> NEEDS_ESCAPE = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

bool needs_escape(char c) { return NEEDS_ESCAPE[static_cast<unsigned char>(c)]; }

// The escape of one byte that needs one, written at `out`; the end of what was written.
char* write_escape(char* out, char c) {
  const char* named = nullptr;
  switch (c) {
    case '"':
      named = "\\\"";
      break;
    case '\\':
      named = "\\\\";
      break;
    case '\n':
      named = "\\n";
      break;
    case '\r':
      named = "\\r";
      break;
    case '\t':
      named = "\\t";
      break;
    case '\b':
      named = "\\b";
      break;
    case '\f':
      named = "\\f";
      break;
    default: {
      constexpr std::string_view hex = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(c);
      std::memcpy(out, "\\u00", 4);
      out[4] = hex[byte >> 4];
      out[5] = hex[byte & 0xF];
      return out + 6;
    }
  }
  out[0] = named[0];
  out[1] = named[1];
  return out + 2;
}

// The most bytes a text takes as the inside of a string literal, with the
// slack that lets its last bytes go in as whole words.
constexpr std::size_t most_escaped(std::size_t size) { return 6 * size + 16; }

// The bytes of a word that need an escape, flagged by their high bits; none
// when it is zero. The lowest flag is exact; above it a borrow may flag a
// byte that needs none, which only the first flag is trusted for.
template <typename Word>
Word escape_mask(Word word) {
  constexpr Word ones = static_cast<Word>(~Word{0}) / 0xFF;
  constexpr Word high = ones * 0x80;
  const auto zero_bytes = [&](Word v) { return (v - ones) & ~v & high; };
  // A byte below 0x20 borrows into its high bit when 0x20 is taken from it.
  const Word control = (word - 0x20 * ones) & ~word & high;
  return control | zero_bytes(word ^ ('"' * ones)) | zero_bytes(word ^ ('\\' * ones));
}

template <typename Word>
Word load(const char* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

template <typename Word>
void store(char* out, Word word) {
  std::memcpy(out, &word, sizeof word);
}

// One byte of a text, escaped where it must be.
char* write_byte(char* out, char c) {
  if (needs_escape(c)) return write_escape(out, c);
  *out = c;
  return out + 1;
}

// The last bytes of a text, fewer than a block, with no escape among them:
// written as two words that overlap, or one by one.
template <typename Word>
bool write_plain_tail(char*& out, const char*& at, const char* end) {
  const auto size = static_cast<std::size_t>(end - at);
  if (size < sizeof(Word)) return false;
  const Word first = load<Word>(at);
  const Word last = load<Word>(end - sizeof(Word));
  if (escape_mask(first) != 0 || escape_mask(last) != 0) return false;
  store(out, first);
  store(out + size - sizeof(Word), last);
  out += size;
  at = end;
  return true;
}

// Writes the text as the inside of a string literal at `out`, which has room
// for most_escaped(text.size()) bytes; the end of what was written. Plain
// spans go in a block at a time, copied before they are looked at: the copy
// of a block with an escape in it is kept up to that byte, and the next block
// starts right after it.
char* write_escaped(char* out, std::string_view text) {
  const char* at = text.data();
  const char* const end = text.data() + text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - at >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, last_control), block);
    const __m128i special =
        _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, special)));
    if (mask == 0) {
      at += 16;
      out += 16;
      continue;
    }
    const auto plain = static_cast<std::size_t>(std::countr_zero(mask));
    out = write_escape(out + plain, at[plain]);
    at += plain + 1;
  }
#endif
  while (end - at >= 8) {
    const auto word = load<std::uint64_t>(at);
    store(out, word);
    const std::uint64_t mask = escape_mask(word);
    if (mask == 0) {
      at += 8;
      out += 8;
      continue;
    }
    // The lowest flag is the first byte in memory on this byte order.
    static_assert(std::endian::native == std::endian::little);
    const auto plain = static_cast<std::size_t>(std::countr_zero(mask) / 8);
    out = write_escape(out + plain, at[plain]);
    at += plain + 1;
  }
  if (write_plain_tail<std::uint32_t>(out, at, end)) return out;
  for (; at != end; ++at) out = write_byte(out, *at);
  return out;
}

// Texts up to this size are written in one step into room taken for their
// longest escaped form; a longer one goes in run by run, so that a huge text
// never takes six times its size.
constexpr std::size_t SHORT_TEXT = 4096;

}  // namespace

// A run of characters that need no escape goes in with one append.
void append_json_escaped(std::string& out, std::string_view text) {
  if (text.size() <= SHORT_TEXT) {
    const std::size_t size = out.size();
    out.resize_and_overwrite(size + most_escaped(text.size()), [&](char* data, std::size_t) {
      return static_cast<std::size_t>(write_escaped(data + size, text) - data);
    });
    return;
  }
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!needs_escape(text[i])) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    char escape[6];
    out.append(escape, write_escape(escape, text[i]));
  }
  out.append(text.substr(plain));
}

JsonWriter::JsonWriter(Sink sink, std::size_t piece) : sink_(std::move(sink)), piece_(piece) {
  // A value written at the end of a piece may take it past its size; the
  // slack keeps that from growing the buffer.
  out_.reserve(piece + piece / 4);
}

void JsonWriter::hand_over() {
  sink_(text());
  used_ = 0;
}

std::string JsonWriter::finish() && {
  if (!sink_) return std::move(appendable());
  if (used_ != 0) hand_over();
  return {};
}

void JsonWriter::reserve(std::size_t more) {
  // A writer with a sink never holds more than its piece.
  if (sink_) return;
  out_.reserve(used_ + more);
  prefer_huge_pages(out_.data() + used_, out_.capacity() - used_);
}

// The string is made as long as its room without filling it: writing each
// step's bytes is then all a step costs, and only the first used_ bytes are
// ever read.
void JsonWriter::make_room(std::size_t most) {
  std::size_t size = std::max(out_.capacity(), used_ + most);
  if (size > out_.capacity()) size = std::max(size, 2 * out_.capacity());
  out_.resize_and_overwrite(size, [](char*, std::size_t room) { return room; });
}

void JsonWriter::before_value() {
  hand_over_full_piece();
  put(most_before_value(), [&](char* out) { return write_before_value(out); });
}

JsonWriter& JsonWriter::begin_container(char open) {
  hand_over_full_piece();
  put(most_before_value() + 1, [&](char* out) {
    out = write_before_value(out);
    *out++ = open;
    return out;
  });
  has_members_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::begin_object() { return begin_container('{'); }

JsonWriter& JsonWriter::end_container(char close) {
  hand_over_full_piece();
  const bool had_members = has_members_.back();
  has_members_.pop_back();
  put(most_before_value() + 1, [&](char* out) {
    if (had_members) out = write_newline_indent(out);
    *out++ = close;
    return out;
  });
  return *this;
}

JsonWriter& JsonWriter::end_object() { return end_container('}'); }

JsonWriter& JsonWriter::begin_array() { return begin_container('['); }

JsonWriter& JsonWriter::end_array() { return end_container(']'); }

JsonWriter& JsonWriter::text_key(std::string_view name) {
  hand_over_full_piece();
  if (name.size() > SHORT_TEXT) {
    before_value();
    append_json_quoted(appendable(), name);
    out_ += ": ";
    appended();
  } else {
    put(most_before_value() + most_escaped(name.size()) + 4, [&](char* out) {
      out = write_before_value(out);
      *out++ = '"';
      out = write_escaped(out, name);
      std::memcpy(out, "\": ", 3);
      return out + 3;
    });
  }
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::word(std::string_view text) {
  hand_over_full_piece();
  put(most_before_value() + text.size(), [&](char* out) {
    out = write_before_value(out);
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
  });
  return *this;
}

JsonWriter& JsonWriter::null() { return word("null"); }

JsonWriter& JsonWriter::value(bool v) { return word(v ? "true" : "false"); }

template <typename Integer>
JsonWriter& JsonWriter::integer(Integer v) {
  hand_over_full_piece();
  put(most_before_value() + MOST_DIGITS, [&](char* out) {
    out = write_before_value(out);
    return std::to_chars(out, out + MOST_DIGITS, v).ptr;
  });
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t v) { return integer(v); }

JsonWriter& JsonWriter::value(std::int64_t v) { return integer(v); }

JsonWriter& JsonWriter::value(double v) {
  if (!std::isfinite(v)) return null();
  hand_over_full_piece();
  put(most_before_value() + MOST_JSON_REAL, [&](char* out) {
    out = write_before_value(out);
    return write_json_real(out, v);
  });
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view v) {
  hand_over_full_piece();
  if (v.size() > SHORT_TEXT) {
    before_value();
    append_json_quoted(appendable(), v);
    appended();
    return *this;
  }
  put(most_before_value() + most_escaped(v.size()) + 2, [&](char* out) {
    out = write_before_value(out);
    *out++ = '"';
    out = write_escaped(out, v);
    *out++ = '"';
    return out;
  });
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  const std::string indent(has_members_.size() * 2, ' ');
  std::string& out = appendable();
  for (char c : json) {
    out.push_back(c);
    if (c == '\n') out += indent;
  }
  appended();
  return *this;
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_quoted(out, text);
  return out;
}

}  // namespace trob::util
