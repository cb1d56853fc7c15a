#include "util/json_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace trob::util {
namespace {

TEST(JsonWriter, WritesPrettyDocumentsInDeclaredOrder) {
  JsonWriter w;
  w.begin_object();
  w.key("zeta").value(std::uint64_t{1});
  w.key("alpha").value(2.0);
  w.key("none").value(std::optional<double>{});
  w.key("nan").value(std::nan(""));
  w.key("inf").value(std::numeric_limits<double>::infinity());
  w.key("list").value(std::vector<std::string>{"a", "b"});
  w.key("empty_list").begin_array().end_array();
  w.key("empty_object").begin_object().end_object();
  w.key("nested").begin_object().key("t").value(true).key("i").value(-3).end_object();
  w.key("text").value("quote \" back \\ nl \n tab \t ctl \x01 é");
  w.end_object();
  EXPECT_EQ(std::move(w).finish(), R"({
  "zeta": 1,
  "alpha": 2.0,
  "none": null,
  "nan": null,
  "inf": null,
  "list": [
    "a",
    "b"
  ],
  "empty_list": [],
  "empty_object": {},
  "nested": {
    "t": true,
    "i": -3
  },
  "text": "quote \" back \\ nl \n tab \t ctl \u0001 é"
})");
}

// The one-step writes of members come out as a key and its value written
// apart do, first in their object or after others, at any depth.
TEST(JsonWriter, WritesMembersInOneStepAsAKeyAndItsValueDo) {
  const auto document = [](bool one_step) {
    JsonWriter w;
    w.begin_object().key("outer").begin_array().begin_object();
    for (int round = 0; round < 2; ++round) {
      if (one_step) {
        w.null_member("none");
        w.member("absent", std::optional<double>{});
        w.member("present", std::optional<double>{1.5});
        w.member("count", std::optional<std::uint64_t>{7});
        w.key("list").value(std::vector<std::string>{});
        w.integer_members(std::array<JsonKey, 2>{"a", "b"}, {3, 18446744073709551615u});
      } else {
        w.key("none").null();
        w.key("absent").null();
        w.key("present").value(1.5);
        w.key("count").value(std::uint64_t{7});
        w.key("list").begin_array().end_array();
        w.key("a").value(std::uint64_t{3});
        w.key("b").value(std::uint64_t{18446744073709551615u});
      }
      w.key("nested").begin_object();
    }
    w.end_object().end_object().end_object().end_array().end_object();
    return std::move(w).finish();
  };
  EXPECT_EQ(document(true), document(false));
  EXPECT_NE(document(true).find("\"none\": null,\n"), std::string::npos);
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Short texts are escaped in one step into room for their longest form, long
// ones run by run; both, as keys and as values, and in a writer that hands
// its text over in small pieces, come out the same.
TEST(JsonWriter, EscapesTextsOfEverySize) {
  struct Case {
    std::string name;
    std::string text;
    std::string escaped;
  };
  std::vector<Case> cases = {
      {"empty", "", ""},
      {"every named escape", "\"\\\n\r\t\b\f", R"(\"\\\n\r\t\b\f)"},
      {"other control bytes", std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"what needs no escape", "\x7f / \xC3\xA9 '", "\x7f / \xC3\xA9 '"},
      {"an escape at either end", "\"mid\n", R"(\"mid\n)"},
      {"escapes and other bytes within runs of eight",
       "0123456789\xC3\xA9\"abcdefghij\\klmnopq\x7f\x1frstu \xFF\xFE\xA0\x9F\x80 / 01234567\t",
       "0123456789\xC3\xA9\\\"abcdefghij\\\\klmnopq\x7f\\u001frstu \xFF\xFE\xA0\x9F\x80 / "
       "01234567\\t"},
      {"4096 bytes, escaping to six times their size", std::string(4096, '\x01'),
       repeated(R"(\u0001)", 4096)},
      {"4097 bytes with escapes throughout", repeated("a\"\x02", 1365) + "bb",
       repeated(R"(a\"\u0002)", 1365) + "bb"},
      {"a long text without escapes", std::string(10000, 'x'), std::string(10000, 'x')},
  };
  // One byte to escape at every place of texts up to a few blocks long, where
  // blocks, words and the last bytes of a text are taken apart.
  for (std::size_t size = 1; size <= 40; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      std::string text(size, 'a');
      text[at] = '"';
      cases.push_back({fmt::format("a quote at {} of {}", at, size), text,
                       std::string(at, 'a') + "\\\"" + std::string(size - at - 1, 'a')});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = "{\n  \"" + c.escaped + "\": \"" + c.escaped +
                                 "\",\n  \"n\": [\n    " +
                                 "-9223372036854775808,\n    18446744073709551615\n  ]\n}";
    const auto write = [&](JsonWriter& w) {
      w.begin_object().key(c.text).value(c.text);
      w.key("n").begin_array();
      w.value(std::numeric_limits<std::int64_t>::min());
      w.value(std::numeric_limits<std::uint64_t>::max());
      w.end_array().end_object();
    };
    JsonWriter whole;
    write(whole);
    EXPECT_EQ(std::move(whole).finish(), expected);
    std::string handed;
    JsonWriter pieces([&](std::string_view piece) { handed += piece; }, 16);
    write(pieces);
    std::move(pieces).finish();
    EXPECT_EQ(handed, expected);
    EXPECT_EQ(json_quote(c.text), "\"" + c.escaped + "\"");
  }
}

// The indentation goes in as a block of spaces up to a depth, and byte by
// byte beyond it.
TEST(JsonWriter, IndentsEveryDepth) {
  constexpr std::size_t depth = 40;
  JsonWriter w;
  for (std::size_t i = 0; i < depth; ++i) w.begin_array();
  w.value(1);
  for (std::size_t i = 0; i < depth; ++i) w.end_array();
  std::string expected;
  for (std::size_t i = 0; i < depth; ++i) expected += std::string(2 * i, ' ') + "[\n";
  expected += std::string(2 * depth, ' ') + "1";
  for (std::size_t i = depth; i-- > 0;) expected += "\n" + std::string(2 * i, ' ') + "]";
  EXPECT_EQ(std::move(w).finish(), expected);
}

TEST(JsonWriter, EmbedsRawValuesAtTheCurrentDepth) {
  JsonWriter inner;
  inner.begin_object().key("a").value(1).end_object();
  JsonWriter w;
  w.begin_object().key("inner").raw(inner.text()).end_object();
  EXPECT_EQ(w.text(), "{\n  \"inner\": {\n    \"a\": 1\n  }\n}");
}

}  // namespace
}  // namespace trob::util
