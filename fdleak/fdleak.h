// Internal state of the descriptor-leak tracer, shared by the tracking code
// and the frameless wrapper entry points in wrap_stubs.S.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include <ovracamera_dbg/cam_backtrace.h>

// One record per tracked descriptor: 140 bytes, the field widths added up,
// so the layout is packed to 4 bytes. The frame array comes first, so the
// record's start serves as the frame array.
struct __attribute__((packed, aligned(4))) fdleak_node_t {
  uint64_t frames[CAM_BT_MAX_FRAMES];  // creating call stack, innermost first
  uint32_t frame_count;                // valid entries of frames, 0 until captured
  int32_t fd;                          // descriptor number
  fdleak_node_t *next;                 // next older record, null at the end
  uint32_t magic;                      // TRACE_MAGIC_LIVE
};
static_assert(sizeof(fdleak_node_t) == 140, "a descriptor record is 140 bytes");
static_assert(offsetof(fdleak_node_t, frames) == 0, "frames open the record");

using open_fn_t = int (*)(const char *, int, ...);
using pipe_fn_t = int (*)(int *);
using socket_fn_t = int (*)(int, int, int);
using mmap_fn_t = void *(*)(void *, size_t, int, int, int, off_t);
using close_fn_t = int (*)(int);

// The dispatch slots. Each is one pointer-sized word: the assembly stubs
// load it with a plain aligned load and jump, the C++ side reads and writes
// it atomically. Hidden, so that the stubs reach them PC-relative without
// the GOT.
#define OVRA_FDLEAK_HIDDEN __attribute__((visibility("hidden")))
extern "C" {
OVRA_FDLEAK_HIDDEN extern std::atomic<open_fn_t> open_fn;
OVRA_FDLEAK_HIDDEN extern std::atomic<pipe_fn_t> pipe_fn;
OVRA_FDLEAK_HIDDEN extern std::atomic<socket_fn_t> socket_fn;
OVRA_FDLEAK_HIDDEN extern std::atomic<mmap_fn_t> mmap_fn;
OVRA_FDLEAK_HIDDEN extern std::atomic<close_fn_t> close_fn;
}
static_assert(sizeof(std::atomic<open_fn_t>) == sizeof(void *) && std::atomic<open_fn_t>::is_always_lock_free,
              "a slot is one plain pointer word");
