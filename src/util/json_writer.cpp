#include "util/json_writer.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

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
  out.append(digits.data(), result.ptr);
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

// The most bytes a text takes as the inside of a string literal.
constexpr std::size_t most_escaped(std::size_t size) { return 6 * size; }

// Writes the text as the inside of a string literal at `out`, which has room
// for most_escaped(text.size()) bytes; the end of what was written.
// Whether any of eight bytes may need an escape: none of them does when this
// is false, and the bytes are then looked at one by one.
bool may_need_escape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  const auto has_zero = [&](std::uint64_t v) { return ((v - ones) & ~v & high) != 0; };
  // A byte below 0x20 borrows into its high bit when 0x20 is taken from it.
  const bool control = ((word - 0x20 * ones) & ~word & high) != 0;
  return control || has_zero(word ^ ('"' * ones)) || has_zero(word ^ ('\\' * ones));
}

// One byte of a text, escaped where it must be.
char* write_byte(char* out, char c) {
  if (needs_escape(c)) return write_escape(out, c);
  *out = c;
  return out + 1;
}

char* write_escaped(char* out, std::string_view text) {
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  // Plain runs go by eight bytes at a time, copied as they are read; eight
  // that may hold a byte to escape are taken one by one.
  while (end - at >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    if (may_need_escape(word)) {
      for (const char* const stop = at + 8; at != stop; ++at) out = write_byte(out, *at);
      continue;
    }
    std::memcpy(out, &word, sizeof word);
    out += sizeof word;
    at += sizeof word;
  }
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
  sink_(out_);
  out_.clear();
}

std::string JsonWriter::finish() && {
  if (!sink_) return std::move(out_);
  if (!out_.empty()) hand_over();
  return {};
}

void JsonWriter::reserve(std::size_t more) {
  // A writer with a sink never holds more than its piece.
  if (sink_) return;
  out_.reserve(out_.size() + more);
  prefer_huge_pages(out_.data() + out_.size(), out_.capacity() - out_.size());
}

// Each step of the writer takes room for the most it can write and writes
// into it through a pointer: a document of a large plan is made of millions of
// small keys and values, and appending each of their pieces on its own costs
// more than writing them.
template <typename Write>
void JsonWriter::put(std::size_t most, Write write) {
  const std::size_t size = out_.size();
  out_.resize_and_overwrite(size + most, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write(data + size) - data);
  });
}

std::size_t JsonWriter::most_before_value() const {
  // A comma, a newline and the indentation.
  return 2 + 2 * has_members_.size();
}

char* JsonWriter::write_newline_indent(char* out) const {
  *out++ = '\n';
  const std::size_t indent = 2 * has_members_.size();
  std::memset(out, ' ', indent);
  return out + indent;
}

char* JsonWriter::write_before_value(char* out) {
  if (after_key_) {
    after_key_ = false;
    return out;
  }
  if (has_members_.empty()) return out;
  if (has_members_.back()) *out++ = ',';
  has_members_.back() = true;
  return write_newline_indent(out);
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

JsonWriter& JsonWriter::key(std::string_view name) {
  hand_over_full_piece();
  if (name.size() > SHORT_TEXT) {
    before_value();
    append_json_quoted(out_, name);
    out_ += ": ";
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
  // The digits of any 64-bit integer and its sign.
  constexpr std::size_t most_digits = 20;
  put(most_before_value() + most_digits, [&](char* out) {
    out = write_before_value(out);
    return std::to_chars(out, out + most_digits, v).ptr;
  });
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t v) { return integer(v); }

JsonWriter& JsonWriter::value(std::int64_t v) { return integer(v); }

JsonWriter& JsonWriter::value(double v) {
  if (!std::isfinite(v)) return null();
  before_value();
  append_json_real(out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view v) {
  hand_over_full_piece();
  if (v.size() > SHORT_TEXT) {
    before_value();
    append_json_quoted(out_, v);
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
  for (char c : json) {
    out_.push_back(c);
    if (c == '\n') out_ += indent;
  }
  return *this;
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_quoted(out, text);
  return out;
}

}  // namespace trob::util
