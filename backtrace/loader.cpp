#include "backtrace/loader.h"

#include <elf.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <string.h>
#include <sys/auxv.h>

#include <atomic>

#include "backtrace/fast_capture.h"
#include "backtrace/module_history.h"
#include "platform/platform.h"

namespace ovra::backtrace::loader {
namespace {

// ---- the loader's own state --------------------------------------------------
//
// dl_iterate_phdr holds the loader's list lock, and so do dlopen while it
// puts a module on the list and dlclose while it takes modules off. The C
// library resets its other loader lock in a forked child, not this one. Two
// things tell whether a fork may have copied it held:
// - the lock itself. It is found once, from inside a dl_iterate_phdr
//   callback: the one recursive mutex in the loader's writable data that this
//   thread holds once, and no longer holds after the call. Where it cannot
//   be found for sure (another C library, another layout) only the second
//   sign is used;
// - the loader's record for debuggers: r_state leaves RT_CONSISTENT before a
//   dlclose takes modules off the list and after a dlopen has put the first
//   new one on it, until the change is done. The record is found through the
//   main program's DT_DEBUG entry, which the loader fills at start: a copy of
//   _r_debug made by a copy relocation in the program would not follow the
//   loader's changes.

constinit const r_debug g_no_debug{};  // stands for "the program has no record"
constexpr const r_debug *kNoDebug = &g_no_debug;
constinit std::atomic<const r_debug *> g_debug{nullptr};  // null: not looked up yet

const r_debug *find_debug() {
  const auto *phdr = reinterpret_cast<const ElfW(Phdr) *>(getauxval(AT_PHDR));
  const unsigned long count = getauxval(AT_PHNUM);
  if (phdr == nullptr) return kNoDebug;
  uint64_t bias = 0;
  const ElfW(Phdr) *dynamic = nullptr;
  for (unsigned long i = 0; i < count; ++i) {
    if (phdr[i].p_type == PT_PHDR) bias = reinterpret_cast<uint64_t>(phdr) - phdr[i].p_vaddr;
    if (phdr[i].p_type == PT_DYNAMIC) dynamic = &phdr[i];
  }
  if (dynamic == nullptr) return kNoDebug;
  const auto *dyn = reinterpret_cast<const ElfW(Dyn) *>(bias + dynamic->p_vaddr);
  const uint64_t n = dynamic->p_memsz / sizeof(ElfW(Dyn));
  for (uint64_t i = 0; i < n && dyn[i].d_tag != DT_NULL; ++i)
    if (dyn[i].d_tag == DT_DEBUG && dyn[i].d_un.d_ptr != 0) return reinterpret_cast<const r_debug *>(dyn[i].d_un.d_ptr);
  return kNoDebug;
}

const r_debug *debug_record() {
  const r_debug *debug = g_debug.load(std::memory_order_acquire);
  if (debug == nullptr) {
    debug = find_debug();
    g_debug.store(debug, std::memory_order_release);
  }
  return debug;
}

// True when some module list may be being changed right now. A program
// without the record (no DT_DEBUG) is taken as never changing its list.
bool list_changing() {
  const r_debug *debug = debug_record();
  if (debug == kNoDebug) return false;
  const volatile r_debug *d = debug;
  if (d->r_state != r_debug::RT_CONSISTENT) return true;
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 35)
  // Version 2 records chain one record per further namespace (dlmopen).
  if (d->r_version >= 2) {
    const volatile r_debug_extended *e = reinterpret_cast<const volatile r_debug_extended *>(debug)->r_next;
    for (int i = 0; e != nullptr && i < 64; ++i, e = e->r_next)
      if (e->base.r_state != r_debug::RT_CONSISTENT) return true;
  }
#endif
  return false;
}

#if defined(__GLIBC__)
constinit std::atomic<const pthread_mutex_t *> g_list_lock{nullptr};
constinit std::atomic<bool> g_list_lock_sought{false};

struct LockSearch {
  uint64_t inside;  // an address in the loader's data (its debugger record)
  pid_t tid;
  // Recursive mutexes of the loader this thread holds once inside the
  // call: the list lock, and any loader lock the caller already held (a
  // constructor run by dlopen holds the loader's main lock).
  static constexpr int kMax = 4;
  const pthread_mutex_t *found[kMax];
  int hits;
};

// Reads the loader's own data, which no sanitizer knows about.
__attribute__((no_sanitize("address", "thread"))) bool held_once_by(const pthread_mutex_t *m, pid_t tid) {
  const volatile auto *d = &m->__data;
  return d->__owner == tid && d->__count == 1 && d->__lock != 0 && (d->__kind & 0x7f) == PTHREAD_MUTEX_RECURSIVE_NP;
}
// Held, or being taken or given back: the lock word is set before the owner
// is written and cleared after the owner is.
__attribute__((no_sanitize("address", "thread"))) bool owned(const pthread_mutex_t *m) {
  const volatile auto *d = &m->__data;
  return d->__lock != 0 || d->__owner != 0;
}

int find_list_lock(struct dl_phdr_info *info, size_t, void *data) {
  auto *s = static_cast<LockSearch *>(data);
  bool loader = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    const uint64_t lo = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && s->inside >= lo && s->inside < lo + ph.p_memsz) loader = true;
  }
  if (!loader) return 0;
  constexpr uint64_t kAlign = alignof(pthread_mutex_t);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) continue;
    const uint64_t lo = (info->dlpi_addr + ph.p_vaddr + kAlign - 1) & ~(kAlign - 1);
    const uint64_t hi = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
    for (uint64_t at = lo; at + sizeof(pthread_mutex_t) <= hi; at += kAlign) {
      const auto *m = reinterpret_cast<const pthread_mutex_t *>(at);
      if (held_once_by(m, s->tid)) {
        if (s->hits < LockSearch::kMax) s->found[s->hits] = m;
        ++s->hits;
      }
    }
  }
  return 1;
}

// Called inside the fork gate; looks once per process.
void seek_list_lock() {
  if (g_list_lock_sought.load(std::memory_order_relaxed)) return;
  if (g_list_lock_sought.exchange(true, std::memory_order_acq_rel)) return;
  const r_debug *debug = debug_record();
  if (debug == kNoDebug) return;
  LockSearch s{reinterpret_cast<uint64_t>(debug), gettid(), {}, 0};
  dl_iterate_phdr(find_list_lock, &s);
  if (s.hits > LockSearch::kMax) return;
  // The list lock is the one given back when dl_iterate_phdr returned.
  const pthread_mutex_t *lock = nullptr;
  int released = 0;
  for (int i = 0; i < s.hits; ++i) {
    if (!held_once_by(s.found[i], s.tid)) {
      lock = s.found[i];
      ++released;
    }
  }
  if (released == 1) g_list_lock.store(lock, std::memory_order_release);
}

// Whether the list lock is held by some thread, as far as can be told.
bool list_lock_held() {
  const pthread_mutex_t *lock = g_list_lock.load(std::memory_order_acquire);
  return lock != nullptr && owned(lock);
}
#else
void seek_list_lock() {}
bool list_lock_held() { return false; }
#endif

// ---- fork gate ---------------------------------------------------------------
//
// g_users counts the threads from just before their check of
// g_fork_pending to the end of their dl_iterate_phdr call. A thread that
// arrives after the handler has stopped waiting is counted for a moment (it
// sees the pending fork and leaves at once), and the fork may copy that
// count: the child, where that thread does not exist, starts again from 0.

constinit std::atomic<uint32_t> g_users{0};
constinit std::atomic<uint32_t> g_fork_pending{0};  // forks being taken, by any thread
// Set in a child forked while the list lock was held or a module list was
// being changed: the lock may be held by a thread the child does not have,
// for ever.
constinit std::atomic<bool> g_loader_held{false};

enum : int { kUnknown, kBuilding, kBuilt };
constinit std::atomic<int> g_state{kUnknown};  // of the resident-module table

void before_fork() {
  g_fork_pending.fetch_add(1, std::memory_order_seq_cst);
  while (g_users.load(std::memory_order_seq_cst) != 0) sched_yield();
}
void after_fork_in_parent() { g_fork_pending.fetch_sub(1, std::memory_order_seq_cst); }
void after_fork_in_child() {
  // Only the forking thread exists here, and it is not inside iterate().
  g_users.store(0, std::memory_order_relaxed);
  if (list_lock_held() || list_changing()) g_loader_held.store(true, std::memory_order_relaxed);
  // A table being built by another thread would never be finished.
  int building = kBuilding;
  g_state.compare_exchange_strong(building, kUnknown, std::memory_order_relaxed);
  fast::after_fork_in_child();
  history::after_fork_in_child();
  g_fork_pending.store(0, std::memory_order_seq_cst);
}
// Waits for the threads inside the loader before any lock they could be
// waiting for through it is taken.
constinit ovra::platform::ForkHandlers g_fork_handlers{before_fork, after_fork_in_parent, after_fork_in_child,
                                                       ovra::platform::kForkAroundLoader};

struct SubsRead {
  uint64_t subs;
  bool history;  // the module history is being brought up to date in this walk
};

int read_subs(struct dl_phdr_info *info, size_t size, void *data) {
  auto *r = static_cast<SubsRead *>(data);
  if (r->history) {
    history::add(info);
    return 0;
  }
  if (size < offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) return 1;
  r->subs = info->dlpi_subs;
  // The counters are global: the first module is enough, unless the list
  // has changed since the history last saw it, which then sees the rest.
  if (!history::begin(info->dlpi_adds, info->dlpi_subs)) return 1;
  r->history = true;
  history::add(info);
  return 0;
}

// ---- resident modules ----------------------------------------------------------
//
// Worked out once, from the module list: the main program (always listed
// first), every module flagged DF_1_NODELETE (which the loader never
// unloads: the preload is linked so), and the closure of their DT_NEEDED
// entries, matched by soname or file name. A name that matches no module,
// or more than one (a second copy in another namespace), adds nothing: only
// what is certain counts.

constexpr uint32_t kMaxModules = 512;

struct Module {
  uint64_t lo, hi;  // extent of the loadable segments
  const char *name;
  const char *soname;
  const char *strtab;
  uint64_t strsz;
  const ElfW(Dyn) *dyn;
  uint64_t dyn_count;
  bool resident;
  bool expanded;
  bool nodelete;
};

// Used only by the one thread that builds the table.
constinit Module g_modules[kMaxModules] = {};
constinit uint32_t g_module_count = 0;

struct Range {
  uint64_t lo, hi;
};
constinit Range g_ranges[kMaxModules] = {};
constinit uint32_t g_range_count = 0;

// A dynamic-section address as a pointer into the module: the loader
// relocates some of these entries in place, others stay module-relative.
const char *in_module(const Module &m, uint64_t base, uint64_t v) {
  if (v >= m.lo && v < m.hi) return reinterpret_cast<const char *>(v);
  if (base + v >= m.lo && base + v < m.hi && base + v >= v) return reinterpret_cast<const char *>(base + v);
  return nullptr;
}

// A NUL-terminated string at offset off of the module's string table.
const char *string_at(const Module &m, uint64_t off) {
  if (m.strtab == nullptr || off >= m.strsz) return nullptr;
  if (memchr(m.strtab + off, '\0', m.strsz - off) == nullptr) return nullptr;
  return m.strtab + off;
}

int collect(struct dl_phdr_info *info, size_t, void *) {
  if (g_module_count >= kMaxModules) return 1;
  Module m{};
  m.lo = ~uint64_t{0};
  const ElfW(Phdr) *dynamic = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      const uint64_t lo = info->dlpi_addr + ph.p_vaddr;
      const uint64_t hi = lo + ph.p_memsz;
      if (lo < m.lo) m.lo = lo;
      if (hi > m.hi) m.hi = hi;
    } else if (ph.p_type == PT_DYNAMIC) {
      dynamic = &ph;
    }
  }
  if (m.lo >= m.hi) m.lo = m.hi = 0;
  m.name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (dynamic != nullptr) {
    const uint64_t at = info->dlpi_addr + dynamic->p_vaddr;
    if (at >= m.lo && at + dynamic->p_memsz <= m.hi && (at & 7) == 0) {
      m.dyn = reinterpret_cast<const ElfW(Dyn) *>(at);
      m.dyn_count = dynamic->p_memsz / sizeof(ElfW(Dyn));
    }
  }
  uint64_t soname = ~uint64_t{0};
  for (uint64_t i = 0; i < m.dyn_count && m.dyn[i].d_tag != DT_NULL; ++i) {
    switch (m.dyn[i].d_tag) {
      case DT_STRTAB: m.strtab = in_module(m, info->dlpi_addr, m.dyn[i].d_un.d_ptr); break;
      case DT_STRSZ: m.strsz = m.dyn[i].d_un.d_val; break;
      case DT_SONAME: soname = m.dyn[i].d_un.d_val; break;
      case DT_FLAGS_1: m.nodelete = (m.dyn[i].d_un.d_val & DF_1_NODELETE) != 0; break;
      default: break;
    }
  }
  if (m.strtab != nullptr && m.strsz > static_cast<uint64_t>(m.hi - reinterpret_cast<uint64_t>(m.strtab)))
    m.strtab = nullptr;  // a table that runs past the module
  if (soname != ~uint64_t{0}) m.soname = string_at(m, soname);
  g_modules[g_module_count++] = m;
  return 0;
}

const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

bool matches(const Module &m, const char *needed) {
  if (m.soname != nullptr && strcmp(m.soname, needed) == 0) return true;
  if (strchr(needed, '/') != nullptr) return strcmp(m.name, needed) == 0;
  return m.name[0] != '\0' && strcmp(base_name(m.name), needed) == 0;
}

void mark_needed_of(const Module &m) {
  for (uint64_t i = 0; i < m.dyn_count && m.dyn[i].d_tag != DT_NULL; ++i) {
    if (m.dyn[i].d_tag != DT_NEEDED) continue;
    const char *needed = string_at(m, m.dyn[i].d_un.d_val);
    if (needed == nullptr) continue;
    uint32_t found = kMaxModules, hits = 0;
    for (uint32_t j = 1; j < g_module_count; ++j) {
      if (matches(g_modules[j], needed)) {
        found = j;
        ++hits;
      }
    }
    if (hits == 1) g_modules[found].resident = true;
  }
}

bool build() {
  g_module_count = 0;
  if (!iterate(collect, nullptr) || g_module_count == 0) return false;
  g_modules[0].resident = true;  // the main program
  for (uint32_t i = 1; i < g_module_count; ++i)
    if (g_modules[i].nodelete) g_modules[i].resident = true;
  for (bool grew = true; grew;) {
    grew = false;
    for (uint32_t i = 0; i < g_module_count; ++i) {
      Module &m = g_modules[i];
      if (m.resident && !m.expanded) {
        m.expanded = true;
        mark_needed_of(m);
        grew = true;
      }
    }
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < g_module_count; ++i)
    if (g_modules[i].resident && g_modules[i].lo < g_modules[i].hi) g_ranges[n++] = {g_modules[i].lo, g_modules[i].hi};
  g_range_count = n;
  return true;
}

}  // namespace

bool iterate(int (*cb)(struct dl_phdr_info *, size_t, void *), void *data) {
  ovra::platform::register_fork_handlers_once<g_fork_handlers>();
  g_users.fetch_add(1, std::memory_order_seq_cst);
  // The list is read only after this thread is counted: a fork either waits
  // for the call or is seen pending here.
  const bool open = g_fork_pending.load(std::memory_order_seq_cst) == 0 &&
                    !g_loader_held.load(std::memory_order_relaxed) && !list_changing();
  if (open) {
    seek_list_lock();
    dl_iterate_phdr(cb, data);
  }
  g_users.fetch_sub(1, std::memory_order_seq_cst);
  return open;
}

int no_module(struct dl_phdr_info *, size_t, void *) { return 1; }

void prepare() { iterate(no_module, nullptr); }

uint64_t unload_count() {
  SubsRead r{~uint64_t{0}, false};
  iterate(read_subs, &r);
  if (r.history) history::end();
  return r.subs;
}

Residence residence_if_known(uint64_t pc) {
  if (g_state.load(std::memory_order_acquire) != kBuilt) return Residence::unknown;
  for (uint32_t i = 0; i < g_range_count; ++i)
    if (pc >= g_ranges[i].lo && pc < g_ranges[i].hi) return Residence::resident;
  return Residence::transient;
}

Residence residence(uint64_t pc) {
  int state = g_state.load(std::memory_order_acquire);
  if (state == kUnknown) {
    if (!g_state.compare_exchange_strong(state, kBuilding, std::memory_order_acquire)) return Residence::unknown;
    const bool built = build();
    g_state.store(built ? kBuilt : kUnknown, std::memory_order_release);
    if (!built) return Residence::unknown;
  } else if (state != kBuilt) {
    return Residence::unknown;  // another thread is building the table
  }
  for (uint32_t i = 0; i < g_range_count; ++i)
    if (pc >= g_ranges[i].lo && pc < g_ranges[i].hi) return Residence::resident;
  return Residence::transient;
}

}  // namespace ovra::backtrace::loader
