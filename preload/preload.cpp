// The preload: a process started with it in LD_PRELOAD (unchanged, not
// relinked) has every module's allocation and descriptor calls traced, by
// the same trackers that a host linked with the wrap flags reaches.
//
// entry.S defines every call of wrap/wrapped_calls.def; once the library
// has bound its side, each jumps to the library's entry point of its line.
// Here: the early path of each call (the definition after the preload's,
// found once with dlsym(RTLD_NEXT), and a small pool for what the lookup
// itself allocates), the hand-over to the library, and the start-up the
// properties ask for (tracing switched on, reports on a signal).
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <type_traits>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_fdleak.h>
#include <ovracamera_dbg/cam_memleak.h>

#include "fdleak/open_mode.h"
#include "preload/handoff.h"
#include "preload/start.h"

#define OVRA_HIDDEN __attribute__((visibility("hidden")))

// The library's entry point that pvalloc passes its requests on to.
extern "C" void *__wrap_memalign(size_t align, size_t size);

extern "C" {
// Set once the library's constructor has bound its side: the entry points
// pass their calls on from then on. A byte the entry points test.
OVRA_HIDDEN constinit uint8_t ovra_preload_bound = 0;
// Serves what the loader and the C library allocate while the preload
// looks its functions up; never given back.
OVRA_HIDDEN __attribute__((aligned(64))) constinit unsigned char ovra_preload_pool[65536] = {};
}

namespace {

// ---- the definitions after the preload's --------------------------------------

template <class F>
using fn = F *;
#define OVRA_TYPE(...) __VA_ARGS__

// One per line of the list: the definition of its name after the preload's.
#define OVRA_CALL(family, set, name, ...) constinit void *next_##name = nullptr;
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL
constinit void *next_pvalloc = nullptr;

// 0: not looked up; 1: a thread is looking them up; 2: done.
constinit std::atomic<int> g_lookup{0};
// Set on the thread that looks them up: what dlsym allocates meanwhile
// comes from the pool.
constinit thread_local bool t_looking_up __attribute__((tls_model("initial-exec"))) = false;

// dlsym with RTLD_NEXT finds the definition after the module of its
// caller: never reached through a tail call, which would make the caller
// the preload's caller.
[[gnu::noinline]] void *next_of(const char *name) {
  void *found = dlsym(RTLD_NEXT, name);
  asm volatile("" : "+r"(found));
  return found;
}

void look_up() {
  int state = g_lookup.load(std::memory_order_acquire);
  if (state == 2 || t_looking_up) return;
  if (state == 0 && g_lookup.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
    t_looking_up = true;
    // The allocator first: dlsym allocates through it once it is known.
    next_malloc = next_of("malloc");
    next_calloc = next_of("calloc");
    next_realloc = next_of("realloc");
    next_free = next_of("free");
#define OVRA_CALL(family, set, name, ...) \
  if (next_##name == nullptr) next_##name = next_of(#name);
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL
    next_pvalloc = next_of("pvalloc");
    t_looking_up = false;
    g_lookup.store(2, std::memory_order_release);
    return;
  }
  while (g_lookup.load(std::memory_order_acquire) != 2) sched_yield();
}

template <class F>
F *next(void *&slot) {
  look_up();
  return reinterpret_cast<F *>(__atomic_load_n(&slot, __ATOMIC_ACQUIRE));
}

// ---- the pool --------------------------------------------------------------------

// Each pool block has its size in the 16 bytes in front of it.
constexpr size_t kPoolHead = 16;
constinit std::atomic<size_t> g_pool_used{0};

bool in_pool(const void *p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  const uintptr_t base = reinterpret_cast<uintptr_t>(ovra_preload_pool);
  return a - base < sizeof ovra_preload_pool;
}

void *pool_alloc(size_t n, size_t align) {
  if (align < 16) align = 16;
  size_t used = g_pool_used.load(std::memory_order_relaxed);
  for (;;) {
    const size_t start = (used + kPoolHead + align - 1) & ~(align - 1);
    if (n > sizeof ovra_preload_pool || start + n > sizeof ovra_preload_pool) {
      errno = ENOMEM;
      return nullptr;
    }
    if (g_pool_used.compare_exchange_weak(used, start + n, std::memory_order_relaxed)) {
      unsigned char *p = ovra_preload_pool + start;
      memcpy(p - sizeof(size_t), &n, sizeof n);
      return p;
    }
  }
}

size_t pool_size(const void *p) {
  size_t n;
  memcpy(&n, static_cast<const unsigned char *>(p) - sizeof(size_t), sizeof n);
  return n;
}

// ---- early paths -----------------------------------------------------------------
//
// Each call's early path calls the definition after the preload's. The
// allocator's serve from the pool while the lookup runs on this thread;
// the calls that take a block back leave a pool block alone (or copy it
// out of the pool).

// What a call whose definition cannot be found returns: -1 or null, ENOSYS.
template <class R>
R failed() {
  errno = ENOSYS;
  if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else if constexpr (!std::is_void_v<R>)
    return R(-1);
}

template <void *&Next, class F>
struct Early;

template <void *&Next, class R, class... A>
struct Early<Next, R(A...)> {
  static R run(A... a) {
    if (auto f = next<R(A...)>(Next)) return f(a...);
    return failed<R>();
  }
  static constexpr auto call = &run;
};

// The open and openat families read the mode as the library's wrappers
// do; fcntl takes its argument as a pointer-sized word; mremap takes the
// new address only with MREMAP_FIXED.

template <void *&Next>
struct Early<Next, int(const char *, int, ...)> {
  static int run(const char *path, int flags, ...) {
    int mode;
    OVRA_OPEN_MODE(flags, mode);
    if (auto f = next<int(const char *, int, ...)>(Next)) return f(path, flags, mode);
    return failed<int>();
  }
  static constexpr auto call = &run;
};

template <void *&Next>
struct Early<Next, int(int, const char *, int, ...)> {
  static int run(int dir, const char *path, int flags, ...) {
    int mode;
    OVRA_OPEN_MODE(flags, mode);
    if (auto f = next<int(int, const char *, int, ...)>(Next)) return f(dir, path, flags, mode);
    return failed<int>();
  }
  static constexpr auto call = &run;
};

template <void *&Next>
struct Early<Next, int(int, int, ...)> {
  static int run(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (auto f = next<int(int, int, ...)>(Next)) return f(fd, cmd, arg);
    return failed<int>();
  }
  static constexpr auto call = &run;
};

template <void *&Next>
struct Early<Next, void *(void *, size_t, size_t, int, ...)> {
  static void *run(void *old_addr, size_t old_size, size_t new_size, int flags, ...) {
    void *new_addr;
    OVRA_MREMAP_NEW_ADDR(flags, new_addr);
    if (auto f = next<void *(void *, size_t, size_t, int, ...)>(Next))
      return f(old_addr, old_size, new_size, flags, new_addr);
    errno = ENOSYS;
    return MAP_FAILED;
  }
  static constexpr auto call = &run;
};

// The allocator's own.
void *early_malloc(size_t n) {
  if (auto f = next<void *(size_t)>(next_malloc)) return f(n);
  return pool_alloc(n, 16);
}
void *early_calloc(size_t count, size_t n) {
  if (auto f = next<void *(size_t, size_t)>(next_calloc)) return f(count, n);
  size_t bytes;
  if (__builtin_mul_overflow(count, n, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return pool_alloc(bytes, 16);  // the pool is zero and never reused
}
void early_free(void *p) {
  if (p == nullptr || in_pool(p)) return;
  if (auto f = next<void(void *)>(next_free)) f(p);
}
// A pool block is copied out into a block of the allocator (made through
// the preload's own malloc, so that it is tracked where a block of that
// size would be), or within the pool while the lookup runs.
void *realloc_pool_block(void *p, size_t n) {
  void *fresh = next_malloc != nullptr && !t_looking_up ? ::malloc(n) : pool_alloc(n, 16);
  if (fresh == nullptr) return nullptr;
  const size_t have = pool_size(p);
  memcpy(fresh, p, have < n ? have : n);
  return fresh;
}
void *early_realloc(void *p, size_t n) {
  if (p != nullptr && in_pool(p)) return realloc_pool_block(p, n);
  if (auto f = next<void *(void *, size_t)>(next_realloc)) return f(p, n);
  if (p == nullptr) return pool_alloc(n, 16);
  errno = ENOMEM;
  return nullptr;
}
void *early_reallocarray(void *p, size_t count, size_t n) {
  size_t bytes;
  if (__builtin_mul_overflow(count, n, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (p != nullptr && in_pool(p)) return realloc_pool_block(p, bytes);
  if (auto f = next<void *(void *, size_t, size_t)>(next_reallocarray)) return f(p, count, n);
  return early_realloc(p, bytes);
}
size_t early_malloc_usable_size(void *p) {
  if (p != nullptr && in_pool(p)) return pool_size(p);
  if (auto f = next<size_t(void *)>(next_malloc_usable_size)) return f(p);
  return 0;
}
void *early_memalign(size_t align, size_t n) {
  if (auto f = next<void *(size_t, size_t)>(next_memalign)) return f(align, n);
  return pool_alloc(n, align);
}
void *early_aligned_alloc(size_t align, size_t n) {
  if (auto f = next<void *(size_t, size_t)>(next_aligned_alloc)) return f(align, n);
  return pool_alloc(n, align);
}
int early_posix_memalign(void **out, size_t align, size_t n) {
  if (auto f = next<int(void **, size_t, size_t)>(next_posix_memalign)) return f(out, align, n);
  void *p = pool_alloc(n, align);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

#define OVRA_OWN_EARLY(name, type)                        \
  template <>                                             \
  struct Early<next_##name, OVRA_TYPE type> {             \
    static constexpr auto call = &early_##name;           \
  };
OVRA_OWN_EARLY(malloc, (void *(size_t)))
OVRA_OWN_EARLY(calloc, (void *(size_t, size_t)))
OVRA_OWN_EARLY(free, (void(void *)))
OVRA_OWN_EARLY(realloc, (void *(void *, size_t)))
OVRA_OWN_EARLY(reallocarray, (void *(void *, size_t, size_t)))
OVRA_OWN_EARLY(malloc_usable_size, (size_t(void *)))
OVRA_OWN_EARLY(memalign, (void *(size_t, size_t)))
OVRA_OWN_EARLY(aligned_alloc, (void *(size_t, size_t)))
OVRA_OWN_EARLY(posix_memalign, (int(void **, size_t, size_t)))
#undef OVRA_OWN_EARLY

}  // namespace

// The early path of each line, which the entry points jump through.
extern "C" {
#define OVRA_CALL(family, set, name, entry, slot, tracker, type, ...) OVRA_EARLY_##entry(name, type)
#define OVRA_EARLY_STUB(name, type) \
  OVRA_HIDDEN constinit fn<OVRA_TYPE type> ovra_early_##name = Early<next_##name, OVRA_TYPE type>::call;
#define OVRA_EARLY_FRAME(name, type) OVRA_EARLY_STUB(name, type)
// A call that returns twice is jumped to, never called (entry.S): its early
// path asks here for the definition after the preload's, or fork, which
// may stand for it.
#define OVRA_EARLY_MARK(name, type)                                     \
  OVRA_HIDDEN void *ovra_preload_next_##name() {                        \
    void *f = reinterpret_cast<void *>(next<void()>(next_##name));      \
    return f != nullptr ? f : reinterpret_cast<void *>(&fork);         \
  }
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL
}

// pvalloc is not one of the wrapped calls: it is memalign of whole pages.
extern "C" void *pvalloc(size_t n) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t rounded = n == 0 ? page : (n + page - 1) & ~(page - 1);
  if (rounded < n) {
    errno = ENOMEM;
    return nullptr;
  }
  if (__atomic_load_n(&ovra_preload_bound, __ATOMIC_ACQUIRE) == 0) {
    if (auto f = next<void *(size_t)>(next_pvalloc)) return f(n);
    return early_memalign(page, rounded);
  }
  return __wrap_memalign(page, rounded);
}

// ---- the hand-over ------------------------------------------------------------

namespace {

[[gnu::noinline]] void *handoff_next(const char *name) {
  look_up();
  return next_of(name);
}

void handoff_bound() { __atomic_store_n(&ovra_preload_bound, 1, __ATOMIC_RELEASE); }

constinit const ovra::platform::PreloadHandoff g_handoff = {
    ovra::platform::kPreloadHandoffVersion,
    &handoff_next,
    &handoff_bound,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ovra::platform::PreloadHandoff *ovracamera_dbg_preload_handoff(
    void) {
  return &g_handoff;
}

// ---- start-up -------------------------------------------------------------------

namespace {

// After the library's constructor (the preload needs the library): tracing
// on as the properties ask, and the report thread.
__attribute__((constructor)) void start() {
  if (__atomic_load_n(&ovra_preload_bound, __ATOMIC_ACQUIRE) == 0) return;
  ovra::preload::start_from_properties();
}

}  // namespace
