// The fast stack walk behind capture(): per return address the rule that
// yields the caller's CFA, return address and frame pointer, worked out once
// from the unwind tables and kept in per-thread tables and a shared lock-free
// cache; a capture that repeats the thread's last one is answered from it.
#pragma once

#include <stdint.h>

#include "backtrace/cfi.h"

namespace ovra::backtrace::fast {

// The registers of the capturing frame at one instruction: pc and the sp and
// frame-pointer values that hold at that pc.
struct Regs {
  uint64_t pc;
  uint64_t sp;
  uint64_t fp;
};

// Reads Regs of the function it is expanded in. The pc is the address after
// the first instruction, so the rows the walk applies (those before pc) are
// the ones in force where sp and fp are read.
#if defined(__x86_64__)
#define OVRA_READ_REGS(r)                                                         \
  asm volatile("lea 0(%%rip), %0\n\tmov %%rsp, %1\n\tmov %%rbp, %2"               \
               : "=&r"((r).pc), "=&r"((r).sp), "=&r"((r).fp))
#elif defined(__aarch64__)
#define OVRA_READ_REGS(r)                                                         \
  asm volatile("adr %0, .+4\n\tmov %1, sp\n\tmov %2, x29"                         \
               : "=&r"((r).pc), "=&r"((r).sp), "=&r"((r).fp))
#else
#define OVRA_READ_REGS(r) ((r) = ::ovra::backtrace::fast::Regs{0, 0, 0})
#endif

// Walks the stack from start the way _Unwind_Backtrace with the capture
// callback does, and stores the same frames: skip frames with a non-zero pc
// are passed over (the first being start's own), zero pcs are stored and end
// the walk. Returns false, with frames partly written, when some frame needs
// what the fast walk does not model, or when the thread is already inside a
// walk (a signal handler's capture nested in one); the caller then runs the
// platform unwinder for the whole capture.
bool walk(const Regs &start, uint64_t *frames, uint32_t max, uint32_t skip, uint32_t *count);

// Puts the shared state right in a forked child (the loader's fork handler
// calls it): only the forking thread exists there.
void after_fork_in_child();

#ifdef OVRA_CAPTURE_COUNTERS
// Walks answered by repeating the thread's last one.
uint64_t replays();
#endif

}  // namespace ovra::backtrace::fast
