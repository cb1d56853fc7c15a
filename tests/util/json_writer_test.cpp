#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

TEST(JsonWriter, EmbedsRawValuesAtTheCurrentDepth) {
  JsonWriter inner;
  inner.begin_object().key("a").value(1).end_object();
  JsonWriter w;
  w.begin_object().key("inner").raw(inner.text()).end_object();
  EXPECT_EQ(w.text(), "{\n  \"inner\": {\n    \"a\": 1\n  }\n}");
}

}  // namespace
}  // namespace trob::util
