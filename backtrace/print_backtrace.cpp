// print_backtrace and its two lookups. A report prints thousands of stacks
// against one map, so both lookups are kept between calls:
// - the map's ranges, sorted, for a binary search instead of a walk of the
//   list per frame (built once per map; dropped in lib_map_destroy);
// - dladdr results per address (dropped when the loader's load or unload
//   count changes, since they point into loaded modules).
// Neither changes what is printed: a map whose ranges overlap is searched by
// the walk in list order, and a map whose head record was edited is indexed
// again.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "backtrace/capture.h"
#include "debug/log.h"

namespace ovra::backtrace {
namespace {

struct Span {
  uint64_t start;
  uint64_t end;
  const lib_map_t *rec;
};

// The sorted ranges of one map. Keyed by the head record's address and its
// contents at indexing time.
struct MapIndex {
  const lib_map_t *head;
  lib_map_t head_copy;
  Span *spans;
  size_t count;
  bool overlapping;
};

struct SymEntry {
  uint64_t addr;
  const char *fname;
  const char *sname;
  uint8_t state;  // 0 empty, 1 resolved, 2 dladdr failed
};

constexpr size_t kIndexes = 2;  // both tracers may report at once
constexpr size_t kSymBits = 12;
constexpr size_t kSyms = size_t{1} << kSymBits;

// Guards the indexes and the symbol cache. A leaf lock: held only around the
// lookups, never across dladdr, the loader or the log, so it adds nothing to
// the order of the library's other locks.
constinit pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit MapIndex g_index[kIndexes] = {};
constinit size_t g_index_next = 0;
constinit SymEntry g_syms[kSyms] = {};
constinit uint64_t g_sym_adds = 0;
constinit uint64_t g_sym_subs = 0;
constinit bool g_sym_valid = false;

struct LoaderCounts {
  uint64_t adds = 0;
  uint64_t subs = 0;
  bool known = false;
};

int read_counts(struct dl_phdr_info *info, size_t size, void *data) {
  auto *out = static_cast<LoaderCounts *>(data);
  if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    out->adds = info->dlpi_adds;
    out->subs = info->dlpi_subs;
    out->known = true;
  }
  return 1;
}

size_t sym_slot(uint64_t addr) { return static_cast<size_t>((addr * 0x9E3779B97F4A7C15ull) >> (64 - kSymBits)); }

// Caller holds g_mutex.
void drop_index(MapIndex &ix) {
  free(ix.spans);
  ix = MapIndex{};
}

bool head_unchanged(const MapIndex &ix, const lib_map_t *map) {
  return ix.head == map && ix.head_copy.path == map->path && ix.head_copy.next == map->next &&
         ix.head_copy.start == map->start && ix.head_copy.end == map->end;
}

// Caller holds g_mutex. Null when the index cannot be built (no memory): the
// caller walks the list instead.
MapIndex *index_for(const lib_map_t *map) {
  for (MapIndex &ix : g_index)
    if (ix.head != nullptr && head_unchanged(ix, map)) return &ix;
  for (MapIndex &ix : g_index)
    if (ix.head == map) drop_index(ix);  // same head, edited: index again

  size_t n = 0;
  for (const lib_map_t *m = map; m != nullptr; m = m->next) ++n;
  auto *spans = static_cast<Span *>(malloc((n == 0 ? 1 : n) * sizeof(Span)));
  if (spans == nullptr) return nullptr;
  size_t k = 0;
  for (const lib_map_t *m = map; m != nullptr; m = m->next)
    if (m->start < m->end) spans[k++] = {m->start, m->end, m};  // an empty range holds nothing
  std::stable_sort(spans, spans + k, [](const Span &a, const Span &b) { return a.start < b.start; });
  bool overlapping = false;
  for (size_t i = 1; i < k; ++i)
    if (spans[i].start < spans[i - 1].end) overlapping = true;

  MapIndex &ix = g_index[g_index_next];
  g_index_next = (g_index_next + 1) % kIndexes;
  drop_index(ix);
  ix.head = map;
  ix.head_copy = *map;
  ix.spans = spans;
  ix.count = k;
  ix.overlapping = overlapping;
  return &ix;
}

const lib_map_t *walk_map(const lib_map_t *map, uint64_t addr) {
  for (const lib_map_t *m = map; m != nullptr; m = m->next)
    if (m->start <= addr && addr < m->end) return m;
  return nullptr;
}

// The first record of the list, in list order, whose range holds addr.
const lib_map_t *find_record(const lib_map_t *map, uint64_t addr) {
  if (map == nullptr) return nullptr;
  pthread_mutex_lock(&g_mutex);
  const lib_map_t *hit = nullptr;
  MapIndex *ix = index_for(map);
  if (ix == nullptr || ix->overlapping) {
    hit = walk_map(map, addr);
  } else {
    // Ranges are disjoint: the last one starting at or below addr is the
    // only candidate.
    const Span *first = ix->spans;
    const Span *end = first + ix->count;
    const Span *s = std::upper_bound(first, end, addr, [](uint64_t a, const Span &sp) { return a < sp.start; });
    if (s != first && addr < (s - 1)->end) hit = (s - 1)->rec;
  }
  pthread_mutex_unlock(&g_mutex);
  return hit;
}

// dladdr through the cache. counts are the loader's counts read at the start
// of this print_backtrace call.
bool lookup_symbol(uint64_t addr, const LoaderCounts &counts, Dl_info *info) {
  if (counts.known) {
    pthread_mutex_lock(&g_mutex);
    if (!g_sym_valid || g_sym_adds != counts.adds || g_sym_subs != counts.subs) {
      memset(g_syms, 0, sizeof g_syms);
      g_sym_adds = counts.adds;
      g_sym_subs = counts.subs;
      g_sym_valid = true;
    }
    const SymEntry e = g_syms[sym_slot(addr)];
    pthread_mutex_unlock(&g_mutex);
    if (e.state != 0 && e.addr == addr) {
      info->dli_fname = e.fname;
      info->dli_sname = e.sname;
      return e.state == 1;
    }
  }
  const bool ok = dladdr(reinterpret_cast<void *>(addr), info) != 0;
  if (counts.known) {
    pthread_mutex_lock(&g_mutex);
    // Only when the cache still belongs to the counts the result was got
    // under; a load or unload in between drops it anyway.
    if (g_sym_valid && g_sym_adds == counts.adds && g_sym_subs == counts.subs)
      g_syms[sym_slot(addr)] = {addr, ok ? info->dli_fname : nullptr, ok ? info->dli_sname : nullptr,
                                static_cast<uint8_t>(ok ? 1 : 2)};
    pthread_mutex_unlock(&g_mutex);
  }
  return ok;
}

}  // namespace

// Called by lib_map_destroy before the records are released.
void forget_map(const lib_map_t *map) {
  if (map == nullptr) return;
  pthread_mutex_lock(&g_mutex);
  for (MapIndex &ix : g_index)
    if (ix.head == map) drop_index(ix);
  pthread_mutex_unlock(&g_mutex);
}

}  // namespace ovra::backtrace

extern "C" void print_backtrace(lib_map_t *map, uint64_t *frames, int count) {
  using namespace ovra::backtrace;
  if (count < 1) return;
  LoaderCounts counts;
  bool counted = false;
  for (int i = 0; i < count; ++i) {
    // Every line of this function is an info line of the global module; a
    // closed cell makes the lookups pointless.
    if (!OVRA_LOG_ON(CAM_LVL_INFO)) continue;
    if (!counted) {
      dl_iterate_phdr(read_counts, &counts);
      counted = true;
    }
    const uint64_t addr = frames[i];
    Dl_info info;
    memset(&info, 0, sizeof info);
    uint64_t value = addr;
    const char *symbol = nullptr;
    const char *module = "<unknown>";
    if (lookup_symbol(addr, counts, &info)) {
      symbol = info.dli_sname;
      const lib_map_t *hit = find_record(map, addr);
      if (hit != nullptr) {
        value = addr - hit->start;
        module = hit->path ? hit->path : "<unknown>";
      } else {
        module = info.dli_fname ? info.dli_fname : "<unknown>";
      }
    }
    cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_INFO, "print_backtrace", 109, "#%02d  pc %08x  %s (%s) \n", i,
                  static_cast<unsigned>(value), symbol ? symbol : "(null)", module);
  }
}
