// Cost of one 15-frame stack capture at a call depth of about 20: the
// library's capture (ovracamera_stacktrace) beside the platform unwinder
// walking the same stack with the same per-frame rule, in the same run; and
// the cost per printed line of print_backtrace over many frames.
#include <benchmark/benchmark.h>
#include <string.h>
#include <unistd.h>
#include <unwind.h>

#include <thread>
#include <vector>

#include <ovracamera_dbg/cam_backtrace.h>
#include <ovracamera_dbg/cam_debug.h>

#include "bench/statistics.h"

namespace {

struct RefState {
  uint64_t *frames;
  uint32_t skip;
  uint64_t count;
  uint64_t max;
};

_Unwind_Reason_Code ref_callback(_Unwind_Context *ctx, void *arg) {
  auto *s = static_cast<RefState *>(arg);
  const uint64_t ip = _Unwind_GetIP(ctx);
  if (ip != 0 && s->skip != 0) {
    --s->skip;
    return _URC_NO_REASON;
  }
  uint64_t site = 0;
  if (ip != 0) {
    uint16_t half;
    memcpy(&half, reinterpret_cast<const void *>(ip - 2), sizeof half);
    site = (half >> 7) == 0x8F ? ip - 2 : ip - 4;
  }
  s->frames[s->count++] = site;
  return s->count < s->max ? _URC_NO_REASON : _URC_END_OF_STACK;
}

__attribute__((noinline)) int platform_capture(uint64_t *frames, uint64_t max) {
  RefState s = {frames, 2, 0, max};
  _Unwind_Backtrace(ref_callback, &s);
  asm volatile("" ::: "memory");
  return static_cast<int>(s.count);
}

using CaptureFn = int (*)(uint64_t *, uint64_t);

// Recurses to the requested depth, then captures in a loop.
__attribute__((noinline)) void at_depth(benchmark::State &state, int depth, CaptureFn fn) {
  if (depth > 0) {
    at_depth(state, depth - 1, fn);
    asm volatile("" ::: "memory");
    return;
  }
  uint64_t frames[CAM_BT_MAX_FRAMES];
  for (auto _ : state) {
    int n = fn(frames, CAM_BT_MAX_FRAMES);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(frames);
    if (n != CAM_BT_MAX_FRAMES) {
      state.SkipWithError("short capture");
      break;
    }
  }
}

constexpr int kDepth = 20;

void BM_Capture15_Library(benchmark::State &state) { at_depth(state, kDepth, ovracamera_stacktrace); }
void BM_Capture15_PlatformUnwinder(benchmark::State &state) { at_depth(state, kDepth, platform_capture); }
BENCHMARK(BM_Capture15_Library)->ComputeStatistics("min", least_of);
BENCHMARK(BM_Capture15_PlatformUnwinder)->ComputeStatistics("min", least_of);
BENCHMARK(BM_Capture15_Library)->Threads(4)->ComputeStatistics("min", least_of);
BENCHMARK(BM_Capture15_PlatformUnwinder)->Threads(4)->ComputeStatistics("min", least_of);

// print_backtrace against one map, many times: the shape of a leak report.
// The log lines go to the emulated log file, which is /dev/null here.
void BM_PrintBacktrace(benchmark::State &state) {
  setenv("OVRACAMERA_LOGCAT", "/dev/null", 1);
  g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_INFO] = 1;
  std::vector<uint64_t> frames(CAM_BT_MAX_FRAMES);
  lib_map_t *map = lib_map_create(getpid());
  int n = 0;
  struct Grab {
    static __attribute__((noinline)) int run(uint64_t *f) { return ovracamera_stacktrace(f, CAM_BT_MAX_FRAMES); }
  };
  n = Grab::run(frames.data());
  for (auto _ : state) print_backtrace(map, frames.data(), n);
  state.counters["ns_per_line"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  lib_map_destroy(map);
}
BENCHMARK(BM_PrintBacktrace)->ComputeStatistics("min", least_of);

}  // namespace

BENCHMARK_MAIN();
