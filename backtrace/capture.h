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
__attribute__((noinline)) uint32_t capture(uint64_t *frames, uint32_t max, uint32_t skip);

// Parses one maps line and, when it gives a record, puts the record at the
// front of *head. Returns false when the line gives no record.
bool maps_line(const char *line, lib_map_t **head);

// Reads a maps file from an open stream, line by line in 1023-character
// pieces. Returns the list, or null when no line gave a record.
lib_map_t *maps_read(FILE *f);

}  // namespace ovra::backtrace
