#pragma once

#include <memory>
#include <utility>

namespace trob::util {

// A record that most holders leave empty, kept on the heap so that an empty
// one costs a pointer. Read through a const holder, a record never made reads
// as an empty one; reached through a non-const holder, it is made. Copies are
// deep, and an empty record equals one never made.
template <typename T>
class MadeOnUse {
 public:
  MadeOnUse() = default;
  MadeOnUse(T value) : value_(std::make_unique<T>(std::move(value))) {}
  MadeOnUse(const MadeOnUse& other)
      : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  MadeOnUse(MadeOnUse&&) noexcept = default;
  MadeOnUse& operator=(const MadeOnUse& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  MadeOnUse& operator=(MadeOnUse&&) noexcept = default;
  ~MadeOnUse() = default;

  const T& operator*() const { return value_ ? *value_ : empty(); }
  const T* operator->() const { return &**this; }
  T& operator*() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
  }
  T* operator->() { return &**this; }

  // A container record reads in a range-for as the container, without making it.
  auto begin() const requires requires(const T& record) { record.begin(); }
  { return (**this).begin(); }
  auto end() const requires requires(const T& record) { record.end(); }
  { return (**this).end(); }

  // Whether the record was made, so that a reader can pass over nodes without one.
  bool made() const { return value_ != nullptr; }
  // A reader that filled the record through a non-const holder gives the room
  // back where nothing was put into it.
  void release_if_empty() {
    if (value_ && *value_ == empty()) value_.reset();
  }

  friend bool operator==(const MadeOnUse& a, const MadeOnUse& b) { return *a == *b; }

 private:
  static const T& empty() {
    static const T none{};
    return none;
  }
  std::unique_ptr<T> value_;
};

}  // namespace trob::util
