#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/compact_text.h"
#include "util/optional_real.h"
#include "util/out_of_line.h"

namespace trob::util {

// The one JSON writer of the program: pretty-printed with a two-space indent,
// keys in the order the caller writes them, reals in their shortest
// round-trip form with ".0" on whole values, non-finite reals as null.
//
//   JsonWriter w;
//   w.begin_object();
//   w.key("id").value(std::uint64_t{3});
//   w.end_object();
//   std::string text = std::move(w).finish();
//
// Given a sink, the writer hands the text over in pieces of about `piece`
// bytes as it goes and keeps only the piece being written, so that a large
// document never sits whole in memory; finish() then hands over the rest and
// returns nothing.
// A key written into the program: checked when the program is built to need
// no escape, and kept as the bytes the writer puts down for it, quotes, colon
// and space included, so that writing it is one copy of a fixed size.
class JsonKey {
 public:
  // The bytes copied for every key, a few more than the longest key takes.
  static constexpr std::size_t ROOM = 48;

  consteval JsonKey() = default;
  template <std::size_t N>
  consteval JsonKey(const char (&name)[N])  // implicit: keys are written as literals
      : JsonKey(std::string_view(name, N - 1)) {}
  consteval explicit JsonKey(std::string_view name) {
    // Not a constant expression, so a key that is too long or needs an
    // escape does not build.
    if (name.size() + 4 > ROOM) throw "a key this long is written as a text";
    bytes_[0] = '"';
    for (std::size_t i = 0; i < name.size(); ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      if (c < 0x20 || c == '"' || c == '\\')
        throw "a key that needs an escape is written as a text";
      bytes_[i + 1] = name[i];
    }
    bytes_[name.size() + 1] = '"';
    bytes_[name.size() + 2] = ':';
    bytes_[name.size() + 3] = ' ';
    size_ = name.size() + 4;
  }

  const char* bytes() const { return bytes_.data(); }
  std::size_t size() const { return size_; }

 private:
  std::array<char, ROOM> bytes_{};
  std::size_t size_ = 0;
};

class JsonWriter {
 public:
  using Sink = std::function<void(std::string_view)>;

  JsonWriter() = default;
  JsonWriter(Sink sink, std::size_t piece);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(const JsonKey& name) {
    hand_over_full_piece();
    put(most_before_value() + JsonKey::ROOM,
        [&](char* out) { return write_key(write_before_value(out), name); });
    after_key_ = true;
    return *this;
  }
  // A key known only when the program runs, escaped as it is written.
  template <typename Text>
  requires(std::convertible_to<const Text&, std::string_view> &&
           !std::is_array_v<Text>) JsonWriter& key(const Text& name) {
    return text_key(std::string_view(name));
  }

  // Members of the open object, each a prepared key and a whole number, written
  // as one step: for the records of counters a large plan has on every node.
  template <std::size_t N>
  JsonWriter& integer_members(const std::array<JsonKey, N>& keys,
                              const std::array<std::uint64_t, N>& values) {
    hand_over_full_piece();
    put(N * (most_before_value() + JsonKey::ROOM + MOST_DIGITS), [&](char* out) {
      for (std::size_t i = 0; i < N; ++i) {
        out = write_key(write_before_value(out), keys[i]);
        out = std::to_chars(out, out + MOST_DIGITS, values[i]).ptr;
      }
      return out;
    });
    return *this;
  }

  // A member whose value is null, written as one step: most of a node's
  // detail fields are absent.
  JsonWriter& null_member(const JsonKey& name) {
    hand_over_full_piece();
    put(most_before_value() + JsonKey::ROOM + 4, [&](char* out) {
      out = write_key(write_before_value(out), name);
      std::memcpy(out, "null", 4);
      return out + 4;
    });
    return *this;
  }
  // A member whose value may be absent (an optional, an optional real or
  // text), written as null_member where it is.
  template <typename Value>
  JsonWriter& member(const JsonKey& name, const Value& v) {
    if (!v) return null_member(name);
    return key(name).value(v);
  }

  JsonWriter& null();
  JsonWriter& value(bool v);
  JsonWriter& value(std::uint64_t v);
  JsonWriter& value(std::int64_t v);
  JsonWriter& value(std::uint32_t v) { return value(static_cast<std::uint64_t>(v)); }
  JsonWriter& value(int v) { return value(static_cast<std::int64_t>(v)); }
  JsonWriter& value(double v);
  JsonWriter& value(std::string_view v);
  JsonWriter& value(const std::string& v) { return value(std::string_view(v)); }
  JsonWriter& value(const char* v) { return value(std::string_view(v)); }

  template <typename T>
  JsonWriter& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }

  template <typename T>
  JsonWriter& value(const OutOfLine<T>& v) {
    return v ? value(*v) : null();
  }

  JsonWriter& value(const OptionalReal& v) { return v ? value(*v) : null(); }
  template <typename Room>
  JsonWriter& value(const BasicCompactText<Room>& v) {
    return v ? value(std::string_view(*v)) : null();
  }

  // An array of texts, the common case of lists in the documents.
  template <typename Text>
  JsonWriter& value(const std::vector<Text>& items) {
    // Most lists of a plan's nodes are empty.
    if (items.empty()) return word("[]");
    begin_array();
    for (const Text& item : items) value(item);
    return end_array();
  }

  // Appends already-written JSON (one complete value) at the current place,
  // re-indented to the current depth.
  JsonWriter& raw(std::string_view json);

  // Room for this many more bytes, taken now; a writer that knows about how
  // much it will write grows without copying what it has written.
  void reserve(std::size_t more);

  // What is written and not yet handed to the sink.
  std::string_view text() const { return {out_.data(), used_}; }
  std::string finish() &&;

 private:
  // Each step of the writer takes room for the most it can write and writes
  // into it through a pointer: a document of a large plan is made of millions
  // of small keys and values, and appending each of their pieces on its own
  // costs more than writing them.
  template <typename Write>
  void put(std::size_t most, Write write) {
    if (out_.size() - used_ < most) make_room(most);
    used_ = static_cast<std::size_t>(write(out_.data() + used_) - out_.data());
  }
  void make_room(std::size_t most);
  // The written text as a string of its own, for the steps that append to it.
  std::string& appendable() {
    out_.resize(used_);
    return out_;
  }
  void appended() { used_ = out_.size(); }
  std::size_t most_before_value() const {
    // A comma, a newline and the indentation, which goes in as a whole
    // block of spaces where it is shorter than one.
    return 2 + std::max(2 * has_members_.size(), INDENT_BLOCK);
  }
  char* write_before_value(char* out) {
    if (after_key_) {
      after_key_ = false;
      return out;
    }
    if (has_members_.empty()) return out;
    if (has_members_.back()) *out++ = ',';
    has_members_.back() = true;
    return write_newline_indent(out);
  }
  // A prepared key's bytes, copied whole into room taken for them.
  static char* write_key(char* out, const JsonKey& name) {
    std::memcpy(out, name.bytes(), JsonKey::ROOM);
    return out + name.size();
  }
  // Inline: every member of a document starts on a line of its own.
  char* write_newline_indent(char* out) const {
    *out++ = '\n';
    const std::size_t indent = 2 * has_members_.size();
    if (indent <= INDENT_BLOCK) {
      std::memset(out, ' ', INDENT_BLOCK);
    } else {
      std::memset(out, ' ', indent);
    }
    return out + indent;
  }
  JsonWriter& text_key(std::string_view name);
  static constexpr std::size_t INDENT_BLOCK = 32;
  // The digits of any 64-bit integer and its sign.
  static constexpr std::size_t MOST_DIGITS = 20;
  void before_value();
  void hand_over_full_piece() {
    if (sink_ && used_ >= piece_) hand_over();
  }
  void hand_over();
  JsonWriter& begin_container(char open);
  JsonWriter& end_container(char close);
  JsonWriter& word(std::string_view text);
  template <typename Integer>
  JsonWriter& integer(Integer v);

  // The text written is the first used_ bytes; the rest is room taken for
  // what comes, left unfilled.
  std::string out_;
  std::size_t used_ = 0;
  // One entry per open container: whether it has members yet.
  std::vector<char> has_members_;
  bool after_key_ = false;
  Sink sink_;
  std::size_t piece_ = 0;
};

// A text as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);

// Appends a text as the inside of a JSON string literal: the quote, the
// backslash and the control characters escaped, everything else as it is.
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace trob::util
