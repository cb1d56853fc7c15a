/*
 * Checks the value tree on its own, apart from any plan: how single values convert to texts, lists
 * and numbers, how objects treat repeated keys, and that very deep trees can be handled. Most
 * values come from parsing short JSON texts; the deep one is put together with TreeBuilder. The
 * `show` overloads turn every result into a string, so one table can hold cases for readers with
 * different result types.
 */
#include "parse/structured/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "parse/structured/json_reader.h"
#include "util/number.h"

namespace trob::parse_structured {
namespace {

// ASSERT needs a function that returns void, so a text that fails to parse is reported with EXPECT
// and the test goes on with a null value.
Value json(std::string_view text) {
  auto value = parse_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : Value();
}

// NaN is unequal even to itself, so results are compared as text. NaN and the infinities are named
// before the JSON formatter is reached, as JSON has no numbers for them. A whole real keeps its
// fraction, "7.0", and so differs from the count "7".
std::string show(const std::optional<double>& v) {
  if (!v) return "absent";
  if (std::isnan(*v)) return "nan";
  if (std::isinf(*v)) return *v < 0 ? "-inf" : "inf";
  return util::format_json_real(*v);
}
std::string show(const std::optional<std::uint64_t>& v) {
  return v ? std::to_string(*v) : "absent";
}
// The quotes keep a text that reads absent apart from no text at all.
std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "absent"; }
std::string show(const std::vector<std::string>& v) {
  std::string out = "[";
  // The opening bracket is one character, so a longer `out` already holds an item and needs a
  // comma. An empty item still adds its quotes and is counted.
  for (const auto& item : v) out += (out.size() > 1 ? "," : "") + ("\"" + item + "\"");
  return out + "]";
}

TEST(ValueReaders, ReadEachKindOfValue) {
  using Reader = std::function<std::string(const Value*)>;
  const Reader text = [](const Value* v) { return show(value_to_optional_text(v)); };
  const Reader list = [](const Value* v) { return show(value_string_list(v)); };
  const Reader real = [](const Value* v) { return show(value_to_real(v)); };
  const Reader number = [](const Value* v) { return show(value_to_number(v)); };
  // This reader takes a reference, so its cases must give a value; a missing key would dereference
  // null here.
  const Reader string = [](const Value* v) { return "\"" + value_to_string(*v) + "\""; };
  struct Case {
    std::string name;
    Reader reader;
    std::string value;  // JSON; empty for a missing key
    std::string expected;
  };
  // The same input reads differently by reader: null is an empty text, an absent optional text, an
  // empty list, yet an empty item within a list. Counts are clamped to 64 unsigned bits: -5 gives
  // 0 and 1e300 the largest value.
  const std::vector<Case> cases = {
      {"string of null", string, "null", R"("")"},
      {"string of a text", string, R"("a b")", R"("a b")"},
      {"string of true", string, "true", R"("true")"},
      {"string of an object sorts keys and shortens reals", string,
       R"({"b": 1.50, "a": [true, null, -3, "x\"y"], "B": 2.0})",
       R"("{"B":2.0,"a":[true,null,-3,"x\"y"],"b":1.5}")"},
      {"string of a large integer", string, "18446744073709551615", R"("18446744073709551615")"},
      {"optional text of a missing key", text, "", "absent"},
      {"optional text of null", text, "null", "absent"},
      {"optional text of an empty text", text, R"("")", "absent"},
      {"optional text of a number", text, "5", R"("5")"},
      {"optional text of false", text, "false", R"("false")"},
      {"list of a missing key", list, "", "[]"},
      {"list of null", list, "null", "[]"},
      {"list of a text", list, R"("a")", R"(["a"])"},
      {"list of mixed elements", list, R"([1, "b", null])", R"(["1","b",""])"},
      {"list of an object", list, R"({"k": 1})", R"(["{"k":1}"])"},
      {"real of an integer", real, "7", "7.0"},
      {"real of a negative integer", real, "-7", "-7.0"},
      {"real of a trimmed text", real, R"(" 12.5 ")", "12.5"},
      {"real of an exponent text", real, R"("1e3")", "1000.0"},
      {"real of an infinity word", real, R"("-Infinity")", "-inf"},
      {"real of a NaN word", real, R"("nan")", "nan"},
      {"real of a hexadecimal text", real, R"("0x10")", "absent"},
      {"real of a text that does not read", real, R"("12 ms")", "absent"},
      {"real of a boolean", real, "true", "absent"},
      {"number of an unsigned integer", number, "42", "42"},
      {"number of a negative integer", number, "-5", "0"},
      {"number of a real is truncated", number, "7.9", "7"},
      {"number of a negative real", number, "-0.5", "0"},
      {"number of a huge real saturates", number, "1e300", "18446744073709551615"},
      {"number of a plus-signed text", number, R"(" +8 ")", "8"},
      {"number of a minus-signed text reads as a real", number, R"("-3")", "0"},
      {"number of an exponent text", number, R"("1e3")", "1000"},
      {"number of digits beyond 64 bits", number, R"("99999999999999999999")",
       "18446744073709551615"},
      {"number of a lone sign", number, R"("+")", "absent"},
      {"number of an empty text", number, R"("  ")", "absent"},
      {"number of a NaN word", number, R"("NaN")", "0"},
      {"number of a text that does not read", number, R"("abc")", "absent"},
      {"number of a boolean", number, "true", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty field cannot be mistaken for an empty text, which is written as two quotes.
    if (c.value.empty()) {
      EXPECT_EQ(c.reader(nullptr), c.expected);
      continue;
    }
    const Value v = json(c.value);
    EXPECT_EQ(c.reader(&v), c.expected);
  }
}

TEST(Value, ObjectsKeepTheLastOfARepeatedKeyAndFindKeysExactly) {
  const Value v = json(R"({"Plan": 1, "plan": 2, "Plan": 3, "Plan ": 4})");
  // Keys sort by their bytes, so "Plan" comes before "Plan " and both before "plan". Of the two
  // values for "Plan", 1 and 3, the later one stays.
  EXPECT_EQ(value_to_json(v), R"({"Plan":3,"Plan ":4,"plan":2})");
  ASSERT_NE(v.find("Plan"), nullptr);
  EXPECT_EQ(v.find("Plan")->as_unsigned(), 3u);
  EXPECT_EQ(v.find("PLAN"), nullptr);
  // Looking up a key in something other than an object finds nothing instead of failing.
  EXPECT_EQ(json("[1]").find("Plan"), nullptr);
}

TEST(Value, AMillionNestedArraysAreBuiltPrintedAndFreedWithoutRecursion) {
  constexpr std::size_t depth = 1'000'000;
  TreeBuilder builder;
  for (std::size_t i = 0; i < depth; ++i) builder.begin_array();
  builder.value(Value::text("x"));
  // Each round adds an object to the innermost open array, then closes the object and that array.
  // With a depth of 2 the text is [["x",{"k":true}],{"k":true}].
  for (std::size_t i = 0; i < depth; ++i) {
    builder.begin_object();
    builder.key("k");
    builder.value(Value::boolean(true));
    builder.end();
    builder.end();
  }
  Value v = builder.finish();
  const std::string text = value_to_json(v);
  // Two brackets per level, three characters for the quoted x, and eleven per level for the object
  // with its comma: 29 at depth 2.
  EXPECT_EQ(text.size(), depth * 2 + 3 + depth * 11);
  EXPECT_EQ(text.substr(depth - 1, 8), "[\"x\",{\"k");
  // Frees the whole tree at once, where one call per level could exhaust the stack.
  v = Value();
  EXPECT_TRUE(v.is_null());
}

}  // namespace
}  // namespace trob::parse_structured
