#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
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

  Value() noexcept {}
  Value(Value&& other) noexcept { take(other); }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { release(); }

  static Value boolean(bool v);
  static Value unsigned_integer(std::uint64_t v);
  // A whole number below zero; zero or more is stored as unsigned.
  static Value integer(std::int64_t v);
  static Value real(double v);
  static Value text(std::string v);
  static Value array(Array items);
  // Sorts the members by key; of a key given more than once the last wins.
  static Value object(Object members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_boolean() const { return kind_ == Kind::boolean; }
  bool is_number() const;
  bool is_text() const { return kind_ == Kind::text; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }

  // Accessors; each requires the matching kind, and throws
  // std::bad_variant_access on another.
  bool as_boolean() const { return require(Kind::boolean).payload_.boolean; }
  std::uint64_t as_unsigned() const {
    return require(Kind::unsigned_integer).payload_.unsigned_integer;
  }
  std::int64_t as_negative() const {
    return require(Kind::negative_integer).payload_.negative_integer;
  }
  double as_real() const { return require(Kind::real).payload_.real; }
  const std::string& as_text() const { return require(Kind::text).payload_.text; }
  const Array& as_array() const { return *require(Kind::array).payload_.array; }
  Array& as_array() { return *require(Kind::array).payload_.array; }
  const Object& as_object() const { return *require(Kind::object).payload_.object; }
  Object& as_object() { return *require(Kind::object).payload_.object; }

  // The member's value, or null when this is not an object or has no such key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

 private:
  // Frees what the value holds, nested containers without recursion, and
  // leaves it null. Most values of a plan are numbers, which hold nothing.
  void release() noexcept {
    if (kind_ >= Kind::text) release_held();
    kind_ = Kind::null;
  }
  void release_held() noexcept;
  // Takes what `other` holds into this value, which holds nothing; `other`
  // is left null.
  void take(Value& other) noexcept {
    kind_ = other.kind_;
    if (kind_ == Kind::text) {
      new (&payload_.text) std::string(std::move(other.payload_.text));
      other.payload_.text.~basic_string();
    } else {
      // Every other member is a word of memory, copied as such.
      std::memcpy(static_cast<void*>(&payload_), static_cast<const void*>(&other.payload_),
                  sizeof(std::uint64_t));
    }
    other.kind_ = Kind::null;
  }
  const Value& require(Kind kind) const {
    if (kind_ != kind) throw std::bad_variant_access();
    return *this;
  }
  Value& require(Kind kind) {
    if (kind_ != kind) throw std::bad_variant_access();
    return *this;
  }

  // What the value holds, told by its kind; a text is the one member that
  // is not a plain word of memory.
  union Payload {
    // Every byte set, so that no reading of a value, of whatever kind,
    // meets bytes never written.
    Payload() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(Payload)); }
    ~Payload() {}
    bool boolean;
    std::uint64_t unsigned_integer;
    std::int64_t negative_integer;
    double real;
    std::string text;
    Array* array;
    Object* object;
  };
  Kind kind_ = Kind::null;
  Payload payload_;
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
// The same, as a view of the value's own text, or of `room` where the value
// is not a text.
std::optional<std::string_view> value_to_text_view(const Value* v, std::string& room);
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
