// The registry's cold paths: leaves, page states, the sweep that gives
// empty pages back, and its fork handlers. The lookups are in registry.h.
#include "memleak/registry.h"

#include <errno.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "memleak/list_lock.h"
#include "platform/small_file.h"
#include "platform/system.h"

namespace ovra::memleak::registry {

constinit std::atomic<Leaf *> directory[kDirectorySize] = {};
constinit unsigned page_shift = 12;
constinit bool asymmetric = false;
constinit thread_local ReleaseCount release_count = {0, 1, 0};
#if defined(__SANITIZE_THREAD__)
constinit std::atomic<unsigned> fence_word{0};
#endif

namespace {

// Leaves in the order they were made, for the sweep. A process that maps
// more than this many GiB of tracked blocks has its further leaves kept
// whole, never swept.
constexpr unsigned kMaxLeaves = 256;
constinit std::atomic<Leaf *> leaves[kMaxLeaves] = {};
constinit std::atomic<unsigned> leaf_count{0};

constinit std::atomic<size_t> dirty{0};
constinit std::atomic<size_t> dropped{0};
// Sweeping needs pages of entries that start on a system page: at most
// 64 KiB pages, the room in front of the entries.
constinit bool sweepable = false;

// One sweep at a time; the fork handlers hold it across a fork.
constinit ListLock sweep_lock;
constinit std::atomic<int64_t> last_sweep_ns{0};

// Releases of every thread, as far as each has added its own; on a line
// of its own, as the threads write it now and then.
struct alignas(128) SharedCount {
  std::atomic<uint64_t> releases{0};
};
constinit SharedCount released;

long membarrier(int cmd) { return syscall(SYS_membarrier, cmd, 0, 0); }

// Every other thread has made its earlier stores visible, and sees the
// caller's earlier stores from its next access on. False when the
// process-wide barrier fails: registrations then fence on one side only,
// and no page may be dropped.
bool barrier() {
  if (!asymmetric) {
    full_fence();
    return true;
  }
  return membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
}

bool empty(const std::atomic<uint8_t> *entries, size_t bytes) {
  const auto *word = reinterpret_cast<const uint64_t *>(entries);
  for (size_t i = 0; i < bytes / sizeof(uint64_t); ++i)
    if (__atomic_load_n(&word[i], __ATOMIC_RELAXED) != 0) return false;
  return true;
}

int64_t coarse_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whether a seccomp filter may stand between the process and a system
// call it has not made before. A filter may kill the process for a call it
// does not allow, so the sweep's barrier is not tried under one.
bool filtered() {
  char text[4096];
  if (ovra::platform::read_small_file("/proc/self/status", text, sizeof text) <= 0) return true;
  const char *at = strstr(text, "\nSeccomp:");
  if (at == nullptr) return true;
  at += strlen("\nSeccomp:");
  while (*at == ' ' || *at == '\t') ++at;
  return !(at[0] == '0' && (at[1] == '\n' || at[1] == '\0'));
}

}  // namespace

void prepare() {
  const long page = sysconf(_SC_PAGESIZE);
  if (page >= 4096 && page <= static_cast<long>(kStateRoom) && (page & (page - 1)) == 0) {
    page_shift = static_cast<unsigned>(__builtin_ctzl(static_cast<unsigned long>(page)));
    sweepable = true;
  }
  const int saved = errno;
  if (!filtered()) {
    const long cmds = membarrier(MEMBARRIER_CMD_QUERY);
    asymmetric = cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
                 membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }
  errno = saved;
}

Leaf *make_leaf(uintptr_t addr) {
  const int saved = errno;
  void *mem = sys::mmap(nullptr, kStateRoom + kLeafEntries, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) {
    errno = saved;
    return nullptr;
  }
  // Named, so that a measure can tell the registry's memory in the maps.
  prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, mem, kStateRoom + kLeafEntries, "ovracamera_dbg registry");
  Leaf *fresh = static_cast<Leaf *>(mem);
  Leaf *expected = nullptr;
  std::atomic<Leaf *> &slot = directory[addr >> kLeafShift];
  if (!slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    sys::munmap(mem, kStateRoom + kLeafEntries);
    errno = saved;
    return expected;
  }
  const unsigned n = leaf_count.fetch_add(1, std::memory_order_relaxed);
  if (n < kMaxLeaves) leaves[n].store(fresh, std::memory_order_release);
  errno = saved;
  return fresh;
}

void settle(Leaf *leaf, size_t index, uint8_t code) {
  std::atomic<uint32_t> &state = leaf->states()[index >> page_shift];
  for (;;) {
    uint32_t s = state.load(std::memory_order_acquire);
    if ((s & kKindMask) == kSwept) {
      while (state.load(std::memory_order_acquire) == s) sched_yield();
      continue;
    }
    if ((s & kKindMask) == kClean) {
      const uint32_t marked = (s & ~kKindMask) | kDirty;
      if (!state.compare_exchange_strong(s, marked, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      dirty.fetch_add(1, std::memory_order_relaxed);
      s = marked;
    }
    // Dirty in generation s: the entry is written again, and holds when
    // the page is still in that state after it (a drop would have moved
    // it on, an abandoned sweep leaves it so).
    leaf->entries()[index].store(code, std::memory_order_relaxed);
    registration_fence();
    if (state.load(std::memory_order_relaxed) == s) return;
  }
}

void count_releases() {
  ReleaseCount &c = release_count;
  const uint64_t add = c.releases - c.counted;
  c.counted = c.releases;
  c.next_count = c.releases < kReleasesPerSweep ? 2 * c.releases : c.releases + kReleasesPerSweep;
  const uint64_t before = released.releases.fetch_add(add, std::memory_order_relaxed);
  if (before / kReleasesPerSweep == (before + add) / kReleasesPerSweep) return;
  const int saved = errno;
  const int64_t now = coarse_now();
  if (now - last_sweep_ns.load(std::memory_order_relaxed) >= kSweepInterval) {
    last_sweep_ns.store(now, std::memory_order_relaxed);
    sweep();
  }
  errno = saved;
}

void sweep() {
  if (!sweepable || !sweep_lock.try_lock()) return;
  const int saved = errno;
  const size_t page = size_t{1} << page_shift;
  const size_t pages = kLeafEntries >> page_shift;
  constexpr size_t kBatch = 64;
  const unsigned n = leaf_count.load(std::memory_order_acquire);
  for (unsigned k = 0; k < n && k < kMaxLeaves; ++k) {
    Leaf *leaf = leaves[k].load(std::memory_order_acquire);
    if (leaf == nullptr) continue;  // its maker has not stored it yet
    std::atomic<uint32_t> *states = leaf->states();
    std::atomic<uint8_t> *entries = leaf->entries();
    for (size_t first = 0; first < pages; first += kBatch) {
      // Dirty pages that look empty are marked swept; then, past the
      // barrier, no thread writes into them unseen.
      uint64_t taken = 0;
      uint32_t was[kBatch];
      for (size_t i = 0; i < kBatch; ++i) {
        std::atomic<uint32_t> &state = states[first + i];
        uint32_t s = state.load(std::memory_order_relaxed);
        was[i] = s;
        if ((s & kKindMask) == kDirty && empty(entries + (first + i) * page, page) &&
            state.compare_exchange_strong(s, (s & ~kKindMask) | kSwept, std::memory_order_acq_rel,
                                          std::memory_order_relaxed))
          taken |= uint64_t{1} << i;
      }
      if (taken == 0) continue;
      const bool fenced = barrier();
      for (size_t i = 0; i < kBatch; ++i) {
        if ((taken & (uint64_t{1} << i)) == 0) continue;
        std::atomic<uint8_t> *at = entries + (first + i) * page;
        if (fenced && empty(at, page) && madvise(at, page, MADV_DONTNEED) == 0) {
          dirty.fetch_sub(1, std::memory_order_relaxed);
          dropped.fetch_add(1, std::memory_order_relaxed);
          states[first + i].store((was[i] & ~kKindMask) + kGeneration, std::memory_order_release);
        } else {
          // Not dropped: the page is as it was, in the same generation.
          states[first + i].store(was[i], std::memory_order_release);
        }
      }
    }
  }
  errno = saved;
  sweep_lock.unlock();
}

void before_fork() { sweep_lock.lock(); }
void after_fork() { sweep_lock.unlock(); }

size_t dirty_pages() { return dirty.load(std::memory_order_relaxed); }
size_t pages_dropped() { return dropped.load(std::memory_order_relaxed); }

}  // namespace ovra::memleak::registry
