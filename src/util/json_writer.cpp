#include "util/json_writer.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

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

}  // namespace

// A run of characters that need no escape goes in with one append.
void append_json_escaped(std::string& out, std::string_view text) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    }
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

void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(has_members_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  hand_over_full_piece();
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_.push_back(',');
  has_members_.back() = true;
  newline_indent();
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  has_members_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_container(char close) {
  hand_over_full_piece();
  const bool had_members = has_members_.back();
  has_members_.pop_back();
  if (had_members) newline_indent();
  out_.push_back(close);
  return *this;
}

JsonWriter& JsonWriter::end_object() { return end_container('}'); }

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_members_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() { return end_container(']'); }

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_quoted(out_, name);
  out_ += ": ";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  if (!std::isfinite(v)) return null();
  before_value();
  append_json_real(out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view v) {
  before_value();
  append_json_quoted(out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(const std::vector<std::string>& items) {
  begin_array();
  for (const auto& item : items) value(item);
  return end_array();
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
