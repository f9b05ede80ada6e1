// Descriptor-leak tracer: the dispatch slots, the entry points that read
// variable arguments, the tracking function of every wrapped call of
// wrap/wrapped_calls.def, and the switch.
//
// The library itself is linked without symbol wrapping, so every platform
// call written here reaches the platform directly; only the host's wrapped
// calls pass through the slots.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <ovracamera_dbg/cam_fdleak.h>

#include "fdleak/fdleak.h"
#include "fdleak/open_mode.h"
#include "platform/platform.h"
#include "platform/system.h"

#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE (1U << 1)
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
#ifndef MREMAP_DONTUNMAP
#define MREMAP_DONTUNMAP 4
#endif

using namespace ovra::fdleak;
using ovra::platform::system_calls;

namespace {

int __close(int fd);
void forget_descriptor(int fd);

}  // namespace

extern "C" {

// Tracing is off from load on: the slots hold the platform functions by
// static initialisation, so no start-up code has to run first.
constinit std::atomic<open_fn_t> open_fn{&::open};
constinit std::atomic<pipe_fn_t> pipe_fn{&::pipe};
constinit std::atomic<socket_fn_t> socket_fn{&::socket};
constinit std::atomic<mmap_fn_t> mmap_fn{&::mmap};
constinit std::atomic<close_fn_t> close_fn{&::close};
constinit std::atomic<int (*)(int, const char *, int, ...)> openat_fn{&::openat};
constinit std::atomic<int (*)(int, int, ...)> fcntl_fn{&::fcntl};

#define OVRA_CALL(family, set, name, entry, slot, tracker, type, platform, ...) \
  OVRA_FD_DEF_##family##_##set##_##entry(slot, type, platform)
#define OVRA_FD_DEF_DESCRIPTORS_FULL_STUB(slot, type, platform) \
  constinit std::atomic<ovra_fd_fn<OVRA_FD_TYPE type>> slot{static_cast<ovra_fd_fn<OVRA_FD_TYPE type>>(&platform)};
#define OVRA_FD_DEF_DESCRIPTORS_FULL_FRAME(slot, type, platform)
#define OVRA_FD_DEF_DESCRIPTORS_BASE_STUB(slot, type, platform)
#define OVRA_FD_DEF_DESCRIPTORS_BASE_FRAME(slot, type, platform)
#define OVRA_FD_DEF_DESCRIPTORS_BASE_MARK(slot, type, platform)
#define OVRA_FD_DEF_MEMORY_BASE_STUB(slot, type, platform)
#define OVRA_FD_DEF_MEMORY_FULL_STUB(slot, type, platform)
#define OVRA_FD_DEF_MEMORY_BASE_FRAME(slot, type, platform)
#define OVRA_FD_DEF_MEMORY_FULL_FRAME(slot, type, platform)
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL

}  // extern "C"

namespace {

// The stop for a failed creating call whose errno says the table is full.
// EMFILE says so for a call that needs a free number (open, dup, socket and
// the like).
#define OVRA_STOP_IF_FULL(failed, call)                                         \
  do {                                                                          \
    if ((failed) && errno == EMFILE) exhausted_in(__func__, __LINE__, (call));  \
  } while (0)

// For the other calls EMFILE may mean something else: an inotify instance
// beyond the per-user limit, no free number at or above fcntl's floor, or
// the error of a driver for a call that takes no free number (mmap, dup2
// and dup3, signalfd on its own descriptor). The table is full only if the
// tracer's probe finds it full too; otherwise the host gets the call's -1
// and EMFILE, as without the tracer.
#define OVRA_STOP_IF_CONFIRMED_FULL(failed, call)                                              \
  do {                                                                                         \
    if ((failed) && errno == EMFILE && table_full()) exhausted_in(__func__, __LINE__, (call)); \
  } while (0)

// The record goes first, under the lock; the platform close runs after it
// and outside the lock, whatever it then returns. The platform close is a
// cancellation point that acts on a cancellation already pending before it
// closes anything: the tracked close acts on it before the record goes, so
// a thread cancelled there keeps both its descriptor and the record.
int __close(int fd) {
  ovra::platform::test_cancel();
  if (enter_list()) {
    remove_for_close(fd);
    leave_list();
  }
  return system_calls.close(fd);
}

// Drops the record of a descriptor that a stream or a directory stream is
// about to close; the closing calls are cancellation points, as close.
void forget_before_closing(int fd) {
  ovra::platform::test_cancel();
  forget_descriptor(fd);
}

// Drops the record of a descriptor that a stream or a directory stream is
// about to close, or that a dup2 or dup3 onto 0 replaced.
void forget_descriptor(int fd) {
  if (fd < 0 || !enter_list()) return;
  const int saved = errno;
  remove_for_close(fd);
  errno = saved;
  leave_list();
}

// The wrappers with a frame pick out their variable argument, then call
// through the slot. The call is kept out of tail position, so this frame
// stays on the stack: a record made behind them starts with the call site
// in the wrapper.
__attribute__((always_inline)) inline int open_through_slot(const char *path, int flags, int mode) {
  int fd = open_fn.load(std::memory_order_acquire)(path, flags, mode);
  asm volatile("" : "+r"(fd));
  return fd;
}

__attribute__((always_inline)) inline int openat_through_slot(int dir, const char *path, int flags, int mode) {
  int fd = openat_fn.load(std::memory_order_acquire)(dir, path, flags, mode);
  asm volatile("" : "+r"(fd));
  return fd;
}

// fcntl's third argument is an int, a long or a pointer, by command; like
// the C library, the wrapper takes it as a pointer-sized word and passes it
// on, and the kernel reads what the command needs.
__attribute__((always_inline)) inline int fcntl_through_slot(int fd, int cmd, void *arg) {
  int result = fcntl_fn.load(std::memory_order_acquire)(fd, cmd, arg);
  asm volatile("" : "+r"(result));
  return result;
}

inline uint64_t page_round_up(uint64_t length) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return length + (page - 1) < length ? UINT64_MAX & ~(page - 1) : (length + page - 1) & ~(page - 1);
}

}  // namespace

// ---- tracking variants of the base set ----------------------------------------

int __open(char const *path, int flags, ...) {
  int mode;
  OVRA_OPEN_MODE(flags, mode);
  const int fd = system_calls.open(path, flags, mode);
  if (fd < 0 && errno == EMFILE) exhausted("__open", 120, "FATAL during open %s Restart camera daemon !!!");
  // Descriptor 0 is returned but not recorded.
  if (fd >= 1) insert_record(fd);
  return fd;
}

int __pipe(int *fds) {
  const int result = system_calls.pipe(fds);
  if (result < 0) {
    if (errno == EMFILE) exhausted("__pipe", 137, "FATAL during pipe creation %s Restart camera daemon !!!");
    return result;
  }
  // Both ends, whatever their numbers; the write end ends up at the head.
  if (in_vfork_child()) return result;
  insert_asked(fds[0]);
  insert_asked(fds[1]);
  return result;
}

int __socket(int domain, int type, int protocol) {
  const int fd = system_calls.socket(domain, type, protocol);
  if (fd < 0 && errno == EMFILE) exhausted("__socket", 155, "FATAL during socket create %s Restart camera daemon !!!");
  if (fd >= 1) insert_record(fd);
  return fd;
}

void *__mmap(void *addr, unsigned long length, int prot, int flags, int fd, long offset) {
  void *const mapped = system_calls.mmap(addr, length, prot, flags, fd, offset);
  // mmap takes no descriptor number: an EMFILE of its own is a driver's.
  if (mapped == MAP_FAILED && errno == EMFILE && table_full())
    exhausted("__mmap", 172, "FATAL during mmap %s Restart camera daemon !!!");
  if (!exact_records.load(std::memory_order_relaxed)) {
    // The descriptor argument is recorded, mapped or not; anonymous
    // mappings (fd -1) are not.
    if (fd >= 1) insert_record(fd, {kMapping});
    return mapped;
  }
  // Exact records: a record stands for a mapping that exists, of a file.
  // A fixed mapping replaces whatever was mapped under it.
  if (mapped == MAP_FAILED) return mapped;
  const uint64_t at = reinterpret_cast<uintptr_t>(mapped);
  const uint64_t rounded = page_round_up(length);
  if (fd >= 1 && (flags & MAP_ANONYMOUS) == 0) {
    insert_record(fd, {kMapping, at, rounded, -1, (flags & MAP_FIXED) != 0});
  } else if ((flags & MAP_FIXED) != 0 && enter_list()) {
    const int saved = errno;
    remove_mappings(at, rounded);
    errno = saved;
    leave_list();
  }
  return mapped;
}

// ---- tracking functions of the full set ----------------------------------------

namespace ovra::fdleak {

// A call that creates one descriptor: the stop (by the given rule), then a
// record of a result of 1 or more, as open.
#define OVRA_ONE_DESCRIPTOR(call, params, args, stop)   \
  int tracked_##call params {                           \
    const int result = system_calls.call args;          \
    stop(result < 0, #call);                            \
    if (result >= 1) insert_record(result);             \
    return result;                                      \
  }

OVRA_ONE_DESCRIPTOR(creat, (const char *path, mode_t mode), (path, mode), OVRA_STOP_IF_FULL)
OVRA_ONE_DESCRIPTOR(dup, (int fd), (fd), OVRA_STOP_IF_FULL)
OVRA_ONE_DESCRIPTOR(accept, (int fd, sockaddr *addr, socklen_t *len), (fd, addr, len), OVRA_STOP_IF_FULL)
OVRA_ONE_DESCRIPTOR(accept4, (int fd, sockaddr *addr, socklen_t *len, int flags), (fd, addr, len, flags),
                    OVRA_STOP_IF_FULL)
OVRA_ONE_DESCRIPTOR(eventfd, (unsigned int count, int flags), (count, flags), OVRA_STOP_IF_FULL)
OVRA_ONE_DESCRIPTOR(epoll_create, (int size), (size), OVRA_STOP_IF_FULL)
OVRA_ONE_DESCRIPTOR(epoll_create1, (int flags), (flags), OVRA_STOP_IF_FULL)
OVRA_ONE_DESCRIPTOR(timerfd_create, (clockid_t clock, int flags), (clock, flags), OVRA_STOP_IF_FULL)
OVRA_ONE_DESCRIPTOR(inotify_init, (), (), OVRA_STOP_IF_CONFIRMED_FULL)
OVRA_ONE_DESCRIPTOR(inotify_init1, (int flags), (flags), OVRA_STOP_IF_CONFIRMED_FULL)
OVRA_ONE_DESCRIPTOR(memfd_create, (const char *name, unsigned int flags), (name, flags), OVRA_STOP_IF_FULL)

int tracked_openat(int dir, const char *path, int flags, ...) {
  int mode;
  OVRA_OPEN_MODE(flags, mode);
  const int fd = system_calls.openat(dir, path, flags, mode);
  OVRA_STOP_IF_FULL(fd < 0, "openat");
  if (fd >= 1) insert_record(fd);
  return fd;
}

// A new descriptor on an existing number replaces that number's record
// (the platform closed the old descriptor), in one list section.
int tracked_dup2(int old_fd, int new_fd) {
  const int fd = system_calls.dup2(old_fd, new_fd);
  OVRA_STOP_IF_CONFIRMED_FULL(fd < 0, "dup2");
  if (fd < 0 || old_fd == new_fd) return fd;  // the same descriptor: nothing changed
  if (fd >= 1) {
    Change change;
    change.replaces = fd;
    insert_record(fd, change);
  } else {
    forget_descriptor(fd);
  }
  return fd;
}

int tracked_dup3(int old_fd, int new_fd, int flags) {
  const int fd = system_calls.dup3(old_fd, new_fd, flags);
  OVRA_STOP_IF_CONFIRMED_FULL(fd < 0, "dup3");
  if (fd < 0) return fd;
  if (fd >= 1) {
    Change change;
    change.replaces = fd;
    insert_record(fd, change);
  } else {
    forget_descriptor(fd);
  }
  return fd;
}

int tracked_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *const arg = va_arg(ap, void *);
  va_end(ap);
  const int result = system_calls.fcntl(fd, cmd, arg);
  if (cmd != F_DUPFD && cmd != F_DUPFD_CLOEXEC) return result;
  OVRA_STOP_IF_CONFIRMED_FULL(result < 0, "fcntl");
  if (result >= 1) insert_record(result);
  return result;
}

// Both ends, whatever their numbers, as pipe.
int tracked_pipe2(int *fds, int flags) {
  const int result = system_calls.pipe2(fds, flags);
  OVRA_STOP_IF_FULL(result < 0, "pipe2");
  if (result < 0) return result;
  if (in_vfork_child()) return result;
  insert_asked(fds[0]);
  insert_asked(fds[1]);
  return result;
}

int tracked_socketpair(int domain, int type, int protocol, int *fds) {
  const int result = system_calls.socketpair(domain, type, protocol, fds);
  OVRA_STOP_IF_FULL(result < 0, "socketpair");
  if (result < 0) return result;
  if (in_vfork_child()) return result;
  insert_asked(fds[0]);
  insert_asked(fds[1]);
  return result;
}

// A descriptor given to signalfd is changed, not created: it keeps its
// record.
int tracked_signalfd(int fd, const sigset_t *mask, int flags) {
  const int result = system_calls.signalfd(fd, mask, flags);
  if (fd < 0)
    OVRA_STOP_IF_FULL(result < 0, "signalfd");
  else  // no new number taken
    OVRA_STOP_IF_CONFIRMED_FULL(result < 0, "signalfd");
  if (result >= 1 && result != fd) insert_record(result);
  return result;
}

// The records of the range are marked before the call and dropped after
// it closed them; a record made meanwhile for a number of the range (the
// number was closed and taken again by another thread) carries no mark and
// stays. A call that fails (a kernel without it, bad arguments) leaves
// every record as it was, in its place. A call that only marks descriptors
// close-on-exec closes nothing and keeps them.
int tracked_close_range(unsigned int first, unsigned int last, int flags) {
  if ((static_cast<unsigned>(flags) & CLOSE_RANGE_CLOEXEC) != 0 || first > last || !enter_list())
    return system_calls.close_range(first, last, flags);
  const uint32_t mark = mark_range(first, last);
  leave_list();
  const int result = system_calls.close_range(first, last, flags);
  if (enter_list()) {
    const int saved = errno;
    if (result == 0)
      drop_marked(mark);
    else
      unmark(mark);
    errno = saved;
    leave_list();
  }
  return result;
}

// Closes every descriptor from lowfd on, through the C library's own range
// close, out of the wrapped close_range's reach; it returns only once they
// are closed (the C library stops the process if it cannot close one).
void tracked_closefrom(int lowfd) {
  if (!enter_list()) return system_calls.closefrom(lowfd);
  const uint32_t mark = mark_range(lowfd < 0 ? 0u : static_cast<unsigned>(lowfd), ~0u);
  leave_list();
  system_calls.closefrom(lowfd);
  if (enter_list()) {
    const int saved = errno;
    drop_marked(mark);
    errno = saved;
    leave_list();
  }
}

// ---- streams and directories ----

FILE *tracked_fopen(const char *path, const char *mode) {
  FILE *const stream = system_calls.fopen(path, mode);
  OVRA_STOP_IF_FULL(stream == nullptr, "fopen");
  if (stream == nullptr) return stream;
  const int fd = fileno(stream);
  if (fd >= 1) insert_record(fd);
  return stream;
}

FILE *tracked_tmpfile() {
  FILE *const stream = system_calls.tmpfile();
  OVRA_STOP_IF_FULL(stream == nullptr, "tmpfile");
  if (stream == nullptr) return stream;
  const int fd = fileno(stream);
  if (fd >= 1) insert_record(fd);
  return stream;
}

// A close of the stream's descriptor, then an open: the old record goes
// first, as fclose, since the platform closes the old descriptor even when
// the new open fails.
FILE *tracked_freopen(const char *path, const char *mode, FILE *stream) {
  if (stream != nullptr) forget_before_closing(fileno(stream));
  FILE *const reopened = system_calls.freopen(path, mode, stream);
  OVRA_STOP_IF_FULL(reopened == nullptr, "freopen");
  if (reopened == nullptr) return reopened;
  const int fd = fileno(reopened);
  if (fd >= 1) insert_record(fd);
  return reopened;
}

// The C library closes the descriptor itself, out of the wrapped close's
// reach: the record goes here, before the platform call.
int tracked_fclose(FILE *stream) {
  if (stream != nullptr) forget_before_closing(fileno(stream));
  return system_calls.fclose(stream);
}

DIR *tracked_opendir(const char *path) {
  DIR *const dir = system_calls.opendir(path);
  OVRA_STOP_IF_FULL(dir == nullptr, "opendir");
  if (dir == nullptr) return dir;
  const int fd = dirfd(dir);
  if (fd >= 1) insert_record(fd);
  return dir;
}

int tracked_closedir(DIR *dir) {
  if (dir != nullptr) forget_before_closing(dirfd(dir));
  return system_calls.closedir(dir);
}

// With exact records, the records of the mappings it unmaps go, in the same
// list section as the unmapping, so that a mapping made meanwhile at the
// same place by another thread is recorded after it.
int tracked_munmap(void *addr, size_t length) {
  if (!exact_records.load(std::memory_order_relaxed) || !enter_list()) return system_calls.munmap(addr, length);
  const int result = system_calls.munmap(addr, length);
  if (result == 0) {
    const int saved = errno;
    remove_mappings(reinterpret_cast<uintptr_t>(addr), page_round_up(length));
    errno = saved;
  }
  leave_list();
  return result;
}

// With exact records, the records of the mapping that mremap moves or
// resizes follow it, in the same list section as the call, as munmap's.
// The new address is an argument only with MREMAP_FIXED, as the C library
// reads it.
void *tracked_mremap(void *old_addr, size_t old_size, size_t new_size, int flags, ...) {
  void *new_addr;
  OVRA_MREMAP_NEW_ADDR(flags, new_addr);
  if (!exact_records.load(std::memory_order_relaxed) || !enter_list())
    return system_calls.mremap(old_addr, old_size, new_size, flags, new_addr);
  void *const moved = system_calls.mremap(old_addr, old_size, new_size, flags, new_addr);
  if (moved != MAP_FAILED) {
    const int saved = errno;
    remap_mappings(reinterpret_cast<uintptr_t>(old_addr), old_size == 0 ? 0 : page_round_up(old_size),
                   reinterpret_cast<uintptr_t>(moved), page_round_up(new_size),
                   old_size == 0 || (flags & MREMAP_DONTUNMAP) != 0);
    errno = saved;
  }
  leave_list();
  return moved;
}

}  // namespace ovra::fdleak

// ---- wrapper entry points with a frame ------------------------------------------
// Every other wrapper is a frameless jump through its slot, in wrap_stubs.S.

extern "C" int __wrap_open(const char *path, int flags, ...) {
  int mode;
  OVRA_OPEN_MODE(flags, mode);
  return open_through_slot(path, flags, mode);
}

// open64 is open on a 64-bit platform; hosts built with 64-bit file
// offsets reference it instead.
extern "C" int __wrap_open64(const char *path, int flags, ...) {
  int mode;
  OVRA_OPEN_MODE(flags, mode);
  return open_through_slot(path, flags, mode);
}

// Fortified hosts reach these for a two-argument open whose flags are not a
// constant; there is no mode argument to read.
extern "C" int __wrap___open_2(const char *path, int flags) { return open_through_slot(path, flags, 0); }

extern "C" int __wrap___open64_2(const char *path, int flags) { return open_through_slot(path, flags, 0); }

extern "C" int __wrap_openat(int dir, const char *path, int flags, ...) {
  int mode;
  OVRA_OPEN_MODE(flags, mode);
  return openat_through_slot(dir, path, flags, mode);
}

extern "C" int __wrap_openat64(int dir, const char *path, int flags, ...) {
  int mode;
  OVRA_OPEN_MODE(flags, mode);
  return openat_through_slot(dir, path, flags, mode);
}

extern "C" int __wrap___openat_2(int dir, const char *path, int flags) {
  return openat_through_slot(dir, path, flags, 0);
}

extern "C" int __wrap___openat64_2(int dir, const char *path, int flags) {
  return openat_through_slot(dir, path, flags, 0);
}

extern "C" int __wrap_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *const arg = va_arg(ap, void *);
  va_end(ap);
  return fcntl_through_slot(fd, cmd, arg);
}

// fcntl64 is fcntl on a 64-bit platform.
extern "C" int __wrap_fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *const arg = va_arg(ap, void *);
  va_end(ap);
  return fcntl_through_slot(fd, cmd, arg);
}

// ---- switch -----------------------------------------------------------------------

namespace {

// The exact-records property, read once, at the first switch-on: it holds
// for the life of the process, so records are never read by a rule other
// than the one they were made under.
constinit std::atomic<int> g_exact_read{0};

void read_exact_property() {
  if (g_exact_read.load(std::memory_order_acquire) != 0) return;
  char value[PROPERTY_VALUE_MAX];
  property_get("persist.vendor.camera.fdleak.exact", value, "0");
  exact_records.store(atoi(value) != 0, std::memory_order_relaxed);
  g_exact_read.store(1, std::memory_order_release);
}

}  // namespace

// The slots are written one by one without the lock, in the order of the
// list (the base set's in open, pipe, socket, mmap, close order); a call
// racing with a switch reaches either the old or the new function, both of
// which work.
extern "C" void mct_degug_enable_fdleak_trace(void) {
  note_list_owner();
  read_exact_property();
#define OVRA_CALL(family, set, name, entry, slot, tracker, ...) OVRA_FD_ON_##family##_##entry(slot, tracker)
#define OVRA_FD_ON_DESCRIPTORS_STUB(slot, tracker) slot.store(&tracker, std::memory_order_release);
#define OVRA_FD_ON_DESCRIPTORS_FRAME(slot, tracker) OVRA_FD_ON_DESCRIPTORS_STUB(slot, tracker)
#define OVRA_FD_ON_DESCRIPTORS_MARK(slot, tracker)
#define OVRA_FD_ON_MEMORY_STUB(slot, tracker)
#define OVRA_FD_ON_MEMORY_FRAME(slot, tracker)
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL
}

namespace {

// Every slot back to its platform function: the one a call by name reaches
// in a linked host, the one after the preload's in a process traced whole.
// The vfork line's slot is its count of vforks in flight: no function.
void store_platform_slots() {
#define OVRA_CALL(family, set, name, entry, slot, tracker, ...) OVRA_FD_OFF_##family##_##entry(slot, name)
#define OVRA_FD_OFF_DESCRIPTORS_STUB(slot, name) slot.store(system_calls.name, std::memory_order_release);
#define OVRA_FD_OFF_DESCRIPTORS_FRAME(slot, name) OVRA_FD_OFF_DESCRIPTORS_STUB(slot, name)
#define OVRA_FD_OFF_DESCRIPTORS_MARK(slot, name)
#define OVRA_FD_OFF_MEMORY_STUB(slot, name)
#define OVRA_FD_OFF_MEMORY_FRAME(slot, name)
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL
}

}  // namespace

// In a process started with the preload, the slots follow the system
// functions' table (the definitions after the preload's).
OVRA_SLOT_BINDER(store_platform_slots);

extern "C" void mct_degug_dump_fdleak_trace(void) {
  store_platform_slots();
  report_if_due();
}
