// The library's one seam to the platform: the Android system property
// service, the Android log, the data directory and the thread and process
// ids. No other code of the library names an Android header or reads the
// environment.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

#include "platform/system.h"

#if defined(__ANDROID__) && !defined(OVRA_PLATFORM_HOST)
#include <android/log.h>
#include <cutils/properties.h>
#else
// Host emulation of the Android services (platform/host). Hidden inside the
// library; tests and hosts reach properties through cam_setting_get/set.
extern "C" {
enum {
  ANDROID_LOG_VERBOSE = 2,
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
  ANDROID_LOG_FATAL = 7,
};
#define PROPERTY_VALUE_MAX 92
// Copies the value of key (or default_value when it is unset or empty) into
// value, which holds PROPERTY_VALUE_MAX bytes. Returns the length copied.
int property_get(const char *key, char *value, const char *default_value);
// Sets key in the in-process table. Returns 0.
int property_set(const char *key, const char *value);
// Writes one log line for priority, tag and the formatted message.
int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
}
#endif

namespace ovra::platform {

// Writes "<data directory>/<name>" into out (size bytes, always terminated).
// The data directory is "/data/vendor/camera" unless the host platform
// replaces it. Returns the length the full path needs, like snprintf.
int data_path(char *out, size_t size, const char *name);

// Writes one Android log line of priority prio and tag tag whose message is
// text (len bytes, followed by a zero byte), as __android_log_print(prio,
// tag, "%s", text) does, without a format to read. The caller holds off its
// own cancellation (the line must go out whole).
void android_log_text(int prio, const char *tag, const char *text, size_t len);

// Gathers the calling thread's Android log lines, from its construction to
// its destruction, into a few large writes instead of one per line: a
// tracer's report prints hundreds of thousands of lines. Lines stay whole
// and in the order of their calls; the held ones go out when the buffer
// fills and when the outermost batch ends. Batches nest. Where each line is
// an entry of its own (the device's log), it does nothing.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch &) = delete;
  LogBatch &operator=(const LogBatch &) = delete;
};

// Process and kernel thread ids of the caller, cached, and correct in the
// child after fork, and in the child of a vfork made through the wrapper.
pid_t process_id();
pid_t thread_id();

// The vforks in flight in the process: the vfork wrapper (__wrap_vfork, in
// fdleak/wrap_stubs.S) raises the count before it calls the platform's
// vfork and lowers it in the parent once the call has returned, failed or
// not. The child of such a vfork runs in its parent's memory until it
// execs or exits, and the count is raised all that time: while it is 0, no
// thread of the process is such a child, and whatever the library noted of
// the process (its pid, a thread's tid) holds. A relaxed load suffices: the
// child is made after the count was raised, so it always sees it raised;
// a thread of the parent that sees a stale value only asks the kernel once
// more than it had to.
extern "C" __attribute__((visibility("hidden"))) std::atomic<uint32_t> ovra_vforks_in_flight;
inline bool vfork_in_flight() { return ovra_vforks_in_flight.load(std::memory_order_relaxed) != 0; }

// Defers the cancellation of the calling thread while it lives. Every lock
// of the library is held across calls that are cancellation points (write,
// read, open, a condition wait): a thread cancelled there would end with
// the lock held, or with a record half written, and every later user would
// wait for ever. With the guard in place a cancellation requested meanwhile
// stays pending and acts at the thread's next cancellation point after the
// library returns. Guards nest; the outermost one restores the state the
// host had set.
// Bionic has no thread cancellation: there the guard does nothing.
inline void defer_cancel(int *old) {
#if defined(__BIONIC__)
  *old = 0;
#else
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, old);
#endif
}
inline void restore_cancel(int old) {
#if defined(__BIONIC__)
  (void)old;
#else
  int ignored;
  pthread_setcancelstate(old, &ignored);
#endif
}

// Acts on a cancellation already pending, as a cancellation point does.
inline void test_cancel() {
#if !defined(__BIONIC__)
  pthread_testcancel();
#endif
}

class NoCancel {
 public:
  NoCancel() { defer_cancel(&old_); }
  ~NoCancel() { restore_cancel(old_); }
  NoCancel(const NoCancel &) = delete;
  NoCancel &operator=(const NoCancel &) = delete;

 private:
  int old_;
};

// Registers, once, the fork handlers of the platform layer's own locks (on a
// workstation: the property table and the emulated log's clock). Those locks
// are the innermost of the library: they are taken while dbg_log_mutex and
// the tracers' list locks are held. Prepare handlers run in the reverse order
// of their registration, so these must be registered before the handlers of
// any lock taken outside them; every user of such a lock calls this before
// it registers its own. Each platform function that takes one of these locks
// calls it too.
void register_fork_handlers();

// The platform services' part of register_fork_handlers.
void register_service_fork_handlers();

// One set of fork handlers of the library, added at most once:
//   constinit ForkHandlers handlers{prepare, parent, child};
//   register_fork_handlers_once<handlers>();
// The library registers one set of its own with pthread_atfork, from its
// constructor, and runs the sets added to it from there: prepare handlers
// in the reverse order of their adding, the others in that order, as
// pthread_atfork would. A set given to pthread_atfork while another thread
// forks can miss that fork's prepare handler, and the lock it guards, taken
// meanwhile, is then copied into the child held. A set added here while
// another thread forks is either run by that fork or counted as added only
// once the fork is over. Any of the three may be null.
// Where a set's prepare handler runs among the others. Sets of an outer
// tier are prepared first (and resumed last); within a tier, in the reverse
// order of their adding. In a process traced whole the dynamic loader
// frees and allocates through the memory tracker while it holds its own
// lock: a fork that held the tracker's list locks while it waited for a
// thread inside the loader would wait for ever.
enum ForkTier : int {
  kForkDefault = 0,
  kForkTrackerLists = 1,  // the memory tracker's list locks
  kForkAroundLoader = 2,  // what is held or waited for across a call into the loader
  kForkTiers = 3,
};

struct ForkHandlers {
  void (*prepare)();
  void (*parent)();
  void (*child)();
  int tier = kForkDefault;
  // 0: not added; kAdded; else (pid << 2) | 1: being added by a thread of
  // process pid.
  std::atomic<uint64_t> state{0};
  static constexpr uint64_t kAdded = 2;

  bool registered() const { return state.load(std::memory_order_acquire) == kAdded; }
};

namespace fork_sets {

inline constexpr int kMax = 32;
// Fills the slot of a set whose adding a fork cut off (in the child).
inline constinit ForkHandlers none{nullptr, nullptr, nullptr};
inline constinit std::atomic<ForkHandlers *> sets[kMax] = {};
inline constinit std::atomic<int> count{0};
inline constinit std::atomic<int> forking{0};  // forks between their prepare and parent handlers
// Sets the fork this thread is making has prepared; -1 outside a fork.
inline constinit thread_local int prepared = -1;
// The forking thread's cancellation state, put back once the fork is over.
// From the first prepare handler to the last parent or child handler the
// thread cannot be cancelled: a handler cancelled at a cancellation point
// (the logging's prepare handler writes the pending lines) would leave
// every lock prepared before it held, in the parent for ever.
inline constinit thread_local int cancel_state = 0;

inline void restore_cancel_state() { restore_cancel(cancel_state); }

inline int listed() {
  const int n = count.load(std::memory_order_seq_cst);
  return n < kMax ? n : kMax;
}

// The set in slot i; its adder has the slot and stores it at once.
inline ForkHandlers *at(int i) {
  ForkHandlers *h;
  while ((h = sets[i].load(std::memory_order_acquire)) == nullptr) sched_yield();
  return h;
}

inline void prepare() {
  defer_cancel(&cancel_state);
  forking.fetch_add(1, std::memory_order_seq_cst);
  const int n = listed();
  prepared = n;
  for (int tier = kForkTiers; tier-- > 0;)
    for (int i = n; i-- > 0;) {
      ForkHandlers *h = at(i);
      if (h->tier == tier && h->prepare != nullptr) h->prepare();
    }
}

// The parent and child handlers of the first n sets, in the reverse order
// of their prepare handlers.
inline void resume(int n, void (*ForkHandlers::*which)()) {
  for (int tier = 0; tier < kForkTiers; ++tier)
    for (int i = 0; i < n; ++i) {
      ForkHandlers *h = at(i);
      if (h->tier == tier && h->*which != nullptr) (h->*which)();
    }
}

inline void parent() {
  const int n = prepared;
  prepared = -1;
  resume(n, &ForkHandlers::parent);
  forking.fetch_sub(1, std::memory_order_seq_cst);
  restore_cancel_state();
}

inline void child() {
  const int n = prepared;
  prepared = -1;
  // Only this thread is left: a slot taken but never filled stays empty,
  // and every set in a slot is added for this process too.
  for (int i = 0, m = listed(); i < m; ++i) {
    ForkHandlers *h = nullptr;
    if (!sets[i].compare_exchange_strong(h, &none, std::memory_order_acq_rel)) h->state.store(ForkHandlers::kAdded);
  }
  resume(n, &ForkHandlers::child);
  forking.store(0, std::memory_order_seq_cst);
  restore_cancel_state();
}

inline constinit pthread_once_t once = PTHREAD_ONCE_INIT;
inline void register_with_the_c_library() { ovra::sys::pthread_atfork(prepare, parent, child); }

}  // namespace fork_sets

// Adds h (the slow path of register_fork_handlers_once).
inline void add_fork_handlers(ForkHandlers &h) {
  using namespace fork_sets;
  pthread_once(&once, register_with_the_c_library);
  for (;;) {
    uint64_t state = h.state.load(std::memory_order_acquire);
    if (state == ForkHandlers::kAdded) return;
    const uint64_t mine = (static_cast<uint64_t>(syscall(SYS_getpid)) << 2) | 1;
    if (state == mine) {
      sched_yield();  // another thread of this process adds it
      continue;
    }
    // Free, or left half added by a thread of the parent this child was
    // forked from.
    if (!h.state.compare_exchange_strong(state, mine, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    const int slot = count.fetch_add(1, std::memory_order_seq_cst);
    if (slot < kMax) sets[slot].store(&h, std::memory_order_release);
    // A fork that took its count before this slot does not run h: it must
    // be over before anyone takes h's lock. The forking thread itself (a
    // handler adding a set) does not wait for its own fork.
    if (prepared < 0)
      while (forking.load(std::memory_order_seq_cst) != 0) sched_yield();
    h.state.store(ForkHandlers::kAdded, std::memory_order_release);
    return;
  }
}

template <ForkHandlers &H>
void register_fork_handlers_once() {
  if (!H.registered()) add_fork_handlers(H);
}

}  // namespace ovra::platform
