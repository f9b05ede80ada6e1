// print_backtrace and its two lookups. A report prints thousands of stacks
// against one map, so both lookups are kept between calls:
// - the map's ranges, sorted, for a binary search instead of a walk of the
//   list per frame. The caller owns the list and may edit or free any record
//   between calls, so the index keeps a copy of the list as it was indexed
//   (each record's address and range, in list order) and is used only after
//   a walk from the head has found the list unchanged: one walk per call
//   instead of one per frame (a StackPrinter, whose owner keeps the list
//   unchanged, walks it only at its first stack);
// - dladdr results per address (dropped when the loader's load or unload
//   count changes, since they point into loaded modules; not used at all
//   when those counts cannot be read).
// Neither changes what is printed: a map whose ranges overlap is searched by
// the walk in list order.
//
// Nothing here reaches an allocator other than the C library's: the host
// may have replaced operator new with one that ends in the wrapped malloc,
// whose lock the memory tracer's report holds while it prints.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "backtrace/capture.h"
#include "backtrace/loader.h"
#include "backtrace/symbols.h"
#include "debug/log.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace ovra::backtrace {
namespace {

struct Span {
  uint64_t start;
  uint64_t end;
  const lib_map_t *rec;
};

// One record of the list as it was when the index was built.
struct Link {
  const lib_map_t *rec;
  uint64_t start;
  uint64_t end;
};

// The sorted ranges of one list. links and spans share one allocation.
struct MapIndex {
  Link *links;  // every record, in list order
  size_t link_count;
  Span *spans;  // the records that can hold an address, by start
  size_t span_count;
  bool overlapping;
  uint64_t serial;  // of the build: a StackPrinter knows its index by it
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
// Longer lists are walked: the index would cost more memory than it saves
// time, and counting stops there.
constexpr size_t kMaxIndexed = size_t{1} << 20;
// Frames resolved against the index per hold of the lock.
constexpr int kChunk = 16;

// Guards the indexes and the symbol cache, and the read of the loader's
// counts. Held only around the lookups and that read (the loader's list
// lock is then taken inside it, and nothing takes this one inside that),
// never across dladdr or the log. Every taker only tries it and does
// without the cache when it is busy. The fork handlers take it, so that a
// child never inherits a half-written index or cache, and no print is
// inside the loader, or entering its gate, while a fork is taken.
constinit pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit MapIndex g_index[kIndexes] = {};
constinit size_t g_index_next = 0;
constinit uint64_t g_index_serial = 0;
constinit SymEntry g_syms[kSyms] = {};
constinit uint64_t g_sym_adds = 0;
constinit uint64_t g_sym_subs = 0;
constinit bool g_sym_valid = false;

void before_fork() { pthread_mutex_lock(&g_mutex); }
void after_fork() { pthread_mutex_unlock(&g_mutex); }
constinit ovra::platform::ForkHandlers g_fork_handlers{before_fork, after_fork, after_fork};

bool try_lock() {
  ovra::platform::register_fork_handlers_once<g_fork_handlers>();
  return pthread_mutex_trylock(&g_mutex) == 0;
}
void unlock() { pthread_mutex_unlock(&g_mutex); }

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

// The loader's counts, or unknown when the loader must not be entered now
// (a fork is being taken, or this is a child whose loader may be held) or
// the lock is busy.
LoaderCounts loader_counts() {
  LoaderCounts counts;
  if (!try_lock()) return counts;
  if (!loader::iterate(read_counts, &counts)) counts = LoaderCounts{};
  unlock();
  return counts;
}

size_t sym_slot(uint64_t addr) { return static_cast<size_t>((addr * 0x9E3779B97F4A7C15ull) >> (64 - kSymBits)); }

// Caller holds g_mutex.
void drop_index(MapIndex &ix) {
  ovra::sys::free(ix.links);
  ix = MapIndex{};
}

// Caller holds g_mutex. True when the list from map is, record for record,
// the one ix was built from.
bool index_matches(const MapIndex &ix, const lib_map_t *map) {
  if (ix.links == nullptr) return false;
  size_t i = 0;
  for (const lib_map_t *m = map; m != nullptr; m = m->next, ++i) {
    if (i == ix.link_count) return false;
    const Link &l = ix.links[i];
    if (l.rec != m || l.start != m->start || l.end != m->end) return false;
  }
  return i == ix.link_count;
}

// Stable sort of spans by start, bottom-up merges through scratch (as long
// as spans).
void sort_spans(Span *spans, Span *scratch, size_t n) {
  Span *from = spans;
  Span *to = scratch;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = lo + width < n ? lo + width : n;
      const size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      size_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi) to[k++] = from[b].start < from[a].start ? from[b++] : from[a++];
      while (a < mid) to[k++] = from[a++];
      while (b < hi) to[k++] = from[b++];
    }
    Span *t = from;
    from = to;
    to = t;
  }
  if (from != spans) memcpy(spans, from, n * sizeof(Span));
}

// Caller holds g_mutex. The index of the list from map, built when none
// matches; null when it cannot be built (too long, no memory): the caller
// walks the list instead. *serial, when not null and not 0, names an index
// already found to match map, whose list its caller keeps unchanged: that
// one is used without a walk, while it is kept. *serial is set to the
// index used.
const MapIndex *index_for(const lib_map_t *map, uint64_t *serial) {
  if (serial != nullptr && *serial != 0) {
    for (const MapIndex &ix : g_index)
      if (ix.links != nullptr && ix.serial == *serial) return &ix;
  }
  for (const MapIndex &ix : g_index) {
    if (index_matches(ix, map)) {
      if (serial != nullptr) *serial = ix.serial;
      return &ix;
    }
  }

  size_t n = 0;
  for (const lib_map_t *m = map; m != nullptr; m = m->next)
    if (++n > kMaxIndexed) return nullptr;
  // links, then spans, then the sort's scratch.
  const size_t bytes = n * sizeof(Link) + 2 * n * sizeof(Span);
  void *block = ovra::sys::malloc(bytes);
  if (block == nullptr) return nullptr;
  auto *links = static_cast<Link *>(block);
  auto *spans = reinterpret_cast<Span *>(links + n);
  Span *scratch = spans + n;
  size_t i = 0, k = 0;
  for (const lib_map_t *m = map; m != nullptr; m = m->next, ++i) {
    links[i] = {m, m->start, m->end};
    if (m->start < m->end) spans[k++] = {m->start, m->end, m};  // an empty range holds nothing
  }
  sort_spans(spans, scratch, k);
  bool overlapping = false;
  for (size_t j = 1; j < k; ++j)
    if (spans[j].start < spans[j - 1].end) overlapping = true;

  MapIndex &ix = g_index[g_index_next];
  g_index_next = (g_index_next + 1) % kIndexes;
  drop_index(ix);
  ix.links = links;
  ix.link_count = n;
  ix.spans = spans;
  ix.span_count = k;
  ix.overlapping = overlapping;
  ix.serial = ++g_index_serial;
  if (serial != nullptr) *serial = ix.serial;
  return &ix;
}

// The first record of the list, in list order, whose range holds addr.
const lib_map_t *walk_map(const lib_map_t *map, uint64_t addr) {
  for (const lib_map_t *m = map; m != nullptr; m = m->next)
    if (m->start <= addr && addr < m->end) return m;
  return nullptr;
}

// The same through an index of disjoint ranges: the last one starting at or
// below addr is the only candidate.
const lib_map_t *search_index(const MapIndex &ix, uint64_t addr) {
  size_t lo = 0, hi = ix.span_count;  // first span starting above addr, in [lo, hi]
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (ix.spans[mid].start <= addr)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0 || addr >= ix.spans[lo - 1].end) return nullptr;
  return ix.spans[lo - 1].rec;
}

// hits[i] = the record of map that holds frames[i], for n frames. serial:
// as index_for has it.
void find_records(const lib_map_t *map, const uint64_t *frames, int n, const lib_map_t **hits, uint64_t *serial) {
  if (map == nullptr) {
    for (int i = 0; i < n; ++i) hits[i] = nullptr;
    return;
  }
  if (try_lock()) {
    const MapIndex *ix = index_for(map, serial);
    if (ix != nullptr && !ix->overlapping) {
      for (int i = 0; i < n; ++i) hits[i] = search_index(*ix, frames[i]);
      unlock();
      return;
    }
    unlock();
  }
  for (int i = 0; i < n; ++i) hits[i] = walk_map(map, frames[i]);
}

// dladdr through the cache. counts are the loader's counts read at the start
// of this print_backtrace call.
bool lookup_symbol(uint64_t addr, const LoaderCounts &counts, Dl_info *info) {
  if (counts.known && try_lock()) {
    if (!g_sym_valid || g_sym_adds != counts.adds || g_sym_subs != counts.subs) {
      memset(g_syms, 0, sizeof g_syms);
      g_sym_adds = counts.adds;
      g_sym_subs = counts.subs;
      g_sym_valid = true;
    }
    const SymEntry e = g_syms[sym_slot(addr)];
    unlock();
    if (e.state != 0 && e.addr == addr) {
      info->dli_fname = e.fname;
      info->dli_sname = e.sname;
      return e.state == 1;
    }
  }
  const bool ok = find_symbol(addr, counts.known, counts.adds, counts.subs, info);
  if (counts.known && try_lock()) {
    // Only when the cache still belongs to the counts the result was got
    // under; a load or unload in between drops it anyway.
    if (g_sym_valid && g_sym_adds == counts.adds && g_sym_subs == counts.subs)
      g_syms[sym_slot(addr)] = {addr, ok ? info->dli_fname : nullptr, ok ? info->dli_sname : nullptr,
                                static_cast<uint8_t>(ok ? 1 : 2)};
    unlock();
  }
  return ok;
}

// Writes "#NN  pc XXXXXXXX  symbol (module) \n" into out (size bytes,
// always terminated, cut as snprintf cuts), as the format
// "#%02d  pc %08x  %s (%s) \n" gives it: a report prints one per frame,
// and widths send a format down the log's printf path.
void frame_line(char *out, size_t size, int number, unsigned value, const char *symbol, const char *module) {
  char head[40];
  size_t n = 0;
  head[n++] = '#';
  char digits[12];
  size_t d = 0;
  unsigned v = static_cast<unsigned>(number);
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (d < 2) digits[d++] = '0';
  while (d > 0) head[n++] = digits[--d];
  memcpy(head + n, "  pc ", 5);
  n += 5;
  for (int shift = 28; shift >= 0; shift -= 4) head[n++] = "0123456789abcdef"[(value >> shift) & 0xf];
  head[n++] = ' ';
  head[n++] = ' ';
  const size_t symbol_len = strlen(symbol);
  const size_t module_len = strlen(module);
  if (n + symbol_len + 2 + module_len + 3 < size) {
    // The whole line fits (nearly always): copies of unbounded length,
    // which the C library's memcpy makes faster than an inlined loop.
    char *p = out;
    memcpy(p, head, n);
    p += n;
    memcpy(p, symbol, symbol_len);
    p += symbol_len;
    memcpy(p, " (", 2);
    p += 2;
    memcpy(p, module, module_len);
    p += module_len;
    memcpy(p, ") \n", 3);
    p[3] = '\0';
    return;
  }
  size_t at = 0;
  auto put = [&](const char *text, size_t len) {
    if (at + 1 >= size) return;
    if (len > size - 1 - at) len = size - 1 - at;
    memcpy(out + at, text, len);
    at += len;
  };
  put(head, n);
  put(symbol, symbol_len);
  put(" (", 2);
  put(module, module_len);
  put(") \n", 3);
  out[at] = '\0';
}

}  // namespace

// Called by lib_map_destroy before the records are released, to free the
// index early. An index left behind (the lock was busy) is harmless: it is
// used only for a list that matches it record for record.
void forget_map(const lib_map_t *map) {
  if (map == nullptr || !try_lock()) return;
  for (MapIndex &ix : g_index)
    if (ix.links != nullptr && ix.links[0].rec == map) drop_index(ix);
  unlock();
}

}  // namespace ovra::backtrace

namespace ovra::backtrace {
namespace {

// print_backtrace's work; serial as index_for has it.
void print_stack(const lib_map_t *map, const uint64_t *frames, int count, uint64_t *serial) {
  if (count < 1) return;
  // A stack is printed whole: its caller (a tracer's report) may hold its
  // own lock across the call.
  ovra::platform::NoCancel no_cancel;
  LoaderCounts counts;
  bool counted = false;
  const lib_map_t *hits[kChunk];
  int hits_from = 0, hits_to = 0;  // frames whose records hits holds
  for (int i = 0; i < count; ++i) {
    // Every line of this function is an info line of the global module; a
    // closed cell makes the lookups pointless.
    if (!OVRA_LOG_ON(CAM_LVL_INFO)) continue;
    if (!counted) {
      counts = loader_counts();
      counted = true;
    }
    if (i >= hits_to) {
      const int n = count - i < kChunk ? count - i : kChunk;
      find_records(map, frames + i, n, hits, serial);
      hits_from = i;
      hits_to = i + n;
    }
    const uint64_t addr = frames[i];
    Dl_info info;
    memset(&info, 0, sizeof info);
    uint64_t value = addr;
    const char *symbol = nullptr;
    const char *module = "<unknown>";
    if (lookup_symbol(addr, counts, &info)) {
      symbol = info.dli_sname;
      const lib_map_t *hit = hits[i - hits_from];
      if (hit != nullptr) {
        value = addr - hit->start;
        module = hit->path ? hit->path : "<unknown>";
      } else {
        module = info.dli_fname ? info.dli_fname : "<unknown>";
      }
    }
    char text[1024];
    frame_line(text, sizeof text, i, static_cast<unsigned>(value), symbol ? symbol : "(null)", module);
    cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_INFO, "print_backtrace", 109, "%s", text);
  }
}

}  // namespace

void StackPrinter::print(const uint64_t *frames, int count) { print_stack(map_, frames, count, &serial_); }

}  // namespace ovra::backtrace

extern "C" void print_backtrace(lib_map_t *map, uint64_t *frames, int count) {
  ovra::backtrace::print_stack(map, frames, count, nullptr);
}
