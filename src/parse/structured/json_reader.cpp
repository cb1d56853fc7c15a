#include "parse/structured/json_reader.h"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "parse/structured/plan_stream.h"
#include "parse/structured/structured_plan.h"
#include "parse/structured/value.h"
#include "util/byte_blocks.h"
#include "util/number.h"
#include "util/text.h"
#include "util/valid_utf8.h"

namespace trob::parse_structured {

namespace {

// The plan text as the parser reads it: a memory stream whose runs of
// whitespace (a pretty-printed plan is mostly indentation) are skipped
// sixteen or eight bytes at a time.
struct PlanText : rapidjson::MemoryStream {
  using rapidjson::MemoryStream::MemoryStream;

  static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  void skip_whitespace() {
    const char* p = src_;
    // Half the places the parser asks at (before a colon or a comma) hold none.
    if (p == end_ || !is_space(*p)) return;
#if defined(__SSE2__)
    while (end_ - p >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i spaces = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8(' ')),
                                                       _mm_cmpeq_epi8(block, _mm_set1_epi8('\n'))),
                                          _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\r')),
                                                       _mm_cmpeq_epi8(block, _mm_set1_epi8('\t'))));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(spaces));
      if (mask != 0xFFFF) {
        src_ = p + std::countr_one(mask);
        return;
      }
      p += 16;
    }
#endif
    constexpr std::uint64_t eight_spaces = 0x2020202020202020ULL;
    while (true) {
      std::uint64_t word = 0;
      while (end_ - p >= static_cast<std::ptrdiff_t>(sizeof word)) {
        std::memcpy(&word, p, sizeof word);
        if (word != eight_spaces) break;
        p += sizeof word;
      }
      if (p == end_ || !is_space(*p)) break;
      ++p;
    }
    src_ = p;
  }
};

}  // namespace

}  // namespace trob::parse_structured

// The parser skips whitespace through this function wherever the grammar
// allows it; the one for PlanText stops where the byte-wise one would.
template <>
inline void rapidjson::SkipWhitespace(trob::parse_structured::PlanText& is) {
  is.skip_whitespace();
}

// The parser copies a string up to its first quote, backslash or control
// character through this function, then goes on with that byte; its own
// one for PlanText copies nothing and leaves every byte to the byte-wise
// loop. This one finds that byte eight at a time and copies the run at once.
template <>
template <>
inline void rapidjson::Reader::ScanCopyUnescapedString(trob::parse_structured::PlanText& is,
                                                       rapidjson::Reader::StackStream<char>& os) {
  namespace util = trob::util;
  const char* const start = is.src_;
  const char* p = start;
  bool found = false;
#if defined(__SSE2__)
  // Sixteen at a time where the processor compares that many at once; a
  // key of a plan is mostly shorter.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (is.end_ - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i flagged =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(block, last_control), block));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(flagged)); mask != 0) {
      p += std::countr_zero(mask);
      found = true;
      break;
    }
    p += 16;
  }
#endif
  while (!found && is.end_ - p >= 8) {
    const std::uint64_t block = util::load_block(p);
    const std::uint64_t flagged = util::bytes_equal(block, '"') | util::bytes_equal(block, '\\') |
                                  util::bytes_below(block, 0x20);
    if (flagged != 0) {
      p += util::bytes_before_flag(flagged);
      found = true;
      break;
    }
    p += 8;
  }
  if (!found) {
    while (p < is.end_ && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  }
  const auto length = static_cast<rapidjson::SizeType>(p - start);
  if (length > 0) std::memcpy(os.Push(length), start, length);
  is.src_ = p;
}

namespace trob::parse_structured {

namespace {

// How deep the parser may recurse while it feeds a PlanStream: room for a
// plan at the node limit (two levels a node, an object in a "Plans" array)
// and for member values nested within it. A stream that would go deeper
// gives up, and the document is read whole without recursion.
constexpr std::size_t STREAM_MAX_DEPTH = 2 * MAX_PLAN_DEPTH + 64;

// Receives the parser's events and hands them to a TreeBuilder or a
// PlanStream. A TreeBuilder is fed by the parser running iteratively, so
// that nothing recurses on deep input; a PlanStream by the parser's faster
// recursive form, held to STREAM_MAX_DEPTH.
template <typename Builder>
class EventHandler {
 public:
  // The numbers are read from `original` at the stream's place, which is the
  // parsed text itself unless its large exponents were written as zeros.
  EventHandler(Builder& builder, std::string_view original, const PlanText& stream)
      : builder_(builder), original_(original), stream_(stream) {}

  bool Null() { return add(Value()); }
  bool Bool(bool b) { return add(Value::boolean(b)); }
  bool Int(int i) { return add(Value::integer(i)); }
  bool Uint(unsigned u) { return add(Value::unsigned_integer(u)); }
  bool Int64(std::int64_t i) { return add(Value::integer(i)); }
  bool Uint64(std::uint64_t u) { return add(Value::unsigned_integer(u)); }
  bool Double(double d) { return add(Value::real(d)); }
  // Numbers come as text and are converted here: the parser's own conversion
  // misreads a zero with a large exponent and refuses reals beyond the range.
  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    return std::visit([this](auto n) { return add(number_value(n)); },
                      util::parse_json_number(original_.substr(stream_.Tell() - length, length)));
  }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    return add(Value::text(std::string(s, length)));
  }
  bool StartObject() {
    if (too_deep()) return false;
    builder_.begin_object();
    return going();
  }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    builder_.key(std::string_view(s, length));
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    builder_.end();
    return going();
  }
  bool StartArray() {
    if (too_deep()) return false;
    builder_.begin_array();
    return going();
  }
  bool EndArray(rapidjson::SizeType) {
    builder_.end();
    return going();
  }

  bool stopped_too_deep() const { return too_deep_; }

 private:
  static constexpr std::size_t MAX_DEPTH =
      std::is_same_v<Builder, PlanStream> ? STREAM_MAX_DEPTH : MAX_VALUE_DEPTH;

  bool too_deep() {
    if (builder_.depth() < MAX_DEPTH) return false;
    if (!hands_over(builder_)) too_deep_ = true;
    return true;
  }

  bool going() const { return still_reading(builder_); }

  static Value number_value(std::uint64_t n) { return Value::unsigned_integer(n); }
  static Value number_value(std::int64_t n) { return Value::integer(n); }
  static Value number_value(double n) { return Value::real(n); }

  bool add(Value v) {
    builder_.value(std::move(v));
    return going();
  }

  Builder& builder_;
  std::string_view original_;
  const PlanText& stream_;
  bool too_deep_ = false;
};

// How a JSON text is parsed: numbers as their text; into a PlanStream
// recursively, into a TreeBuilder without recursion.
constexpr unsigned STREAM_FLAGS = rapidjson::kParseNumbersAsStringsFlag;
constexpr unsigned READ_FLAGS = STREAM_FLAGS | rapidjson::kParseIterativeFlag;

template <typename Builder>
constexpr unsigned flags_for = std::is_same_v<Builder, PlanStream> ? STREAM_FLAGS : READ_FLAGS;

// The end of the number at `p` where it is plain: a minus or none, a whole
// part of fewer digits than could ever be too large, a fraction or none, and
// no exponent. Null for anything else, which the parser reads itself.
const char* plain_number_end(const char* p, const char* end) {
  constexpr std::ptrdiff_t FEWER_WHOLE_DIGITS_THAN = 300;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (p < end && *p == '-') ++p;
  if (p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    const char* const whole = p;
    while (p < end && digit(*p)) ++p;
    if (p - whole >= FEWER_WHOLE_DIGITS_THAN) return nullptr;
  } else {
    return nullptr;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !digit(*p)) return nullptr;
    while (p < end && digit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) return nullptr;
  return p;
}

// The plan text seen through its reading position, for the parser's own
// reading of a number that is not plain.
struct NumberText {
  using Ch = char;
  PlanText& text;
  Ch Peek() const { return text.Peek(); }
  Ch Take() { return text.Take(); }
  std::size_t Tell() const { return text.Tell(); }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }
};

}  // namespace

}  // namespace trob::parse_structured

// The parser reads every number of a plan through this function. Numbers
// come as text, and a plan's are plain: their end is found here and the
// handler given their place as the parser gives it, where the parser copies
// them a byte at a time as it works out values it does not hand over. Any
// other number is read by the parser itself, with its errors and bounds.
template <>
template <>
inline void rapidjson::Reader::ParseNumber<
    trob::parse_structured::STREAM_FLAGS, trob::parse_structured::PlanText,
    trob::parse_structured::EventHandler<trob::parse_structured::PlanStream>>(
    trob::parse_structured::PlanText& is,
    trob::parse_structured::EventHandler<trob::parse_structured::PlanStream>& handler) {
  if (const char* end = trob::parse_structured::plain_number_end(is.src_, is.end_)) {
    const std::size_t start = is.Tell();
    const char* const text = is.src_;
    is.src_ = end;
    if (!handler.RawNumber(text, static_cast<rapidjson::SizeType>(end - text), false)) {
      RAPIDJSON_PARSE_ERROR(rapidjson::kParseErrorTermination, start);
    }
    return;
  }
  trob::parse_structured::NumberText number{is};
  ParseNumber<trob::parse_structured::STREAM_FLAGS>(number, handler);
}

namespace trob::parse_structured {

namespace {

// An error at a byte offset, given by line and character column.
model::PlanInputError error_at(std::string_view text, std::size_t offset, std::string message) {
  offset = std::min(offset, text.size());
  const auto line =
      1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + offset, '\n'));
  const std::size_t start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  const std::size_t from = start == std::string_view::npos || offset == 0 ? 0 : start + 1;
  const std::uint64_t column = 1 + util::count_scalars(text.substr(from, offset - from));
  return model::PlanInputError::AtPosition(line, column, std::move(message));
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

// Feeds the events of the whole text to the builder; the error of text that
// is not one JSON document. A builder that gives up stops the reading without
// an error.
struct Outcome {
  rapidjson::ParseResult result;
  std::size_t end = 0;
  bool too_deep = false;
};

template <unsigned extra_flags, typename Builder>
Outcome parse_events(std::string_view parsed, std::string_view original, Builder& builder) {
  constexpr unsigned flags = flags_for<Builder> | extra_flags;
  PlanText stream(parsed.data(), parsed.size());
  rapidjson::Reader reader;
  EventHandler<Builder> handler(builder, original, stream);
  const rapidjson::ParseResult result = reader.Parse<flags>(stream, handler);
  return {result, stream.Tell(), handler.stopped_too_deep()};
}

// The parser checks the encoding of each string as it copies it, a byte at a
// time. A text that is well-formed UTF-8 as a whole cannot fail that check,
// and the whole text is checked far faster, so the parser checks only a text
// that is not: there it finds and reports the bad string as it always has.
template <typename Builder>
Outcome parse_events(std::string_view parsed, std::string_view original, Builder& builder,
                     bool valid_utf8) {
  if (valid_utf8) return parse_events<0>(parsed, original, builder);
  return parse_events<rapidjson::kParseValidateEncodingFlag>(parsed, original, builder);
}

template <typename Builder>
std::optional<model::PlanInputError> read_json_events(std::string_view text, Builder& builder) {
  const bool valid_utf8 = util::is_valid_utf8(text);
  Outcome outcome = parse_events(text, text, builder, valid_utf8);
  // Only the rare plan with such exponents pays for a second reading.
  if (outcome.result.Code() == rapidjson::kParseErrorNumberTooBig) {
    if (const auto patched = util::json_with_small_exponents(text)) {
      builder = Builder();
      outcome = parse_events(*patched, text, builder, valid_utf8);
    }
  }
  const rapidjson::ParseResult& result = outcome.result;
  if (result.IsError() && outcome.too_deep) {
    return error_at(text, result.Offset(),
                    fmt::format("the JSON document nests more than {} levels deep; no EXPLAIN "
                                "plan is shaped like this",
                                MAX_VALUE_DEPTH));
  }
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorTermination) return std::nullopt;
    return error_at(
        text, result.Offset(),
        fmt::format("invalid JSON: {}", error_text(rapidjson::GetParseError_En(result.Code()))));
  }
  // The stream reads a NUL byte as the end of input; anything after the
  // document is still an error.
  if (outcome.end < text.size()) {
    return error_at(
        text, outcome.end,
        fmt::format("invalid JSON: {}", error_text(rapidjson::GetParseError_En(
                                            rapidjson::kParseErrorDocumentRootNotSingular))));
  }
  return std::nullopt;
}

}  // namespace

std::expected<Value, model::PlanInputError> parse_json_value(std::string_view text) {
  TreeBuilder builder;
  if (auto error = read_json_events(text, builder)) return std::unexpected(std::move(*error));
  return builder.finish();
}

std::expected<model::Plan, model::PlanInputError> parse_json_plan(std::string_view text) {
  PlanStream stream;
  stream.reserve_nodes(text, "\"Node Type\"");
  // Text that is no JSON document is told so by the reading without
  // recursion, whose errors and places are the ones the program gives.
  if (!read_json_events(text, stream) && !stream.gave_up()) {
    if (auto plan = stream.finish(model::SourceFormat::json)) return std::move(*plan);
  }
  auto document = parse_json_value(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_structured_plan(std::move(*document), model::SourceFormat::json);
}

}  // namespace trob::parse_structured
