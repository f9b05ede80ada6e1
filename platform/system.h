// The system functions the library calls: the allocator, the descriptor,
// stream and directory functions of the one list of wrapped calls
// (wrap/wrapped_calls.def), and the C library functions that allocate
// behind the library's back.
//
// Linked into a host, the library calls each of them as the process binds
// its name, exactly as a call by name would. Started with the preload
// (preload/), the process binds these names to the preload, which hands
// every call to the library's trackers: the library's own calls, and the
// platform side of every dispatch slot, must then be the definition that
// follows the preload (the one the process would have used without it), or
// calls would loop. bind_system() makes that switch once, from the
// library's constructor, before the preload passes anything on.
//
// Some C library functions allocate for their caller (a stream's buffer, a
// time zone, a formatted number). When the library calls them for itself,
// what they allocate must stay out of the reports: the calls of namespace
// ovra::sys below mark the thread as doing the library's own work while
// they run, and the memory tracker serves that thread's requests untracked.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <new>

namespace ovra::platform {

template <class F>
using system_fn = F *;
#define OVRA_SYSTEM_TYPE(...) __VA_ARGS__

// One member per line of the list, named as the line: the function the
// line's platform column names, as this process binds it (or, with the
// preload, the definition after the preload's).
struct SystemCalls {
#define OVRA_CALL(family, set, name, entry, slot, tracker, type, ...) system_fn<OVRA_SYSTEM_TYPE type> name;
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL
};

#pragma GCC visibility push(hidden)
extern SystemCalls system_calls;
// Set by bind_system() when the process was started with the preload.
extern bool whole_process;
// Depth of the library's own work on this thread (see OwnWork).
extern constinit thread_local unsigned own_work_depth;
#pragma GCC visibility pop

// A subsystem whose dispatch slots lead to system functions names the
// function that points them at the table with OVRA_SLOT_BINDER(fn), at
// namespace scope in one of its files: bind_system() runs every one of them
// once the table is bound, so the slots follow it without the platform or
// the constructor knowing the subsystems. The binders sit in a section of
// their own, which the linker gathers: nothing runs to list them.
using SlotBinder = void (*)();
#define OVRA_SLOT_BINDER(fn)                                                                      \
  [[gnu::used, gnu::section("ovra_slot_binders")]] constinit const ::ovra::platform::SlotBinder \
      ovra_slot_binder_##fn = &fn

// In a process started with the preload: looks up, through the preload,
// the definitions after it of every system function, and points
// system_calls at them, then runs the slot binders. Returns false (and
// changes nothing) in a process without the preload. The constructor calls
// it first.
bool bind_system();
// Tells the preload that the library's side is in place: from then on the
// preload passes its calls to the library's entry points.
void release_preload();

// For a function the library finds by name at run time (dlsym with
// RTLD_DEFAULT): fn, unless it is the preload's own definition, which
// leads back into the library; then the definition after the preload, or
// null where there is none.
void *system_symbol(void *fn, const char *name);
// Whether fn is defined by the preload.
bool in_preload(const void *fn);
// Whether the process binds name to the preload's definition.
bool binds_to_preload(const char *name);

// Whether addr lies in the code of the library or of the preload. Set up
// by bind_system(); always false in a process without the preload.
struct CodeRange {
  uintptr_t begin;
  uintptr_t end;
};
#pragma GCC visibility push(hidden)
extern CodeRange own_code[2];
#pragma GCC visibility pop
inline bool in_own_code(uint64_t addr) {
  for (const CodeRange &r : own_code)
    if (addr >= r.begin && addr < r.end) return true;
  return false;
}

// In the whole-process mode a stack's first frame is the call site in the
// code that made the call: frames of the library and of the preload in
// front of it (a wrapper that reads variable arguments, a helper that
// computes a size) are dropped. Returns the frames left. A linked host's
// stacks are left as they are.
inline uint32_t drop_own_frames(uint64_t *frames, uint32_t count) {
  if (!whole_process) return count;
  uint32_t skip = 0;
  while (skip < count && frames[skip] != 0 && in_own_code(frames[skip])) ++skip;
  if (skip == 0) return count;
  for (uint32_t i = skip; i < count; ++i) frames[i - skip] = frames[i];
  return count - skip;
}

// Marks the calling thread as doing the library's own work while it lives:
// what the C library allocates for it meanwhile is never tracked. Nests.
class OwnWork {
 public:
  OwnWork() { ++own_work_depth; }
  ~OwnWork() { --own_work_depth; }
  OwnWork(const OwnWork &) = delete;
  OwnWork &operator=(const OwnWork &) = delete;
};

inline bool own_work() { return own_work_depth != 0; }

}  // namespace ovra::platform

// The platform's vfork for the vfork wrapper (assembler, which cannot
// reach system_calls): a call by name would come back to the preload.
extern "C" __attribute__((visibility("hidden"))) void *ovra_system_vfork();

// The library's own calls of the system functions. The allocator's go
// straight to it; the others run as the library's own work.
namespace ovra::sys {

using platform::OwnWork;
using platform::system_calls;

inline void *malloc(size_t n) { return system_calls.malloc(n); }
inline void *calloc(size_t count, size_t n) { return system_calls.calloc(count, n); }
inline void *realloc(void *p, size_t n) { return system_calls.realloc(p, n); }
inline void free(void *p) { system_calls.free(p); }
inline int posix_memalign(void **out, size_t align, size_t n) { return system_calls.posix_memalign(out, align, n); }
inline void *aligned_alloc(size_t align, size_t n) { return system_calls.aligned_alloc(align, n); }
inline void *memalign(size_t align, size_t n) { return system_calls.memalign(align, n); }
inline void *valloc(size_t n) { return system_calls.valloc(n); }
inline size_t malloc_usable_size(void *p) { return system_calls.malloc_usable_size(p); }

inline int open(const char *path, int flags, int mode = 0) { return system_calls.open(path, flags, mode); }
inline int close(int fd) { return system_calls.close(fd); }
inline int fcntl(int fd, int cmd, long arg) { return system_calls.fcntl(fd, cmd, arg); }
inline int pipe2(int *fds, int flags) { return system_calls.pipe2(fds, flags); }
inline void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return system_calls.mmap(addr, length, prot, flags, fd, offset);
}
inline int munmap(void *addr, size_t length) { return system_calls.munmap(addr, length); }

inline FILE *fopen(const char *path, const char *mode) {
  OwnWork own;
  return system_calls.fopen(path, mode);
}
inline int fclose(FILE *f) {
  OwnWork own;
  return system_calls.fclose(f);
}
inline char *fgets(char *s, int n, FILE *f) {
  OwnWork own;
  return ::fgets(s, n, f);
}
inline ssize_t getline(char **line, size_t *cap, FILE *f) {
  OwnWork own;
  return system_calls.getline(line, cap, f);
}
inline ssize_t getdelim(char **line, size_t *cap, int delim, FILE *f) {
  OwnWork own;
  return system_calls.getdelim(line, cap, delim, f);
}
inline int vsnprintf(char *out, size_t size, const char *fmt, va_list ap) {
  OwnWork own;
  return ::vsnprintf(out, size, fmt, ap);
}
inline struct tm *localtime_r(const time_t *t, struct tm *out) {
  OwnWork own;
  return ::localtime_r(t, out);
}
inline void *dlsym(void *handle, const char *name) {
  OwnWork own;
  return ::dlsym(handle, name);
}
inline int pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)()) {
  OwnWork own;
  return ::pthread_atfork(prepare, parent, child);
}

}  // namespace ovra::sys
