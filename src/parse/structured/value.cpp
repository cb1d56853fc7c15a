/*
 * Stores, frees, looks up and prints the value tree of a parsed document, and turns loosely typed
 * values into the numbers and texts a caller asks for. Events given to TreeBuilder gather in a
 * stack of frames; closing a frame builds a container value and feeds it to the frame below, until
 * the outermost one becomes the root. Building an object sorts its members and drops repeated
 * keys, and lookup by binary search depends on that order. Freeing, building and printing use
 * explicit stacks, so deep nesting does not use up the call stack.
 */
#include "parse/structured/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "util/json_writer.h"
#include "util/number.h"
#include "util/text.h"

namespace trob::parse_structured {

namespace {

// Folds the letters of `text` alone, so `word` must be given in lower case: "INF" matches "inf",
// but a `word` of "INF" would match nothing.
bool equals_ascii_ci(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

void write_scalar_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "null";
      break;
    case Value::Kind::boolean:
      out += v.as_boolean() ? "true" : "false";
      break;
    case Value::Kind::unsigned_integer:
      fmt::format_to(std::back_inserter(out), "{}", v.as_unsigned());
      break;
    case Value::Kind::negative_integer:
      fmt::format_to(std::back_inserter(out), "{}", v.as_negative());
      break;
    case Value::Kind::real:
      // JSON has no spelling for infinities and NaN; the program writes them as null.
      out += std::isfinite(v.as_real()) ? util::format_json_real(v.as_real()) : "null";
      break;
    case Value::Kind::text:
      out += util::json_quote(v.as_text());
      break;
    // Containers write nothing here because value_to_json opens and closes them through its own
    // stack.
    case Value::Kind::array:
    case Value::Kind::object:
      break;
  }
}

// The range checks must come before the cast, since converting a double outside the target's range
// is undefined behaviour. NaN and negatives give 0, 2.7 gives 2 and infinity gives the largest
// value.
std::uint64_t real_to_u64(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // 2^64 is exactly representable; everything from it up saturates.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

void Value::release_held() noexcept {
  if (kind_ == Kind::text) {
    // The union does not destroy its string by itself, so the destructor is called by hand, and
    // the kind is reset so that it cannot run twice.
    payload_.text.~basic_string();
    kind_ = Kind::null;
    return;
  }
  // Detach every nested container before its parent is freed, so that freeing
  // any one container never has to free another one inside it.
  std::vector<Array*> arrays;
  std::vector<Object*> objects;
  auto detach = [&](Value& v) {
    if (v.kind_ == Kind::array) {
      arrays.push_back(v.payload_.array);
      // Marking the value null hands ownership of the container to the work list. When the parent
      // is deleted, this element's destructor then finds nothing to free. For [[1],[2]], both
      // inner arrays are on the list before the outer one is deleted.
      v.kind_ = Kind::null;
    } else if (v.kind_ == Kind::object) {
      objects.push_back(v.payload_.object);
      v.kind_ = Kind::null;
    }
  };
  detach(*this);
  while (!arrays.empty() || !objects.empty()) {
    if (!arrays.empty()) {
      Array* a = arrays.back();
      arrays.pop_back();
      for (Value& item : *a) detach(item);
      delete a;
    } else {
      Object* o = objects.back();
      objects.pop_back();
      for (Member& m : *o) detach(m.value);
      delete o;
    }
  }
}

Value Value::boolean(bool v) {
  Value out;
  out.kind_ = Kind::boolean;
  out.payload_.boolean = v;
  return out;
}

Value Value::unsigned_integer(std::uint64_t v) {
  Value out;
  out.kind_ = Kind::unsigned_integer;
  out.payload_.unsigned_integer = v;
  return out;
}

Value Value::integer(std::int64_t v) {
  if (v >= 0) return unsigned_integer(static_cast<std::uint64_t>(v));
  Value out;
  out.kind_ = Kind::negative_integer;
  out.payload_.negative_integer = v;
  return out;
}

Value Value::real(double v) {
  Value out;
  out.kind_ = Kind::real;
  out.payload_.real = v;
  return out;
}

Value Value::text(std::string v) {
  Value out;
  // The string's lifetime has to begin with placement new, as the union holds only zeroed bytes
  // there and assigning to them would be undefined.
  new (&out.payload_.text) std::string(std::move(v));
  out.kind_ = Kind::text;
  return out;
}

Value Value::array(Array items) {
  Value out;
  out.payload_.array = new Array(std::move(items));
  // Set after the allocation: if `new` throws, `out` is still null and its destructor frees
  // nothing.
  out.kind_ = Kind::array;
  return out;
}

// For keys b, a, b with values 1, 2, 3, the index order is 1, 0, 2, which gives a=2, b=1, b=3. The
// pass over equal keys then skips b=1 and moves b=3 into its place, leaving a=2, b=3.
Value Value::object(Object members) {
  // Ordered through their indices, the members move once each; ties keep
  // their order, so the sort is stable.
  std::vector<std::uint32_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = members[a].key.compare(members[b].key);
    return c < 0 || (c == 0 && a < b);
  });
  // Sorted indices mean the members already stand in order, so moving them is skipped.
  if (!std::is_sorted(order.begin(), order.end())) {
    Object sorted;
    sorted.reserve(members.size());
    for (const std::uint32_t i : order) sorted.push_back(std::move(members[i]));
    members = std::move(sorted);
  }
  // Keep the last of each run of equal keys.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    // The check avoids moving a member onto itself, which could lose its key.
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  Value out;
  out.payload_.object = new Object(std::move(members));
  out.kind_ = Kind::object;
  return out;
}

bool Value::is_number() const {
  const Kind k = kind();
  return k == Kind::unsigned_integer || k == Kind::negative_integer || k == Kind::real;
}

// The comparison must agree with the sort in object(). The pointer leads into the member vector,
// so adding or removing members can invalidate it.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  const auto it = std::lower_bound(members.begin(), members.end(), key,
                                   [](const Member& m, std::string_view k) { return m.key < k; });
  if (it == members.end() || it->key != key) return nullptr;
  return &it->value;
}

Value* Value::find(std::string_view key) {
  // Casting const away is sound because this overload is called on a non-const value.
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

void TreeBuilder::begin_array() { frames_.emplace_back(); }

void TreeBuilder::begin_object() {
  frames_.emplace_back();
  frames_.back().is_object = true;
}

void TreeBuilder::key(std::string_view name) {
  Frame& top = frames_.back();
  top.key = name;
  top.has_key = true;
}

// While this holds, the next value given, even a whole container, becomes the key instead of a
// member.
bool TreeBuilder::expects_key() const {
  return !frames_.empty() && frames_.back().is_object && !frames_.back().has_key;
}

void TreeBuilder::value(Value v) {
  if (frames_.empty()) {
    root_ = std::move(v);
    return;
  }
  Frame& top = frames_.back();
  if (!top.is_object) {
    top.items.push_back(std::move(v));
  } else if (top.has_key) {
    top.members.push_back(Member{std::move(top.key), std::move(v)});
    top.key.clear();
    top.has_key = false;
  } else {
    // A key that is not a text (YAML allows any node as a key) is kept as its text form.
    top.key = value_to_string(v);
    top.has_key = true;
  }
}

void TreeBuilder::end() {
  // The frame is taken off before its container is passed to value(), which looks at the top frame
  // to find the parent. At least one frame must be open.
  Frame top = std::move(frames_.back());
  frames_.pop_back();
  if (!top.is_object) {
    value(Value::array(std::move(top.items)));
    return;
  }
  // A key whose value never came is kept with a null value.
  if (top.has_key) top.members.push_back(Member{std::move(top.key), Value()});
  value(Value::object(std::move(top.members)));
}

// Closes the containers still open, innermost first, so input that stops early still gives a tree.
// The root is moved out, which leaves the builder's own root null.
Value TreeBuilder::finish() {
  while (!frames_.empty()) end();
  return std::move(root_);
}

std::string value_to_json(const Value& v) {
  std::string out;
  struct Cursor {
    const Value* container;
    std::size_t next;
  };
  std::vector<Cursor> stack;
  auto open = [&](const Value& x) {
    if (x.is_array()) {
      out.push_back('[');
      stack.push_back({&x, 0});
    } else if (x.is_object()) {
      out.push_back('{');
      stack.push_back({&x, 0});
    } else {
      write_scalar_json(out, x);
    }
  };
  // A scalar pushes no cursor, so the loop below is skipped and its text is the whole result.
  open(v);
  while (!stack.empty()) {
    Cursor& top = stack.back();
    if (top.container->is_array()) {
      const Value::Array& items = top.container->as_array();
      if (top.next == items.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      // `next` is advanced before open() runs, because open() may grow the stack and leave `top`
      // dangling.
      open(items[top.next++]);
    } else {
      const Value::Object& members = top.container->as_object();
      if (top.next == members.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      // This reference points into the tree and not into the stack, so it stays valid while open()
      // pushes.
      const Member& m = members[top.next++];
      out += util::json_quote(m.key);
      out.push_back(':');
      open(m.value);
    }
  }
  return out;
}

std::string value_to_string(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      // A null is empty text here, but inside a container it is printed as "null" by
      // value_to_json.
      return {};
    case Value::Kind::text:
      return v.as_text();
    case Value::Kind::boolean:
      return v.as_boolean() ? "true" : "false";
    default:
      return value_to_json(v);
  }
}

std::optional<std::string> value_to_optional_text(const Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_text()) {
    // Empty text counts as absent, while an empty array still yields the text "[]".
    if (v->as_text().empty()) return std::nullopt;
    return v->as_text();
  }
  return value_to_string(*v);
}

// The view borrows from `v` or from `room`, so whichever holds the text must outlive it unchanged.
std::optional<std::string_view> value_to_text_view(const Value* v, std::string& room) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_text()) {
    if (v->as_text().empty()) return std::nullopt;
    return std::string_view(v->as_text());
  }
  room = value_to_string(*v);
  return std::string_view(room);
}

std::vector<std::string> value_string_list(const Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) {
    // A lone value is treated as a list of one.
    out.push_back(value_to_string(*v));
    return out;
  }
  out.reserve(v->as_array().size());
  // Null items stay in the list as empty strings, so positions match the array.
  for (const Value& item : v->as_array()) out.push_back(value_to_string(item));
  return out;
}

std::optional<double> read_real_text(std::string_view text) {
  text = util::trim(text);
  if (auto real = util::parse_real(text)) return real;
  std::string_view word = text;
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (equals_ascii_ci(word, "inf") || equals_ascii_ci(word, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // The sign has been stripped by now and is ignored, so "-nan" is accepted too.
  if (equals_ascii_ci(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

std::optional<double> value_to_real(const Value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case Value::Kind::unsigned_integer:
      return static_cast<double>(v->as_unsigned());
    case Value::Kind::negative_integer:
      return static_cast<double>(v->as_negative());
    case Value::Kind::real:
      return v->as_real();
    case Value::Kind::text:
      return read_real_text(v->as_text());
    default:
      return std::nullopt;
  }
}

std::optional<std::uint64_t> value_to_number(const Value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case Value::Kind::unsigned_integer:
      return v->as_unsigned();
    case Value::Kind::negative_integer:
      // This kind holds values below zero, which are clamped to 0 and not reported as absent.
      return 0;
    case Value::Kind::real:
      return real_to_u64(v->as_real());
    case Value::Kind::text: {
      const std::string_view text = util::trim(v->as_text());
      if (text.empty() || text == "+" || text == "-") return std::nullopt;
      // Whole numbers are tried before reals because a double cannot hold every integer above 2^53
      // exactly.
      if (auto whole = util::parse_u64(text)) return whole;
      if (auto real = read_real_text(text)) return real_to_u64(*real);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace trob::parse_structured
