// A fork storm over the memory tracer: a parent whose 8 threads allocate,
// reallocate and free traced blocks, while another reports and another
// loads and unloads a plugin, forks hundreds of children. Each child (and
// the child it forks in turn) traces a block of its own, reports and exits;
// a child that does not end by its deadline is killed and counted as hung.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_memleak.h>

#include "tests/memleak/memleak_support.h"

using namespace ovra::test;
using namespace ovra::test::memleak;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__aarch64__)
constexpr int kForks = 60;  // slow to fork under the sanitizer and the emulator
constexpr double kChildDeadline = 30;
#else
constexpr int kForks = 300;
constexpr double kChildDeadline = 10;  // a hang is for ever; a loaded machine is slow
#endif
// ThreadSanitizer's memory grows with every dlopen until fork fails.
#if defined(__SANITIZE_THREAD__)
constexpr bool kLoaderThread = false;
#else
constexpr bool kLoaderThread = true;
#endif

// This toolchain's ThreadSanitizer keeps the lock of its block-metadata
// slab across fork: a child forked while another thread is inside malloc
// can spin on it for ever, library or not. Under it the forks are kept out
// of the threads' allocator calls (and the reports'), which still meet the
// tracer's own fork handlers.
#if defined(__SANITIZE_THREAD__)
constexpr bool kGateAllocations = true;
#else
constexpr bool kGateAllocations = false;
#endif
pthread_rwlock_t g_fork_gate;

struct AllocationGate {
  AllocationGate() {
    if (kGateAllocations) pthread_rwlock_rdlock(&g_fork_gate);
  }
  ~AllocationGate() {
    if (kGateAllocations) pthread_rwlock_unlock(&g_fork_gate);
  }
};

// What a child does: a block traced with its stack, moved by realloc,
// reported with the rest, freed. 0 when all went well, 2 when the block was
// not traced, 3 when its own child hung, 4 when that child failed.
[[noreturn]] void child_body(bool fork_again) {
  auto *p = static_cast<unsigned char *>(malloc(300));
  bool ok = p != nullptr && header_of(p)->traced != 0 && header_of(p)->frame_count > 0;
  if (p != nullptr) memset(p, 0x5a, 300);
  auto *q = static_cast<unsigned char *>(realloc(p, 600));
  ok = ok && q != nullptr && header_of(q)->traced != 0 && q[299] == 0x5a;
  print_allocated_memory();
  free(q);
  int code = ok ? 0 : 2;
  if (fork_again) {
    const pid_t pid = fork();
    if (pid == 0) child_body(false);
    if (pid < 0) _exit(5);
    const int r = wait_or_kill(pid, now_seconds() + kChildDeadline / 2);
    if (code == 0 && r == kChildHung) code = kGrandchildHung;
    if (code == 0 && r != 0) code = 4;
  }
  _exit(code);
}

CHILD_TEST(ForkStorm, ChildrenOfABusyTracerAllocateReportAndExit) {
#if defined(__SANITIZE_ADDRESS__)
  // This toolchain's AddressSanitizer allocator keeps its own locks across
  // fork, so a child of a threaded process can hang in malloc itself.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
#endif
  // Readers would starve the forking writer under the default kind.
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&g_fork_gate, &attr);
  // Reports print, so that children walk the module list and print stacks.
  g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_INFO] = 1;
  set_trace(1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&stop, t] {
      void *ring[8] = {};
      for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        void *&slot = ring[i % 8];
        const AllocationGate gate;
        if (slot != nullptr && (i & 3) == 0) {
          slot = realloc(slot, 64 + (i % 512));
        } else {
          free(slot);
          slot = (t & 1) != 0 ? calloc(1, 100 + (i % 256)) : malloc(100 + (i % 256));
        }
      }
      for (void *p : ring) free(p);
    });
  }
  threads.emplace_back([&stop] {
    while (!stop.load(std::memory_order_relaxed)) {
      {
        const AllocationGate gate;
        print_allocated_memory();
      }
      usleep(5000);
    }
  });
  if (kLoaderThread) {
    threads.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
        void *h = dlopen(MEMLEAK_FORK_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (h != nullptr) dlclose(h);
        // A pause, so that a report's dladdr (which waits for the loader's
        // lock that dlopen holds) is not starved by a loop that never
        // lets go of it; forks still fall inside dlopen and dlclose.
        usleep(100);
      }
    });
  }
  usleep(20000);
  ForkTally tally;
  const double budget = now_seconds() + 120;
  for (int i = 0; i < kForks && tally.hung + tally.grandchild_hung < 3 && now_seconds() < budget; ++i) {
    if (kGateAllocations) pthread_rwlock_wrlock(&g_fork_gate);
    const pid_t pid = fork();
    if (pid == 0) child_body(true);
    if (kGateAllocations) pthread_rwlock_unlock(&g_fork_gate);
    ASSERT_GT(pid, 0);
    tally.count(wait_or_kill(pid, now_seconds() + kChildDeadline));
  }
  stop = true;
  for (auto &t : threads) t.join();
  set_trace(0);
  tally.print();
  EXPECT_EQ(tally.hung, 0);
  EXPECT_EQ(tally.grandchild_hung, 0);
  EXPECT_EQ(tally.failed, 0) << "children whose block was not traced, or whose own child failed";
  EXPECT_GE(tally.ended, kForks / 2) << "the storm was cut short by its deadline";
}

TEST(MemleakForkStorm, ChildrenOfABusyTracerAllocateReportAndExit) {
  const ovra::test::ChildResult r = run_child("ForkStorm", attached("50"), 400);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// The same storm in a process started with the preload as well: the C
// library's and the loader's own allocations are traced too.
TEST(MemleakForkStorm, ChildrenOfABusyTracerAllocateReportAndExitWithThePreload) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime must be the first library of the process, before any preload";
#endif
  const ovra::test::ChildResult r =
      run_child("ForkStorm", attached("50"), 400, ovra::test::preload_env(OVRA_PRELOAD_LIBRARY));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
