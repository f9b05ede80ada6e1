// Tracking functions of the memory calls beyond malloc, calloc, realloc and
// free: C++ operator new in every standard form (operator delete is in
// cxx_release.cpp), the aligned allocations, reallocarray, the string
// copies, malloc_usable_size and the line readers that grow a caller's
// buffer. Each one makes or releases its block with the core of
// tracker.h, which is inlined into it, so that its stack follows the same
// rule as malloc's.
//
// operator new keeps the C++ semantics: a request below the minimum, one
// the tracker cannot serve, and every request while the tracer is detached
// go on to the process's own operator new of the same form (the C++
// runtime's or the host's), which runs the new-handler loop and throws, or
// returns null, as that form does. The library imports no operator new: it
// finds the process's by name, and reaches it only with the host's own
// calls. A pointer that is not a tracked block goes to the platform
// function of its own form, so blocks made by unwrapped code (the C++
// runtime, other libraries) come back to the allocator that made them.
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "memleak/cxx_release.h"
#include "memleak/tracked_families.h"
#include "memleak/tracker.h"
#include "platform/system.h"

using namespace ovra::memleak;

// In the order of BoundDelete's fields: each takes the overload of its type.
constinit const BoundDelete ovra::memleak::mem_bound_delete = {
    &::operator delete, &::operator delete[],  // plain
    &::operator delete, &::operator delete[],  // sized
    &::operator delete, &::operator delete[],  // aligned
    &::operator delete, &::operator delete[],  // sized, aligned
    &::operator delete, &::operator delete[],  // nothrow
    &::operator delete, &::operator delete[],  // aligned, nothrow
};

// ---- forwarding operator new ----------------------------------------------
//
// A request operator new does not track goes to the process's operator new
// of its form, found by name at load. A C++ runtime linked into the host
// statically keeps and exports its forms when the host is linked with the
// full memory set (its link options say so). Only where a form cannot be
// found at all does a request come from the system allocator here, with
// the C++ runtime's new-handler and bad_alloc, themselves found by name
// once an allocation has failed.

namespace {

struct ProcessNew {
  void *(*plain)(size_t);
  void *(*array)(size_t);
  void *(*plain_nothrow)(size_t, const std::nothrow_t &);
  void *(*array_nothrow)(size_t, const std::nothrow_t &);
  void *(*aligned)(size_t, std::align_val_t);
  void *(*array_aligned)(size_t, std::align_val_t);
  void *(*aligned_nothrow)(size_t, std::align_val_t, const std::nothrow_t &);
  void *(*array_aligned_nothrow)(size_t, std::align_val_t, const std::nothrow_t &);
};
// Written once by the constructor, before the host's code runs.
constinit ProcessNew g_process_new{};

// The process's definition of name; the one after the preload's where the
// preload defines it (the preload's leads back here).
template <class F>
F by_name(const char *name) {
  return reinterpret_cast<F>(ovra::platform::system_symbol(ovra::sys::dlsym(RTLD_DEFAULT, name), name));
}

// The current new-handler, or null (also when there is no C++ runtime).
std::new_handler current_new_handler() {
  static constinit std::atomic<std::new_handler (*)()> get{nullptr};
  std::new_handler (*f)() = get.load(std::memory_order_relaxed);
  if (f == nullptr) {
    f = by_name<std::new_handler (*)()>("_ZSt15get_new_handlerv");
    if (f == nullptr) return nullptr;
    get.store(f, std::memory_order_relaxed);
  }
  return f();
}

[[noreturn]] void throw_bad_alloc() {
  if (auto f = by_name<void (*)()>("_ZSt17__throw_bad_allocv")) f();
  abort();  // no C++ runtime to throw with: nothing could catch it either
}

// The system allocation behind a form the process does not have: the
// new-handler loop, then bad_alloc, or null for nothrow. The library is
// built without exception handling: a handler's own exception passes
// through a nothrow call here.
void *system_new(size_t size, size_t align, bool nothrow) {
  if (size == 0) size = 1;
  for (;;) {
    void *p = nullptr;
    if (align <= alignof(max_align_t)) {
      p = ovra::sys::malloc(size);
    } else if (ovra::sys::posix_memalign(&p, align, size) != 0) {
      p = nullptr;
    }
    if (p != nullptr) return p;
    const std::new_handler handler = current_new_handler();
    if (handler == nullptr) {
      if (nothrow) return nullptr;
      throw_bad_alloc();
    }
    handler();
  }
}

}  // namespace

void ovra::memleak::bind_process_new() {
  g_process_new = {
      by_name<void *(*)(size_t)>("_Znwm"),
      by_name<void *(*)(size_t)>("_Znam"),
      by_name<void *(*)(size_t, const std::nothrow_t &)>("_ZnwmRKSt9nothrow_t"),
      by_name<void *(*)(size_t, const std::nothrow_t &)>("_ZnamRKSt9nothrow_t"),
      by_name<void *(*)(size_t, std::align_val_t)>("_ZnwmSt11align_val_t"),
      by_name<void *(*)(size_t, std::align_val_t)>("_ZnamSt11align_val_t"),
      by_name<void *(*)(size_t, std::align_val_t, const std::nothrow_t &)>("_ZnwmSt11align_val_tRKSt9nothrow_t"),
      by_name<void *(*)(size_t, std::align_val_t, const std::nothrow_t &)>("_ZnamSt11align_val_tRKSt9nothrow_t"),
  };
}

void *forward_new(size_t size) {
  if (auto f = g_process_new.plain) return f(size);
  return system_new(size, 0, false);
}
void *forward_new_array(size_t size) {
  if (auto f = g_process_new.array) return f(size);
  return system_new(size, 0, false);
}
void *forward_new_nothrow(size_t size, const std::nothrow_t &tag) {
  if (auto f = g_process_new.plain_nothrow) return f(size, tag);
  return system_new(size, 0, true);
}
void *forward_new_array_nothrow(size_t size, const std::nothrow_t &tag) {
  if (auto f = g_process_new.array_nothrow) return f(size, tag);
  return system_new(size, 0, true);
}
void *forward_new_aligned(size_t size, std::align_val_t align) {
  if (auto f = g_process_new.aligned) return f(size, align);
  return system_new(size, static_cast<size_t>(align), false);
}
void *forward_new_array_aligned(size_t size, std::align_val_t align) {
  if (auto f = g_process_new.array_aligned) return f(size, align);
  return system_new(size, static_cast<size_t>(align), false);
}
void *forward_new_aligned_nothrow(size_t size, std::align_val_t align, const std::nothrow_t &tag) {
  if (auto f = g_process_new.aligned_nothrow) return f(size, align, tag);
  return system_new(size, static_cast<size_t>(align), true);
}
void *forward_new_array_aligned_nothrow(size_t size, std::align_val_t align, const std::nothrow_t &tag) {
  if (auto f = g_process_new.array_aligned_nothrow) return f(size, align, tag);
  return system_new(size, static_cast<size_t>(align), true);
}

namespace {

// A request operator new tracks: from the minimum on, while the library's
// operator delete is the process's.
bool new_takes(size_t size) { return !below_minimum(size) && mem_new_trackable.load(std::memory_order_relaxed); }

bool power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// An aligned request the tracker takes: a valid alignment and a size from
// the minimum on. Anything else is the platform function's business,
// errors included.
bool takes_aligned(size_t align, size_t size) { return power_of_two(align) && !below_minimum(size); }
bool new_takes_aligned(std::align_val_t align, size_t size) {
  return takes_aligned(static_cast<size_t>(align), size) && mem_new_trackable.load(std::memory_order_relaxed);
}

}  // namespace

// ---- operator new -----------------------------------------------------------

void *tracked_new(size_t size) {
  if (new_takes(size)) {
    if (void *p = allocate(size, kSystemAlign, false)) return p;
  }
  return forward_new(size);
}

void *tracked_new_array(size_t size) {
  if (new_takes(size)) {
    if (void *p = allocate(size, kSystemAlign, false)) return p;
  }
  return forward_new_array(size);
}

void *tracked_new_nothrow(size_t size, const std::nothrow_t &tag) {
  if (new_takes(size)) {
    if (void *p = allocate(size, kSystemAlign, false)) return p;
  }
  return forward_new_nothrow(size, tag);
}

void *tracked_new_array_nothrow(size_t size, const std::nothrow_t &tag) {
  if (new_takes(size)) {
    if (void *p = allocate(size, kSystemAlign, false)) return p;
  }
  return forward_new_array_nothrow(size, tag);
}

void *tracked_new_aligned(size_t size, std::align_val_t align) {
  if (new_takes_aligned(align, size)) {
    if (void *p = allocate(size, static_cast<size_t>(align), false)) return p;
  }
  return forward_new_aligned(size, align);
}

void *tracked_new_array_aligned(size_t size, std::align_val_t align) {
  if (new_takes_aligned(align, size)) {
    if (void *p = allocate(size, static_cast<size_t>(align), false)) return p;
  }
  return forward_new_array_aligned(size, align);
}

void *tracked_new_aligned_nothrow(size_t size, std::align_val_t align, const std::nothrow_t &tag) {
  if (new_takes_aligned(align, size)) {
    if (void *p = allocate(size, static_cast<size_t>(align), false)) return p;
  }
  return forward_new_aligned_nothrow(size, align, tag);
}

void *tracked_new_array_aligned_nothrow(size_t size, std::align_val_t align, const std::nothrow_t &tag) {
  if (new_takes_aligned(align, size)) {
    if (void *p = allocate(size, static_cast<size_t>(align), false)) return p;
  }
  return forward_new_array_aligned_nothrow(size, align, tag);
}

// ---- aligned allocations ----------------------------------------------------

int tracked_posix_memalign(void **out, size_t align, size_t size) {
  if (align % sizeof(void *) != 0 || !takes_aligned(align, size)) return ovra::sys::posix_memalign(out, align, size);
  // posix_memalign reports through its result and leaves errno alone.
  const int saved = errno;
  void *p = allocate(size, align, false);
  errno = saved;
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void *tracked_aligned_alloc(size_t align, size_t size) {
  if (!takes_aligned(align, size)) return ovra::sys::aligned_alloc(align, size);
  return allocate(size, align, false);
}

void *tracked_memalign(size_t align, size_t size) {
  if (!takes_aligned(align, size)) return ovra::sys::memalign(align, size);
  return allocate(size, align, false);
}

void *tracked_valloc(size_t size) {
  if (below_minimum(size)) return ovra::sys::valloc(size);
  return allocate(size, static_cast<size_t>(sysconf(_SC_PAGESIZE)), false);
}

#if defined(__BIONIC__) && defined(__LP64__)
extern "C" void *valloc(size_t size) { return ::memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size); }
#endif

void *tracked_reallocarray(void *ptr, size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return reallocate(ptr, n);
}

// ---- string copies ----------------------------------------------------------

namespace {

// A block for n bytes as malloc makes it: with a header from the minimum on.
[[gnu::always_inline]] inline char *string_block(size_t n) {
  return static_cast<char *>(below_minimum(n) ? ovra::sys::malloc(n) : allocate(n, kSystemAlign, false));
}

}  // namespace

char *tracked_strdup(const char *s) {
  const size_t n = strlen(s) + 1;
  char *p = string_block(n);
  if (p != nullptr) memcpy(p, s, n);
  return p;
}

char *tracked_strndup(const char *s, size_t max) {
  const size_t len = strnlen(s, max);
  char *p = string_block(len + 1);
  if (p != nullptr) {
    memcpy(p, s, len);
    p[len] = '\0';
  }
  return p;
}

// ---- usable size ------------------------------------------------------------

size_t tracked_malloc_usable_size(void *ptr) {
  if (ptr != nullptr && is_tracked(ptr)) {
    // The caller owns the block: it stays registered meanwhile.
    mem_block_hdr_t *h = header_of_user(ptr);
    return ovra::sys::malloc_usable_size(system_of(h)) - front_of(h);
  }
  return ovra::sys::malloc_usable_size(ptr);
}

// ---- line readers -----------------------------------------------------------

namespace {

// The C library grows a caller's buffer with its own realloc, which knows a
// tracked block only by its header's address. For a tracked buffer it
// reads into a buffer of its own instead, and the line moves into the
// caller's buffer, grown through the tracker (it stays tracked, with a
// fresh stack, as a realloc would leave it). Other buffers are the C
// library's alone, and so is a null one in a linked host. In a process
// traced whole the C library's buffer would be made by its malloc, which
// is the tracker's there, with the C library's frame as the call site: a
// null buffer is made by the tracker itself, as malloc makes a block.
[[gnu::always_inline]] inline ssize_t read_delimited(char **line, size_t *cap, int delim, FILE *stream) {
  const bool fresh = line != nullptr && cap != nullptr && *line == nullptr && ovra::platform::whole_process;
  if (!fresh && (line == nullptr || cap == nullptr || *line == nullptr || !is_tracked(*line)))
    return ovra::platform::system_calls.getdelim(line, cap, delim, stream);
  char *own = nullptr;
  size_t own_cap = 0;
  const ssize_t n = ovra::sys::getdelim(&own, &own_cap, delim, stream);
  int saved = errno;
  if (n >= 0 && fresh) {
    const size_t need = static_cast<size_t>(n) + 1;
    char *made = string_block(need);
    if (made == nullptr) {
      ovra::sys::free(own);
      errno = ENOMEM;
      return -1;
    }
    memcpy(made, own, need);
    *line = made;
    *cap = need;
  } else if (n >= 0) {
    const size_t need = static_cast<size_t>(n) + 1;
    if (need > *cap) {
      size_t grown_cap = *cap <= SIZE_MAX / 2 ? *cap * 2 : need;
      if (grown_cap < need) grown_cap = need;
      void *grown = reallocate(*line, grown_cap);
      if (grown == nullptr) {
        ovra::sys::free(own);
        errno = ENOMEM;
        return -1;
      }
      *line = static_cast<char *>(grown);
      *cap = grown_cap;
    }
    memcpy(*line, own, need);
  }
  ovra::sys::free(own);
  errno = saved;
  return n;
}

}  // namespace

ssize_t tracked_getdelim(char **line, size_t *cap, int delim, FILE *stream) {
  return read_delimited(line, cap, delim, stream);
}

ssize_t tracked_getline(char **line, size_t *cap, FILE *stream) { return read_delimited(line, cap, '\n', stream); }
