/*
 * Checks the JSON reader at its edges: where errors are placed, how deep input may nest, and how
 * whitespace, strings and numbers are read. Most cases pass the result of parse_json_plan to
 * sketch, which turns a plan or an error into one text, so good and bad input share a table.
 * Expected columns depend on the exact length of the text around each case, so a change to a
 * helper's fixed text moves them. Bare numbers go through parse_json_value instead, since a plan's
 * fields would hide whether a value was read as an integer or a real.
 */
#include "parse/structured/json_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plan_sketch.h"

namespace trob::parse_structured {
namespace {

// A depth of 3 gives "[[[]]]", which is valid JSON, so a failure on it can only come from the
// depth.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReader, BadInputIsAnErrorAtALine) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  // Lines and columns start at 1, and an error at the end of the text is placed one past it: the
  // cut-off case has 28 characters and reports column 29. The NUL case passes its length of 15, as
  // the string would otherwise stop at the NUL. The depth limit counts objects too: under "Filter"
  // the arrays start at column 44 with two objects already open, so 9998 arrays still fit and the
  // next one, at column 10042, is reported. A width of 1e400 ends up as the largest unsigned
  // 64-bit value.
  const std::vector<Case> cases = {
      {"empty text", "", "error: line 1, column 1: invalid JSON: the document is empty"},
      {"missing comma on the third line", "{\"Plan\": {\n\"Node Type\": \"Result\"\n\"x\": 1}}",
       "error: line 3, column 1: invalid JSON: missing a comma or '}' after an object member"},
      {"cut off", "[{\"Plan\": {\"Node Type\": \"Res",
       "error: line 1, column 29: invalid JSON: missing a closing quotation mark in string"},
      {"trailing text", "{\"Plan\": {}}\n\nx",
       "error: line 3, column 1: invalid JSON: the document root must not be followed by other "
       "values"},
      {"text after a NUL byte", std::string("{\"Plan\": {}}\0{}", 15),
       "error: line 1, column 13: invalid JSON: the document root must not be followed by other "
       "values"},
      {"invalid UTF-8 in a string", "{\"Plan\": {\"Node Type\": \"\xC3\x28\"}}",
       "error: line 1, column 25: invalid JSON: invalid encoding in string"},
      {"numbers beyond the reals, and zeros with large exponents",
       R"({"Plan": {"Node Type": "Result", "Plan Rows": 0e400, "Startup Cost": 0e100,
           "Plan Width": 1e400, "Actual Loops": 1e400, "Actual Rows": -0e400}})",
       R"({"root":0,"source_format":"json"}
{"actual":{"rows":-0.0},"estimate":{"rows":0.0,"startup_cost":0.0,"width":18446744073709551615},"id":0,"kind":"result","raw_type":"Result","relationship":"root"})"},
      {"NaN is no JSON", "{\"Plan\": {\"Plan Rows\": NaN}}",
       "error: line 1, column 24: invalid JSON: invalid value"},
      {"a million nested arrays", nested_arrays(1'000'000),
       "error: line 1, column 10001: the JSON document nests more than 10000 levels deep; no "
       "EXPLAIN plan is "
       "shaped like this"},
      {"a million nested arrays under a node key",
       R"({"Plan": {"Node Type": "Result", "Filter": )" + nested_arrays(1'000'000) + "}}",
       "error: line 1, column 10042: the JSON document nests more than 10000 levels deep; no "
       "EXPLAIN plan is "
       "shaped like this"},
      {"nesting within the limit reads",
       R"({"Plan": {"Node Type": "Result", "Filter": )" + nested_arrays(9'000) + "}}",
       R"({"root":0,"source_format":"json"}
{"detail":{"filter":")" +
           nested_arrays(9'000) +
           R"("},"id":0,"kind":"result","raw_type":"Result","relationship":"root"})"},
      {"full precision reals and 64-bit integers",
       R"({"Plan": {"Node Type": "Result", "Total Cost": 0.1,
           "Plan Width": 18446744073709551615, "Startup Cost": 18446744073709551616}})",
       R"({"root":0,"source_format":"json"}
{"estimate":{"startup_cost":1.8446744073709552e+19,"total_cost":0.1,"width":18446744073709551615},"id":0,"kind":"result","raw_type":"Result","relationship":"root"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sketch(parse_json_plan(c.input)), c.expected);
  }
}

// Whitespace is skipped in runs of eight spaces and then byte by byte; each
// run must stop exactly where the bytes stop being whitespace. The encoding is
// checked once over the whole text, and a text that fails it is still
// reported at its first bad string.
TEST(JsonReader, WhitespaceAndEncodingReadAsTheyAlwaysHave) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  // The first line describes the plan and the second its single node; cases that differ only in
  // whitespace must all give this same text.
  const std::string result = R"({"root":0,"source_format":"json"}
{"id":0,"kind":"result","raw_type":"Result","relationship":"root"})";
  // The gap falls between the colon and the inner object, so it starts at column 9. Doubled braces
  // are literal braces to fmt, and the single pair takes the gap.
  const auto plan = [](std::string_view gap) {
    return fmt::format(R"({{"Plan":{}{{"Node Type": "Result"}}}})", gap);
  };
  // Seven, eight and nine spaces sit on both sides of one run of eight. After a gap of eight
  // spaces the next character is at column 17, which is where the bad token and the vertical tab
  // must be reported. Columns count characters and not bytes: in "R\xC3\xA9\xE9" the R is at
  // column 25 and the two-byte character at 26, so the bad byte is at 27 although it is the 28th
  // byte.
  const std::vector<Case> cases = {
      {"seven spaces", plan(std::string(7, ' ')), result},
      {"eight spaces", plan(std::string(8, ' ')), result},
      {"nine spaces", plan(std::string(9, ' ')), result},
      {"tabs, returns and newlines between runs",
       plan("\n\t \r\n" + std::string(16, ' ') + "\t" + std::string(8, ' ')), result},
      {"a run up to the end", plan(" ") + std::string(8, ' '), result},
      {"a run, then text after the document", plan(" ") + std::string(9, ' ') + "x",
       "error: line 1, column 43: invalid JSON: the document root must not be followed by other "
       "values"},
      {"a run after a newline, then text", plan(" ") + "\n" + std::string(16, ' ') + "x",
       "error: line 2, column 17: invalid JSON: the document root must not be followed by other "
       "values"},
      {"a run, then a bad token", plan(std::string(8, ' ') + "x"),
       "error: line 1, column 17: invalid JSON: invalid value"},
      {"a vertical tab is no whitespace", plan(std::string(8, ' ') + "\v"),
       "error: line 1, column 17: invalid JSON: invalid value"},
      {"a run, then a NUL byte", plan(" ") + std::string(8, ' ') + std::string(1, '\0') + "{}",
       "error: line 1, column 42: invalid JSON: the document root must not be followed by other "
       "values"},
      {"spaces inside a string are kept",
       R"({"Plan": {"Node Type": "Result", "Filter": "a          = b"}})",
       R"({"root":0,"source_format":"json"}
{"detail":{"filter":"a          = b"},"id":0,"kind":"result","raw_type":"Result","relationship":"root"})"},
      {"well-formed UTF-8 in a string", "{\"Plan\": {\"Node Type\": \"R\xC3\xA9sult\"}}",
       "{\"root\":0,\"source_format\":\"json\"}\n{\"id\":0,\"kind\":\"other\",\"raw_type\":"
       "\"R\xC3\xA9sult\",\"relationship\":\"root\"}"},
      {"a bad byte after a well-formed character", "{\"Plan\": {\"Node Type\": \"R\xC3\xA9\xE9\"}}",
       "error: line 1, column 27: invalid JSON: invalid encoding in string"},
      {"a bad byte outside any string", "{\"Plan\": \xE9{\"Node Type\": \"Result\"}}",
       "error: line 1, column 10: invalid JSON: invalid value"},
      {"a bad byte after the document", "{\"Plan\": {\"Node Type\": \"Result\"}} \xE9",
       "error: line 1, column 35: invalid JSON: the document root must not be followed by other "
       "values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sketch(parse_json_plan(c.input)), c.expected);
  }
}

// A string is copied in runs up to its first quote, backslash or control
// character: at any place in a run, each is read as one byte at a time reads
// it, and a string cut short is an error where the text ends.
TEST(JsonReader, StringsReadWhereverTheirEscapesFall) {
  // The text stops just after the opening quote of the filter, so whatever is appended starts at
  // head.size() + 1 when counted as a column.
  const std::string head = R"({"Plan": {"Node Type": "Result", "Filter": ")";
  // Runs of up to two blocks of sixteen and more.
  for (std::size_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    const std::string run(n, 'x');
    const std::string escaped =
        run + R"(\")" + run + R"(\\\n)" + "\xC3\xA9" + run + R"(\u00e9)" + run;
    const auto plan = parse_json_plan(head + escaped + "\"}}");
    ASSERT_TRUE(plan.has_value());
    // Both spellings of the accented letter must come out as the same two bytes, C3 A9.
    EXPECT_EQ(plan->nodes.at(0).detail->filter,
              run + "\"" + run + "\\\n\xC3\xA9" + run + "\xC3\xA9" + run);
    // A raw control character inside a string is an error, reported at the character itself:
    // head.size() + n characters come before it, hence the + 1.
    EXPECT_EQ(sketch(parse_json_plan(head + run + "\x01" + run + "\"}}")),
              fmt::format("error: line 1, column {}: invalid JSON: invalid escape character in "
                          "string",
                          head.size() + n + 1));
    // Nothing follows the run here, so the column is one past the last character. With n = 0 the
    // text ends right at the opening quote.
    EXPECT_EQ(sketch(parse_json_plan(head + run)),
              fmt::format("error: line 1, column {}: invalid JSON: missing a closing quotation "
                          "mark in string",
                          head.size() + n + 1));
  }
}

// The kind is written before the value so that equal numbers of different kinds stay apart, such
// as "unsigned 0" and "real 0". Each accessor is called only for the kind it belongs to.
std::string kind_and_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::unsigned_integer:
      return fmt::format("unsigned {}", v.as_unsigned());
    case Value::Kind::negative_integer:
      return fmt::format("negative {}", v.as_negative());
    case Value::Kind::real:
      return fmt::format("real {}", v.as_real());
    default:
      // No case expects this text, so a number read as any other kind fails the comparison.
      return "other";
  }
}

// Numbers are read from their text: whole numbers that fit stay integers,
// the rest are the nearest real, where beyond the range is an infinity and a
// zero is zero whatever its exponent.
TEST(JsonReader, NumbersReadAsTheirNearestValue) {
  // The integer limits come in pairs: 18446744073709551615 still fits 64 unsigned bits and the
  // next number turns real, and the same happens one below -9223372036854775808. A plain "-0" is
  // an integer and loses its sign, while "-0e400" is a real and keeps it. 1e-400 is too small for
  // a double and becomes 0, but 2.5e-320 is still held as a subnormal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0e400", "real 0"},
      {"0e100", "real 0"},
      {"0.000e-999", "real 0"},
      {"-0e400", "real -0"},
      {"1e400", "real inf"},
      {"-1e400", "real -inf"},
      {"1e-400", "real 0"},
      {"2.5e-320", "real 2.5e-320"},
      {"0.1", "real 0.1"},
      {"-0", "unsigned 0"},
      {"18446744073709551615", "unsigned 18446744073709551615"},
      {"18446744073709551616", "real 1.8446744073709552e+19"},
      {"-9223372036854775808", "negative -9223372036854775808"},
      {"-9223372036854775809", "real -9.223372036854776e+18"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto value = parse_json_value(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(kind_and_value(*value), expected);
  }
}

// A plan's numbers are read where they end, as the parser ends them: plain
// ones by the reader, any other (an exponent, a whole part of 300 digits or
// more, a broken one) by the parser, whose values and errors stand.
TEST(JsonReader, PlanNumbersEndWhereTheParserEndsThem) {
  // These two lengths lie on either side of the switch from the reader to the parser, and both
  // must round to the nearest power of ten.
  const std::string nines_299(299, '9');
  const std::string nines_300(300, '9');
  // The number is followed directly by the closing braces, so a number that breaks off runs into
  // '}' and not into the end of the text.
  const auto plan = [](const std::string& number) {
    return R"({"Plan": {"Node Type": "Result", "Total Cost": )" + number + "}}";
  };
  const auto cost = [](const std::string& value) {
    return R"({"root":0,"source_format":"json"}
{"estimate":{"total_cost":)" +
           value + R"(},"id":0,"kind":"result","raw_type":"Result","relationship":"root"})";
  };
  // The number starts at column 48. "01" ends after its 0, since JSON allows no leading zeros, and
  // the 1 at column 49 is then reported as a missing comma. "1." needs a digit at column 50 but
  // finds a brace there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", cost("0.0")},
      {"-0", cost("0.0")},
      {"-12.50", cost("-12.5")},
      {"0.000001", cost("1e-06")},
      {"12345678901234567890123", cost("1.2345678901234568e+22")},
      {nines_299, cost("1e+299")},
      {nines_300, cost("1e+300")},
      {"2.5e3", cost("2500.0")},
      {"01",
       "error: line 1, column 49: invalid JSON: missing a comma or '}' after an object "
       "member"},
      {"2x",
       "error: line 1, column 49: invalid JSON: missing a comma or '}' after an object "
       "member"},
      {"1.", "error: line 1, column 50: invalid JSON: miss fraction part in number"},
      {"1.}", "error: line 1, column 50: invalid JSON: miss fraction part in number"},
      {"1e", "error: line 1, column 50: invalid JSON: miss exponent in number"},
      {"-", "error: line 1, column 49: invalid JSON: invalid value"},
      {"-x", "error: line 1, column 49: invalid JSON: invalid value"},
      {".5", "error: line 1, column 48: invalid JSON: invalid value"},
  };
  for (const auto& [number, expected] : cases) {
    // The trace is cut to 20 characters to keep the long numbers out of it, so the two rows of
    // nines show the same trace.
    SCOPED_TRACE(number.substr(0, 20));
    EXPECT_EQ(sketch(parse_json_plan(plan(number))), expected);
  }
}

}  // namespace
}  // namespace trob::parse_structured
