/*
 * Reads YAML text into a Value tree or a plan by pulling events from libyaml and passing them to a
 * builder. read_yaml_events drives both paths: parse_yaml_value gives it a TreeBuilder,
 * parse_yaml_plan first a PlanStream and, if that yields no plan, goes back to parse_yaml_value
 * and read_structured_plan. On the way, unquoted scalars are resolved to null, boolean, number or
 * text, while keys and other scalars stay text. Parser and Event own libyaml's memory, and an
 * event's contents last only until the next one is fetched.
 */
#include "parse/structured/yaml_reader.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "parse/structured/plan_stream.h"
#include "parse/structured/structured_plan.h"
#include "parse/structured/value.h"
#include "util/number.h"

namespace trob::parse_structured {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than the bases used here (8, 10 and 16), so the caller's test of digit against base
  // also rejects characters that are no digit at all.
  return 99;
}

// Digits of the given base as a number. One that overflows 64 bits becomes a
// real; decimal ones are left to the exact real reader instead.
std::optional<Value> read_based_integer(std::string_view digits, int base, bool negative) {
  // A bare "0o" or "0x" gets here with nothing after the prefix; with no number to give, it ends
  // as text.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  bool overflow = false;
  double approximate = 0;
  for (char c : digits) {
    const int d = digit_value(c);
    if (d >= base) return std::nullopt;
    approximate = approximate * base + d;
    // Tests before multiplying whether value * base + d would pass the 64-bit maximum,
    // 18446744073709551615. With value 1844674407370955161 in base 10, a next digit 5 still fits,
    // while 6 lowers the bound to 1844674407370955160 and sets the flag. The unsigned value may
    // wrap after that, but it is no longer used; the loop goes on for the sake of the
    // approximation and to reject a bad digit further on.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) /
                    static_cast<unsigned>(base)) {
      overflow = true;
    }
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
  // A negative number has less room than a positive one: -9223372036854775808 still fits a signed
  // 64-bit integer, -9223372036854775809 does not and is left to the real reader.
  if (overflow || (negative && value > most_negative)) {
    if (base == 10) return std::nullopt;
    return Value::real(negative ? -approximate : approximate);
  }
  if (!negative) return Value::unsigned_integer(value);
  // The magnitude 2^63 has no positive signed counterpart to negate, so the minimum is given
  // directly.
  if (value == most_negative) return Value::integer(std::numeric_limits<std::int64_t>::min());
  return Value::integer(-static_cast<std::int64_t>(value));
}

// Checks the shape of the whole string: optional sign, digits with an optional fraction, optional
// exponent. "1.", ".5" and "-2e+3" pass; "1.2.3" fails because characters are left over at the
// end.
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t fraction = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++fraction;
    // "1." is a float, "." alone is not; ".5" needs its fraction digits.
    if (digits == 0 && fraction == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent;
    // An "e" must be followed by at least one digit, so "1e" and "1e+" stay text.
    if (exponent == 0) return false;
  }
  return i == s.size();
}

// A plain scalar resolved the way the YAML 1.2 core schema resolves it.
Value resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false);
  // Order matters from here on: integers are tried before floats, because a run of digits has the
  // shape of a float too. "0o17" gives 15, "0x1F" gives 31, "007" gives 7 and "+12" gives 12. A
  // prefix followed by a wrong digit, as in "0o9", falls through to text.
  if (s.starts_with("0o")) {
    if (auto v = read_based_integer(s.substr(2), 8, false)) return std::move(*v);
  } else if (s.starts_with("0x")) {
    if (auto v = read_based_integer(s.substr(2), 16, false)) return std::move(*v);
  } else {
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit)) {
      if (auto v = read_based_integer(digits, 10, negative)) return std::move(*v);
    }
  }
  // Also takes the decimal integers that were too large above, such as 99999999999999999999, which
  // become reals.
  if (is_core_float(s)) {
    if (auto real = util::parse_real(s)) return Value::real(*real);
  }
  std::string_view word = s;
  double sign = 1;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    if (word.front() == '-') sign = -1;
    word.remove_prefix(1);
  }
  if (word == ".inf" || word == ".Inf" || word == ".INF") {
    return Value::real(sign * std::numeric_limits<double>::infinity());
  }
  // Compared with the sign still in place, unlike infinity: "-.inf" is a number but "-.nan" is
  // text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value::real(std::numeric_limits<double>::quiet_NaN());
  }
  return Value::text(std::string(s));
}

std::uint64_t line_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

model::PlanInputError parser_error(const yaml_parser_t& parser, std::string_view text) {
  std::string message = parser.problem != nullptr ? parser.problem : "unknown error";
  if (parser.context != nullptr) message = fmt::format("{} {}", message, parser.context);
  message = fmt::format("invalid YAML: {}", message);
  // libyaml reports a position in different ways: reader errors have a byte offset, which must be
  // turned into a line, while scanner and parser errors have a mark whose line counts from 0.
  // Other errors, such as running out of memory, go without a line.
  switch (parser.error) {
    case YAML_READER_ERROR:
      return model::PlanInputError::AtLine(line_at(text, parser.problem_offset),
                                           std::move(message));
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR:
      return model::PlanInputError::AtLine(parser.problem_mark.line + 1, std::move(message));
    default:
      return model::PlanInputError::Message(std::move(message));
  }
}

// Owns a libyaml parser for one text. libyaml keeps pointers into the text instead of copying it,
// so the text must outlive this object; a copy of the object would free the same buffers twice.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  yaml_parser_t& get() { return parser_; }

 private:
  yaml_parser_t parser_{};
};

class Event {
 public:
  Event() = default;
  ~Event() {
    if (filled_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Frees the previous event before fetching the next, so views into it, such as a scalar's bytes,
  // must not be kept across calls. After a failure filled_ is false and nothing is left to free.
  bool next(yaml_parser_t& parser) {
    if (filled_) yaml_event_delete(&event_);
    filled_ = yaml_parser_parse(&parser, &event_) != 0;
    return filled_;
  }
  const yaml_event_t& get() const { return event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

// Feeds the events of the whole text to the builder; the error of text that
// is not one YAML document. A builder that gives up stops the reading without
// an error.
template <typename Builder>
std::optional<model::PlanInputError> read_yaml_events(std::string_view text, Builder& builder) {
  Parser parser(text);
  Event event;
  std::size_t documents = 0;
  // Open flow collections: inside one, every collection is one too.
  std::size_t flow = 0;
  bool done = false;
  while (!done && still_reading(builder)) {
    if (!event.next(parser.get())) return parser_error(parser.get(), text);
    const yaml_event_t& e = event.get();
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        const std::string_view scalar(reinterpret_cast<const char*>(e.data.scalar.value),
                                      e.data.scalar.length);
        // Asked before the scalar is resolved, so that a key such as 12 or true remains the text
        // it was written as.
        if (builder.expects_key()) {
          builder.key(scalar);
        } else if (e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && e.data.scalar.tag == nullptr) {
          builder.value(resolve_plain(scalar));
        } else {
          // Quoted, block and explicitly tagged scalars are texts.
          builder.value(Value::text(std::string(scalar)));
        }
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (builder.depth() >= MAX_VALUE_DEPTH) {
          // Reaching the depth limit is no error for a builder that hands over: the reading ends
          // here and the caller decides what follows.
          if (hands_over(builder)) return std::nullopt;
          return model::PlanInputError::AtLine(
              e.start_mark.line + 1,
              fmt::format("the YAML document nests more than {} levels deep; no EXPLAIN plan is "
                          "shaped like this",
                          MAX_VALUE_DEPTH));
        }
        // For "- a: [1, {b: 2}]" the two block collections leave flow at 0, "[" makes it 1 and "{"
        // makes it 2.
        if (flow > 0 || (e.type == YAML_SEQUENCE_START_EVENT
                             ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                             : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE)) {
          if (flow >= MAX_YAML_FLOW_DEPTH) {
            return model::PlanInputError::AtLine(
                e.start_mark.line + 1,
                fmt::format("the YAML document nests flow collections ([...] and {{...}}) more "
                            "than {} levels deep; no EXPLAIN plan is shaped like this",
                            MAX_YAML_FLOW_DEPTH));
          }
          ++flow;
        }
        if (e.type == YAML_SEQUENCE_START_EVENT) {
          builder.begin_array();
        } else {
          builder.begin_object();
        }
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        // Ends arrive innermost first and no block collection can lie inside a flow one, so while
        // flow is above 0 the collection being closed is one that was counted.
        if (flow > 0) --flow;
        builder.end();
        break;
      case YAML_ALIAS_EVENT:
        // EXPLAIN never writes anchors; expanding aliases would let a small
        // document grow without bound, so they are refused.
        return model::PlanInputError::AtLine(e.start_mark.line + 1,
                                             "invalid YAML: aliases are not supported");
      case YAML_DOCUMENT_START_EVENT:
        // The plan is one document; a second one is refused rather than
        // left unread, so that nothing in the text goes unchecked.
        if (documents++ > 0) {
          return model::PlanInputError::AtLine(
              e.start_mark.line + 1, "invalid YAML: the text holds more than one document");
        }
        break;
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Value, model::PlanInputError> parse_yaml_value(std::string_view text) {
  TreeBuilder builder;
  if (auto error = read_yaml_events(text, builder)) return std::unexpected(std::move(*error));
  return builder.finish();
}

// Tries to build the plan straight from the events and falls back to a full tree when the stream
// gave up or its finish gives no plan.
std::expected<model::Plan, model::PlanInputError> parse_yaml_plan(std::string_view text) {
  PlanStream stream;
  stream.reserve_nodes(text, "Node Type:");
  auto error = read_yaml_events(text, stream);
  // An error counts only if the stream was still following the text. If it gave up, the error is
  // dropped and the second reading, from the start of the text, reports its own.
  if (!stream.gave_up()) {
    if (error) return std::unexpected(std::move(*error));
    if (auto plan = stream.finish(model::SourceFormat::yaml)) return std::move(*plan);
  }
  auto document = parse_yaml_value(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_structured_plan(std::move(*document), model::SourceFormat::yaml);
}

}  // namespace trob::parse_structured
