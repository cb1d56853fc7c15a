#include "util/first_seen_index.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trob::util {
namespace {

// The numbers given to a sequence of keys under a hash of the case's choice,
// as "key=number" with a "+" where the number was new.
std::string numbering(const std::vector<std::string>& keys,
                      const std::function<std::size_t(const std::string&)>& hash) {
  // Announcing none makes every key past the first few grow the table.
  FirstSeenIndex index(0);
  std::vector<std::string> numbered;
  std::string out;
  for (const std::string& key : keys) {
    const auto [number, added] =
        index.insert(hash(key), [&](std::uint32_t n) { return numbered[n] == key; });
    if (added) numbered.push_back(key);
    out += key + "=" + std::to_string(number) + (added ? "+ " : " ");
  }
  out += "size=" + std::to_string(index.size());
  return out;
}

std::size_t real_hash(const std::string& key) { return std::hash<std::string>{}(key); }

TEST(FirstSeenIndex, NumbersDistinctKeysInOrderOfFirstSight) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::function<std::size_t(const std::string&)> hash;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, real_hash, "size=0"},
      {"repeats keep their first number",
       {"b", "a", "b", "b", "c", "a"},
       real_hash,
       "b=0+ a=1+ b=0 b=0 c=2+ a=1 size=3"},
      // Every key in one chain of probes: only the comparison tells them apart.
      {"all hashes equal",
       {"x", "y", "x", "z", "y"},
       [](const std::string&) { return std::size_t{7}; },
       "x=0+ y=1+ x=0 z=2+ y=1 size=3"},
      // Hashes that differ above the low 32 bits only still land apart and
      // are still found.
      {"hashes that differ in their high half",
       {"p", "q", "p", "q"},
       [](const std::string& k) { return static_cast<std::size_t>(k[0]) << 40; },
       "p=0+ q=1+ p=0 q=1 size=2"},
      {"an empty key is a key", {"", "a", ""}, real_hash, "=0+ a=1+ =0 size=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(numbering(c.keys, c.hash), c.expected);
  }
}

// Past many doublings of the table, or in one sized for them all, and with
// hashes that crowd into few slots, every key keeps the number it was first
// given.
TEST(FirstSeenIndex, KeepsNumbersAcrossGrowth) {
  constexpr int N = 5000;
  for (const std::size_t announced : {std::size_t{0}, std::size_t{N}}) {
    for (const auto& hash : std::vector<std::function<std::size_t(int)>>{
             [](int i) { return std::hash<int>{}(i); },
             [](int i) { return static_cast<std::size_t>(i % 13); },
         }) {
      SCOPED_TRACE(announced);
      FirstSeenIndex index(announced);
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < N; ++i) {
          const auto [number, added] =
              index.insert(hash(i), [&](std::uint32_t n) { return static_cast<int>(n) == i; });
          ASSERT_EQ(number, static_cast<std::uint32_t>(i));
          ASSERT_EQ(added, round == 0);
        }
      }
      EXPECT_EQ(index.size(), static_cast<std::uint32_t>(N));
    }
  }
}

}  // namespace
}  // namespace trob::util
