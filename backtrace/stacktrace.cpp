#include "backtrace/capture.h"

extern "C" __attribute__((noinline)) int ovracamera_stacktrace(uint64_t *frames, uint64_t max) {
  const uint32_t cap = max > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(max);
  // Passes over this function and its caller.
  const uint32_t n = ovra::backtrace::capture(frames, cap, 2);
  // Keeps the call above out of tail position, so this frame stays on the stack.
  asm volatile("" ::: "memory");
  return static_cast<int>(n);
}
