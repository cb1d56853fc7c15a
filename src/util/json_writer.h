#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
class JsonWriter {
 public:
  using Sink = std::function<void(std::string_view)>;

  JsonWriter() = default;
  JsonWriter(Sink sink, std::size_t piece);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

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
  const std::string& text() const { return out_; }
  std::string finish() &&;

 private:
  template <typename Write>
  void put(std::size_t most, Write write);
  std::size_t most_before_value() const;
  char* write_before_value(char* out);
  char* write_newline_indent(char* out) const;
  void before_value();
  void hand_over_full_piece() {
    if (sink_ && out_.size() >= piece_) hand_over();
  }
  void hand_over();
  JsonWriter& begin_container(char open);
  JsonWriter& end_container(char close);
  JsonWriter& word(std::string_view text);
  template <typename Integer>
  JsonWriter& integer(Integer v);

  std::string out_;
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
