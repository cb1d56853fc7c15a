#include "util/block_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "util/only_thread.h"

namespace trob::util {
namespace {

TEST(BlockPool, BlocksAreDistinctAlignedAndTakenAgainOnceGivenBack) {
  constexpr std::size_t kSize = 48;
  BlockPool pool(kSize, 8);
  // Enough blocks to need several large ones.
  std::vector<void*> blocks;
  for (int i = 0; i < 5000; ++i) {
    void* block = pool.take();
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u);
    // Each block is writable over its whole size without touching another.
    std::memset(block, i & 0xFF, kSize);
    blocks.push_back(block);
  }
  for (int i = 0; i < 5000; ++i) {
    const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
    ASSERT_EQ(bytes[0], i & 0xFF);
    ASSERT_EQ(bytes[kSize - 1], i & 0xFF);
  }
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
  for (void* block : blocks) pool.give_back(block);
  pool.give_back(nullptr);
  for (int i = 0; i < 5000; ++i) pool.give_back(pool.take());
}

// The pools leave their lock untaken only while the process has one thread:
// once a second has started, they must never be told they are alone again.
TEST(BlockPool, TakesItsLockOnceASecondThreadHasStarted) {
  std::thread([] {}).join();
  EXPECT_FALSE(only_thread());
}

TEST(BlockPool, TakesAndGivesBackFromSeveralThreads) {
  BlockPool pool(24, 8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      std::vector<void*> mine;
      for (int i = 0; i < 20000; ++i) {
        void* block = pool.take();
        std::memset(block, t, 24);
        mine.push_back(block);
        if (i % 3 == 0) {
          pool.give_back(mine.back());
          mine.pop_back();
        }
      }
      for (void* block : mine) {
        EXPECT_EQ(*static_cast<const unsigned char*>(block), t);
        pool.give_back(block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace trob::util
