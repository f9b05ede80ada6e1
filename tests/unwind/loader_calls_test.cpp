// How often the capture asks the dynamic loader. Its module list is read
// under the loader's lock, which every thread of the process shares: a
// capture repeated from one place through modules that stay loaded must not
// read it again, also when its first walk was made while another thread
// was working out which modules those are.
//
// The capture code is linked into this program with dl_iterate_phdr
// wrapped: its calls reach __wrap_dl_iterate_phdr here, which passes each
// on, counts the calls of each thread and, for a thread that asks for it,
// holds that thread at the end of a call that walked the whole list (the
// capture's look at which modules stay loaded).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "backtrace/capture.h"
#include "tests/support/support.h"

namespace cap = ovra::backtrace;

extern "C" int __real_dl_iterate_phdr(int (*cb)(struct dl_phdr_info *, size_t, void *), void *data);

namespace {

thread_local unsigned t_calls = 0;  // this thread's calls
thread_local bool t_hold = false;   // hold this thread after its next whole walk
std::atomic<bool> g_holding{false};
std::atomic<bool> g_release{false};

struct Forward {
  int (*cb)(struct dl_phdr_info *, size_t, void *);
  void *data;
  bool stopped;
};

int forward(struct dl_phdr_info *info, size_t size, void *arg) {
  auto *f = static_cast<Forward *>(arg);
  const int r = f->cb(info, size, f->data);
  if (r != 0) f->stopped = true;
  return r;
}

}  // namespace

extern "C" int __wrap_dl_iterate_phdr(int (*cb)(struct dl_phdr_info *, size_t, void *), void *data) {
  ++t_calls;
  Forward f{cb, data, false};
  const int r = __real_dl_iterate_phdr(forward, &f);
  if (t_hold && !f.stopped) {
    t_hold = false;
    g_holding.store(true);
    while (!g_release.load()) sched_yield();
  }
  return r;
}

namespace {

// One capture of 15 frames, passing over this one, from one call site.
__attribute__((noinline)) uint32_t take(uint64_t *frames) {
  const uint32_t n = cap::capture(frames, 15, 1);
  asm volatile("" ::: "memory");
  return n;
}

constexpr unsigned kRepeats = 100;

// The first thread to capture works out which modules stay loaded and is
// held there; meanwhile the second captures for the first time, and its
// walk meets modules that cannot be placed yet. Once the first is done the
// second captures again and again from one place: those captures may ask
// the loader while they learn the modules anew, not every time.
OVRA_SCENARIO(capture_during_module_table) {
  uint64_t frames[15];
  std::thread builder([&] {
    uint64_t own[15];
    t_hold = true;
    take(own);
  });
  while (!g_holding.load()) sched_yield();
  const uint32_t first = take(frames);
  g_release.store(true);
  builder.join();
  const unsigned before = t_calls;
  bool same = true;
  for (unsigned i = 0; i < kRepeats; ++i) {
    uint64_t again[15];
    const uint32_t n = take(again);
    same = same && n == first;
  }
  const unsigned calls = t_calls - before;
  printf("first capture %u frames, %u loader calls in %u repeats\n", first, calls, kRepeats);
  return !same ? 3 : calls > 2 ? 4 : 0;
}

TEST(LoaderCalls, RepeatedCaptureAsksNotEveryTimeAfterAWalkDuringTheModuleTable) {
  const auto r = ovra::test::run_scenario("capture_during_module_table", {}, 120);
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.exit_code, 0) << "3: the frames changed, 4: the loader asked at most every capture\n" << r.output;
}

// A module loaded at run time but flagged never to be unloaded (as the
// preload is) is as lasting as the program's own: captures through its code
// from one place may not ask the loader every time. OVRA_HOP names the
// module; its unwind_hop(fn, arg) calls fn(arg).
struct HopArgs {
  uint64_t frames[15];
  uint32_t count;
};

__attribute__((noinline)) void take_through(void *arg) {
  auto *a = static_cast<HopArgs *>(arg);
  a->count = take(a->frames);
}

OVRA_SCENARIO(capture_through_loaded_module) {
  void *h = dlopen(getenv("OVRA_HOP"), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return 2;
  using Hop = void (*)(void (*)(void *), void *);
  auto hop = reinterpret_cast<Hop>(dlsym(h, "unwind_hop"));
  Dl_info mod{};
  if (hop == nullptr || dladdr(reinterpret_cast<void *>(hop), &mod) == 0) return 2;
  HopArgs first{};
  hop(take_through, &first);
  // The stack must pass through the module, or nothing is shown.
  bool through = false;
  for (uint32_t i = 0; i < first.count; ++i) {
    Dl_info f{};
    through |= dladdr(reinterpret_cast<void *>(first.frames[i]), &f) != 0 && f.dli_fbase == mod.dli_fbase;
  }
  if (!through) return 5;
  const unsigned before = t_calls;
  bool same = true;
  for (unsigned i = 0; i < kRepeats; ++i) {
    HopArgs again{};
    hop(take_through, &again);
    same = same && again.count == first.count;
  }
  const unsigned calls = t_calls - before;
  printf("first capture %u frames, %u loader calls in %u repeats\n", first.count, calls, kRepeats);
  return !same ? 3 : calls > 2 ? 4 : 0;
}

TEST(LoaderCalls, RepeatedCaptureThroughANodeleteModuleAsksNotEveryTime) {
  const auto r = ovra::test::run_scenario("capture_through_loaded_module", {{"OVRA_HOP", HOP_NODELETE}}, 120);
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.exit_code, 0) << "2: no module, 3: the frames changed, 4: the loader asked at most every capture, "
                               "5: the stack missed the module\n"
                            << r.output;
}

}  // namespace
