// Descriptor-leak tracer: the dispatch slots, the tracking variants of
// open, pipe, socket, mmap and close, the record list, the switch and the
// leak dump.
//
// The library itself is linked without symbol wrapping, so every open,
// pipe, socket, mmap and close written here reaches the platform directly;
// only the host's wrapped calls pass through the slots.
#include "fdleak/fdleak.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ovracamera_dbg/cam_fdleak.h>

#include "debug/log.h"

namespace {

int __close(int fd);

}  // namespace

extern "C" {

constinit pthread_mutex_t mct_debug_fdleak_mut = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_cond_t mct_debug_fdleak_con = PTHREAD_COND_INITIALIZER;
constinit uint8_t mct_debug_fdleak_event = 0;

// Tracing is off from load on: the slots hold the platform functions by
// static initialisation, so no start-up code has to run first.
constinit std::atomic<open_fn_t> open_fn{&::open};
constinit std::atomic<pipe_fn_t> pipe_fn{&::pipe};
constinit std::atomic<socket_fn_t> socket_fn{&::socket};
constinit std::atomic<mmap_fn_t> mmap_fn{&::mmap};
constinit std::atomic<close_fn_t> close_fn{&::close};

}  // extern "C"

namespace {

// Newest record first. The head, the next links and the cursors are guarded
// by mct_debug_fdleak_mut.
constinit fdleak_node_t *fdleak_list_head = nullptr;
constinit fdleak_node_t *fdleak_cursor = nullptr;
constinit fdleak_node_t *fdleak_cursor_prev = nullptr;
// Changed only under the lock, but read without it by the switch-off and
// the unload hook to decide whether a report is due.
constinit std::atomic<uint32_t> fdleak_count{0};

// The record's start is its frame array. Records come from malloc, whose
// blocks are aligned for any type, so the words are 8-byte aligned even
// though the record type itself only promises 4.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
inline uint64_t *frames_of(fdleak_node_t *node) { return reinterpret_cast<uint64_t *>(node); }
#pragma GCC diagnostic pop

// The platform's open needs the mode argument when it creates a file: with
// O_CREAT, and for an unnamed temporary file (O_TMPFILE, which includes
// O_DIRECTORY, so all its bits must be set). Otherwise the caller passed no
// mode and there is nothing to read.
inline bool open_needs_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Sets mode to the open call's third argument when the flags need one, else
// to 0. A macro, because va_start must run in the variadic function itself.
#define OVRA_OPEN_MODE(flags, mode)   \
  do {                                \
    (mode) = 0;                       \
    if (open_needs_mode(flags)) {     \
      va_list ap_;                    \
      va_start(ap_, flags);           \
      (mode) = va_arg(ap_, int);      \
      va_end(ap_);                    \
    }                                 \
  } while (0)

// Stops a process whose descriptor table is full: the camera daemon cannot
// recover from that and has to be restarted. SIGKILL follows in case the
// host ignores or handles SIGABRT.
void stop_process() {
  raise(SIGABRT);
  raise(SIGKILL);
}

#define OVRA_FDLEAK_EXHAUSTED(func, line, fmt)                   \
  do {                                                            \
    OVRA_LOG(CAM_LVL_ERROR, func, line, fmt, strerror(EMFILE));   \
    stop_process();                                               \
  } while (0)

// Takes the list lock for a creation or a close. Those hold it for a few
// list steps only, so a contended taker first tries again for a short while
// rather than sleeping in the kernel at once and being woken again.
void lock_list() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (pthread_mutex_trylock(&mct_debug_fdleak_mut) == 0) return;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  pthread_mutex_lock(&mct_debug_fdleak_mut);
}

// Links a record for fd in at the head. Always inlined: the capture must be
// made from the tracking variant's own frame, because ovracamera_stacktrace
// passes over exactly its own frame and its caller's, so the first stored
// frame is the call that reached the tracking variant. errno is kept as the
// platform call left it; the host may be about to read it (a failed mmap
// is recorded too).
__attribute__((always_inline)) inline void insert_record(int fd) {
  const int saved_errno = errno;
  auto *node = static_cast<fdleak_node_t *>(malloc(sizeof(fdleak_node_t)));
  if (node != nullptr) {
    node->magic = TRACE_MAGIC_LIVE;
    node->frame_count = 0;
    node->fd = fd;
    // The record is this thread's until it is linked: the stack is taken
    // before the lock, which then guards only the list.
    const int captured = ovracamera_stacktrace(frames_of(node), CAM_BT_MAX_FRAMES);
    node->frame_count = captured > 0 ? static_cast<uint32_t>(captured) : 0;
    lock_list();
    node->next = fdleak_list_head;
    fdleak_list_head = node;
    fdleak_count.store(fdleak_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    pthread_mutex_unlock(&mct_debug_fdleak_mut);
  }
  errno = saved_errno;
}

// Unlinks and frees the newest record for fd, if there is one. The caller
// holds mct_debug_fdleak_mut.
void remove_record(int fd) {
  fdleak_cursor_prev = nullptr;
  fdleak_cursor = fdleak_list_head;
  while (fdleak_cursor != nullptr && fdleak_cursor->fd != fd) {
    fdleak_cursor_prev = fdleak_cursor;
    fdleak_cursor = fdleak_cursor->next;
  }
  if (fdleak_cursor == nullptr) return;
  // A dump sets the count to 0 but keeps its records; removing one of them
  // later must not wrap the count round to 4294967295.
  const uint32_t count = fdleak_count.load(std::memory_order_relaxed);
  if (count != 0) fdleak_count.store(count - 1, std::memory_order_relaxed);
  if (fdleak_cursor_prev == nullptr)
    fdleak_list_head = fdleak_cursor->next;
  else
    fdleak_cursor_prev->next = fdleak_cursor->next;
  free(fdleak_cursor);
  fdleak_cursor = nullptr;
  fdleak_cursor_prev = nullptr;
}

// The record goes first, under the lock; the platform close runs after it
// and outside the lock, whatever it then returns.
int __close(int fd) {
  lock_list();
  remove_record(fd);
  pthread_mutex_unlock(&mct_debug_fdleak_mut);
  return ::close(fd);
}

// The open wrappers pick out the mode, then call through the slot. The call
// is kept out of tail position, so this frame stays on the stack: a record
// made behind an open starts with the call site in its wrapper.
__attribute__((always_inline)) inline int open_through_slot(const char *path, int flags, int mode) {
  int fd = open_fn.load(std::memory_order_acquire)(path, flags, mode);
  asm volatile("" : "+r"(fd));
  return fd;
}

}  // namespace

// ---- tracking variants -------------------------------------------------------

int __open(char const *path, int flags, ...) {
  int mode;
  OVRA_OPEN_MODE(flags, mode);
  const int fd = ::open(path, flags, mode);
  if (fd < 0 && errno == EMFILE)
    OVRA_FDLEAK_EXHAUSTED("__open", 120, "FATAL during open %s Restart camera daemon !!!");
  // Descriptor 0 is returned but not recorded.
  if (fd >= 1) insert_record(fd);
  return fd;
}

int __pipe(int *fds) {
  const int result = ::pipe(fds);
  if (result < 0) {
    if (errno == EMFILE)
      OVRA_FDLEAK_EXHAUSTED("__pipe", 137, "FATAL during pipe creation %s Restart camera daemon !!!");
    return result;
  }
  // Both ends, whatever their numbers; the write end ends up at the head.
  insert_record(fds[0]);
  insert_record(fds[1]);
  return result;
}

int __socket(int domain, int type, int protocol) {
  const int fd = ::socket(domain, type, protocol);
  if (fd < 0 && errno == EMFILE)
    OVRA_FDLEAK_EXHAUSTED("__socket", 155, "FATAL during socket create %s Restart camera daemon !!!");
  if (fd >= 1) insert_record(fd);
  return fd;
}

void *__mmap(void *addr, unsigned long length, int prot, int flags, int fd, long offset) {
  void *const mapped = ::mmap(addr, length, prot, flags, fd, offset);
  if (mapped == MAP_FAILED && errno == EMFILE)
    OVRA_FDLEAK_EXHAUSTED("__mmap", 172, "FATAL during mmap %s Restart camera daemon !!!");
  // The descriptor argument is recorded, mapped or not; anonymous mappings
  // (fd -1) are not.
  if (fd >= 1) insert_record(fd);
  return mapped;
}

void delete_node(int fd) { remove_record(fd); }

// ---- wrapper entry points with a frame ------------------------------------------
// __wrap_pipe, __wrap_socket, __wrap_mmap, __wrap_mmap64 and __wrap_close are
// frameless jumps through their slots, in wrap_stubs.S.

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

// ---- switch and dump ---------------------------------------------------------------

// The slots are written one by one without the lock; a call racing with a
// switch reaches either the old or the new function, both of which work.
extern "C" void mct_degug_enable_fdleak_trace(void) {
  open_fn.store(&__open, std::memory_order_release);
  pipe_fn.store(&__pipe, std::memory_order_release);
  socket_fn.store(&__socket, std::memory_order_release);
  mmap_fn.store(&__mmap, std::memory_order_release);
  close_fn.store(&__close, std::memory_order_release);
}

extern "C" void mct_degug_dump_fdleak_trace(void) {
  open_fn.store(&::open, std::memory_order_release);
  pipe_fn.store(&::pipe, std::memory_order_release);
  socket_fn.store(&::socket, std::memory_order_release);
  mmap_fn.store(&::mmap, std::memory_order_release);
  close_fn.store(&::close, std::memory_order_release);
  const uint32_t count = fdleak_count.load(std::memory_order_relaxed);
  if (count == 0) return;
  OVRA_LOG(CAM_LVL_ERROR, "mct_degug_dump_fdleak_trace", 274, "FATAL fdleak found in camera daemon %d",
           static_cast<int>(count));
  fdleak_dump_list();
}

// Everything runs under the list lock, so creations and closes on other
// threads wait until the report is out. Lock order: the list lock before
// the logging lock, which the log calls take while they write the log file.
extern "C" void fdleak_dump_list(void) {
  pthread_mutex_lock(&mct_debug_fdleak_mut);
  lib_map_t *map = lib_map_create(getpid());
  for (fdleak_node_t *node = fdleak_list_head; node != nullptr; node = node->next) {
    OVRA_LOG(CAM_LVL_ERROR, "fdleak_dump_list", 98, "leaked fd %d\n", node->fd);
    print_backtrace(map, frames_of(node), static_cast<int>(node->frame_count));
  }
  lib_map_destroy(map);
  fdleak_count.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&mct_debug_fdleak_mut);
}

namespace {

// Runs before the memory tracer's unload hook (102) and the logging one
// (101): destructors of lower priority run later.
__attribute__((destructor(103))) void finish() {
  OVRA_LOG(CAM_LVL_HIGH, "finish", 280, "fdleak lib deinit.\n");
  if (fdleak_count.load(std::memory_order_relaxed) != 0) fdleak_dump_list();
}

}  // namespace
