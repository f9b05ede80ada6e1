// The symbol of an address as dladdr names it, from a sorted copy of the
// module's dynamic symbols (symbols.h).
#include "backtrace/symbols.h"

#include <elf.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "backtrace/loader.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace ovra::backtrace {
namespace {

// One symbol that dladdr may name: exported (global or weak, not hidden),
// not thread-local, with a value, not absolute.
struct Sym {
  uintptr_t begin;  // load address
  uintptr_t size;
  uint32_t order;   // its place in the module's table: the first one wins a tie
  const char *name;
};

struct ModuleIndex {
  uintptr_t base = 0;  // dlpi_addr
  const char *fname = nullptr;
  uintptr_t lo = 0, hi = 0;  // the span of its loaded segments
  const ElfW(Phdr) *phdr = nullptr;
  int phnum = 0;
  Sym *syms = nullptr;
  size_t count = 0;
  uintptr_t max_size = 0;
};

constexpr size_t kModules = 64;
// Guards the indexes. Only tried: a print that finds it busy asks dladdr.
// Held across fork by the handlers, so that a child never copies an index
// half built. Never held across dladdr: dladdr waits for the loader's lock,
// which a dlopen holds while it allocates (in a process traced whole,
// through the tracker, whose list locks a fork may hold while its handlers
// wait for this one).
constinit pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit ModuleIndex g_modules[kModules] = {};
constinit size_t g_module_count = 0;
constinit uint64_t g_adds = 0, g_subs = 0;
constinit bool g_valid = false;

void before_fork() { pthread_mutex_lock(&g_mutex); }
void after_fork() { pthread_mutex_unlock(&g_mutex); }
// Held across loader walks: taken at fork before the locks the loader
// itself can wait for.
constinit ovra::platform::ForkHandlers g_fork_handlers{before_fork, after_fork, after_fork,
                                                       ovra::platform::kForkAroundLoader};

void drop_all() {
  for (size_t i = 0; i < g_module_count; ++i) ovra::sys::free(g_modules[i].syms);
  g_module_count = 0;
}

// The number of entries of the dynamic symbol table, from its hash table.
size_t symbol_count(const ElfW(Word) *sysv_hash, const uint32_t *gnu_hash) {
  if (sysv_hash != nullptr) return sysv_hash[1];  // nchain
  if (gnu_hash == nullptr) return 0;
  const uint32_t nbuckets = gnu_hash[0], symoffset = gnu_hash[1], bloom_size = gnu_hash[2];
  const uint32_t *buckets = gnu_hash + 4 + bloom_size * (sizeof(ElfW(Addr)) / 4);
  const uint32_t *chain = buckets + nbuckets;
  uint32_t last = 0;
  for (uint32_t b = 0; b < nbuckets; ++b)
    if (buckets[b] > last) last = buckets[b];
  if (last < symoffset) return symoffset;
  while ((chain[last - symoffset] & 1) == 0) ++last;
  return last + 1;
}

// The loader relocates the dynamic section's addresses in place on most
// targets; one below the load address is still an offset.
uintptr_t fix(uintptr_t p, uintptr_t base) { return p != 0 && p < base ? p + base : p; }

bool build(const dl_phdr_info *info, ModuleIndex *m) {
  const ElfW(Dyn) *dyn = nullptr;
  m->lo = UINTPTR_MAX;
  m->hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + ph.p_vaddr);
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t b = info->dlpi_addr + ph.p_vaddr;
    if (b < m->lo) m->lo = b;
    if (b + ph.p_memsz > m->hi) m->hi = b + ph.p_memsz;
  }
  m->base = info->dlpi_addr;
  m->fname = info->dlpi_name;
#if defined(__GLIBC__)
  // The program's own name is empty in the list; dladdr names it by the
  // name it was started with, as the C library keeps it.
  if (m->fname == nullptr || m->fname[0] == '\0') m->fname = program_invocation_name;
#endif
  m->phdr = info->dlpi_phdr;
  m->phnum = info->dlpi_phnum;
  m->syms = nullptr;
  m->count = 0;
  m->max_size = 0;
  if (dyn == nullptr) return true;  // no symbols: dladdr names none
  const ElfW(Sym) *symtab = nullptr;
  const char *strtab = nullptr;
  const ElfW(Word) *sysv_hash = nullptr;
  const uint32_t *gnu_hash = nullptr;
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    const uintptr_t p = fix(dyn->d_un.d_ptr, info->dlpi_addr);
    if (dyn->d_tag == DT_SYMTAB) symtab = reinterpret_cast<const ElfW(Sym) *>(p);
    if (dyn->d_tag == DT_STRTAB) strtab = reinterpret_cast<const char *>(p);
    if (dyn->d_tag == DT_HASH) sysv_hash = reinterpret_cast<const ElfW(Word) *>(p);
    if (dyn->d_tag == DT_GNU_HASH) gnu_hash = reinterpret_cast<const uint32_t *>(p);
  }
  if (symtab == nullptr || strtab == nullptr) return true;
  const size_t n = symbol_count(sysv_hash, gnu_hash);
  if (n == 0) return true;
  m->syms = static_cast<Sym *>(ovra::sys::malloc(n * sizeof(Sym)));
  if (m->syms == nullptr) return false;
  for (size_t i = 0; i < n; ++i) {
    const ElfW(Sym) &s = symtab[i];
    const unsigned bind = ELF64_ST_BIND(s.st_info), type = ELF64_ST_TYPE(s.st_info);
    const unsigned visibility = ELF64_ST_VISIBILITY(s.st_other);
    // Every binding but local, as dladdr: the unique symbols of template
    // statics (STB_GNU_UNIQUE) among them.
    if (bind == STB_LOCAL || visibility == STV_HIDDEN || visibility == STV_INTERNAL ||
        type == STT_TLS || s.st_value == 0 || s.st_shndx == SHN_ABS)
      continue;
    // A program's undefined symbol with a value is its stub of a function
    // whose address it takes: dladdr names it too, as a point.
    const uintptr_t size = s.st_shndx == SHN_UNDEF ? 0 : s.st_size;
    m->syms[m->count++] = {info->dlpi_addr + s.st_value, size, static_cast<uint32_t>(i), strtab + s.st_name};
    if (size > m->max_size) m->max_size = size;
  }
  // By address, then by place in the table (std::sort is all inline: no
  // C++ runtime, and no allocation).
  std::sort(m->syms, m->syms + m->count,
            [](const Sym &a, const Sym &b) { return a.begin < b.begin || (a.begin == b.begin && a.order < b.order); });
  return true;
}

bool holds(const ModuleIndex &m, uintptr_t addr) {
  if (addr < m.lo || addr >= m.hi) return false;
  for (int i = 0; i < m.phnum; ++i) {
    const ElfW(Phdr) &ph = m.phdr[i];
    if (ph.p_type == PT_LOAD && addr - (m.base + ph.p_vaddr) < ph.p_memsz) return true;
  }
  return false;
}

struct Search {
  uintptr_t addr;
  ModuleIndex *found;
  bool failed;
};

int find_module(dl_phdr_info *info, size_t, void *data) {
  auto *s = static_cast<Search *>(data);
  ModuleIndex probe;
  probe.base = info->dlpi_addr;
  probe.phdr = info->dlpi_phdr;
  probe.phnum = info->dlpi_phnum;
  probe.lo = 0;
  probe.hi = UINTPTR_MAX;
  if (!holds(probe, s->addr)) return 0;
  if (g_module_count == kModules) {
    s->failed = true;
    return 1;
  }
  ModuleIndex &m = g_modules[g_module_count];
  if (!build(info, &m)) {
    s->failed = true;
    return 1;
  }
  ++g_module_count;
  s->found = &m;
  return 1;
}

// What dladdr names: of the symbols whose range holds addr (or that stand
// at addr itself, for one of no size), the one of the highest address,
// and of those the first in the table.
const char *name_in(const ModuleIndex &m, uintptr_t addr) {
  size_t lo = 0, hi = m.count;
  while (lo < hi) {  // the first symbol above addr
    const size_t mid = lo + (hi - lo) / 2;
    if (m.syms[mid].begin <= addr)
      lo = mid + 1;
    else
      hi = mid;
  }
  const Sym *best = nullptr;
  for (size_t i = lo; i-- > 0;) {
    const Sym &s = m.syms[i];
    if (best != nullptr && s.begin != best->begin) break;
    if (best == nullptr && addr - s.begin >= m.max_size && addr != s.begin) break;
    const bool match = s.size == 0 ? addr == s.begin : addr - s.begin < s.size;
    if (match) best = &s;  // walking down: the earlier in the table, the later it is met
  }
  return best != nullptr ? best->name : nullptr;
}

}  // namespace

bool find_symbol(uint64_t addr, bool counts_known, uint64_t adds, uint64_t subs, Dl_info *info) {
  if (counts_known) {
    ovra::platform::register_fork_handlers_once<g_fork_handlers>();
    if (pthread_mutex_trylock(&g_mutex) == 0) {
      if (!g_valid || g_adds != adds || g_subs != subs) {
        drop_all();
        g_adds = adds;
        g_subs = subs;
        g_valid = true;
      }
      const uintptr_t a = static_cast<uintptr_t>(addr);
      ModuleIndex *m = nullptr;
      for (size_t i = 0; i < g_module_count && m == nullptr; ++i)
        if (holds(g_modules[i], a)) m = &g_modules[i];
      bool known = m != nullptr;
      if (!known) {
        Search s{a, nullptr, false};
        // Through the loader's gate; when the list cannot be read now, or
        // holds no module for addr, dladdr answers.
        known = loader::iterate(find_module, &s) && !s.failed && s.found != nullptr;
        m = s.found;
      }
      if (known) {
        info->dli_fname = m->fname;
        info->dli_sname = name_in(*m, a);
      }
      pthread_mutex_unlock(&g_mutex);
      if (known) return true;
    }
  }
  return dladdr(reinterpret_cast<void *>(addr), info) != 0;
}

}  // namespace ovra::backtrace
