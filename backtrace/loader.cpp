#include "backtrace/loader.h"

#include <elf.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <string.h>

#include <atomic>

namespace ovra::backtrace::loader {
namespace {

// ---- fork gate ---------------------------------------------------------------

constinit std::atomic<uint32_t> g_users{0};
constinit std::atomic<bool> g_fork_pending{false};
constinit pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

void before_fork() {
  g_fork_pending.store(true, std::memory_order_seq_cst);
  while (g_users.load(std::memory_order_seq_cst) != 0) sched_yield();
}
void after_fork() { g_fork_pending.store(false, std::memory_order_seq_cst); }
void register_fork_handlers() { pthread_atfork(before_fork, after_fork, after_fork); }

int read_subs(struct dl_phdr_info *info, size_t size, void *data) {
  if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
    *static_cast<uint64_t *>(data) = info->dlpi_subs;
  return 1;  // the first module is enough: the counters are global
}

// ---- resident modules ----------------------------------------------------------
//
// Worked out once, from the module list: the main program (always listed
// first) and the closure of its DT_NEEDED entries, matched by soname or file
// name. A name that matches no module, or more than one (a second copy in
// another namespace), adds nothing: only what is certain counts.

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
};

// Used only by the one thread that builds the table.
constinit Module g_modules[kMaxModules];
constinit uint32_t g_module_count = 0;

struct Range {
  uint64_t lo, hi;
};
constinit Range g_ranges[kMaxModules];
constinit uint32_t g_range_count = 0;

enum : int { kUnknown, kBuilding, kBuilt };
constinit std::atomic<int> g_state{kUnknown};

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
  pthread_once(&g_fork_once, register_fork_handlers);
  g_users.fetch_add(1, std::memory_order_seq_cst);
  const bool open = !g_fork_pending.load(std::memory_order_seq_cst);
  if (open) dl_iterate_phdr(cb, data);
  g_users.fetch_sub(1, std::memory_order_seq_cst);
  return open;
}

uint64_t unload_count() {
  uint64_t subs = ~uint64_t{0};
  iterate(read_subs, &subs);
  return subs;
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
