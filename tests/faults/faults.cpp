#include "tests/faults/faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <errno.h>
#include <link.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace ovra::faults {
namespace {

// Mapped ranges of the library, found at the first arm.
struct Range {
  uintptr_t lo, hi;
};
constinit Range g_ranges[16];
constinit std::atomic<int> g_range_count{0};

constinit std::atomic<unsigned> g_kinds{0};
constinit std::atomic<long> g_target{0};
constinit std::atomic<long> g_calls{0};
constinit std::atomic<const char *> g_failed{nullptr};

int find_library(dl_phdr_info *info, size_t, void *) {
  if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "libovracamera_dbg.so") == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < info->dlpi_phnum && n < 16; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    g_ranges[n].lo = info->dlpi_addr + ph.p_vaddr;
    g_ranges[n].hi = g_ranges[n].lo + ph.p_memsz;
    ++n;
  }
  g_range_count.store(n, std::memory_order_release);
  return 1;
}

bool from_library(const void *ret) {
  const auto a = reinterpret_cast<uintptr_t>(ret);
  const int n = g_range_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i)
    if (a >= g_ranges[i].lo && a < g_ranges[i].hi) return true;
  return false;
}

}  // namespace

// True when this call, made from ret, is the one to fail.
bool should_fail(unsigned kind, const void *ret, const char *name) {
  if ((g_kinds.load(std::memory_order_relaxed) & kind) == 0 || !from_library(ret)) return false;
  const long call = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (call != g_target.load(std::memory_order_relaxed)) return false;
  g_failed.store(name, std::memory_order_relaxed);
  return true;
}

void arm(unsigned kinds, long n) {
  if (g_range_count.load(std::memory_order_acquire) == 0) dl_iterate_phdr(find_library, nullptr);
  if (g_range_count.load(std::memory_order_acquire) == 0) {
    fprintf(stderr, "fault injection: libovracamera_dbg.so is not loaded\n");
    abort();
  }
  g_kinds.store(0);
  g_calls.store(0);
  g_failed.store(nullptr);
  g_target.store(n);
  g_kinds.store(kinds);
}

void disarm() { g_kinds.store(0); }
long calls() { return g_calls.load(); }
std::string failed_call() {
  const char *f = g_failed.load();
  return f ? f : "";
}

void arm_from_env() {
  const char *kinds = getenv("OVRA_FAULT_KINDS");
  const char *n = getenv("OVRA_FAULT_N");
  arm(kinds ? static_cast<unsigned>(strtoul(kinds, nullptr, 0)) : kAll, n ? strtol(n, nullptr, 10) : 0);
}

void report() {
  const long c = calls();
  const std::string f = failed_call();
  disarm();
  printf("fault-report calls=%ld failed=%s\n", c, f.empty() ? "-" : f.c_str());
  fflush(stdout);
}

}  // namespace ovra::faults

// ---- the interposed functions ----------------------------------------------
//
// Each finds the next definition (the C library's, or a sanitizer's) with
// dlsym(RTLD_NEXT). dlsym may itself allocate, so allocation requests made
// while a lookup is under way are served from a small static arena.

namespace {

using ovra::faults::should_fail;

constinit thread_local bool t_resolving = false;
alignas(16) constinit char g_arena[16384];
constinit std::atomic<size_t> g_arena_used{0};

void *arena_alloc(size_t size) {
  size = (size + 15) & ~size_t{15};
  const size_t at = g_arena_used.fetch_add(size);
  if (at + size > sizeof g_arena) return nullptr;
  return g_arena + at;
}
bool in_arena(const void *p) {
  return p >= static_cast<const void *>(g_arena) && p < static_cast<const void *>(g_arena + sizeof g_arena);
}

template <typename F>
F next_fn(const char *name, std::atomic<void *> &slot) {
  void *f = slot.load(std::memory_order_acquire);
  if (f != nullptr) return reinterpret_cast<F>(f);
  t_resolving = true;
  f = dlsym(RTLD_NEXT, name);
  t_resolving = false;
  if (f == nullptr) {
    static const char msg[] = "fault injection: a function cannot be resolved\n";
    (void)!::write(2, msg, sizeof msg - 1);
    abort();
  }
  slot.store(f, std::memory_order_release);
  return reinterpret_cast<F>(f);
}

// The next definition of name, called as a function of type F.
#define NEXT(name, F) next_fn<F>(#name, slot_##name)
#define SLOT(name) constinit std::atomic<void *> slot_##name{nullptr}
#define RET __builtin_return_address(0)

SLOT(malloc);
SLOT(calloc);
SLOT(realloc);
SLOT(free);
SLOT(posix_memalign);
SLOT(aligned_alloc);
SLOT(strdup);
SLOT(strndup);
SLOT(fopen);
SLOT(fopen64);
SLOT(fdopen);
SLOT(fwrite);
SLOT(fputs);
SLOT(fputc);
SLOT(vfprintf);
SLOT(fflush);
SLOT(write);
SLOT(fgets);
SLOT(getline);
SLOT(getdelim);
SLOT(__getdelim);
SLOT(fread);
SLOT(read);
SLOT(openat);
SLOT(creat);
SLOT(pipe);
SLOT(socket);
SLOT(mmap);

SLOT(open);
SLOT(open64);

}  // namespace

extern "C" {

void *malloc(size_t size) {
  if (t_resolving) return arena_alloc(size);
  if (should_fail(ovra::faults::kAlloc, RET, "malloc")) return errno = ENOMEM, nullptr;
  return NEXT(malloc, void *(*)(size_t))(size);
}

void *calloc(size_t n, size_t size) {
  if (t_resolving) return arena_alloc(n * size);  // the arena is zero and never reused
  if (should_fail(ovra::faults::kAlloc, RET, "calloc")) return errno = ENOMEM, nullptr;
  return NEXT(calloc, void *(*)(size_t, size_t))(n, size);
}

void *realloc(void *p, size_t size) {
  if (should_fail(ovra::faults::kAlloc, RET, "realloc")) return errno = ENOMEM, nullptr;
  return NEXT(realloc, void *(*)(void *, size_t))(p, size);
}

void free(void *p) {
  if (p == nullptr || in_arena(p)) return;
  NEXT(free, void (*)(void *))(p);
}

int posix_memalign(void **out, size_t align, size_t size) {
  if (should_fail(ovra::faults::kAlloc, RET, "posix_memalign")) return ENOMEM;
  return NEXT(posix_memalign, int (*)(void **, size_t, size_t))(out, align, size);
}

void *aligned_alloc(size_t align, size_t size) {
  if (should_fail(ovra::faults::kAlloc, RET, "aligned_alloc")) return errno = ENOMEM, nullptr;
  return NEXT(aligned_alloc, void *(*)(size_t, size_t))(align, size);
}

char *strdup(const char *s) {
  if (should_fail(ovra::faults::kAlloc, RET, "strdup")) return errno = ENOMEM, nullptr;
  return NEXT(strdup, char *(*)(const char *))(s);
}

char *strndup(const char *s, size_t n) {
  if (should_fail(ovra::faults::kAlloc, RET, "strndup")) return errno = ENOMEM, nullptr;
  return NEXT(strndup, char *(*)(const char *, size_t))(s, n);
}

FILE *fopen(const char *path, const char *mode) {
  if (should_fail(ovra::faults::kOpen, RET, "fopen")) return errno = ENOSPC, nullptr;
  return NEXT(fopen, FILE *(*)(const char *, const char *))(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
  if (should_fail(ovra::faults::kOpen, RET, "fopen64")) return errno = ENOSPC, nullptr;
  return NEXT(fopen64, FILE *(*)(const char *, const char *))(path, mode);
}

FILE *fdopen(int fd, const char *mode) {
  if (should_fail(ovra::faults::kOpen, RET, "fdopen")) return errno = ENOMEM, nullptr;
  return NEXT(fdopen, FILE *(*)(int, const char *))(fd, mode);
}

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
  va_end(ap);
  if (should_fail(ovra::faults::kOpen, RET, "open")) return errno = ENOSPC, -1;
  return NEXT(open, int (*)(const char *, int, ...))(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
  va_end(ap);
  if (should_fail(ovra::faults::kOpen, RET, "open64")) return errno = ENOSPC, -1;
  return NEXT(open64, int (*)(const char *, int, ...))(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
  va_end(ap);
  if (should_fail(ovra::faults::kOpen, RET, "openat")) return errno = ENOSPC, -1;
  return NEXT(openat, int (*)(int, const char *, int, ...))(dir, path, flags, mode);
}

int creat(const char *path, mode_t mode) {
  if (should_fail(ovra::faults::kOpen, RET, "creat")) return errno = ENOSPC, -1;
  return NEXT(creat, int (*)(const char *, mode_t))(path, mode);
}

int pipe(int fds[2]) {
  if (should_fail(ovra::faults::kOpen, RET, "pipe")) return errno = EMFILE, -1;
  return NEXT(pipe, int (*)(int *))(fds);
}

int socket(int domain, int type, int protocol) {
  if (should_fail(ovra::faults::kOpen, RET, "socket")) return errno = EMFILE, -1;
  return NEXT(socket, int (*)(int, int, int))(domain, type, protocol);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (should_fail(ovra::faults::kOpen, RET, "mmap")) return errno = ENOMEM, MAP_FAILED;
  return NEXT(mmap, void *(*)(void *, size_t, int, int, int, off_t))(addr, len, prot, flags, fd, off);
}

size_t fwrite(const void *p, size_t size, size_t n, FILE *f) {
  if (should_fail(ovra::faults::kWrite, RET, "fwrite")) return errno = ENOSPC, 0;
  return NEXT(fwrite, size_t (*)(const void *, size_t, size_t, FILE *))(p, size, n, f);
}

int fputs(const char *s, FILE *f) {
  if (should_fail(ovra::faults::kWrite, RET, "fputs")) return errno = ENOSPC, EOF;
  return NEXT(fputs, int (*)(const char *, FILE *))(s, f);
}

int fputc(int c, FILE *f) {
  if (should_fail(ovra::faults::kWrite, RET, "fputc")) return errno = ENOSPC, EOF;
  return NEXT(fputc, int (*)(int, FILE *))(c, f);
}

int vfprintf(FILE *f, const char *fmt, va_list ap) {
  if (should_fail(ovra::faults::kWrite, RET, "vfprintf")) return errno = ENOSPC, -1;
  return NEXT(vfprintf, int (*)(FILE *, const char *, va_list))(f, fmt, ap);
}

int fprintf(FILE *f, const char *fmt, ...) {
  if (should_fail(ovra::faults::kWrite, RET, "fprintf")) return errno = ENOSPC, -1;
  va_list ap;
  va_start(ap, fmt);
  const int r = NEXT(vfprintf, int (*)(FILE *, const char *, va_list))(f, fmt, ap);
  va_end(ap);
  return r;
}

int fflush(FILE *f) {
  if (should_fail(ovra::faults::kWrite, RET, "fflush")) return errno = ENOSPC, EOF;
  return NEXT(fflush, int (*)(FILE *))(f);
}

ssize_t write(int fd, const void *p, size_t n) {
  if (should_fail(ovra::faults::kWrite, RET, "write")) return errno = ENOSPC, -1;
  return NEXT(write, ssize_t (*)(int, const void *, size_t))(fd, p, n);
}

char *fgets(char *s, int n, FILE *f) {
  if (should_fail(ovra::faults::kRead, RET, "fgets")) return errno = EIO, nullptr;
  return NEXT(fgets, char *(*)(char *, int, FILE *))(s, n, f);
}

ssize_t getline(char **line, size_t *cap, FILE *f) {
  if (should_fail(ovra::faults::kRead, RET, "getline")) return errno = EIO, -1;
  return NEXT(getline, ssize_t (*)(char **, size_t *, FILE *))(line, cap, f);
}

// getline is an inline call of __getdelim in the C library's headers.
ssize_t __getdelim(char **line, size_t *cap, int delim, FILE *f) {
  if (should_fail(ovra::faults::kRead, RET, "getline")) return errno = EIO, -1;
  return NEXT(__getdelim, ssize_t (*)(char **, size_t *, int, FILE *))(line, cap, delim, f);
}

ssize_t getdelim(char **line, size_t *cap, int delim, FILE *f) {
  if (should_fail(ovra::faults::kRead, RET, "getline")) return errno = EIO, -1;
  return NEXT(getdelim, ssize_t (*)(char **, size_t *, int, FILE *))(line, cap, delim, f);
}

size_t fread(void *p, size_t size, size_t n, FILE *f) {
  if (should_fail(ovra::faults::kRead, RET, "fread")) return errno = EIO, 0;
  return NEXT(fread, size_t (*)(void *, size_t, size_t, FILE *))(p, size, n, f);
}

ssize_t read(int fd, void *p, size_t n) {
  if (should_fail(ovra::faults::kRead, RET, "read")) return errno = EIO, -1;
  return NEXT(read, ssize_t (*)(int, void *, size_t))(fd, p, n);
}

}  // extern "C"
