// Several threads allocate, reallocate and free while another switches
// tracing on and off; afterwards the report lists exactly the traced blocks
// that the threads' own record holds, with their total. Threads that hand
// a turn round make blocks one after another: the report lists them
// newest first across the threads, by either order source.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ovracamera_dbg/cam_memleak.h>

#include "tests/memleak/memleak_support.h"

using namespace ovra::test;
using namespace ovra::test::memleak;

namespace {

enum Traced { kNo, kYes, kUnknown };

struct Slot {
  unsigned char *p = nullptr;
  size_t size = 0;
  bool tracked = false;
  Traced traced = kNo;
  uint64_t order = 0;
  unsigned char fill = 0;
};

// The switcher moves the epoch to an odd value, switches, and moves it to
// the next even value: epoch % 4 == 2 is "on for sure", % 4 == 0 "off for
// sure". An operation that saw one even epoch before and after it knows
// whether its block is traced; any other may go either way.
Traced classify(uint64_t before, uint64_t after, bool tracked) {
  if (!tracked) return kNo;
  if (before != after || (before & 1) != 0) return kUnknown;
  return before % 4 == 2 ? kYes : kNo;
}

uint32_t next_random(uint32_t *state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *state = x;
}

CHILD_TEST(Stress, ReportMatchesRecord) {
  constexpr int kWorkers = 4;
  constexpr int kSwitches = 150;
  constexpr size_t kSlots = 48;
  const size_t sizes[] = {1, 10, 49, 50, 64, 100, 333, 1000, 4000};
  std::atomic<uint64_t> epoch{0};
  std::atomic<bool> stop{false};
  std::atomic<int> corrupt{0};
  std::atomic<uint64_t> sure_blocks{0};  // operations that left a block traced for sure
  std::vector<std::vector<Slot>> slots(kWorkers, std::vector<Slot>(kSlots));
  std::barrier start(kWorkers + 1);

  auto worker = [&](int t) {
    uint32_t rng = 0x9E3779B9u * static_cast<uint32_t>(t + 1);
    uint64_t counter = 0;
    std::vector<Slot> &mine = slots[static_cast<size_t>(t)];
    start.arrive_and_wait();
    while (!stop.load(std::memory_order_relaxed)) {
      Slot &s = mine[next_random(&rng) % kSlots];
      if (s.p != nullptr && (s.p[0] != s.fill || s.p[s.size - 1] != s.fill)) ++corrupt;
      const size_t size = sizes[next_random(&rng) % (sizeof sizes / sizeof sizes[0])];
      const uint32_t op = next_random(&rng) % 3;
      if (s.p == nullptr) {
        const uint64_t before = epoch.load();
        void *p = op == 0 ? malloc(size) : op == 1 ? calloc(1, size) : realloc(opaque_null(), size);
        const uint64_t after = epoch.load();
        if (p == nullptr) continue;
        s.p = static_cast<unsigned char *>(p);
        s.size = size;
        s.tracked = op == 2 || size >= 50;
        s.traced = classify(before, after, s.tracked);
        if (s.traced == kYes) sure_blocks.fetch_add(1, std::memory_order_relaxed);
      } else if (op == 0) {
        free(s.p);
        s = Slot{};
        continue;
      } else {
        const size_t keep = s.size < size ? s.size : size;
        const uint64_t before = epoch.load();
        void *p = realloc(s.p, size);
        const uint64_t after = epoch.load();
        if (p == nullptr) continue;
        s.p = static_cast<unsigned char *>(p);
        for (size_t k = 0; k < keep; ++k)
          if (s.p[k] != s.fill) {
            ++corrupt;
            break;
          }
        s.size = size;
        s.traced = classify(before, after, s.tracked);
        if (s.traced == kYes) sure_blocks.fetch_add(1, std::memory_order_relaxed);
      }
      s.order = ++counter;
      s.fill = static_cast<unsigned char>(next_random(&rng) | 1);
      memset(s.p, s.fill, s.size);
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kWorkers; ++t) threads.emplace_back(worker, t);
  start.arrive_and_wait();
  for (int i = 0; i < kSwitches; ++i) {
    ++epoch;
    enable_memleak_trace();
    ++epoch;
    usleep(300);
    ++epoch;
    disable_memleak_trace(0);
    ++epoch;
    usleep(300);
  }
  // Stop the workers while tracing is on, so that the blocks they leave
  // behind mix traced ones with untraced ones from before. On a loaded
  // machine the workers may not run at all in a fixed pause: the pause
  // lasts until they have left enough blocks traced for sure (or 10 s).
  ++epoch;
  enable_memleak_trace();
  ++epoch;
  const uint64_t sure_before = sure_blocks.load();
  usleep(300);
  for (int waited = 0; sure_blocks.load() - sure_before < 1000 && waited < 100000; ++waited) usleep(100);
  stop = true;
  for (auto &th : threads) th.join();
  ++epoch;
  disable_memleak_trace(0);
  ++epoch;
  EXPECT_EQ(corrupt.load(), 0);

  // Blocks whose state the record cannot know are freed; the rest must
  // match the report exactly.
  struct Expect {
    int thread;
    uint64_t order;
    size_t size;
  };
  std::map<uintptr_t, Expect> expected;
  uint32_t total = 0;
  size_t untraced_headers = 0;
  for (int t = 0; t < kWorkers; ++t) {
    for (Slot &s : slots[static_cast<size_t>(t)]) {
      if (s.p == nullptr) continue;
      if (s.traced == kUnknown) {
        free(s.p);
        s = Slot{};
      } else if (s.traced == kYes) {
        expected[reinterpret_cast<uintptr_t>(s.p)] = {t, s.order, s.size};
        total += static_cast<uint32_t>(s.size);
        EXPECT_NE(header_of(s.p)->traced, 0u);
      } else if (s.tracked) {
        EXPECT_EQ(header_of(s.p)->traced, 0u);
        ++untraced_headers;
      }
    }
  }
  EXPECT_FALSE(expected.empty()) << "no block was traced for sure; the run proves nothing";

  const Report r = take_report();
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.total, static_cast<int>(total));
  ASSERT_EQ(r.blocks.size(), expected.size());
  std::map<int, uint64_t> last_order;
  for (size_t i = 0; i < r.blocks.size(); ++i) {
    const Block &b = r.blocks[i];
    EXPECT_EQ(b.number, static_cast<int>(i + 1));
    EXPECT_EQ(b.remaining, static_cast<int>(total));
    auto it = expected.find(b.ptr);
    ASSERT_NE(it, expected.end()) << "listed block not in the record: " << std::hex << b.ptr;
    EXPECT_EQ(b.size, static_cast<int>(it->second.size));
    EXPECT_EQ(b.frames.size(), header_of(reinterpret_cast<void *>(b.ptr))->frame_count);
    EXPECT_FALSE(b.frames.empty());
    // Newest first: each thread's blocks appear in falling order.
    auto prev = last_order.find(it->second.thread);
    if (prev != last_order.end()) EXPECT_LT(it->second.order, prev->second) << "block " << b.number;
    last_order[it->second.thread] = it->second.order;
    expected.erase(it);
  }

  for (auto &per_thread : slots)
    for (Slot &s : per_thread)
      if (s.p != nullptr) free(s.p);
  const Report empty = take_report();
  EXPECT_EQ(empty.total, 0);
  EXPECT_TRUE(empty.blocks.empty());
  ::testing::Test::RecordProperty("untraced_headers", static_cast<int>(untraced_headers));
}

// Eight threads take turns: each waits for its turn, makes a traced block
// (or moves one by realloc, or frees one) and passes the turn on, through
// a mutex and a condition variable, or through an atomic flag alone. The
// report must list the live blocks in exactly the reverse of the turns,
// and after them the block this thread made first, alone, with many
// numbers of the counter taken before the turns began.
CHILD_TEST(Order, TurnsAcrossThreadsComeNewestFirst) {
  constexpr int kThreads = 8;
  constexpr int kTurns = 2000;
  enable_memleak_trace();
  for (int i = 0; i < 200000; ++i) {
    void *volatile p = malloc(64);  // volatile: the pair must not be optimised away
    free(p);
  }
  void *first = malloc(64);
  for (const bool by_mutex : {true, false}) {
    SCOPED_TRACE(by_mutex ? "mutex and condition" : "atomic flag");
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<int> turn{0};
    std::vector<void *> made(kTurns, nullptr);  // by turn; null once freed or moved on
    enable_memleak_trace();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = t; n < kTurns; n += kThreads) {
          if (by_mutex) {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return turn.load() == n; });
          } else {
            while (turn.load(std::memory_order_acquire) != n) {
            }
          }
          if (n % 5 == 4 && made[n - 3] != nullptr) {
            // An older block of another thread moves to the head.
            made[n] = realloc(made[n - 3], 200 + n % 300);
            made[n - 3] = nullptr;
          } else if (n % 7 == 6 && made[n - 2] != nullptr) {
            free(made[n - 2]);
            made[n - 2] = nullptr;
            made[n] = malloc(64);
          } else {
            made[n] = malloc(64 + n % 500);
          }
          if (by_mutex) {
            std::lock_guard<std::mutex> lock(mutex);
            turn.store(n + 1);
            cv.notify_all();
          } else {
            turn.store(n + 1, std::memory_order_release);
          }
        }
      });
    }
    for (std::thread &th : threads) th.join();
    disable_memleak_trace(0);
    std::vector<uintptr_t> newest_first;
    for (int n = kTurns; n-- > 0;)
      if (made[static_cast<size_t>(n)] != nullptr) newest_first.push_back(reinterpret_cast<uintptr_t>(made[static_cast<size_t>(n)]));
    newest_first.push_back(reinterpret_cast<uintptr_t>(first));
    const Report r = take_report();
    std::vector<uintptr_t> listed;
    for (const Block &b : r.blocks) listed.push_back(b.ptr);
    EXPECT_EQ(listed.size(), newest_first.size());
    size_t first_wrong = 0;
    while (first_wrong < listed.size() && first_wrong < newest_first.size() && listed[first_wrong] == newest_first[first_wrong])
      ++first_wrong;
    EXPECT_EQ(first_wrong, newest_first.size()) << "the report leaves the order of the turns at block " << first_wrong + 1;
    for (void *p : made) free(p);
  }
  free(first);
}

TEST(MemleakStress, TurnsAcrossThreadsComeNewestFirst) {
  // By the order source the machine gives (the clock where it can), and by
  // the shared counter.
  for (const char *order : {"", "counter"}) {
    SCOPED_TRACE(*order != '\0' ? order : "default order source");
    std::string props = attached("50");
    if (*order != '\0') props += std::string("persist.vendor.camera.memleak.order=") + order + "\n";
    const ChildResult r = run_child("Order", props, 300);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
}

TEST(MemleakStress, ReportMatchesRecord) {
  const ChildResult r = run_child("Stress", attached("50"), 600);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
