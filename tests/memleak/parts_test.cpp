// The tracker's parts on their own: the list lock under contention
// (holders that sleep, so that takers go to the futex) and the registry of
// live blocks against a reference set, under sweeps that race with
// registering threads.
#include <errno.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "memleak/list_lock.h"
#include "memleak/registry.h"

namespace {

namespace registry = ovra::memleak::registry;
using ovra::memleak::ListLock;

TEST(ListLock, ExcludesAndWakesEveryWaiter) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  ListLock lock;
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


const void *at(uintptr_t a) { return reinterpret_cast<const void *>(a); }

// Resident pages of the registry's leaves: its memory as the system counts it.
size_t resident_registry_pages() {
  size_t pages = 0;
  const long page = sysconf(_SC_PAGESIZE);
  for (unsigned i = 0; i < registry::kDirectorySize; ++i) {
    registry::Leaf *leaf = registry::directory[i].load();
    if (leaf == nullptr) continue;
    const size_t bytes = registry::kStateRoom + registry::kLeafEntries;
    std::vector<unsigned char> in(bytes / static_cast<size_t>(page));
    if (mincore(leaf, bytes, in.data()) != 0) return SIZE_MAX;
    for (unsigned char c : in) pages += c & 1;
  }
  return pages;
}

class Registry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registry::prepare(); }
};

// User pointers as the tracker makes them: 16-byte aligned, at least 160
// bytes apart, in two leaves and at a leaf's edges. Lookups of every other
// address nearby, unaligned ones and ones beyond the map, find nothing.
TEST_F(Registry, MatchesAReferenceSet) {
  const uintptr_t bases[] = {uintptr_t{0x10000000000}, uintptr_t{0x10000000000} + (uintptr_t{1} << 30) - 160 * 64,
                             uintptr_t{0x7ffc00000000}};
  std::set<uintptr_t> reference;
  uint32_t rng = 12345;
  auto next = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
  };
  for (int step = 0; step < 200000; ++step) {
    const uintptr_t key = bases[next() % 3] + uintptr_t{next() % 128} * 160;
    if (next() % 2 == 0 && reference.count(key) == 0) {
      ASSERT_TRUE(registry::add(at(key)));
      reference.insert(key);
    } else {
      ASSERT_EQ(registry::take(at(key)), reference.erase(key) == 1) << "step " << step;
    }
  }
  for (const uintptr_t base : bases)
    for (uintptr_t a = base - 256; a < base + 128 * 160 + 256; a += 16)
      ASSERT_EQ(registry::contains(at(a)), reference.count(a) == 1) << std::hex << a;
  for (uintptr_t key : reference) {
    EXPECT_FALSE(registry::contains(at(key + 8))) << "unaligned";
    registry::remove(at(key));
    EXPECT_FALSE(registry::contains(at(key)));
  }
  EXPECT_FALSE(registry::add(at(uintptr_t{1} << 48))) << "beyond the map";
  EXPECT_FALSE(registry::contains(at(uintptr_t{1} << 48)));
  EXPECT_FALSE(registry::take(at(~uintptr_t{15})));
  EXPECT_FALSE(registry::contains(at(0x20000000000))) << "a leaf never made";
}

// A leaf the system cannot map: the block is not registered (its caller
// hands out an untracked block instead), nothing else changes, and the
// next block in that part of the address space, with memory again, is.
TEST_F(Registry, ALeafWithoutMemoryRegistersNothing) {
  const pid_t pid = fork();
  if (pid == 0) {
    const uintptr_t key = uintptr_t{0x61000000000};
    const uintptr_t known = uintptr_t{0x10000000000};
    int ok = registry::add(at(known)) ? 0 : 1;
    // Address space for a little more than the process has: no 8 MiB leaf.
    long pages = 0, resident = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
      if (fscanf(f, "%ld %ld", &pages, &resident) != 2) pages = 0;
      fclose(f);
    }
    struct rlimit old_limit, limit;
    getrlimit(RLIMIT_AS, &old_limit);
    limit = old_limit;
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    // An emulator may map the guest's memory in room of its own, where the
    // limit does not hold.
    void *probe = mmap(nullptr, registry::kLeafEntries, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe != MAP_FAILED) _exit(2);
    if (registry::add(at(key))) ok |= 4;
    if (registry::contains(at(key)) || registry::take(at(key))) ok |= 8;
    if (!registry::contains(at(known))) ok |= 16;
    setrlimit(RLIMIT_AS, &old_limit);
    if (!registry::add(at(key)) || !registry::take(at(key))) ok |= 32;
    _exit(ok);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "an address-space limit does not hold here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: known key, 4: registered without a leaf, 8: found, "
                                       "16: other key lost, 32: not registered with memory again";
}

// After a peak the pages that no longer hold an entry go back to the
// system; the pages of the entries left stay, and every entry left is found.
TEST_F(Registry, SweepGivesEmptyPagesBack) {
  constexpr uint32_t kPeak = 200000;
  auto key_of = [](uint32_t i) { return uintptr_t{0x30000000000} + uintptr_t{i} * 240; };
  registry::sweep();
  const size_t dirty_before = registry::dirty_pages();
  const size_t resident_before = resident_registry_pages();
  for (uint32_t i = 0; i < kPeak; ++i) ASSERT_TRUE(registry::add(at(key_of(i))));
  // 200,000 blocks 240 bytes apart span 46 MiB: 92 pages of 4 KiB entries.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t span_pages = (kPeak * 240 / 128 + page - 1) / page;
  EXPECT_GE(registry::dirty_pages() - dirty_before, span_pages);
  EXPECT_GE(resident_registry_pages() - resident_before, span_pages);
  // Keep the first 1000 blocks only.
  for (uint32_t i = 1000; i < kPeak; ++i) ASSERT_TRUE(registry::take(at(key_of(i))));
  registry::sweep();
  const size_t kept_pages = (1000 * 240 / 128 + page - 1) / page + 1;
  EXPECT_LE(registry::dirty_pages() - dirty_before, kept_pages);
  EXPECT_LE(resident_registry_pages() - resident_before, kept_pages + 1);
  for (uint32_t i = 0; i < kPeak; ++i) ASSERT_EQ(registry::contains(at(key_of(i))), i < 1000) << i;
  // A given-back page takes entries again.
  for (uint32_t i = 1000; i < kPeak; i += 997) ASSERT_TRUE(registry::add(at(key_of(i))));
  for (uint32_t i = 1000; i < kPeak; i += 997) ASSERT_TRUE(registry::take(at(key_of(i))));
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(registry::take(at(key_of(i))));
}

// The pages go back however the releases are spread over threads: one
// thread, or short-lived threads of 1000 releases each (a thread-per-task
// host), free 1,000,000 blocks, noting each release as the tracker does.
// Once the last sweep is older than the sweep interval, the same kind of
// threads register and release 8192 blocks of their own elsewhere; their
// releases, with the earlier ones, start a sweep that gives back the pages
// of the million.
TEST_F(Registry, PagesGoBackHoweverReleasesAreSpreadOverThreads) {
  constexpr uint32_t kBlocks = 1000000;
  constexpr uint32_t kLater = 8192;  // twice the releases per sweep
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // 240 bytes apart, in address order: 1,000,000 blocks span 458 pages of
  // 4 KiB entries.
  auto key_of = [](uint32_t i) { return uintptr_t{0x40000000000} + uintptr_t{i} * 240; };
  auto later_key_of = [](uint32_t i) { return uintptr_t{0x48000000000} + uintptr_t{i} * 160; };
  const size_t span_pages = (size_t{kBlocks} * 240 / 128 + page - 1) / page;
  struct Case {
    const char *name;
    uint32_t per_thread;        // of the million
    uint32_t later_per_thread;  // of the 8192
  };
  for (const Case &c : {Case{"one thread", kBlocks, kLater}, Case{"threads of 1000 releases", 1000, 512}}) {
    SCOPED_TRACE(c.name);
    // Both leaves made first, and their page states in place: the
    // residency counted is the pages of entries.
    for (const uintptr_t key : {key_of(0), later_key_of(0)})
      ASSERT_TRUE(registry::add(at(key)) && registry::take(at(key)));
    registry::sweep();
    const size_t resident_before = resident_registry_pages();
    for (uint32_t i = 0; i < kBlocks; ++i) ASSERT_TRUE(registry::add(at(key_of(i))));
    ASSERT_GE(resident_registry_pages() - resident_before, span_pages);
    std::atomic<uint32_t> missing{0};
    for (uint32_t first = 0; first < kBlocks; first += c.per_thread) {
      std::thread([&, first] {
        for (uint32_t i = first; i < first + c.per_thread; ++i) {
          if (!registry::take(at(key_of(i)))) missing.fetch_add(1);
          registry::note_release();
        }
      }).join();
    }
    ASSERT_EQ(missing.load(), 0u);
    // Past the interval on the coarse clock, whose readings may lag by a
    // tick: twice the interval.
    const timespec pause = {0, 2 * registry::kSweepInterval};
    nanosleep(&pause, nullptr);
    for (uint32_t first = 0; first < kLater; first += c.later_per_thread) {
      std::thread([&, first] {
        for (uint32_t i = first; i < first + c.later_per_thread; ++i) {
          if (!registry::add(at(later_key_of(i))) || !registry::take(at(later_key_of(i)))) missing.fetch_add(1);
          registry::note_release();
        }
      }).join();
    }
    ASSERT_EQ(missing.load(), 0u);
    // At most the pages of the later blocks (1.25 MiB of address space)
    // stay.
    EXPECT_LE(resident_registry_pages() - resident_before, kLater * 160 / 128 / page + 2);
  }
}

// Threads register and remove blocks on shared pages while another sweeps
// without pause: an entry written while its page is swept must survive the
// sweep. Every thread checks its own entries before it removes them. Run
// with the process-wide barrier and with the fence every registration takes
// without it.
TEST_F(Registry, EntriesSurviveRacingSweeps) {
  const bool asymmetric = registry::asymmetric;
  for (const bool use_barrier : {true, false}) {
    if (use_barrier && !asymmetric) continue;
    SCOPED_TRACE(use_barrier ? "process-wide barrier" : "fences");
    registry::asymmetric = use_barrier;
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    std::atomic<bool> stop{false};
    std::atomic<long> lost{0};
    const size_t dropped_before = registry::pages_dropped();
    auto dropped = [&] { return registry::pages_dropped() - dropped_before; };  // while the threads ran
    std::thread sweeper([&] {
      while (!stop.load()) registry::sweep();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each round a few entries on one of 8 pages the threads share,
        // so pages go empty and are swept between rounds.
        const long page = sysconf(_SC_PAGESIZE);
        const uintptr_t span = static_cast<uintptr_t>(page) * 128;  // address space one page of entries maps
        // For a while: a drop that meets a registration is rare.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (int round = 0; round < kRounds || std::chrono::steady_clock::now() < until; ++round) {
          const uintptr_t base = uintptr_t{0x50000000000} + uintptr_t(round % 8) * span;
          uintptr_t keys[4];
          for (int k = 0; k < 4; ++k) {
            keys[k] = base + uintptr_t(t * 4 + k) * 160 * 7;
            if (!registry::add(at(keys[k]))) lost.fetch_add(1);
          }
          for (int k = 0; k < 4; ++k) {
            if (!registry::contains(at(keys[k]))) lost.fetch_add(1);
            if (!registry::take(at(keys[k]))) lost.fetch_add(1);
          }
        }
      });
    }
    for (std::thread &th : threads) th.join();
    stop.store(true);
    sweeper.join();
    EXPECT_EQ(lost.load(), 0) << "entries lost to a sweep";
    EXPECT_GE(dropped(), 50u) << "the sweeps raced with nothing";
  }
  registry::asymmetric = asymmetric;
}

}  // namespace
