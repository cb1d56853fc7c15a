#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trob::parse_structured {

struct Member;

// How deep the JSON and YAML readers let containers nest. A plan at the
// deepest node level the reader accepts stays far below it; the bound keeps
// absurd input from being carried into the plan.
inline constexpr std::size_t MAX_VALUE_DEPTH = 10000;

// The generic document that the JSON, YAML and XML readers all produce.
//
// Objects keep their members sorted by key (bytewise) with each key once, so
// a lookup is a binary search and the compact JSON text comes out in key
// order without sorting again. Documents can nest arbitrarily deep, so
// destruction walks the tree with an explicit stack instead of recursing.
class Value {
 public:
  enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,
    negative_integer,
    real,
    text,
    array,
    object
  };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() noexcept = default;
  Value(Value&& other) noexcept : data_(std::move(other.data_)) { other.data_ = std::monostate{}; }
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  static Value boolean(bool v);
  static Value unsigned_integer(std::uint64_t v);
  // A whole number below zero; zero or more is stored as unsigned.
  static Value integer(std::int64_t v);
  static Value real(double v);
  static Value text(std::string v);
  static Value array(Array items);
  // Sorts the members by key; of a key given more than once the last wins.
  static Value object(Object members);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_boolean() const { return kind() == Kind::boolean; }
  bool is_number() const;
  bool is_text() const { return kind() == Kind::text; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors; each requires the matching kind.
  bool as_boolean() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
  double as_real() const { return std::get<double>(data_); }
  const std::string& as_text() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return *std::get<std::unique_ptr<Array>>(data_); }
  Array& as_array() { return *std::get<std::unique_ptr<Array>>(data_); }
  const Object& as_object() const { return *std::get<std::unique_ptr<Object>>(data_); }
  Object& as_object() { return *std::get<std::unique_ptr<Object>>(data_); }

  // The member's value, or null when this is not an object or has no such key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

 private:
  void release() noexcept;

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
               std::unique_ptr<Array>, std::unique_ptr<Object>>
      data_;
};

struct Member {
  std::string key;
  Value value;
};

// Builds a document bottom-up from a stream of events, without recursion.
// The JSON and YAML readers feed it; a key is given before each member value.
class TreeBuilder {
 public:
  void begin_array();
  void begin_object();
  // The key of the next member of the innermost object.
  void key(std::string_view name);
  // Whether the innermost open container is an object waiting for a key.
  bool expects_key() const;
  void value(Value v);
  // Closes the innermost open container.
  void end();
  std::size_t depth() const { return frames_.size(); }
  // The finished document (null when nothing was given).
  Value finish();

 private:
  struct Frame {
    bool is_object = false;
    bool has_key = false;
    std::string key;
    Value::Array items;
    Value::Object members;
  };
  std::vector<Frame> frames_;
  Value root_;
};

// A value as text: null is empty, a text itself, a boolean "true" or "false",
// anything else its compact JSON text with object keys in ascending order.
std::string value_to_string(const Value& v);
// The compact JSON text of any value (null as "null").
std::string value_to_json(const Value& v);

// The readers below take the looked-up value, null standing for a missing key.
std::optional<std::string> value_to_optional_text(const Value* v);
std::vector<std::string> value_string_list(const Value* v);
std::optional<double> value_to_real(const Value* v);
std::optional<std::uint64_t> value_to_number(const Value* v);

// The same, by key in an object.
inline std::optional<std::string> value_to_optional_text(const Value& object,
                                                         std::string_view key) {
  return value_to_optional_text(object.find(key));
}
inline std::vector<std::string> value_string_list(const Value& object, std::string_view key) {
  return value_string_list(object.find(key));
}
inline std::optional<double> value_to_real(const Value& object, std::string_view key) {
  return value_to_real(object.find(key));
}
inline std::optional<std::uint64_t> value_to_number(const Value& object, std::string_view key) {
  return value_to_number(object.find(key));
}

// A decimal real as the lenient readers accept it: trimmed, with an optional
// sign, digits, fraction and exponent, or an infinity or NaN word.
std::optional<double> read_real_text(std::string_view text);

}  // namespace trob::parse_structured
