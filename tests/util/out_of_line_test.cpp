#include "util/out_of_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/made_on_use.h"

namespace trob::util {
namespace {

std::string render(const OutOfLine<std::string>& v) { return v ? "[" + *v + "]" : "absent"; }

// It stands in for std::optional in records that are copied, compared and
// assigned: each of those must keep the value semantics of an optional.
TEST(OutOfLine, BehavesAsAnOptionalValue) {
  OutOfLine<std::string> empty;
  EXPECT_FALSE(empty.has_value());
  EXPECT_EQ(empty, std::nullopt);
  EXPECT_EQ(empty.value_or("none"), "none");
  EXPECT_THROW(empty.value(), std::bad_optional_access);

  OutOfLine<std::string> a = std::string("x");
  OutOfLine<std::string> copy = a;
  copy->append("y");
  EXPECT_EQ(render(a), "[x]");
  EXPECT_EQ(render(copy), "[xy]");
  EXPECT_FALSE(a == copy);

  copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_EQ(a, std::optional<std::string>("x"));
  EXPECT_FALSE(a == std::optional<std::string>());
  EXPECT_FALSE(a == empty);

  OutOfLine<std::string> moved = std::move(copy);
  EXPECT_EQ(render(moved), "[x]");

  moved = std::nullopt;
  EXPECT_EQ(render(moved), "absent");
  moved = std::optional<std::string>("z");
  EXPECT_EQ(render(moved), "[z]");
  moved.emplace(3, 'w');
  EXPECT_EQ(render(moved), "[www]");
  const std::optional<std::string> back = moved;
  EXPECT_EQ(back, "www");
  moved.reset();
  EXPECT_EQ(render(moved), "absent");
  EXPECT_EQ(sizeof(moved), sizeof(void*));
}

// A node's detail record: one that was never made must read, compare and copy
// exactly as an empty one, and a copy must not share the original's record.
TEST(MadeOnUse, ReadsAsAnEmptyRecordUntilMade) {
  struct Record {
    std::string text;
    int count = 0;
    bool operator==(const Record&) const = default;
  };
  const MadeOnUse<Record> never;
  EXPECT_FALSE(never.made());
  EXPECT_EQ(never->text, "");
  EXPECT_EQ(*never, Record{});

  MadeOnUse<Record> filled;
  EXPECT_EQ(filled, never);
  filled->text = "x";
  EXPECT_TRUE(filled.made());
  EXPECT_FALSE(filled == never);

  MadeOnUse<Record> copy = filled;
  copy->count = 2;
  EXPECT_EQ(filled->count, 0);
  EXPECT_EQ(copy->text, "x");

  filled.release_if_empty();
  EXPECT_TRUE(filled.made());
  MadeOnUse<Record> touched;
  touched->count = 0;
  EXPECT_TRUE(touched.made());
  EXPECT_EQ(touched, never);
  touched.release_if_empty();
  EXPECT_FALSE(touched.made());
  EXPECT_EQ(sizeof(touched), sizeof(void*));
}

}  // namespace
}  // namespace trob::util
