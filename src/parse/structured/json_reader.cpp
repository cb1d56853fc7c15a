#include "parse/structured/json_reader.h"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <string>

#include "parse/structured/structured_plan.h"
#include "parse/structured/value.h"

namespace trob::parse_structured {

namespace {

// Receives the parser's events and builds the value tree; the parser runs
// iteratively, so neither side recurses on deep input.
class TreeHandler {
 public:
  bool Null() { return add(Value()); }
  bool Bool(bool b) { return add(Value::boolean(b)); }
  bool Int(int i) { return add(Value::integer(i)); }
  bool Uint(unsigned u) { return add(Value::unsigned_integer(u)); }
  bool Int64(std::int64_t i) { return add(Value::integer(i)); }
  bool Uint64(std::uint64_t u) { return add(Value::unsigned_integer(u)); }
  bool Double(double d) { return add(Value::real(d)); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    return add(Value::text(std::string(s, length)));
  }
  bool StartObject() {
    if (too_deep()) return false;
    builder_.begin_object();
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    builder_.key(std::string(s, length));
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    builder_.end();
    return true;
  }
  bool StartArray() {
    if (too_deep()) return false;
    builder_.begin_array();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    builder_.end();
    return true;
  }

  Value finish() { return builder_.finish(); }
  bool stopped_too_deep() const { return too_deep_; }

 private:
  bool too_deep() {
    too_deep_ = builder_.depth() >= MAX_VALUE_DEPTH;
    return too_deep_;
  }

  bool add(Value v) {
    builder_.value(std::move(v));
    return true;
  }

  TreeBuilder builder_;
  bool too_deep_ = false;
};

std::uint64_t line_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// The parser's sentences read "Invalid value."; the program's error texts
// begin in lower case and have no closing full stop.
std::string error_text(std::string_view message) {
  std::string out(message);
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (!out.empty() && out.front() >= 'A' && out.front() <= 'Z') {
    out.front() = static_cast<char>(out.front() - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::expected<Value, model::PlanInputError> parse_json_value(std::string_view text) {
  constexpr unsigned flags = rapidjson::kParseFullPrecisionFlag |
                             rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  TreeHandler handler;
  const rapidjson::ParseResult result = reader.Parse<flags>(stream, handler);
  if (result.IsError() && handler.stopped_too_deep()) {
    return std::unexpected(model::PlanInputError::AtLine(
        line_at(text, result.Offset()),
        fmt::format("the JSON document nests more than {} levels deep; no EXPLAIN plan is shaped "
                    "like this",
                    MAX_VALUE_DEPTH)));
  }
  if (result.IsError()) {
    return std::unexpected(model::PlanInputError::AtLine(
        line_at(text, result.Offset()),
        fmt::format("invalid JSON: {}", error_text(rapidjson::GetParseError_En(result.Code())))));
  }
  // The stream reads a NUL byte as the end of input; anything after the
  // document is still an error.
  if (stream.Tell() < text.size()) {
    return std::unexpected(model::PlanInputError::AtLine(
        line_at(text, stream.Tell()),
        fmt::format("invalid JSON: {}", error_text(rapidjson::GetParseError_En(
                                            rapidjson::kParseErrorDocumentRootNotSingular)))));
  }
  return handler.finish();
}

std::expected<model::Plan, model::PlanInputError> parse_json_plan(std::string_view text) {
  auto document = parse_json_value(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_structured_plan(std::move(*document), model::SourceFormat::json);
}

}  // namespace trob::parse_structured
