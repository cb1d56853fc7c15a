#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace trob::util {

// An optional text in the room of a pointer: one allocation holds its length
// and its bytes, and an absent text holds none. A plan of many nodes carries
// several of them per node, where std::optional<std::string> takes 40 bytes
// and a string kept out of line takes two allocations. It reads like the
// optional it replaces (test it, `*`, `->`, value_or, compare it with a text
// or nullopt, assign a text or nullopt); what `*` gives is a view that also
// converts to a std::string, for the readers that keep a copy.
// A view of a compact text, valid while the text lives and is not reassigned.
class TextView : public std::string_view {
 public:
  constexpr TextView() = default;
  constexpr TextView(std::string_view text) : std::string_view(text) {}
  operator std::string() const { return std::string(data(), size()); }
};

class CompactText {
 public:
  using View = TextView;

  CompactText() = default;
  CompactText(std::nullopt_t) {}
  CompactText(std::string_view text) : block_(make(text)) {}
  CompactText(const std::string& text) : CompactText(std::string_view(text)) {}
  CompactText(const char* text) : CompactText(std::string_view(text)) {}
  CompactText(const std::optional<std::string>& text) : block_(text ? make(*text) : nullptr) {}
  CompactText(const std::optional<std::string_view>& text) : block_(text ? make(*text) : nullptr) {}
  CompactText(const CompactText& other) : block_(other ? make(*other) : nullptr) {}
  CompactText(CompactText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  CompactText& operator=(const CompactText& other) {
    if (this != &other) assign(other ? make(*other) : nullptr);
    return *this;
  }
  CompactText& operator=(CompactText&& other) noexcept {
    if (this != &other) {
      assign(other.block_);
      other.block_ = nullptr;
    }
    return *this;
  }
  ~CompactText() { release(block_); }

  bool has_value() const { return block_ != nullptr; }
  explicit operator bool() const { return has_value(); }

  View operator*() const { return View(std::string_view(block_ + HEADER, size_of(block_))); }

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

  void reset() { assign(nullptr); }
  View emplace(std::string_view text) {
    assign(make(text));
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
  friend bool operator==(const CompactText& a, const CompactText& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return *a == *b;
  }
  friend bool operator==(const CompactText& a, std::nullopt_t) { return !a; }
  friend bool operator==(const CompactText& a, std::string_view b) { return a && *a == b; }
  friend bool operator==(const CompactText& a, const std::string& b) {
    return a == std::string_view(b);
  }
  friend bool operator==(const CompactText& a, const char* b) { return a == std::string_view(b); }
  friend bool operator==(const CompactText& a, const std::optional<std::string>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return *a == *b;
  }

 private:
  // A block is the text's length, then its bytes.
  static constexpr std::size_t HEADER = sizeof(std::size_t);
  static std::size_t size_of(const char* block) {
    std::size_t size;
    std::memcpy(&size, block, HEADER);
    return size;
  }
  static char* make(std::string_view text) {
    char* block = static_cast<char*>(::operator new(HEADER + text.size()));
    const std::size_t size = text.size();
    std::memcpy(block, &size, HEADER);
    if (size != 0) std::memcpy(block + HEADER, text.data(), size);
    return block;
  }
  static void release(char* block) { ::operator delete(block); }
  void assign(char* block) {
    release(block_);
    block_ = block;
  }

  char* block_ = nullptr;
};

static_assert(sizeof(CompactText) == sizeof(void*));

}  // namespace trob::util
