// Descriptor-leak tracer: the record list, its lock and fork handlers, the
// slots records live in, and the ways records are linked in and removed.
//
// The library itself is linked without symbol wrapping, so every call made
// here reaches the platform directly.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ovracamera_dbg/cam_fdleak.h>

#include "debug/log.h"
#include "fdleak/fdleak.h"
#include "fdleak/list.h"
#include "platform/platform.h"
#include "platform/system.h"

extern "C" {
constinit pthread_mutex_t mct_debug_fdleak_mut = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_cond_t mct_debug_fdleak_con = PTHREAD_COND_INITIALIZER;
constinit uint8_t mct_debug_fdleak_event = 0;
}

namespace ovra::fdleak {

constinit fdleak_node_t *fdleak_list_head = nullptr;
constinit fdleak_node_t *fdleak_cursor = nullptr;
constinit fdleak_node_t *fdleak_cursor_prev = nullptr;
constinit std::atomic<uint32_t> fdleak_count{0};
constinit uint32_t fdleak_records = 0;
constinit std::atomic<bool> exact_records{false};

namespace {

// Stops a process whose descriptor table is full: the camera daemon cannot
// recover from that and has to be restarted. SIGKILL follows in case the
// host ignores or handles SIGABRT.
void stop_process() {
  raise(SIGABRT);
  raise(SIGKILL);
}

}  // namespace

// The child of a vfork is not the daemon: stopping it would restart
// nothing, and its log line would be written into its parent's memory.
// The line is a cancellation point: a cancelled thread still stops the
// process.
void exhausted(const char *func, int line, const char *format) {
  if (in_vfork_child()) return;
  const ovra::platform::NoCancel no_cancel;
  OVRA_LOG(CAM_LVL_ERROR, func, line, format, strerror(EMFILE));
  stop_process();
}

void exhausted_in(const char *func, int line, const char *call) {
  if (in_vfork_child()) return;
  const ovra::platform::NoCancel no_cancel;
  OVRA_LOG(CAM_LVL_ERROR, func, line, "FATAL during %s %s Restart camera daemon !!!", call, strerror(EMFILE));
  stop_process();
}

// The kernel takes the descriptor number before it looks at the path, so an
// open of a path that can never be opened (the null device as a directory)
// fails with EMFILE when the table is full and with ENOTDIR (or ENOENT)
// otherwise: the probe never holds a number that another thread might have
// needed, and a kernel that looked first would only make it answer "not
// full". A raw system call, so that no wrapper, interposed open or
// cancellation point lies on the way; close-on-exec in case it ever opens.
bool table_full() {
  const int saved = errno;
  const long fd = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool full = fd < 0 && errno == EMFILE;
  if (fd >= 0) syscall(SYS_close, fd);
  errno = saved;
  return full;
}

// ---- the list lock ------------------------------------------------------------
//
// The list lock is a leaf: whoever holds it does a few list steps (or, in a
// report, copies the list; in a munmap with exact records, the unmapping
// itself, a system call that waits for no other thread) and takes no other
// lock, logs nothing and never waits for another thread. The report prints
// from its copy after it has let the lock go. (Only a report that cannot get
// memory for its copy prints under the lock, taking the logging mutex after
// it, in that order.) So a thread holding it always gets on and lets it go,
// whatever other threads hold, which is what the fork and signal rules below
// rest on.

namespace {

// Set while this thread is taking or holding the list lock (and while it
// registers the fork handlers). A tracked call from a signal handler that
// interrupted its own thread there cannot take the lock (the thread holds it
// or is about to), so it leaves the list alone: it still makes its platform
// call and returns the platform's result. Initial-exec, so that reading it
// in a handler allocates nothing.
constinit thread_local bool t_in_list __attribute__((tls_model("initial-exec"))) = false;
// Set in a forking thread whose fork handler took the lock.
constinit thread_local bool t_fork_locked __attribute__((tls_model("initial-exec"))) = false;
// The cancellation state the thread had before it took the list lock.
constinit thread_local int t_cancel_state __attribute__((tls_model("initial-exec"))) = 0;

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

// The pid of the process whose list this is: noted at the switch-on, and
// in a forked child by its handler, before the child can make a tracked
// call. The child of a vfork shares its parent's memory and runs no fork
// handler, so it finds its parent's pid here; only the kernel tells it
// apart, and is asked only while a vfork is in flight. 0 until the first
// switch-on: a tracked call made directly before it asks nothing (a vfork
// child's would be tracked).
constinit std::atomic<pid_t> g_list_pid{0};

// The C library's getpid, not the raw system call: Android's C library
// answers from a cache that its vfork clears in the child, so the question
// costs a system call only there; the GNU C library keeps no cache and
// always asks the kernel.
pid_t own_pid() { return getpid(); }

void after_fork_in_child() {
  g_list_pid.store(own_pid(), std::memory_order_relaxed);
  after_fork();
}

constinit ovra::platform::ForkHandlers g_fork_handlers{before_fork, after_fork, after_fork_in_child};

// The caller has set t_in_list, so that a tracked call from a signal
// handler nested in the registration does not wait on it.
void ensure_fork_handlers() { ovra::platform::register_fork_handlers_once<g_fork_handlers>(); }

}  // namespace

void ensure_fork_handlers_outside_list() {
  if (g_fork_handlers.registered() || t_in_list) return;
  t_in_list = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ensure_fork_handlers();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_in_list = false;
}

bool vfork_child_asked() {
  const pid_t owner = g_list_pid.load(std::memory_order_relaxed);
  return owner != 0 && own_pid() != owner;
}

// The handlers are registered first: a fork that copies the pid runs them.
// A vfork child leaves its parent's pid in place.
void note_list_owner() {
  ensure_fork_handlers_outside_list();
  if (!in_vfork_child()) g_list_pid.store(own_pid(), std::memory_order_relaxed);
}

bool enter_list() { return !in_vfork_child() && lock_list(); }

// Those who take the lock hold it for a few list steps only, so a contended
// taker first tries again for a short while rather than sleeping in the
// kernel at once and being woken again. The list steps hold no cancellation
// point, but a signal handler that interrupts them may call one (a tracked
// close): cancellation is deferred while the lock is held, so that it acts
// only once the thread has let the lock go.
bool lock_list() {
  if (t_in_list) return false;
  t_in_list = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ovra::platform::defer_cancel(&t_cancel_state);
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
  ovra::platform::restore_cancel(t_cancel_state);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_in_list = false;
}

// ---- slots ----------------------------------------------------------------------
//
// Records live in slots carved from anonymous mappings of the tracer's own,
// never from malloc: a host may replace malloc, and a tracked call made in
// a signal handler must not enter an allocator that the handler may have
// interrupted. Slots freed by a removal are kept for reuse, under the list
// lock; the mappings are never returned.

namespace {

constexpr size_t kChunkBytes = 64 * 1024;

constinit fdleak_node_t *fdleak_free_slots = nullptr;  // linked through next

// A free slot, or null when no memory is left. The caller holds the lock.
fdleak_node_t *take_slot() {
  if (fdleak_free_slots == nullptr) {
    void *chunk = ovra::sys::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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

// Puts node at the head and counts it in.
void push(fdleak_node_t *node) {
  slot_of(node)->counted = 1;
  node->next = fdleak_list_head;
  fdleak_list_head = node;
  ++fdleak_records;
  fdleak_count.store(fdleak_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Unlinks the record at the cursor (prev is the record before it) and
// frees its slot. The count is the number of records added since the last
// report and not removed since: a record that a report counted out leaves
// it alone. (It is never below 0 then, so it cannot wrap.)
void unlink_at_cursor() {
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
}

// Removes the newest record of fd; with descriptors_only, the newest one
// that stands for the descriptor.
void remove_one(int fd, bool descriptors_only) {
  fdleak_cursor_prev = nullptr;
  fdleak_cursor = fdleak_list_head;
  while (fdleak_cursor != nullptr &&
         (fdleak_cursor->fd != fd || (descriptors_only && slot_of(fdleak_cursor)->kind != kDescriptor))) {
    fdleak_cursor_prev = fdleak_cursor;
    fdleak_cursor = fdleak_cursor->next;
  }
  if (fdleak_cursor != nullptr) unlink_at_cursor();
  fdleak_cursor = nullptr;
  fdleak_cursor_prev = nullptr;
}

}  // namespace

// The record's start is its frame array. Slots keep it 8-byte aligned even
// though the record type itself only promises 4.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
uint64_t *frames_of(fdleak_node_t *node) { return reinterpret_cast<uint64_t *>(node); }
#pragma GCC diagnostic pop

void link_record(int fd, const uint64_t *frames, int captured, const Change &change) {
  if (change.replaces >= 0) remove_for_close(change.replaces);
  if (change.unmaps) remove_mappings(change.addr, change.length);
  fdleak_node_t *node = take_slot();
  if (node == nullptr) return;
  node->magic = TRACE_MAGIC_LIVE;
  node->fd = fd;
  const uint32_t n = captured <= 0 ? 0 : captured > CAM_BT_MAX_FRAMES ? CAM_BT_MAX_FRAMES : static_cast<uint32_t>(captured);
  memcpy(frames_of(node), frames, n * sizeof frames[0]);
  node->frame_count = n;
  Slot *slot = slot_of(node);
  slot->kind = change.kind;
  slot->closing = 0;
  slot->addr = change.addr;
  slot->length = change.length;
  push(node);
}

void remove_newest(int fd) { remove_one(fd, false); }

void remove_for_close(int fd) { remove_one(fd, exact_records.load(std::memory_order_relaxed)); }

namespace {

// The last mark handed out; guarded by the list lock.
constinit uint32_t fdleak_last_mark = 0;

}  // namespace

// A record already marked by another range close in flight takes the newer
// mark: whichever call comes last decides about it.
uint32_t mark_range(unsigned first, unsigned last) {
  const bool descriptors_only = exact_records.load(std::memory_order_relaxed);
  if (++fdleak_last_mark == 0) ++fdleak_last_mark;
  for (fdleak_node_t *node = fdleak_list_head; node != nullptr; node = node->next) {
    const unsigned fd = static_cast<unsigned>(node->fd);
    if (node->fd >= 0 && fd >= first && fd <= last && !(descriptors_only && slot_of(node)->kind != kDescriptor))
      slot_of(node)->closing = fdleak_last_mark;
  }
  return fdleak_last_mark;
}

// Only the records that still carry the mark go: one that a close on
// another thread removed meanwhile is gone already, and a record made
// meanwhile for a number of the range (the number was closed and taken
// again) carries no mark.
void drop_marked(uint32_t mark) {
  fdleak_cursor_prev = nullptr;
  fdleak_cursor = fdleak_list_head;
  while (fdleak_cursor != nullptr) {
    fdleak_node_t *const next = fdleak_cursor->next;
    if (slot_of(fdleak_cursor)->closing == mark)
      unlink_at_cursor();
    else
      fdleak_cursor_prev = fdleak_cursor;
    fdleak_cursor = next;
  }
  fdleak_cursor = nullptr;
  fdleak_cursor_prev = nullptr;
}

void unmark(uint32_t mark) {
  for (fdleak_node_t *node = fdleak_list_head; node != nullptr; node = node->next)
    if (slot_of(node)->closing == mark) slot_of(node)->closing = 0;
}

void remove_mappings(uint64_t addr, uint64_t length, const fdleak_node_t *keep) {
  const uint64_t end = addr + length < addr ? UINT64_MAX : addr + length;
  fdleak_cursor_prev = nullptr;
  fdleak_cursor = fdleak_list_head;
  while (fdleak_cursor != nullptr) {
    fdleak_node_t *const next = fdleak_cursor->next;
    Slot *const s = slot_of(fdleak_cursor);
    const uint64_t s_end = s->addr + s->length;
    if (s->kind != kMapping || fdleak_cursor == keep || s_end <= addr || s->addr >= end) {
      fdleak_cursor_prev = fdleak_cursor;
    } else if (addr <= s->addr && end >= s_end) {
      unlink_at_cursor();
    } else if (addr <= s->addr) {  // the front is unmapped
      s->length = s_end - end;
      s->addr = end;
      fdleak_cursor_prev = fdleak_cursor;
    } else if (end >= s_end) {  // the back is unmapped
      s->length = addr - s->addr;
      fdleak_cursor_prev = fdleak_cursor;
    } else {
      // A hole in the middle: the front stays in this record, the back gets
      // one of its own with the same stack, counted as this one is.
      fdleak_node_t *const back = take_slot();
      if (back != nullptr) {
        memcpy(back, fdleak_cursor, sizeof(Slot));
        Slot *const b = slot_of(back);
        b->addr = end;
        b->length = s_end - end;
        back->next = next;
        fdleak_cursor->next = back;
        ++fdleak_records;
        if (b->counted != 0)
          fdleak_count.store(fdleak_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      }
      s->length = addr - s->addr;
      fdleak_cursor_prev = back != nullptr ? back : fdleak_cursor;
    }
    fdleak_cursor = next;
  }
  fdleak_cursor = nullptr;
  fdleak_cursor_prev = nullptr;
}

// The record of the remapped mapping is the newest one over its old place
// (over its first byte, for a copy of a shared mapping made with an old
// length of 0). Whatever was mapped at the new place before is gone.
void remap_mappings(uint64_t from, uint64_t from_length, uint64_t to, uint64_t to_length, bool keeps_old) {
  const uint64_t from_end = from + (from_length == 0 ? 1 : from_length);
  fdleak_node_t *source = fdleak_list_head;
  while (source != nullptr) {
    const Slot *s = slot_of(source);
    if (s->kind == kMapping && s->addr < from_end && from < s->addr + s->length) break;
    source = source->next;
  }
  if (source != nullptr && !keeps_old && slot_of(source)->addr == from && slot_of(source)->length == from_length) {
    // The whole mapping moved or changed its length: its record follows
    // it, keeping its place in the list.
    remove_mappings(from, from_length, source);
    remove_mappings(to, to_length, source);
    slot_of(source)->addr = to;
    slot_of(source)->length = to_length;
    return;
  }
  Slot moved;
  if (source != nullptr) memcpy(&moved, slot_of(source), sizeof moved);
  if (!keeps_old) remove_mappings(from, from_length);
  remove_mappings(to, to_length);
  if (source == nullptr) return;  // a mapping without a record (anonymous, or older than tracing)
  // A copy of the mapping was made, or a part of it moved: it gets a record
  // of its own, of the same descriptor and stack. A copy is a new mapping,
  // linked in at the head as every new record is; a part is still the old
  // mapping, counted as the record it came from and listed right behind it
  // (as the back of a mapping that munmap splits), or at the head if that
  // record is gone.
  fdleak_node_t *const node = take_slot();
  if (node == nullptr) return;
  memcpy(node, &moved, sizeof moved);
  Slot *const s = slot_of(node);
  s->addr = to;
  s->length = to_length;
  s->closing = 0;
  if (keeps_old) {
    push(node);
    return;
  }
  fdleak_node_t *before = fdleak_list_head;
  while (before != nullptr && before != source) before = before->next;
  if (before == nullptr) {
    node->next = fdleak_list_head;
    fdleak_list_head = node;
  } else {
    node->next = before->next;
    before->next = node;
  }
  ++fdleak_records;
  if (s->counted != 0) fdleak_count.store(fdleak_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace ovra::fdleak

void delete_node(int fd) { ovra::fdleak::remove_newest(fd); }
