// The registry of live tracked blocks: which user pointers are the
// tracker's. A tracked block is told from any other pointer by its entry
// here, never by reading memory in front of a pointer the library may not
// own.
//
// It is a byte map over the address space: one byte for every 128 bytes.
// Every tracked block has at least 160 bytes in front of its user data, so
// no two live user pointers share a 128-byte granule, and the byte of a
// granule names the 16-byte slot of the one user pointer in it (1 to 8), or
// holds 0. A byte is written only by the thread that owns the block behind
// it (the allocation that registers it, the release that removes it), so
// entries are plain byte stores: no lock and no atomic read-modify-write.
//
// The map is a directory of leaves, each leaf the bytes of 1 GiB of address
// space in a mapping of its own (reserved, not committed: only the pages
// that hold entries take memory). The directory and the leaves are never
// unmapped, so a lookup never faults. A sweep gives the pages of a leaf
// that hold no entry back to the system. To keep an entry from being
// written into a page while the sweep drops it, every page has a state:
// clean (maybe given back), dirty (may hold entries) or swept, and a
// generation that each drop advances. A thread that registers a block reads
// the state, writes its entry, then reads the state again; the sweep marks
// the page swept, waits until every thread has seen the mark or made its
// entry visible (a process-wide barrier), and drops the page only if it
// still holds no entry. A registration that reads the same dirty state
// twice knows that no drop came between; any other waits for the sweep,
// marks the page dirty, and writes its entry again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace ovra::memleak::registry {

constexpr unsigned kGranuleShift = 7;  // one byte per 128 bytes
constexpr unsigned kLeafShift = 30;    // a leaf maps 1 GiB of address space
constexpr unsigned kAddressBits = 48;  // addresses above are never registered
constexpr unsigned kDirectorySize = 1u << (kAddressBits - kLeafShift);
constexpr size_t kLeafEntries = size_t{1} << (kLeafShift - kGranuleShift);
// The page states sit in front of the entries, in room that covers any
// page size up to 64 KiB.
constexpr size_t kStateRoom = 65536;
static_assert((kLeafEntries >> 12) * sizeof(uint32_t) <= kStateRoom, "a state for every page of 4 KiB or more");

// A page's state word: the kind in the low two bits, the generation above.
enum PageKind : uint32_t { kClean = 0, kDirty = 1, kSwept = 2 };
constexpr uint32_t kKindMask = 3;
constexpr uint32_t kGeneration = 4;

// A leaf's mapping: the page states (one per page of entries), then the
// entries.
struct Leaf {
  std::atomic<uint32_t> *states() { return reinterpret_cast<std::atomic<uint32_t> *>(this); }
  std::atomic<uint8_t> *entries() { return reinterpret_cast<std::atomic<uint8_t> *>(reinterpret_cast<char *>(this) + kStateRoom); }
};

#pragma GCC visibility push(hidden)
extern std::atomic<Leaf *> directory[kDirectorySize];
// log2 of the system page size, set by prepare().
extern unsigned page_shift;
// The sweep's barrier reaches every thread of the process without their
// help: registering then needs only a compiler barrier. Without it, each
// registration takes a full fence.
extern bool asymmetric;

// Sets the page size and the barrier up; the constructor calls it before
// the first block is tracked. Until then registrations fence.
void prepare();
// The leaf for addr, made when there is none; null without memory.
Leaf *make_leaf(uintptr_t addr);
// Registration when the entry's page was not dirty, or changed meanwhile:
// waits for a sweep, marks the page and writes the entry again.
void settle(Leaf *leaf, size_t index, uint8_t code);
// The slow path of note_release(): adds this thread's releases not yet
// counted to the shared count, and sweeps when that count passes a
// multiple of kReleasesPerSweep and the last sweep is old enough.
void count_releases();
// Gives every page of entries that holds none back to the system.
void sweep();
// Fork handlers: no sweep runs across a fork.
void before_fork();
void after_fork();
// Pages of entries that may hold memory now (dirty ones), and pages given
// back since load, for measures.
size_t dirty_pages();
size_t pages_dropped();
#pragma GCC visibility pop

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer knows no fences: a read-modify-write of one shared word
// orders the same accesses for it, and for the processor.
extern std::atomic<unsigned> fence_word;
inline void full_fence() { fence_word.fetch_add(0, std::memory_order_seq_cst); }
#else
inline void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#endif

// Between writing an entry and reading its page's state.
inline void registration_fence() {
  if (asymmetric)
    std::atomic_signal_fence(std::memory_order_seq_cst);
  else
    full_fence();
}

// A sweep is tried each time the releases of the whole process pass a
// multiple of kReleasesPerSweep, and runs when the last one is at least
// kSweepInterval old.
constexpr uint64_t kReleasesPerSweep = 4096;
constexpr int64_t kSweepInterval = 50 * 1000 * 1000;  // ns

// A thread's releases, and the count at which it adds them to the shared
// count next: its 1st, 2nd, 4th ... 4096th release and every 4096th after.
// So a thread that frees a few blocks and ends (a thread-per-task host)
// has at least half of them counted, and a busy thread writes the shared
// count's line once every 4096 releases, not at every one.
struct ReleaseCount {
  uint64_t releases;
  uint64_t next_count;
  uint64_t counted;
};
__attribute__((visibility("hidden"))) extern constinit thread_local ReleaseCount release_count;

// Counts a release of this thread; now and then sweeps.
inline void note_release() {
  ReleaseCount &c = release_count;
  if (++c.releases >= c.next_count) [[unlikely]]
    count_releases();
}

inline uintptr_t address_of(const void *p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
#if defined(__aarch64__)
  a &= (uintptr_t{1} << 56) - 1;  // the top byte may carry a tag
#endif
  return a;
}

// The entry byte that names a user pointer within its granule.
inline uint8_t code_of(uintptr_t a) { return static_cast<uint8_t>(((a >> 4) & 7) + 1); }
inline size_t index_of(uintptr_t a) { return (a & ((uintptr_t{1} << kLeafShift) - 1)) >> kGranuleShift; }

// The entry for a, or null when its leaf does not exist (nothing there is
// registered) or a is not a 16-byte aligned address in the map's range.
inline std::atomic<uint8_t> *entry_of(uintptr_t a) {
  if ((a & 15) != 0 || (a >> kAddressBits) != 0) return nullptr;
  Leaf *leaf = directory[a >> kLeafShift].load(std::memory_order_acquire);
  return leaf != nullptr ? &leaf->entries()[index_of(a)] : nullptr;
}

// Whether user is a registered (live tracked) block.
inline bool contains(const void *user) {
  const uintptr_t a = address_of(user);
  const std::atomic<uint8_t> *e = entry_of(a);
  return e != nullptr && e->load(std::memory_order_relaxed) == code_of(a);
}

// Registers user, a block the caller owns. False when it cannot be: an
// address outside the map, or no memory for its leaf.
inline bool add(const void *user) {
  const uintptr_t a = address_of(user);
  if ((a >> kAddressBits) != 0) return false;
  Leaf *leaf = directory[a >> kLeafShift].load(std::memory_order_acquire);
  if (leaf == nullptr && (leaf = make_leaf(a)) == nullptr) return false;
  const size_t index = index_of(a);
  const uint8_t code = code_of(a);
  std::atomic<uint32_t> &state = leaf->states()[index >> page_shift];
  const uint32_t before = state.load(std::memory_order_acquire);
  leaf->entries()[index].store(code, std::memory_order_relaxed);
  registration_fence();
  if ((before & kKindMask) != kDirty || state.load(std::memory_order_relaxed) != before) settle(leaf, index, code);
  return true;
}

// Removes a registered user pointer.
inline void remove(const void *user) { entry_of(address_of(user))->store(0, std::memory_order_relaxed); }

// Removes user when it is registered; false (nothing done) when it is not.
inline bool take(const void *user) {
  const uintptr_t a = address_of(user);
  std::atomic<uint8_t> *e = entry_of(a);
  if (e == nullptr || e->load(std::memory_order_relaxed) != code_of(a)) return false;
  e->store(0, std::memory_order_relaxed);
  return true;
}

}  // namespace ovra::memleak::registry
