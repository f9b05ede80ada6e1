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

// ---- the list lock ------------------------------------------------------------
//
// The list lock is a leaf: whoever holds it does a few list steps (or, in a
// report, copies the list) and takes no other lock, logs nothing and never
// waits for another thread. The report prints from its copy after it has
// let the lock go. (Only a report that cannot get memory for its copy
// prints under the lock, taking the logging mutex after it, in that order.)
// So a thread holding it always gets on and lets it go, whatever other
// threads hold, which is what the fork and signal rules below rest on.

// Set while this thread is taking or holding the list lock (and while it
// registers the fork handlers). A tracked call from a signal handler that
// interrupted its own thread there cannot take the lock (the thread holds it
// or is about to), so it leaves the list alone: it still makes its platform
// call and returns the platform's result. Initial-exec, so that reading it
// in a handler allocates nothing.
constinit thread_local bool t_in_list __attribute__((tls_model("initial-exec"))) = false;
// Set in a forking thread whose fork handler took the lock.
constinit thread_local bool t_fork_locked __attribute__((tls_model("initial-exec"))) = false;

// A fork from a busy process would leave the lock taken for ever in the
// child by a thread that does not exist there. The prepare handler takes
// it, so the list is whole in the child, and both sides release it.
//
// Fork handlers run their prepare steps in the reverse order of
// registration, and the logging service registers its own for the logging
// mutex, which the list lock would have to precede. Because the list lock
// is a leaf, that order does not matter here: whichever handler runs first,
// the list lock's holder never waits for the logging mutex (or any other),
// so it gets on and lets the lock go. The handlers are therefore
// registered at the tracer's first use (the library runs no code of this
// tracer's at load), with no need to come before or after anyone else's.
void before_fork() {
  // A fork from a signal handler that interrupted this thread inside the
  // tracer: the thread holds the lock itself (or is about to take it), and
  // goes on with its list steps in parent and child after the handler.
  if (t_in_list) return;
  t_in_list = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pthread_mutex_lock(&mct_debug_fdleak_mut);
  t_fork_locked = true;
}

void after_fork() {
  if (!t_fork_locked) return;
  t_fork_locked = false;
  pthread_mutex_unlock(&mct_debug_fdleak_mut);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_in_list = false;
}

constinit pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;
constinit std::atomic<bool> g_fork_handlers{false};

void register_fork_handlers() {
  pthread_atfork(before_fork, after_fork, after_fork);
  g_fork_handlers.store(true, std::memory_order_release);
}

// The caller has set t_in_list, so that a tracked call from a signal
// handler nested in the registration does not wait on it.
void ensure_fork_handlers() {
  if (!g_fork_handlers.load(std::memory_order_acquire)) pthread_once(&g_fork_once, register_fork_handlers);
}

// For the switch-on, which takes no lock.
void ensure_fork_handlers_outside_list() {
  if (g_fork_handlers.load(std::memory_order_acquire) || t_in_list) return;
  t_in_list = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ensure_fork_handlers();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_in_list = false;
}

// Takes the list lock for a creation, a close or a report, unless this
// thread is inside the tracer already (a signal handler nested in it); then
// returns false and the caller leaves the list alone. Those hold the lock
// for a few list steps only, so a contended taker first tries again for a
// short while rather than sleeping in the kernel at once and being woken
// again.
bool enter_list() {
  if (t_in_list) return false;
  t_in_list = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ensure_fork_handlers();
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (pthread_mutex_trylock(&mct_debug_fdleak_mut) == 0) return true;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  pthread_mutex_lock(&mct_debug_fdleak_mut);
  return true;
}

void leave_list() {
  pthread_mutex_unlock(&mct_debug_fdleak_mut);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_in_list = false;
}

// ---- records ----------------------------------------------------------------------
//
// Records live in slots carved from anonymous mappings of the tracer's own,
// never from malloc: a host may replace malloc, and a tracked call made in
// a signal handler must not enter an allocator that the handler may have
// interrupted. A slot is a record and one word saying whether the record
// still counts towards the count (it was added since the last report).
// Slots freed by a removal are kept for reuse, under the list lock; the
// mappings are never returned.
struct Slot {
  fdleak_node_t node;
  uint32_t counted;
};
static_assert(offsetof(Slot, node) == 0, "a slot starts with its record");
static_assert(sizeof(Slot) % 8 == 0, "slots keep the frame words 8-byte aligned");

constexpr size_t kChunkBytes = 64 * 1024;

constinit fdleak_node_t *fdleak_free_slots = nullptr;  // linked through next
constinit uint32_t fdleak_records = 0;                 // records in the list

inline Slot *slot_of(fdleak_node_t *node) { return reinterpret_cast<Slot *>(node); }

// A free slot, or null when no memory is left. The caller holds the lock.
fdleak_node_t *take_slot() {
  if (fdleak_free_slots == nullptr) {
    void *chunk = mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (chunk == MAP_FAILED) return nullptr;
    Slot *slots = static_cast<Slot *>(chunk);
    for (size_t i = kChunkBytes / sizeof(Slot); i-- > 0;) {
      slots[i].node.next = fdleak_free_slots;
      fdleak_free_slots = &slots[i].node;
    }
  }
  fdleak_node_t *node = fdleak_free_slots;
  fdleak_free_slots = node->next;
  return node;
}

// Links a record for fd in at the head. Always inlined: the capture must be
// made from the tracking variant's own frame, because ovracamera_stacktrace
// passes over exactly its own frame and its caller's, so the first stored
// frame is the call that reached the tracking variant. errno is kept as the
// platform call left it; the host may be about to read it (a failed mmap
// is recorded too).
__attribute__((always_inline)) inline void insert_record(int fd) {
  const int saved_errno = errno;
  // The stack is taken before the lock, which then guards only the list.
  uint64_t frames[CAM_BT_MAX_FRAMES];
  const int captured = ovracamera_stacktrace(frames, CAM_BT_MAX_FRAMES);
  if (enter_list()) {
    fdleak_node_t *node = take_slot();
    if (node != nullptr) {
      node->magic = TRACE_MAGIC_LIVE;
      node->fd = fd;
      const uint32_t n = captured <= 0 ? 0 : captured > CAM_BT_MAX_FRAMES ? CAM_BT_MAX_FRAMES : static_cast<uint32_t>(captured);
      memcpy(frames_of(node), frames, n * sizeof frames[0]);
      node->frame_count = n;
      slot_of(node)->counted = 1;
      node->next = fdleak_list_head;
      fdleak_list_head = node;
      ++fdleak_records;
      fdleak_count.store(fdleak_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    leave_list();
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
  // The count is the number of records added since the last report and
  // not removed since: a record that a report counted out leaves it alone.
  // (It is never below 0 then, so it cannot wrap.)
  if (slot_of(fdleak_cursor)->counted != 0) {
    const uint32_t count = fdleak_count.load(std::memory_order_relaxed);
    if (count != 0) fdleak_count.store(count - 1, std::memory_order_relaxed);
  }
  if (fdleak_cursor_prev == nullptr)
    fdleak_list_head = fdleak_cursor->next;
  else
    fdleak_cursor_prev->next = fdleak_cursor->next;
  --fdleak_records;
  fdleak_cursor->next = fdleak_free_slots;
  fdleak_free_slots = fdleak_cursor;
  fdleak_cursor = nullptr;
  fdleak_cursor_prev = nullptr;
}

// The record goes first, under the lock; the platform close runs after it
// and outside the lock, whatever it then returns.
int __close(int fd) {
  if (enter_list()) {
    remove_record(fd);
    leave_list();
  }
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
  ensure_fork_handlers_outside_list();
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

namespace {

// One record as a report copies it.
struct Copied {
  int32_t fd;
  uint32_t frame_count;
  uint64_t frames[CAM_BT_MAX_FRAMES];
};

// Prints the records from first on, newest first, as a report does.
void print_records(lib_map_t *map, fdleak_node_t *first) {
  for (fdleak_node_t *node = first; node != nullptr; node = node->next) {
    OVRA_LOG(CAM_LVL_ERROR, "fdleak_dump_list", 98, "leaked fd %d\n", node->fd);
    print_backtrace(map, frames_of(node), static_cast<int>(node->frame_count));
  }
}

}  // namespace

// The report takes the list as it stands under the lock: it copies every
// record, counts them all out and sets the count to 0, then lets the lock
// go and prints from the copy. Creations and closes on other threads wait
// only for the copy, and the lock is never held while the report logs (so
// it is never held with the logging mutex). The copy lives in a mapping of
// its own; if none can be had, the report prints under the lock instead.
extern "C" void fdleak_dump_list(void) {
  const bool locked = enter_list();  // false only in a signal handler nested in the tracer
  Copied *copy = nullptr;
  size_t copied = 0;
  size_t copy_bytes = 0;
  bool print_locked = false;
  if (locked) {
    if (fdleak_records != 0) {
      copy_bytes = static_cast<size_t>(fdleak_records) * sizeof(Copied);
      void *mem = mmap(nullptr, copy_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mem != MAP_FAILED) copy = static_cast<Copied *>(mem);
    }
    for (fdleak_node_t *node = fdleak_list_head; node != nullptr; node = node->next) {
      slot_of(node)->counted = 0;
      if (copy == nullptr) continue;
      Copied &c = copy[copied++];
      c.fd = node->fd;
      c.frame_count = node->frame_count;
      memcpy(c.frames, frames_of(node), sizeof c.frames);
    }
    fdleak_count.store(0, std::memory_order_relaxed);
    print_locked = copy == nullptr && fdleak_list_head != nullptr;
    if (!print_locked) leave_list();
  }
  lib_map_t *map = lib_map_create(getpid());
  for (size_t i = 0; i < copied; ++i) {
    OVRA_LOG(CAM_LVL_ERROR, "fdleak_dump_list", 98, "leaked fd %d\n", copy[i].fd);
    print_backtrace(map, copy[i].frames, static_cast<int>(copy[i].frame_count));
  }
  if (print_locked) print_records(map, fdleak_list_head);
  lib_map_destroy(map);
  if (copy != nullptr) munmap(copy, copy_bytes);
  if (print_locked) leave_list();
}

namespace {

// Runs before the memory tracer's unload hook (102) and the logging one
// (101): destructors of lower priority run later.
__attribute__((destructor(103))) void finish() {
  OVRA_LOG(CAM_LVL_HIGH, "finish", 280, "fdleak lib deinit.\n");
  if (fdleak_count.load(std::memory_order_relaxed) != 0) fdleak_dump_list();
}

}  // namespace
