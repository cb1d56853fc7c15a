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

  // Takes room for `count` texts at once, where the caller can tell about
  // how many will come.
  void reserve(std::size_t count);
  // Adds the text unless it is empty or already there.
  void add(std::string_view text);
  // The number of the text, or ABSENT.
  std::uint32_t find(std::string_view text) const;
  std::size_t size() const { return texts_.size(); }
  std::string_view text(std::uint32_t number) const { return texts_[number]; }

 private:
  // The slot of the text, or of the free slot where it would go.
  std::size_t slot_of(std::string_view text, std::uint64_t hash) const;
  std::string_view kept(std::string_view text);
  void rehash(std::size_t slots);

  std::string_view input_;
  std::vector<std::string_view> texts_;
  // Open addressing with linear probing, at most half full. A slot's tag is
  // 0 when it is free, else 7 bits of its text's hash: most lookups of a text
  // the table lacks end in this small array.
  std::vector<std::uint8_t> tags_;
  // Only read where the tag is set, so never cleared.
  std::unique_ptr<std::uint32_t[]> numbers_;
  // Texts are mostly asked for in the order they came, the walks over a plan
  // meeting its literals as its expressions did: the one after the last found
  // is tried before the hash.
  mutable std::uint32_t next_guess_ = 0;
  // The copies, in blocks that double up to a limit.
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_bytes_ = 0;
  std::size_t block_left_ = 0;
  char* block_free_ = nullptr;
};

}  // namespace trob::anonymize
