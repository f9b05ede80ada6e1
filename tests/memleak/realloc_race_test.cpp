// Reports taken while other threads keep reallocating traced blocks, so
// that the blocks move between shards: every report must list each live
// block exactly once, with a REMAINING figure that is the sum of what it
// lists.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include <ovracamera_dbg/cam_memleak.h>

#include "tests/memleak/memleak_support.h"

using namespace ovra::test;
using namespace ovra::test::memleak;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__aarch64__)
constexpr int kReports = 200;  // slow under the sanitizers and the emulator
constexpr double kDeadline = 40;
#else
constexpr int kReports = 2000;
constexpr double kDeadline = 30;
#endif
constexpr int kWorkers = 8;
constexpr int kPerWorker = 4;
// Block i belongs to worker i / kPerWorker, so block 13 is worker 3's second one (3 * 4 + 1).
constexpr int kBlocks = kWorkers * kPerWorker;
// From small to large bins, so that most reallocations move the block.
constexpr size_t kSizes[] = {64, 700, 100, 3000, 200, 1500, 90, 5000};
constexpr size_t kSizeCount = sizeof kSizes / sizeof kSizes[0];

CHILD_TEST(ReallocRace, EveryReportListsEveryBlockOnce) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> moves{0};
  // Plain arrays suffice: each worker writes only its own four slots, and this thread reads them
  // again only after the joins.
  void *blocks[kBlocks];
  size_t sizes[kBlocks];
  set_trace(1);
  for (int i = 0; i < kBlocks; ++i) {
    sizes[i] = kSizes[static_cast<size_t>(i) % kSizeCount];
    blocks[i] = malloc(sizes[i]);
    ASSERT_NE(blocks[i], nullptr);
  }
  // The extra place is for this thread, so no report is taken before every worker has started.
  std::barrier start(kWorkers + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWorkers; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Workers enter the size table at different places. A pass takes four of the eight sizes, so
      // each block alternates between two: worker 0's first block goes to 700 (step 1), 1500 (step
      // 5), then 700 again.
      size_t step = static_cast<size_t>(t);
      uint64_t moved = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < kPerWorker; ++k) {
          const int i = t * kPerWorker + k;
          const size_t size = kSizes[++step % kSizeCount];
          void *p = realloc(blocks[i], size);
          // A failed realloc leaves the old block live, so its pointer and size must stay
          // recorded.
          if (p == nullptr) continue;
          if (p != blocks[i]) ++moved;
          blocks[i] = p;
          sizes[i] = size;
        }
      }
      moves.fetch_add(moved);
    });
  }
  start.arrive_and_wait();

  const double deadline = now_seconds() + kDeadline;
  int reports = 0, bad = 0;
  std::string first_bad;
  // Whichever limit comes first ends the loop; the deadline is checked only between reports.
  while (reports < kReports && now_seconds() < deadline) {
    const Report r = take_report();
    ++reports;
    std::set<uintptr_t> seen;
    uint32_t sum = 0;
    bool ok = r.found && r.blocks.size() == static_cast<size_t>(kBlocks);
    for (size_t n = 0; n < r.blocks.size(); ++n) {
      const Block &b = r.blocks[n];
      const bool once = seen.insert(b.ptr).second;
      // Numbers must run from 1 in list order, and every block of one report must carry the same
      // REMAINING.
      ok = ok && once && b.number == static_cast<int>(n + 1) && b.remaining == r.blocks[0].remaining;
      sum += static_cast<uint32_t>(b.size);
    }
    ok = ok && !r.blocks.empty() && static_cast<int>(sum) == r.blocks[0].remaining;
    if (!ok) {
      // Only the first bad report is described; later ones are just counted.
      if (bad++ == 0)
        first_bad = "report " + std::to_string(reports) + ": " + std::to_string(r.blocks.size()) +
                    " blocks listed, " + std::to_string(seen.size()) + " distinct, their sizes sum to " +
                    std::to_string(sum) + ", REMAINING " +
                    (r.blocks.empty() ? std::string("-") : std::to_string(r.blocks[0].remaining));
    }
  }
  // Join before any ASSERT below: a failed one returns, and destroying a joinable std::thread
  // terminates the process.
  stop = true;
  for (std::thread &th : threads) th.join();
  set_trace(0);
  EXPECT_EQ(bad, 0) << "of " << reports << " reports; first: " << first_bad;
  EXPECT_GE(reports, 20) << "too few reports to race with the reallocations";
  // Requires more than one move per report on average.
  EXPECT_GT(moves.load(), static_cast<uint64_t>(reports)) << "the blocks hardly moved; the run proves nothing";

  // At rest the report lists exactly the blocks where the workers left them.
  const Report r = take_report();
  // Must stop the test on a mismatch, since blocks[0] is read below.
  ASSERT_EQ(r.blocks.size(), static_cast<size_t>(kBlocks));
  uint32_t total = 0;
  for (int i = 0; i < kBlocks; ++i) {
    const Block *b = find_block(r, blocks[i]);
    ASSERT_NE(b, nullptr) << "block " << i;
    EXPECT_EQ(b->size, static_cast<int>(sizes[i]));
    total += static_cast<uint32_t>(sizes[i]);
  }
  EXPECT_EQ(r.blocks[0].remaining, static_cast<int>(total));
  for (void *p : blocks) free(p);
  // Tracing is already off here, yet freeing must still take the blocks off the report.
  EXPECT_TRUE(take_report().blocks.empty());
}

TEST(MemleakReallocRace, EveryReportListsEveryBlockOnce) {
  // The minimum of 50 lies below the smallest size, 64, so no reallocation drops a block under it.
  const ChildResult r = run_child("ReallocRace", attached("50"), 300);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
