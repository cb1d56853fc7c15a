#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace trob::anonymize {

// The distinct texts to replace, each held once and numbered in the order it
// first came. A plan with a million literals asks for each several times, so
// a text is found by its hash in one flat table, and kept as a view of the
// input where it stands there as it reads; only the others are copied, once.
class ValueTable {
 public:
  static constexpr std::uint32_t ABSENT = UINT32_MAX;

  // `input` must outlive the table.
  explicit ValueTable(std::string_view input) : input_(input) {}

  // Adds the text unless it is empty or already there.
  void add(std::string_view text);
  // The number of the text, or ABSENT.
  std::uint32_t find(std::string_view text) const;
  std::size_t size() const { return texts_.size(); }
  std::string_view text(std::uint32_t number) const { return texts_[number]; }

 private:
  std::string_view kept(std::string_view text);
  void grow();

  std::string_view input_;
  std::vector<std::string_view> texts_;
  // Each slot holds the high half of a text's hash and its number + 1; 0 is
  // free. Linear probing, at most half full.
  std::vector<std::uint64_t> slots_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_left_ = 0;
  char* block_free_ = nullptr;
};

}  // namespace trob::anonymize
