// The shard's parts on their own: the lock under contention (holders that
// sleep, so that takers go to the futex) and the registry of live headers
// against a reference set.
#include <errno.h>
#include <time.h>

#include <set>
#include <thread>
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
  // Static, as the shards' registries are: a registry never gives its table
  // back.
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

}  // namespace
