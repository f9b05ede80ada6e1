// The shard's parts on their own: the lock under contention (holders that
// sleep, so that takers go to the futex) and the registry of live headers
// against a reference set.
#include <errno.h>
#include <time.h>

#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "memleak/registry.h"
#include "memleak/shard_lock.h"

namespace {

using ovra::memleak::Registry;
using ovra::memleak::ShardLock;

TEST(ShardLock, ExcludesAndWakesEveryWaiter) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  ShardLock lock;
  long counter = 0;  // plain on purpose: only the lock orders it
  int inside = 0;
  int overlaps = 0;
  int errno_changed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        errno = 1234;
        lock.lock();
        if (errno != 1234) ++errno_changed;
        if (++inside != 1) ++overlaps;
        ++counter;
        // Now and then hold the lock long enough for the others to sleep.
        if ((i + t) % 200 == 0) {
          const timespec pause = {0, 2'000'000};
          nanosleep(&pause, nullptr);
        }
        --inside;
        errno = 4321;
        lock.unlock();
        if (errno != 4321) ++errno_changed;
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(errno_changed, 0);
}

// Keys that share home slots and wrap around the table's end: take() must
// find each member of a probe run and leave the others findable.
TEST(Registry, TakeMatchesAReferenceSet) {
  // Static, as the shards' registries are: a registry keeps its smallest
  // table for good.
  static Registry live;
  std::set<uintptr_t> reference;
  uint32_t rng = 12345;
  auto next = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
  };
  for (int step = 0; step < 200000; ++step) {
    // Few distinct keys, 16-byte aligned like headers, so runs collide.
    const uintptr_t key = (uintptr_t{next() % 700} + 1) * 16;
    if (next() % 2 == 0 && reference.count(key) == 0) {
      ASSERT_TRUE(live.reserve());
      live.insert(key);
      reference.insert(key);
    } else {
      ASSERT_EQ(live.take(key), reference.erase(key) == 1) << "step " << step;
    }
    ASSERT_EQ(live.size(), reference.size());
  }
  for (uintptr_t key : reference) EXPECT_TRUE(live.contains(key));
  EXPECT_FALSE(live.take(701 * 16));
}

// After a peak the table shrinks with the live set, step by step, and every
// key still in it is found at each step; it grows again from its smallest.
TEST(Registry, ShrinksAfterAPeakAndKeepsEveryKey) {
  static Registry live;
  constexpr uint32_t kPeak = 100000;
  // Header-like addresses: 16-byte aligned, a block size apart.
  auto key_of = [](uint32_t i) { return uintptr_t{0x7f3a12340000} + uintptr_t{i} * 240; };
  for (uint32_t i = 0; i < kPeak; ++i) {
    ASSERT_TRUE(live.reserve());
    live.insert(key_of(i));
  }
  const uint32_t peak_capacity = live.capacity();
  EXPECT_GE(peak_capacity, 2 * kPeak);

  // Free all but every 1000th key, in a scattered order, half through
  // erase() (realloc's path) and half through take() (free's).
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < kPeak; ++i)
    if (i % 1000 != 0) order.push_back(i);
  uint32_t rng = 99;
  for (size_t i = order.size(); i > 1; --i) {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    std::swap(order[i - 1], order[rng % i]);
  }
  std::vector<bool> gone(kPeak, false);
  uint32_t last_capacity = peak_capacity;
  int shrinks = 0;
  for (size_t n = 0; n < order.size(); ++n) {
    if (n % 2 == 0)
      live.erase(key_of(order[n]));
    else
      ASSERT_TRUE(live.take(key_of(order[n])));
    gone[order[n]] = true;
    if (live.capacity() != last_capacity) {
      ++shrinks;
      ASSERT_LT(live.capacity(), last_capacity);
      last_capacity = live.capacity();
      // Right after each shrink, every key left is found and no freed one.
      for (uint32_t i = 0; i < kPeak; ++i) ASSERT_EQ(live.contains(key_of(i)), !gone[i]) << "key " << i;
    }
  }
  EXPECT_GE(shrinks, 5);
  ASSERT_EQ(live.size(), kPeak / 1000);
  EXPECT_LE(live.capacity(), 8 * live.size());
  EXPECT_GE(live.capacity(), 2 * live.size());
  for (uint32_t i = 0; i < kPeak; i += 1000) EXPECT_TRUE(live.take(key_of(i)));
  EXPECT_EQ(live.size(), 0u);
  EXPECT_EQ(live.capacity(), 64u);

  for (uint32_t i = 0; i < 5000; ++i) {
    ASSERT_TRUE(live.reserve());
    live.insert(key_of(i));
  }
  for (uint32_t i = 0; i < 5000; ++i) EXPECT_TRUE(live.contains(key_of(i)));
  EXPECT_FALSE(live.contains(key_of(5000)));
}

}  // namespace
