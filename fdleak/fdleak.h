// Internal state of the descriptor-leak tracer, shared by its entry points
// (tracked_calls.cpp and the frameless stubs of wrap_stubs.S), its records
// (records.cpp) and its report (report.cpp).
#pragma once

#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include <ovracamera_dbg/cam_backtrace.h>

#include "platform/platform.h"
#include "platform/system.h"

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

template <class F>
using ovra_fd_fn = F *;
template <class F>
using ovra_fd_type = F;
#define OVRA_FD_TYPE(...) __VA_ARGS__

// The dispatch slots. Each is one pointer-sized word: the assembly stubs
// load it with a plain aligned load and jump, the C++ side reads and writes
// it atomically. Hidden, so that the stubs reach them PC-relative without
// the GOT. The five of the base set and the two behind the openat and fcntl
// entry points (each shared by a call and its aliases) are written by hand;
// every other call of wrap/wrapped_calls.def has a slot of its own, named
// on its line.
#define OVRA_FDLEAK_HIDDEN __attribute__((visibility("hidden")))
extern "C" {
OVRA_FDLEAK_HIDDEN extern std::atomic<open_fn_t> open_fn;
OVRA_FDLEAK_HIDDEN extern std::atomic<pipe_fn_t> pipe_fn;
OVRA_FDLEAK_HIDDEN extern std::atomic<socket_fn_t> socket_fn;
OVRA_FDLEAK_HIDDEN extern std::atomic<mmap_fn_t> mmap_fn;
OVRA_FDLEAK_HIDDEN extern std::atomic<close_fn_t> close_fn;
OVRA_FDLEAK_HIDDEN extern std::atomic<int (*)(int, const char *, int, ...)> openat_fn;
OVRA_FDLEAK_HIDDEN extern std::atomic<int (*)(int, int, ...)> fcntl_fn;

#define OVRA_CALL(family, set, name, entry, slot, tracker, type, platform, ...) \
  OVRA_FD_SLOT_##family##_##set##_##entry(slot, type)
#define OVRA_FD_SLOT_DESCRIPTORS_FULL_STUB(slot, type) \
  OVRA_FDLEAK_HIDDEN extern std::atomic<ovra_fd_fn<OVRA_FD_TYPE type>> slot;
#define OVRA_FD_SLOT_DESCRIPTORS_FULL_FRAME(slot, type)
#define OVRA_FD_SLOT_DESCRIPTORS_BASE_STUB(slot, type)
#define OVRA_FD_SLOT_DESCRIPTORS_BASE_FRAME(slot, type)
#define OVRA_FD_SLOT_DESCRIPTORS_BASE_MARK(slot, type)
#define OVRA_FD_SLOT_MEMORY_BASE_STUB(slot, type)
#define OVRA_FD_SLOT_MEMORY_FULL_STUB(slot, type)
#define OVRA_FD_SLOT_MEMORY_BASE_FRAME(slot, type)
#define OVRA_FD_SLOT_MEMORY_FULL_FRAME(slot, type)
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL
}
static_assert(sizeof(std::atomic<open_fn_t>) == sizeof(void *) && std::atomic<open_fn_t>::is_always_lock_free,
              "a slot is one plain pointer word");

namespace ovra::fdleak {

// The tracking functions of the calls beyond the base set, one per name in
// the tracker column of their lines.
#define OVRA_CALL(family, set, name, entry, slot, tracker, type, ...) OVRA_FD_DECL_##family##_##set(tracker, type)
#define OVRA_FD_DECL_DESCRIPTORS_FULL(tracker, type) OVRA_FDLEAK_HIDDEN ovra_fd_type<OVRA_FD_TYPE type> tracker;
#define OVRA_FD_DECL_DESCRIPTORS_BASE(tracker, type)
#define OVRA_FD_DECL_MEMORY_BASE(tracker, type)
#define OVRA_FD_DECL_MEMORY_FULL(tracker, type)
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL

// ---- records ---------------------------------------------------------------------
//
// Records live in slots of the tracer's own mappings (records.cpp). Beside
// the record, a slot says whether it still counts towards the count, and
// what the record stands for: a descriptor, or a mapping (made by mmap) with
// its address and length, which only the exact-records property reads.
enum : uint32_t { kDescriptor = 0, kMapping = 1 };

struct Slot {
  fdleak_node_t node;
  uint32_t counted;
  uint32_t kind;
  uint32_t closing;  // the mark of a range close in flight over it, 0 when none
  uint64_t addr;
  uint64_t length;
};
static_assert(offsetof(Slot, node) == 0, "a slot starts with its record");
static_assert(sizeof(Slot) % 8 == 0, "slots keep the frame words 8-byte aligned");

// Records sit at the start of slots, which are 8-byte aligned.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
inline Slot *slot_of(fdleak_node_t *node) { return reinterpret_cast<Slot *>(node); }
#pragma GCC diagnostic pop

// Set by the exact-records property (read at the first switch-on): close
// drops only a descriptor's record, munmap the records of the mappings it
// unmaps, and the report says which each record is.
OVRA_FDLEAK_HIDDEN extern std::atomic<bool> exact_records;

// Takes the list lock, unless this is the child of a vfork or this thread
// is inside the tracer already (a signal handler nested in it): then false,
// and the caller leaves the list alone. lock_list is the same for a caller
// that has asked in_vfork_child itself. leave_list lets the lock go. All
// keep errno.
OVRA_FDLEAK_HIDDEN bool enter_list();
OVRA_FDLEAK_HIDDEN bool lock_list();
OVRA_FDLEAK_HIDDEN void leave_list();
// Whether this is the child of a vfork made through the wrapper, before
// its exec or exit: its calls are passed to the platform and change no
// record, and it is never stopped. One load while no such vfork is in
// flight (the usual case, and what a tracked call pays); while one is,
// vfork_child_asked asks the kernel.
OVRA_FDLEAK_HIDDEN bool vfork_child_asked();
inline bool in_vfork_child() { return ovra::platform::vfork_in_flight() && vfork_child_asked(); }
// Notes the process whose list this is; for the switch-on.
OVRA_FDLEAK_HIDDEN void note_list_owner();
// Registers the fork handlers once; for the switch-on, outside the list.
OVRA_FDLEAK_HIDDEN void ensure_fork_handlers_outside_list();

// What one list section changes besides the record it links in. The caller
// holds the list lock for all of these.
struct Change {
  uint32_t kind = kDescriptor;  // of the new record
  uint64_t addr = 0;            // a mapping's address and length (page-rounded)
  uint64_t length = 0;
  int replaces = -1;            // a number whose record goes first (dup2 onto it)
  bool unmaps = false;          // drops the mappings under [addr, addr + length) first
};
OVRA_FDLEAK_HIDDEN void link_record(int fd, const uint64_t *frames, int captured, const Change &change);
// Drops the newest record of fd, whatever it stands for (the base rule).
OVRA_FDLEAK_HIDDEN void remove_newest(int fd);
// Drops the record that a close of fd ends: the newest one of fd, or with
// exact records the newest one that stands for the descriptor.
OVRA_FDLEAK_HIDDEN void remove_for_close(int fd);
// Marks every record of a number in [first, last] (with exact records,
// those that stand for descriptors) as closing and returns the mark, for
// drop_marked (the call closed them) or unmark (it failed: they stay as
// they were). The records stay linked in their places meanwhile, so a
// report still lists them.
OVRA_FDLEAK_HIDDEN uint32_t mark_range(unsigned first, unsigned last);
OVRA_FDLEAK_HIDDEN void drop_marked(uint32_t mark);
OVRA_FDLEAK_HIDDEN void unmark(uint32_t mark);
// Drops, trims or splits the mapping records under [addr, addr + length),
// all but keep.
OVRA_FDLEAK_HIDDEN void remove_mappings(uint64_t addr, uint64_t length, const fdleak_node_t *keep = nullptr);
// What a successful mremap did to the records: the mapping under [from,
// from + from_length) now lies at [to, to + to_length), and, with keeps_old,
// is still mapped at its old place too.
OVRA_FDLEAK_HIDDEN void remap_mappings(uint64_t from, uint64_t from_length, uint64_t to, uint64_t to_length,
                                       bool keeps_old);

// Links a record for fd in at the head, after the change's removals, in one
// list section. Always inlined: the capture must be made from the tracking
// function's own frame, because ovracamera_stacktrace passes over exactly
// its own frame and its caller's, so the first stored frame is the call
// that reached the tracking function. errno is kept as the platform call
// left it; the host may be about to read it (a failed mmap is recorded too).
// insert_asked is the same for a caller that has asked in_vfork_child
// itself (once for the two ends of a pipe).
__attribute__((always_inline)) inline void insert_asked(int fd, const Change &change = Change()) {
  const int saved_errno = errno;
  // The stack is taken before the lock, which then guards only the list.
  uint64_t frames[CAM_BT_MAX_FRAMES];
  const int captured = static_cast<int>(
      ovra::platform::drop_own_frames(frames, static_cast<uint32_t>(ovracamera_stacktrace(frames, CAM_BT_MAX_FRAMES))));
  if (lock_list()) {
    link_record(fd, frames, captured, change);
    leave_list();
  }
  errno = saved_errno;
}

__attribute__((always_inline)) inline void insert_record(int fd, const Change &change = Change()) {
  if (!in_vfork_child()) insert_asked(fd, change);
}

// The rest of the switch-off: reports when records added since the last
// report are listed.
OVRA_FDLEAK_HIDDEN void report_if_due();

// The exhaustion stop: logs "FATAL during <call> ..." as function func and
// stops the process with SIGABRT, then SIGKILL.
OVRA_FDLEAK_HIDDEN void exhausted(const char *func, int line, const char *format);
OVRA_FDLEAK_HIDDEN void exhausted_in(const char *func, int line, const char *call);
// Whether the descriptor table has no free number left, by a probe of the
// tracer's own that makes no descriptor. Keeps errno.
OVRA_FDLEAK_HIDDEN bool table_full();

}  // namespace ovra::fdleak
