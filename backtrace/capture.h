// The one place where the library captures a call stack. Both tracers and
// ovracamera_stacktrace go through capture(), so the unwinder behind it can
// be changed here alone.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <ovracamera_dbg/cam_backtrace.h>

namespace ovra::backtrace {

// Stores up to max (at least 1) call sites of the calling thread, innermost
// first. Frames with a non-zero instruction pointer are passed over skip
// times, beginning with the frame of the function that called capture(); so
// skip = 2 in f, called from g, stores first the call site in g's caller.
// A zero instruction pointer is stored as 0 and does not use up the skip.
//
// The caller must not reach capture() through a tail call (the skipped
// frames would then be off by one): use the result after the call.
//
// It walks the stack itself with unwind rules cached per return address and
// stores exactly what _Unwind_Backtrace would; where a frame needs a rule it
// does not model, the whole capture is taken by _Unwind_Backtrace.
__attribute__((noinline)) uint32_t capture(uint64_t *frames, uint32_t max, uint32_t skip);

// The same capture always through _Unwind_Backtrace: the reference the fast
// walk is held to.
__attribute__((noinline)) uint32_t capture_platform(uint64_t *frames, uint32_t max, uint32_t skip);

#ifdef OVRA_CAPTURE_COUNTERS
// Captures finished by the fast walk and by the platform unwinder, and of
// the fast ones those that repeated the thread's last walk (only in builds
// that count them).
struct CaptureCounts {
  uint64_t fast;
  uint64_t fallback;
  uint64_t replayed;
};
CaptureCounts capture_counts();
#endif

// Parses one maps line and, when it gives a record, puts the record at the
// front of *head. Returns false when the line gives no record.
bool maps_line(const char *line, lib_map_t **head);

// Reads a maps file from an open stream, line by line in 1023-character
// pieces. Returns the list, or null when no line gave a record.
lib_map_t *maps_read(FILE *f);

// Prints stacks exactly as print_backtrace does, for a caller that owns map
// and leaves it unchanged while the printer is in use (a tracer's report,
// with the map it made): the list is compared with print_backtrace's index
// of it only at the first stack, not at every one.
class StackPrinter {
 public:
  explicit StackPrinter(const lib_map_t *map) : map_(map) {}
  void print(const uint64_t *frames, int count);

 private:
  const lib_map_t *map_;
  uint64_t serial_ = 0;  // the index found for map_, 0 before the first stack
};

// Drops what print_backtrace keeps about map (its sorted index); called
// before the map's records are released.
void forget_map(const lib_map_t *map);

}  // namespace ovra::backtrace
