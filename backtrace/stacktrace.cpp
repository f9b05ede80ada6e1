#include <string.h>
#include <unwind.h>

#include "backtrace/capture.h"

namespace ovra::backtrace {
namespace {

struct unwind_state_t {
  uint64_t *frames;
  uint32_t skip;
  uint64_t count;
  uint64_t max;
};

// The address of the call instruction that a return address follows. The
// 16-bit Thumb "blx <register>" (0x4780..0x47FF) is two bytes long; every
// other call is taken as four.
uint64_t call_site(uint64_t ip) {
  if (ip == 0) return 0;
  uint16_t half;
  memcpy(&half, reinterpret_cast<const void *>(ip - 2), sizeof half);
  return (half >> 7) == 0x8F ? ip - 2 : ip - 4;
}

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

}  // namespace

uint32_t capture(uint64_t *frames, uint32_t max, uint32_t skip) {
  // One more frame than asked: the unwinder starts with this function.
  unwind_state_t state = {frames, skip + 1, 0, max};
  _Unwind_Backtrace(unwind_func_call, &state);
  return static_cast<uint32_t>(state.count);
}

}  // namespace ovra::backtrace

extern "C" __attribute__((noinline)) int ovracamera_stacktrace(uint64_t *frames, uint64_t max) {
  const uint32_t cap = max > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(max);
  // Passes over this function and its caller.
  const uint32_t n = ovra::backtrace::capture(frames, cap, 2);
  // Keeps the call above out of tail position, so this frame stays on the stack.
  asm volatile("" ::: "memory");
  return static_cast<int>(n);
}
