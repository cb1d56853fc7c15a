#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/block_pool.h"

namespace trob::util {

// A view of a compact text, valid while the text lives and is neither moved
// nor reassigned.
class TextView : public std::string_view {
 public:
  constexpr TextView() = default;
  constexpr TextView(std::string_view text) : std::string_view(text) {}
  operator std::string() const { return std::string(data(), size()); }
};

namespace compact_text_detail {

// A text kept out of line: one block holding its length, then its bytes.
struct Block {
  static constexpr std::size_t HEADER = sizeof(std::size_t);
  static std::string_view view(const char* block) {
    std::size_t size;
    std::memcpy(&size, block, HEADER);
    return {block + HEADER, size};
  }
  static char* make(std::string_view text) {
    char* block = static_cast<char*>(take_small_block(HEADER + text.size()));
    const std::size_t size = text.size();
    std::memcpy(block, &size, HEADER);
    if (size != 0) std::memcpy(block + HEADER, text.data(), size);
    return block;
  }
  static void release(char* block) {
    if (block != nullptr) give_back_small_block(block, HEADER + view(block).size());
  }
};

// A text in the room of a pointer: always a block, none when absent.
class PointerRoom {
 public:
  PointerRoom() = default;
  explicit PointerRoom(std::string_view text) : block_(Block::make(text)) {}
  PointerRoom(const PointerRoom& other)
      : block_(other.has() ? Block::make(other.view()) : nullptr) {}
  PointerRoom(PointerRoom&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  PointerRoom& operator=(PointerRoom other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~PointerRoom() { Block::release(block_); }

  bool has() const { return block_ != nullptr; }
  std::string_view view() const { return Block::view(block_); }

 private:
  char* block_ = nullptr;
};

// A text in the room of two pointers: one of up to 15 bytes is kept in it,
// a longer one in a block. The last byte says which, and how long: a short
// text's length, LONG for a block, ABSENT for none.
class TwoPointerRoom {
 public:
  TwoPointerRoom() { bytes_[TAG] = ABSENT; }
  explicit TwoPointerRoom(std::string_view text) {
    if (text.size() < TAG) {
      if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
      bytes_[TAG] = static_cast<unsigned char>(text.size());
    } else {
      set_block(Block::make(text));
    }
  }
  TwoPointerRoom(const TwoPointerRoom& other) {
    if (other.bytes_[TAG] == LONG) {
      set_block(Block::make(other.view()));
    } else {
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    }
  }
  TwoPointerRoom(TwoPointerRoom&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.bytes_[TAG] = ABSENT;
  }
  TwoPointerRoom& operator=(TwoPointerRoom other) noexcept {
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~TwoPointerRoom() {
    if (bytes_[TAG] == LONG) Block::release(block());
  }

  bool has() const { return bytes_[TAG] != ABSENT; }
  std::string_view view() const {
    if (bytes_[TAG] == LONG) return Block::view(block());
    return {reinterpret_cast<const char*>(bytes_), bytes_[TAG]};
  }

 private:
  static constexpr std::size_t TAG = 15;
  static constexpr unsigned char LONG = 0x80;
  static constexpr unsigned char ABSENT = 0xFF;

  char* block() const {
    char* block;
    std::memcpy(&block, bytes_, sizeof block);
    return block;
  }
  void set_block(char* block) {
    std::memcpy(bytes_, &block, sizeof block);
    bytes_[TAG] = LONG;
  }

  alignas(void*) unsigned char bytes_[16];
};

}  // namespace compact_text_detail

// An optional text in the room of one or two pointers, where
// std::optional<std::string> takes 40 bytes and a string kept out of line
// takes two allocations: a plan of many nodes carries several of them per
// node. It reads like the optional it replaces (test it, `*`, `->`,
// value_or, compare it with a text or nullopt, assign a text or nullopt);
// what `*` gives is a view that also converts to a std::string, for the
// readers that keep a copy.
template <typename Room>
class BasicCompactText {
 public:
  using View = TextView;

  BasicCompactText() = default;
  BasicCompactText(std::nullopt_t) {}
  BasicCompactText(std::string_view text) : room_(text) {}
  BasicCompactText(const std::string& text) : BasicCompactText(std::string_view(text)) {}
  BasicCompactText(const char* text) : BasicCompactText(std::string_view(text)) {}
  // An optional std::string or std::string_view.
  template <typename Text>
  requires std::is_convertible_v<const Text&, std::string_view> BasicCompactText(
      const std::optional<Text>& text) {
    if (text) room_ = Room(*text);
  }
  // The same text, kept the other way.
  template <typename OtherRoom>
  requires(!std::is_same_v<OtherRoom, Room>)
      BasicCompactText(const BasicCompactText<OtherRoom>& other)
      : BasicCompactText(other.view()) {}

  bool has_value() const { return room_.has(); }
  explicit operator bool() const { return has_value(); }

  View operator*() const { return View(room_.view()); }

  class Arrow {
   public:
    explicit Arrow(View view) : view_(view) {}
    const View* operator->() const { return &view_; }

   private:
    View view_;
  };
  Arrow operator->() const { return Arrow(**this); }

  View value() const {
    if (!has_value()) throw std::bad_optional_access();
    return **this;
  }
  // A copy, as std::optional gives it, so that a fallback made for the call
  // cannot leave a view of it behind.
  std::string value_or(std::string_view fallback) const {
    return std::string(has_value() ? std::string_view(**this) : fallback);
  }

  void reset() { room_ = Room(); }
  View emplace(std::string_view text) {
    room_ = Room(text);
    return **this;
  }

  // For the readers that take a std::optional.
  operator std::optional<std::string>() const {
    return has_value() ? std::optional<std::string>(std::string(**this)) : std::nullopt;
  }
  std::optional<std::string_view> view() const {
    return has_value() ? std::optional<std::string_view>(**this) : std::nullopt;
  }

  // As std::optional compares: two absent are equal, absent equals no text.
  friend bool operator==(const BasicCompactText& a, const BasicCompactText& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return *a == *b;
  }
  friend bool operator==(const BasicCompactText& a, std::nullopt_t) { return !a; }
  friend bool operator==(const BasicCompactText& a, std::string_view b) { return a && *a == b; }
  friend bool operator==(const BasicCompactText& a, const std::string& b) {
    return a == std::string_view(b);
  }
  friend bool operator==(const BasicCompactText& a, const char* b) {
    return a == std::string_view(b);
  }
  friend bool operator==(const BasicCompactText& a, const std::optional<std::string>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return *a == *b;
  }

 private:
  Room room_;
};

// One allocation a text, and a pointer in the record: for texts that are
// mostly absent or long (a node's conditions).
using CompactText = BasicCompactText<compact_text_detail::PointerRoom>;
// No allocation for a text of up to 15 bytes: for names, which are mostly
// present and short.
using ShortText = BasicCompactText<compact_text_detail::TwoPointerRoom>;

static_assert(sizeof(CompactText) == sizeof(void*));
static_assert(sizeof(ShortText) == 2 * sizeof(void*));

}  // namespace trob::util
