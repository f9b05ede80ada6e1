#include <pthread.h>
#include <signal.h>
#include <unwind.h>

#include <atomic>

#include "backtrace/call_site.h"
#include "backtrace/capture.h"
#include "backtrace/fast_capture.h"

namespace ovra::backtrace {
namespace {

struct unwind_state_t {
  uint64_t *frames;
  uint32_t skip;
  uint64_t count;
  uint64_t max;
};

_Unwind_Reason_Code unwind_func_call(struct _Unwind_Context *context, void *arg) {
  auto *state = static_cast<unwind_state_t *>(arg);
  const uint64_t ip = _Unwind_GetIP(context);
  if (ip != 0 && state->skip != 0) {
    --state->skip;
    return _URC_NO_REASON;
  }
  state->frames[state->count++] = call_site(ip);
  return state->count < state->max ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// Whether the platform unwinder has been used once. Its first use in the
// process makes a one-time set-up under a once-only lock (libgcc's register
// size table): a signal handler whose capture needs the unwinder while its
// own thread is inside that set-up would wait for itself for ever. So the
// library's first use runs with the thread's signals blocked. (A host's own
// first use, its first exception, is the host's.)
constinit std::atomic<bool> g_platform_used{false};

// The platform unwinder with the capture callback; skip counts frames from
// this function's caller on.
__attribute__((noinline)) uint32_t platform_unwind(uint64_t *frames, uint32_t max, uint32_t skip) {
  // One more frame than asked: the unwinder starts with this function.
  unwind_state_t state = {frames, skip + 1, 0, max};
  if (g_platform_used.load(std::memory_order_acquire)) {
    _Unwind_Backtrace(unwind_func_call, &state);
  } else {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    _Unwind_Backtrace(unwind_func_call, &state);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    g_platform_used.store(true, std::memory_order_release);
  }
  asm volatile("" ::: "memory");
  return static_cast<uint32_t>(state.count);
}

#ifdef OVRA_CAPTURE_COUNTERS
constinit std::atomic<uint64_t> g_fast{0};
constinit std::atomic<uint64_t> g_fallback{0};
#define OVRA_COUNT(c) (c).fetch_add(1, std::memory_order_relaxed)
#else
#define OVRA_COUNT(c) ((void)0)
#endif

}  // namespace

uint32_t capture(uint64_t *frames, uint32_t max, uint32_t skip) {
  fast::Regs regs;
  OVRA_READ_REGS(regs);
  uint32_t n = 0;
  // The walk starts at this frame, so one more frame is passed over.
  if (fast::walk(regs, frames, max, skip + 1, &n)) {
    OVRA_COUNT(g_fast);
    return n;
  }
  OVRA_COUNT(g_fallback);
  n = platform_unwind(frames, max, skip + 1);
  asm volatile("" ::: "memory");
  return n;
}

uint32_t capture_platform(uint64_t *frames, uint32_t max, uint32_t skip) {
  const uint32_t n = platform_unwind(frames, max, skip + 1);
  asm volatile("" ::: "memory");
  return n;
}

#ifdef OVRA_CAPTURE_COUNTERS
CaptureCounts capture_counts() {
  return {g_fast.load(std::memory_order_relaxed), g_fallback.load(std::memory_order_relaxed), fast::replays()};
}
#endif

}  // namespace ovra::backtrace
