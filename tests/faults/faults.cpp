/*
 * Counts the platform calls made by libovracamera_dbg.so and makes the Nth one fail. The first
 * arm() or unhandled_imports() patches the library's relocated entries, saving each platform
 * address in g_real before the matching w_ wrapper takes its place. From then on a wrapper asks
 * should_fail, which does the counting, and either returns the function's usual error or forwards
 * the call through g_real. A test process arms, exercises the library and calls report(), which
 * disarms and prints the line that the runner parses. Arming can also happen from the program's
 * preinit array, which is why the shared state is initialised at compile time.
 */
#include "tests/faults/faults.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/uio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>

// The library's calls to the platform go through its global offset table
// (the PLT's slots and the addresses it takes of platform functions). The
// first arm() points the entries of the functions below at wrappers here,
// so that exactly the library's own calls can be made to fail; the rest of
// the program, and a sanitizer runtime that replaces the allocator, are not
// touched.

namespace ovra::faults {
namespace {

// A mask of kinds, 0 while disarmed. constinit matters for all this state: arm_at_load may fill it
// before any dynamic initialiser runs, and a later initialiser would wipe it.
constinit std::atomic<unsigned> g_kinds{0};
// Numbers start at 1, so a target of 0 matches no call and the run only counts.
constinit std::atomic<long> g_target{0};
constinit std::atomic<long> g_calls{0};
// Points to a string literal of a wrapper, so recording the name allocates nothing.
constinit std::atomic<const char *> g_failed{nullptr};

// Decides for one call whether it fails. The atomic increment gives concurrent calls different
// numbers, so at most one meets the target: with target 3 and two calls counted, fetch_add returns
// 2, the call is number 3 and fails, and the next one, number 4, goes through.
bool should_fail(unsigned kind, const char *name) {
  // A call whose kind shares no bit with the mask is neither counted nor failed.
  if ((g_kinds.load(std::memory_order_relaxed) & kind) == 0) return false;
  const long call = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (call != g_target.load(std::memory_order_relaxed)) return false;
  g_failed.store(name, std::memory_order_relaxed);
  return true;
}

// ---- the wrappers ------------------------------------------------------------

enum Fn {
  // The order here is the order of kWrappers, and both it and g_real are indexed by these values.
  // A name added at a different place in the two lists would send one function's calls to
  // another's wrapper.
  kMalloc, kCalloc, kRealloc, kPosixMemalign, kAlignedAlloc, kStrdup, kStrndup, kReallocarray, kMemalign, kValloc,
  kFopen, kFopen64, kFdopen, kOpen, kOpen64, kOpenat, kCreat, kPipe, kSocket, kMmap, kMmap64,
  kFwrite, kFputs, kFputc, kFprintf, kVfprintf, kFflush, kWrite, kWritev,
  kFgets, kGetdelim, kGetdelimInternal, kGetline, kFread, kRead,
  kPipe2, kFreopen, kTmpfile,
  kFnCount
};

// The platform's functions, as the library would have reached them.
constinit void *g_real[kFnCount];

// Gives a saved address its function type back. Nothing checks the type, so each wrapper must
// spell out the exact signature. The entry is filled before the wrapper is installed, so a
// redirected call does not find null here.
template <typename F>
F real(Fn fn) {
  return reinterpret_cast<F>(g_real[fn]);
}

void *w_malloc(size_t size) {
  // The comma expression sets errno and then returns null, as a failed allocation does.
  if (should_fail(kAlloc, "malloc")) return errno = ENOMEM, nullptr;
  return real<void *(*)(size_t)>(kMalloc)(size);
}
void *w_calloc(size_t n, size_t size) {
  if (should_fail(kAlloc, "calloc")) return errno = ENOMEM, nullptr;
  return real<void *(*)(size_t, size_t)>(kCalloc)(n, size);
}
void *w_realloc(void *p, size_t size) {
  // The old block is left untouched, so the caller still owns p, just as after a real failed
  // realloc.
  if (should_fail(kAlloc, "realloc")) return errno = ENOMEM, nullptr;
  return real<void *(*)(void *, size_t)>(kRealloc)(p, size);
}
int w_posix_memalign(void **out, size_t align, size_t size) {
  // posix_memalign reports its error through the result, so errno and *out stay as they were.
  if (should_fail(kAlloc, "posix_memalign")) return ENOMEM;
  return real<int (*)(void **, size_t, size_t)>(kPosixMemalign)(out, align, size);
}
void *w_aligned_alloc(size_t align, size_t size) {
  if (should_fail(kAlloc, "aligned_alloc")) return errno = ENOMEM, nullptr;
  return real<void *(*)(size_t, size_t)>(kAlignedAlloc)(align, size);
}
char *w_strdup(const char *s) {
  if (should_fail(kAlloc, "strdup")) return errno = ENOMEM, nullptr;
  return real<char *(*)(const char *)>(kStrdup)(s);
}
char *w_strndup(const char *s, size_t n) {
  if (should_fail(kAlloc, "strndup")) return errno = ENOMEM, nullptr;
  return real<char *(*)(const char *, size_t)>(kStrndup)(s, n);
}

void *w_reallocarray(void *p, size_t n, size_t size) {
  if (should_fail(kAlloc, "reallocarray")) return errno = ENOMEM, nullptr;
  return real<void *(*)(void *, size_t, size_t)>(kReallocarray)(p, n, size);
}
void *w_memalign(size_t align, size_t size) {
  if (should_fail(kAlloc, "memalign")) return errno = ENOMEM, nullptr;
  return real<void *(*)(size_t, size_t)>(kMemalign)(align, size);
}
void *w_valloc(size_t size) {
  if (should_fail(kAlloc, "valloc")) return errno = ENOMEM, nullptr;
  return real<void *(*)(size_t)>(kValloc)(size);
}

FILE *w_fopen(const char *path, const char *mode) {
  if (should_fail(kOpen, "fopen")) return errno = ENOSPC, nullptr;
  return real<FILE *(*)(const char *, const char *)>(kFopen)(path, mode);
}
FILE *w_fopen64(const char *path, const char *mode) {
  // Recorded under the plain name, so a test can expect "fopen" whichever of the two symbols the
  // library imports. The other 64-bit variants do the same.
  if (should_fail(kOpen, "fopen")) return errno = ENOSPC, nullptr;
  return real<FILE *(*)(const char *, const char *)>(kFopen64)(path, mode);
}
FILE *w_fdopen(int fd, const char *mode) {
  if (should_fail(kOpen, "fdopen")) return errno = ENOMEM, nullptr;
  return real<FILE *(*)(int, const char *)>(kFdopen)(fd, mode);
}
mode_t mode_arg(va_list ap) { return static_cast<mode_t>(va_arg(ap, int)); }
int w_open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(ap);
  va_end(ap);
  if (should_fail(kOpen, "open")) return errno = ENOSPC, -1;
  return real<int (*)(const char *, int, ...)>(kOpen)(path, flags, mode);
}
int w_open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(ap);
  va_end(ap);
  if (should_fail(kOpen, "open")) return errno = ENOSPC, -1;
  return real<int (*)(const char *, int, ...)>(kOpen64)(path, flags, mode);
}
int w_openat(int dir, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(ap);
  va_end(ap);
  if (should_fail(kOpen, "openat")) return errno = ENOSPC, -1;
  return real<int (*)(int, const char *, int, ...)>(kOpenat)(dir, path, flags, mode);
}
int w_creat(const char *path, mode_t mode) {
  if (should_fail(kOpen, "creat")) return errno = ENOSPC, -1;
  return real<int (*)(const char *, mode_t)>(kCreat)(path, mode);
}
// Descriptor calls fail with ENFILE: EMFILE, a full descriptor table of the
// process, stops the process by design of the descriptor tracer.
int w_pipe(int fds[2]) {
  if (should_fail(kOpen, "pipe")) return errno = ENFILE, -1;
  return real<int (*)(int *)>(kPipe)(fds);
}
int w_pipe2(int fds[2], int flags) {
  if (should_fail(kOpen, "pipe2")) return errno = ENFILE, -1;
  return real<int (*)(int *, int)>(kPipe2)(fds, flags);
}
FILE *w_freopen(const char *path, const char *mode, FILE *stream) {
  if (should_fail(kOpen, "freopen")) return errno = ENOSPC, nullptr;
  return real<FILE *(*)(const char *, const char *, FILE *)>(kFreopen)(path, mode, stream);
}
FILE *w_tmpfile() {
  if (should_fail(kOpen, "tmpfile")) return errno = ENOSPC, nullptr;
  return real<FILE *(*)()>(kTmpfile)();
}
int w_socket(int domain, int type, int protocol) {
  if (should_fail(kOpen, "socket")) return errno = ENFILE, -1;
  return real<int (*)(int, int, int)>(kSocket)(domain, type, protocol);
}
void *w_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  // mmap signals failure with MAP_FAILED, which is not a null pointer.
  if (should_fail(kOpen, "mmap")) return errno = ENOMEM, MAP_FAILED;
  return real<void *(*)(void *, size_t, int, int, int, off_t)>(kMmap)(addr, len, prot, flags, fd, off);
}
void *w_mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (should_fail(kOpen, "mmap")) return errno = ENOMEM, MAP_FAILED;
  return real<void *(*)(void *, size_t, int, int, int, off_t)>(kMmap64)(addr, len, prot, flags, fd, off);
}

size_t w_fwrite(const void *p, size_t size, size_t n, FILE *f) {
  // Nothing reaches the stream, and its error flag is not set either, because the platform
  // function is not called: the caller learns of the failure from the result and errno.
  if (should_fail(kWrite, "fwrite")) return errno = ENOSPC, 0;
  return real<size_t (*)(const void *, size_t, size_t, FILE *)>(kFwrite)(p, size, n, f);
}
int w_fputs(const char *s, FILE *f) {
  if (should_fail(kWrite, "fputs")) return errno = ENOSPC, EOF;
  return real<int (*)(const char *, FILE *)>(kFputs)(s, f);
}
int w_fputc(int c, FILE *f) {
  if (should_fail(kWrite, "fputc")) return errno = ENOSPC, EOF;
  return real<int (*)(int, FILE *)>(kFputc)(c, f);
}
int w_vfprintf(FILE *f, const char *fmt, va_list ap) {
  // Shares the name "fprintf" with the wrapper below, so both forms look alike in the report.
  if (should_fail(kWrite, "fprintf")) return errno = ENOSPC, -1;
  return real<int (*)(FILE *, const char *, va_list)>(kVfprintf)(f, fmt, ap);
}
int w_fprintf(FILE *f, const char *fmt, ...) {
  if (should_fail(kWrite, "fprintf")) return errno = ENOSPC, -1;
  va_list ap;
  va_start(ap, fmt);
  // Variable arguments cannot be handed on to another variadic function, so this goes through
  // vfprintf. It is the test program's own call, which is not redirected, so it is not counted a
  // second time. g_real[kVfprintf] would not do, as it is filled only when the library imports
  // vfprintf itself.
  const int r = vfprintf(f, fmt, ap);
  va_end(ap);
  return r;
}
int w_fflush(FILE *f) {
  // The data stays in the stream's buffer, so a later flush or close may still write it.
  if (should_fail(kWrite, "fflush")) return errno = ENOSPC, EOF;
  return real<int (*)(FILE *)>(kFflush)(f);
}
ssize_t w_write(int fd, const void *p, size_t n) {
  // Fails as a whole with no byte written; short writes are not simulated.
  if (should_fail(kWrite, "write")) return errno = ENOSPC, -1;
  return real<ssize_t (*)(int, const void *, size_t)>(kWrite)(fd, p, n);
}
ssize_t w_writev(int fd, const struct iovec *iov, int n) {
  if (should_fail(kWrite, "writev")) return errno = ENOSPC, -1;
  return real<ssize_t (*)(int, const struct iovec *, int)>(kWritev)(fd, iov, n);
}

char *w_fgets(char *s, int n, FILE *f) {
  if (should_fail(kRead, "fgets")) return errno = EIO, nullptr;
  return real<char *(*)(char *, int, FILE *)>(kFgets)(s, n, f);
}
ssize_t w_getdelim(char **line, size_t *cap, int delim, FILE *f) {
  // The three functions of the getline family all report as "getline", because glibc's headers may
  // turn a getline call into __getdelim.
  if (should_fail(kRead, "getline")) return errno = EIO, -1;
  return real<ssize_t (*)(char **, size_t *, int, FILE *)>(kGetdelim)(line, cap, delim, f);
}
ssize_t w_getdelim_internal(char **line, size_t *cap, int delim, FILE *f) {
  if (should_fail(kRead, "getline")) return errno = EIO, -1;
  return real<ssize_t (*)(char **, size_t *, int, FILE *)>(kGetdelimInternal)(line, cap, delim, f);
}
ssize_t w_getline(char **line, size_t *cap, FILE *f) {
  if (should_fail(kRead, "getline")) return errno = EIO, -1;
  return real<ssize_t (*)(char **, size_t *, FILE *)>(kGetline)(line, cap, f);
}
size_t w_fread(void *p, size_t size, size_t n, FILE *f) {
  if (should_fail(kRead, "fread")) return errno = EIO, 0;
  return real<size_t (*)(void *, size_t, size_t, FILE *)>(kFread)(p, size, n, f);
}
ssize_t w_read(int fd, void *p, size_t n) {
  if (should_fail(kRead, "read")) return errno = EIO, -1;
  return real<ssize_t (*)(int, void *, size_t)>(kRead)(fd, p, n);
}

// Pairs a symbol name, as it appears in the library's dynamic symbol table, with the function that
// replaces it.
struct Wrapper {
  const char *name;
  void *wrapper;
};
// Indexed by Fn.
const Wrapper kWrappers[kFnCount] = {
    {"malloc", reinterpret_cast<void *>(w_malloc)},
    {"calloc", reinterpret_cast<void *>(w_calloc)},
    {"realloc", reinterpret_cast<void *>(w_realloc)},
    {"posix_memalign", reinterpret_cast<void *>(w_posix_memalign)},
    {"aligned_alloc", reinterpret_cast<void *>(w_aligned_alloc)},
    {"strdup", reinterpret_cast<void *>(w_strdup)},
    {"strndup", reinterpret_cast<void *>(w_strndup)},
    {"reallocarray", reinterpret_cast<void *>(w_reallocarray)},
    {"memalign", reinterpret_cast<void *>(w_memalign)},
    {"valloc", reinterpret_cast<void *>(w_valloc)},
    {"fopen", reinterpret_cast<void *>(w_fopen)},
    {"fopen64", reinterpret_cast<void *>(w_fopen64)},
    {"fdopen", reinterpret_cast<void *>(w_fdopen)},
    {"open", reinterpret_cast<void *>(w_open)},
    {"open64", reinterpret_cast<void *>(w_open64)},
    {"openat", reinterpret_cast<void *>(w_openat)},
    {"creat", reinterpret_cast<void *>(w_creat)},
    {"pipe", reinterpret_cast<void *>(w_pipe)},
    {"socket", reinterpret_cast<void *>(w_socket)},
    {"mmap", reinterpret_cast<void *>(w_mmap)},
    {"mmap64", reinterpret_cast<void *>(w_mmap64)},
    {"fwrite", reinterpret_cast<void *>(w_fwrite)},
    {"fputs", reinterpret_cast<void *>(w_fputs)},
    {"fputc", reinterpret_cast<void *>(w_fputc)},
    {"fprintf", reinterpret_cast<void *>(w_fprintf)},
    {"vfprintf", reinterpret_cast<void *>(w_vfprintf)},
    {"fflush", reinterpret_cast<void *>(w_fflush)},
    {"write", reinterpret_cast<void *>(w_write)},
    {"writev", reinterpret_cast<void *>(w_writev)},
    {"fgets", reinterpret_cast<void *>(w_fgets)},
    {"getdelim", reinterpret_cast<void *>(w_getdelim)},
    {"__getdelim", reinterpret_cast<void *>(w_getdelim_internal)},
    {"getline", reinterpret_cast<void *>(w_getline)},
    {"fread", reinterpret_cast<void *>(w_fread)},
    {"read", reinterpret_cast<void *>(w_read)},
    {"pipe2", reinterpret_cast<void *>(w_pipe2)},
    {"freopen", reinterpret_cast<void *>(w_freopen)},
    {"tmpfile", reinterpret_cast<void *>(w_tmpfile)},
};

// Platform calls that can fail and that a wrapper must stand for when the
// library imports them; unhandled_imports() names those without one.
const char *const kFallible[] = {
    "malloc", "calloc", "realloc", "reallocarray", "posix_memalign", "aligned_alloc", "memalign", "valloc",
    "pvalloc", "strdup", "strndup", "asprintf", "vasprintf", "__asprintf_chk", "__vasprintf_chk", "fopen",
    "fopen64", "freopen", "freopen64", "fdopen", "tmpfile", "tmpfile64", "fmemopen", "open_memstream", "open",
    "open64", "openat", "openat64", "creat", "creat64", "__open_2", "__open64_2", "__openat_2", "pipe", "pipe2",
    "socket", "mmap", "mmap64", "fwrite", "fwrite_unlocked", "fputs", "fputs_unlocked", "fputc",
    "fputc_unlocked", "putc", "putc_unlocked", "puts", "putchar", "printf", "vprintf", "fprintf", "vfprintf",
    "__printf_chk", "__fprintf_chk", "__vfprintf_chk", "dprintf", "vdprintf", "__dprintf_chk", "fflush",
    "fflush_unlocked", "write", "writev", "pwrite", "pwrite64", "__write_chk", "fgets", "fgets_unlocked",
    "__fgets_chk", "getline", "getdelim", "__getdelim", "fread", "fread_unlocked", "__fread_chk", "read",
    "__read_chk", "readv", "pread", "pread64", "fscanf", "__isoc99_fscanf", "fgetc", "getc", "getc_unlocked",
};

// ---- patching the library's table ---------------------------------------------

constinit bool g_patched = false;
// A pointer, so that no constructor has to run before the preinit function uses it. patch_once
// creates the string and it lives until the process ends.
constinit std::string *g_unhandled = nullptr;
// Counts redirected entries, not functions: one function can have several. Zero after patching
// makes patch_once abort.
constinit int g_patched_entries = 0;

// Returns the Fn value for a symbol name, or -1 when no wrapper exists. The whole name must match,
// so "fopen" does not find "fopen64".
int wrapper_of(const char *name) {
  for (int i = 0; i < kFnCount; ++i)
    if (strcmp(kWrappers[i].name, name) == 0) return i;
  return -1;
}

// Asked only about imports that have no wrapper, to tell calls that can fail from the many that do
// not matter here.
bool fallible(const char *name) {
  for (const char *f : kFallible)
    if (strcmp(f, name) == 0) return true;
  return false;
}

#if defined(__x86_64__)
// Common names for the three relocation types that carry the address of an imported function, so
// that patch_relocations needs no code per architecture.
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT, kAbs64 = R_X86_64_64;
#elif defined(__aarch64__)
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT, kAbs64 = R_AARCH64_ABS64;
#else
#error "fault injection knows the relocations of x86-64 and AArch64 only"
#endif

void store_word(uintptr_t where, void *value) {
  const long page = sysconf(_SC_PAGESIZE);
  // mprotect wants a page-aligned address. With 4096-byte pages the mask clears the low 12 bits,
  // so 0x7018 becomes 0x7000.
  const uintptr_t start = where & ~static_cast<uintptr_t>(page - 1);
  // Entries under RELRO are read-only by now; open the page for the store.
  mprotect(reinterpret_cast<void *>(start), static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE);
  *reinterpret_cast<void **>(where) = value;
}

// Walks one relocation table and redirects each entry that refers to a wrapped platform function.
// It runs once for each of the library's two tables, and g_real and g_unhandled carry over between
// the runs.
void patch_relocations(const dl_phdr_info *info, const ElfW(Rela) *rela, size_t bytes, const ElfW(Sym) *symtab,
                       const char *strtab) {
  // The size comes in bytes: at 24 bytes for a 64-bit Rela, 72 bytes are 3 entries.
  for (size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
    const uint32_t type = ELF64_R_TYPE(rela[i].r_info);
    const uint32_t sym = ELF64_R_SYM(rela[i].r_info);
    // Symbol 0 means that the entry names no symbol, as in relocations that only add the load
    // address.
    if (sym == 0 || (type != kJumpSlot && type != kGlobDat && type != kAbs64)) continue;
    if (symtab[sym].st_shndx != SHN_UNDEF) continue;  // the library's own symbol
    const char *name = strtab + symtab[sym].st_name;
    const int fn = wrapper_of(name);
    if (fn < 0) {
      // Names are kept with a blank on each side, so that searching for " read " does not hit
      // "fread" and each name is listed once.
      if (fallible(name) && g_unhandled->find(std::string(" ") + name + " ") == std::string::npos)
        *g_unhandled += std::string(name) + " ";
      continue;
    }
    // Looked up once per function and before the entry changes, because the library may call the
    // wrapper as soon as it is stored. The default search order finds a sanitizer's replacement
    // allocator first, if there is one.
    if (g_real[fn] == nullptr) g_real[fn] = dlsym(RTLD_DEFAULT, name);
    // An unresolved name keeps its entry; a wrapper installed without an address would call null.
    if (g_real[fn] == nullptr) continue;
    // r_offset counts from where the library is loaded, so the load address is added to get the
    // entry in memory.
    const uintptr_t where = info->dlpi_addr + rela[i].r_offset;
    // The PLT slot and the offset-table entry that code loads the
    // function's address from lead to the wrapper from now on. A data word
    // that was initialised with the address (type ABS64) is the library's
    // state: it changes only while it still holds the platform function.
    if (type == kAbs64 && *reinterpret_cast<void **>(where) != g_real[fn]) continue;
    store_word(where, kWrappers[fn].wrapper);
    ++g_patched_entries;
  }
}

// Callback of dl_iterate_phdr: 0 moves on to the next loaded object, and 1 ends the walk once the
// library has been found. The name is searched for as a substring because the loader may report it
// with its full path.
int patch_library(dl_phdr_info *info, size_t, void *) {
  if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "libovracamera_dbg.so") == nullptr) return 0;
  const ElfW(Dyn) *dyn = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
      dyn = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  // Ends the walk with nothing patched, which patch_once then reports and aborts on.
  if (dyn == nullptr) return 1;
  // Zero stands for a tag that does not occur. All tags are collected before any is used, since
  // they may come in any order.
  uintptr_t symtab = 0, strtab = 0, rela = 0, jmprel = 0;
  size_t rela_size = 0, jmprel_size = 0;
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    switch (dyn->d_tag) {
      case DT_SYMTAB: symtab = dyn->d_un.d_ptr; break;
      case DT_STRTAB: strtab = dyn->d_un.d_ptr; break;
      case DT_RELA: rela = dyn->d_un.d_ptr; break;
      case DT_RELASZ: rela_size = dyn->d_un.d_val; break;
      case DT_JMPREL: jmprel = dyn->d_un.d_ptr; break;
      case DT_PLTRELSZ: jmprel_size = dyn->d_un.d_val; break;
      default: break;
    }
  }
  // The dynamic loader relocates these addresses in place on most targets;
  // an address below the load address is still an offset.
  auto fix = [&](uintptr_t p) { return p != 0 && p < info->dlpi_addr ? p + info->dlpi_addr : p; };
  // With a load address of 0x70000000, a value of 0x540 becomes 0x70000540, while 0x70000540 is
  // kept as it is.
  const auto *syms = reinterpret_cast<const ElfW(Sym) *>(fix(symtab));
  const auto *strs = reinterpret_cast<const char *>(fix(strtab));
  // The library's function addresses are spread over two tables: this one holds offset-table
  // entries and data words, the one below the PLT slots. Either may be absent.
  if (rela != 0) patch_relocations(info, reinterpret_cast<const ElfW(Rela) *>(fix(rela)), rela_size, syms, strs);
  if (jmprel != 0)
    patch_relocations(info, reinterpret_cast<const ElfW(Rela) *>(fix(jmprel)), jmprel_size, syms, strs);
  return 1;
}

// Patches on the first call and does nothing afterwards. The flag is a plain bool, so the first
// call must not race with another one.
void patch_once() {
  if (g_patched) return;
  g_patched = true;
  // Has to exist before the walk, which appends to it. The leading blank lets the first name match
  // the " name " search as well.
  g_unhandled = new std::string(" ");
  dl_iterate_phdr(patch_library, nullptr);
  // Without a redirected entry every run would count 0 calls, and for_every_n would pass without
  // having failed anything.
  if (g_patched_entries == 0) {
    fprintf(stderr, "fault injection: no entry of libovracamera_dbg.so could be redirected\n");
    abort();
  }
}

}  // namespace

// Starts a new count in which call n fails, or none for n = 0. The mask is cleared first and set
// last, so that calls from other threads are not counted while the counter and the target change.
void arm(unsigned kinds, long n) {
  patch_once();
  g_kinds.store(0);
  g_calls.store(0);
  g_failed.store(nullptr);
  g_target.store(n);
  g_kinds.store(kinds);
}

// Stops counting and failing but keeps the count and the name, so both can still be read. The
// wrappers stay installed and simply forward.
void disarm() { g_kinds.store(0); }
long calls() { return g_calls.load(); }
std::string failed_call() {
  const char *f = g_failed.load();
  return f ? f : "";
}

// Lists the fallible imports that have no wrapper, each followed by a blank, for example "pread
// readv ". The result is empty when all are covered; substr drops the leading blank that
// patch_once put there.
std::string unhandled_imports() {
  patch_once();
  return g_unhandled->substr(1);
}

void arm_from_env() {
  const char *kinds = getenv("OVRA_FAULT_KINDS");
  const char *n = getenv("OVRA_FAULT_N");
  // Without the variables all kinds are armed and no call fails. Base 0 lets the mask be written
  // in decimal or as hex with 0x.
  arm(kinds ? static_cast<unsigned>(strtoul(kinds, nullptr, 0)) : kAll, n ? strtol(n, nullptr, 10) : 0);
}

namespace {

// With OVRA_FAULT_AT_LOAD set, the program arms before the library's
// constructor runs: a program's preinit functions run once every object is
// relocated and before any library initialiser.
// The C library's environment is not set up yet: read the one passed in.
void arm_at_load(int, char **, char **envp) {
  bool at_load = false;
  // The 19 characters include the equals sign, so only this exact name matches. The value is not
  // looked at: even an empty one arms.
  for (char **e = envp; e != nullptr && *e != nullptr; ++e) at_load |= strncmp(*e, "OVRA_FAULT_AT_LOAD=", 19) == 0;
  if (!at_load) return;
  const char *kinds = nullptr;
  const char *n = nullptr;
  // envp cannot be null here, because the loop above found an entry in it.
  for (char **e = envp; *e != nullptr; ++e) {
    if (strncmp(*e, "OVRA_FAULT_KINDS=", 17) == 0) kinds = *e + 17;
    if (strncmp(*e, "OVRA_FAULT_N=", 13) == 0) n = *e + 13;
  }
  // Applies the same defaults as arm_from_env: all kinds, and only counting.
  arm(kinds ? static_cast<unsigned>(strtoul(kinds, nullptr, 0)) : kAll, n ? strtol(n, nullptr, 10) : 0);
}
// Nothing refers to this pointer, so the attribute keeps it from being dropped. The loader honours
// a preinit array only in the executable itself, so this code has to be linked into the test
// program and not into a shared library.
[[gnu::used, gnu::section(".preinit_array")]] void (*const g_preinit)(int, char **, char **) = arm_at_load;

}  // namespace

// Prints a line such as "fault-report calls=4 failed=fopen", which run_once reads back with
// sscanf. Disarming first lets the library calls that follow, at exit for instance, go through
// unharmed.
void report() {
  const long c = calls();
  const std::string f = failed_call();
  disarm();
  printf("fault-report calls=%ld failed=%s\n", c, f.empty() ? "-" : f.c_str());
  // Pushes the line out at once, so it is not lost if the process ends without flushing its
  // streams.
  fflush(stdout);
}

}  // namespace ovra::faults
