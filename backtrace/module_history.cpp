#include "backtrace/module_history.h"

#include <elf.h>
#include <string.h>
#include <sys/auxv.h>

#include <atomic>

#include "backtrace/loader.h"
#include "debug/log.h"

namespace ovra::backtrace::history {
namespace {

constexpr uint32_t kEntries = 256;
constexpr uint32_t kPathBytes = 16384;
constexpr uint32_t kMaxBuildId = 32;
// The line number the history's lines carry (beside print_backtrace's 109).
constexpr int kLine = 110;

struct Entry {
  uint64_t start;  // executable segment, its start rounded down to the page as the maps file shows it
  uint64_t end;
  uint32_t path;  // offset into g_paths, NUL-terminated there
  uint8_t build_id_size;
  uint8_t build_id[kMaxBuildId];
};

// Written only by the walk that holds g_busy; g_count is stored after an
// entry is whole, so a reader sees only whole entries.
constinit Entry g_entries[kEntries] = {};
constinit char g_paths[kPathBytes] = {};
constinit uint32_t g_path_used = 0;
constinit std::atomic<uint32_t> g_count{0};
constinit std::atomic<uint32_t> g_dropped{0};  // modules that found the table or the pool full
constinit std::atomic<bool> g_busy{false};
// The loader's counts the history was last brought up to date under;
// ~0 for never. Read without the flag: a stale pair only costs a walk.
constinit std::atomic<uint64_t> g_adds{~uint64_t{0}};
constinit std::atomic<uint64_t> g_subs{~uint64_t{0}};
// The walk under way: its counts, stored as seen when it ends.
constinit uint64_t g_walk_adds = 0;
constinit uint64_t g_walk_subs = 0;

uint64_t page_size() {
  const unsigned long p = getauxval(AT_PAGESZ);
  return p != 0 ? p : 4096;
}

// The GNU build id in the module's notes, which lie in its loaded image.
uint8_t build_id_of(const struct dl_phdr_info *info, uint8_t *out) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    // Only notes inside a loaded segment are read: anything else may not
    // be mapped.
    bool mapped = false;
    for (ElfW(Half) k = 0; k < info->dlpi_phnum; ++k) {
      const ElfW(Phdr) &load = info->dlpi_phdr[k];
      if (load.p_type == PT_LOAD && ph.p_vaddr >= load.p_vaddr && ph.p_vaddr + ph.p_filesz <= load.p_vaddr + load.p_filesz)
        mapped = true;
    }
    if (!mapped) continue;
    const auto *p = reinterpret_cast<const uint8_t *>(info->dlpi_addr + ph.p_vaddr);
    const uint8_t *end = p + ph.p_filesz;
    while (end - p >= static_cast<ptrdiff_t>(sizeof(ElfW(Nhdr)))) {
      ElfW(Nhdr) n;
      memcpy(&n, p, sizeof n);
      const uint64_t name = (n.n_namesz + 3ull) & ~3ull, desc = (n.n_descsz + 3ull) & ~3ull;
      const uint8_t *body = p + sizeof n;
      if (static_cast<uint64_t>(end - body) < name + desc) break;
      if (n.n_type == NT_GNU_BUILD_ID && n.n_namesz == 4 && memcmp(body, "GNU", 4) == 0 && n.n_descsz > 0 &&
          n.n_descsz <= kMaxBuildId) {
        memcpy(out, body + name, n.n_descsz);
        return static_cast<uint8_t>(n.n_descsz);
      }
      p = body + name + desc;
    }
  }
  return 0;
}

// The module's executable segment as the maps file shows it; false when it
// has none.
bool exec_range(const struct dl_phdr_info *info, uint64_t *start, uint64_t *end) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || ph.p_memsz == 0) continue;
    *start = (info->dlpi_addr + ph.p_vaddr) & ~(page_size() - 1);
    *end = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
    return true;
  }
  return false;
}

bool same(const Entry &e, uint64_t start, uint64_t end, const char *path, const uint8_t *id, uint8_t id_size) {
  return e.start == start && e.end == end && e.build_id_size == id_size && memcmp(e.build_id, id, id_size) == 0 &&
         strcmp(g_paths + e.path, path) == 0;
}


// Caller holds g_busy. present: which entries the walk met, or null.
void add_entry(const struct dl_phdr_info *info, bool *present) {
  uint64_t start, end;
  const char *path = info->dlpi_name;
  // Only modules loaded from a file (not the main program, not the vDSO).
  if (path == nullptr || path[0] != '/' || !exec_range(info, &start, &end)) return;
  if (loader::residence_if_known(start) != loader::Residence::transient) return;
  uint8_t id[kMaxBuildId];
  const uint8_t id_size = build_id_of(info, id);
  const uint32_t count = g_count.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < count; ++i)
    if (same(g_entries[i], start, end, path, id, id_size)) {
      if (present != nullptr) present[i] = true;
      return;
    }
  const size_t length = strlen(path) + 1;
  if (count == kEntries || length > kPathBytes - g_path_used) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Entry &e = g_entries[count];
  e.start = start;
  e.end = end;
  e.path = g_path_used;
  memcpy(g_paths + g_path_used, path, length);
  g_path_used += static_cast<uint32_t>(length);
  e.build_id_size = id_size;
  memcpy(e.build_id, id, id_size);
  if (present != nullptr) present[count] = true;
  g_count.store(count + 1, std::memory_order_release);
}

// Which modules the program was started with is known once the loader's
// resident table is built; until then the history waits.
bool residents_known() { return loader::residence_if_known(0) != loader::Residence::unknown; }

struct PrintWalk {
  bool *present;
  bool began;
};

int walk_all(struct dl_phdr_info *info, size_t size, void *data) {
  auto *w = static_cast<PrintWalk *>(data);
  if (!w->began) {
    if (!residents_known()) return 1;
    w->began = true;
    if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
      g_walk_adds = info->dlpi_adds;
      g_walk_subs = info->dlpi_subs;
    }
  }
  add_entry(info, w->present);
  return 0;
}

}  // namespace

bool begin(uint64_t adds, uint64_t subs) {
  if (adds == g_adds.load(std::memory_order_relaxed) && subs == g_subs.load(std::memory_order_relaxed)) return false;
  if (!residents_known()) return false;
  if (g_busy.exchange(true, std::memory_order_acquire)) return false;
  g_walk_adds = adds;
  g_walk_subs = subs;
  return true;
}

void add(const struct dl_phdr_info *info) { add_entry(info, nullptr); }

void end() {
  g_adds.store(g_walk_adds, std::memory_order_relaxed);
  g_subs.store(g_walk_subs, std::memory_order_relaxed);
  g_busy.store(false, std::memory_order_release);
}

void after_fork_in_child() { g_busy.store(false, std::memory_order_relaxed); }

void print(const char *function) {
  if (!OVRA_LOG_ON(CAM_LVL_INFO)) return;
  // Brings the history up to date and sees which of its modules are
  // loaded, in one walk; without the walk (the busy flag is another
  // thread's, or the module list cannot be read) the states are unknown.
  bool present[kEntries] = {};
  bool known = false;
  uint32_t walked = 0;  // entries the walk could have met
  if (!g_busy.exchange(true, std::memory_order_acquire)) {
    PrintWalk w{present, false};
    known = loader::iterate(walk_all, &w) && w.began;
    if (known) {
      g_adds.store(g_walk_adds, std::memory_order_relaxed);
      g_subs.store(g_walk_subs, std::memory_order_relaxed);
      walked = g_count.load(std::memory_order_relaxed);
    }
    g_busy.store(false, std::memory_order_release);
  }
  const uint32_t count = g_count.load(std::memory_order_acquire);
  uint32_t unloaded = 0;
  for (uint32_t i = 0; i < walked; ++i) unloaded += !present[i];
  const uint32_t dropped = g_dropped.load(std::memory_order_relaxed);
  if (dropped != 0)
    OVRA_LOG(CAM_LVL_INFO, function, kLine, "module history: %u run-time modules, %u unloaded, %u not kept (full)\n",
             count, unloaded, dropped);
  else
    OVRA_LOG(CAM_LVL_INFO, function, kLine, "module history: %u run-time modules, %u unloaded\n", count, unloaded);
  for (uint32_t i = 0; i < count; ++i) {
    const Entry &e = g_entries[i];
    char id[2 * kMaxBuildId + 1];
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t k = 0; k < e.build_id_size; ++k) {
      id[2 * k] = kHex[e.build_id[k] >> 4];
      id[2 * k + 1] = kHex[e.build_id[k] & 15];
    }
    id[2 * e.build_id_size] = '\0';
    OVRA_LOG(CAM_LVL_INFO, function, kLine, "module %u: %s 0x%llx-0x%llx build id %s: %s\n", i + 1,
             i >= walked ? "seen" : present[i] ? "loaded" : "unloaded", static_cast<unsigned long long>(e.start),
             static_cast<unsigned long long>(e.end), e.build_id_size != 0 ? id : "none", g_paths + e.path);
  }
}

}  // namespace ovra::backtrace::history
