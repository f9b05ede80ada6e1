// The tracker's core, shared by the tracking functions of every allocation
// family (tracked_alloc.cpp, tracked_families.cpp) and the report
// (report.cpp).
//
// Layout of a tracked block, as the system allocator holds it:
//
//   [ padding ][ lead, 8 bytes ][ header, 152 bytes ][ user data ... ]
//   ^ system block              ^ header             ^ user pointer
//
// The header is the documented 152-byte layout, its magic the word right
// before the user data. Without padding (every block of alignment 32 or
// less) the lead and the header take 160 bytes, so the user data keeps the
// system allocator's 16-byte alignment. A block aligned to more than 32
// bytes has padding in front, so that the user data lands on its alignment
// with the header still right before it; the word in front of its lead
// holds the log2 of the alignment.
//
// The lead word: bits 0-54 hold the block's place in the report's order,
// bits 55-61 the list it is linked into, bit 63 whether it is padded.
//
// A tracked block is known by its entry in the registry (registry.h),
// which takes no lock. A traced block is also linked into one of kLists
// lists, each with its own lock, head (newest first), count and total. A
// thread links the blocks it makes into a list of its own (its home list,
// given round the lists as threads first trace), and a release from any
// thread finds the list again from the lead. So the list locks, heads and
// neighbours a thread touches are mostly its own. The order field merges
// the lists newest first as if they were one: see take_order().
//
// Lock order: list locks in index order, all of them before the logging
// mutex (a report that could not copy the lists logs while holding every
// list lock), then the registry's sweep lock. A realloc that moves a block
// between lists holds two list locks at once: taken in index order, or the
// second one out of order only when it is free at once (never waiting). The
// report thread's control mutex is never held with a list lock.
//
// The functions here that capture a stack are always inlined: the capture
// must run in the frame of the tracking function that the host's wrapper
// jumped to, for the stack rule to pass over the right frames.
#pragma once

#include <errno.h>
#include <malloc.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <ovracamera_dbg/cam_memleak.h>

#include "backtrace/capture.h"
#include "memleak/registry.h"
#include "memleak/list_lock.h"
#include "platform/system.h"

namespace ovra::memleak {

struct mem_block_hdr_t {
  uint32_t traced;                    // mem_trace_en when made; non-zero: listed and counted
  uint32_t size;                      // requested size, low 32 bits
  mem_block_hdr_t *prev;              // newer neighbour in its list
  mem_block_hdr_t *next;              // older neighbour in its list
  uint64_t frames[CAM_BT_MAX_FRAMES]; // allocating call stack
  uint32_t frame_count;
  uint32_t magic;                     // TRACE_MAGIC_LIVE while live
};
static_assert(sizeof(mem_block_hdr_t) == 152);
static_assert(offsetof(mem_block_hdr_t, traced) == 0);
static_assert(offsetof(mem_block_hdr_t, size) == 4);
static_assert(offsetof(mem_block_hdr_t, prev) == 8);
static_assert(offsetof(mem_block_hdr_t, next) == 16);
static_assert(offsetof(mem_block_hdr_t, frames) == 24);
static_assert(offsetof(mem_block_hdr_t, frame_count) == 144);
static_assert(offsetof(mem_block_hdr_t, magic) == 148);

constexpr size_t kHeaderSize = sizeof(mem_block_hdr_t);
constexpr size_t kLead = 8;                       // lead word in front of the header
constexpr size_t kOverhead = kLead + kHeaderSize;  // 160: user data stays 16-byte aligned
static_assert(kOverhead % 32 == 0, "alignments up to 32 need no padding");
static_assert(alignof(max_align_t) == 16, "the system allocator's alignment is assumed to be 16");
constexpr size_t kSystemAlign = 16;

constexpr unsigned kListBits = 7;
constexpr unsigned kLists = 1u << kListBits;
constexpr unsigned kListShift = 55;
constexpr uint64_t kOrderMask = (uint64_t{1} << kListShift) - 1;
constexpr uint64_t kPadded = uint64_t{1} << 63;

// Aligned apart so that two lists never share a cache line (128 bytes
// covers the adjacent-line prefetch on x86-64 and the larger lines of some
// ARM cores).
struct alignas(128) List {
  ListLock mutex;
  mem_block_hdr_t *head = nullptr;
  // Sum of the sizes of the listed blocks, wrapping modulo 2^32. Written
  // under the lock; atomic because the report's first line reads it without.
  std::atomic<uint32_t> total{0};
  // Blocks in the list, for the report's copy; atomic as total is.
  std::atomic<uint32_t> listed{0};
};

// On a line of its own: with the counter as the order source, every traced
// allocation writes it.
struct alignas(128) Sequence {
  std::atomic<uint64_t> last{0};
};

// What a thread keeps of its own.
struct ThreadState {
  uint8_t home;      // its home list
  bool placed;       // home is set
  uint64_t last;     // the order of its last traced block, 0 before the first
};

#pragma GCC visibility push(hidden)
extern List lists[kLists];
extern Sequence mem_sequence;
extern std::atomic<uint32_t> mem_min_size;
// Frames the capture passes over: 2 by the stack rule (the tracking
// function and the host function that called the allocator), 1 when the
// call-site property asks for that function's own call site first.
extern std::atomic<uint32_t> mem_capture_skip;
// The order source: the shared counter until a second thread traces, then
// the processor's clock where it is known to be synchronised and fine
// enough (mem_clock_usable, set by the constructor); see take_order().
// mem_order_base is written once, before mem_order_clock is set.
extern bool mem_clock_usable;
extern std::atomic<bool> mem_order_clock;
extern uint64_t mem_order_base;
extern std::atomic<unsigned> mem_next_home;
extern constinit thread_local ThreadState mem_thread;
// Set while this thread is inside a report: while it copies the lists
// under every list lock and while it prints the copy, when it may hold the
// logging mutex, which comes after the list locks. Whatever it allocates
// or releases meanwhile is the library's own (reaching the wrappers through
// the C++ runtime and a host's own operator new, say): it goes to the
// system untracked, and never waits for a list lock.
extern constinit thread_local bool mem_in_report;
// Whether operator new may make tracked blocks: the process's operator
// delete is the library's own (cxx_release.cpp). Set by the constructor.
extern std::atomic<bool> mem_new_trackable;
// Whether the constructor attached the tracer: until then, and for good
// when it did not, the wrappers make no tracked block.
extern std::atomic<bool> mem_attached;
#pragma GCC visibility pop

// ---- addresses ---------------------------------------------------------

// Bytes from the system block's start to the user data for an alignment
// (a power of two of at least 16).
constexpr size_t front_for(size_t align) { return (kOverhead + align - 1) & ~(align - 1); }

inline uint64_t &lead_of(mem_block_hdr_t *h) { return *reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(h) - kLead); }
inline uint64_t &padding_word_of(mem_block_hdr_t *h) {
  return *reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(h) - kLead - 8);
}
inline void *user_of(mem_block_hdr_t *h) { return reinterpret_cast<char *>(h) + kHeaderSize; }
inline mem_block_hdr_t *header_of_user(void *user) {
  return reinterpret_cast<mem_block_hdr_t *>(static_cast<char *>(user) - kHeaderSize);
}
inline size_t front_of(mem_block_hdr_t *h) {
  return (lead_of(h) & kPadded) == 0 ? kOverhead : front_for(size_t{1} << padding_word_of(h));
}
inline void *system_of(mem_block_hdr_t *h) { return static_cast<char *>(user_of(h)) - front_of(h); }
inline uint64_t order_of(mem_block_hdr_t *h) { return lead_of(h) & kOrderMask; }
inline unsigned list_index_of(mem_block_hdr_t *h) { return static_cast<unsigned>(lead_of(h) >> kListShift) & (kLists - 1); }

// Whether order a comes after order b. Orders are compared modulo 2^55,
// so that a clock that passes the field's end keeps its order for blocks
// less than half the field apart.
inline bool newer(uint64_t a, uint64_t b) {
  const uint64_t d = (a - b) & kOrderMask;
  return d != 0 && d < (uint64_t{1} << (kListShift - 1));
}

inline void lock_all() {
  for (List &l : lists) l.mutex.lock();
}
inline void unlock_all() {
  for (unsigned i = kLists; i-- > 0;) lists[i].mutex.unlock();
}

// ---- the switch, the minimum, the capture, the order ----------------------

inline bool tracing_hint() { return __atomic_load_n(&mem_trace_en, __ATOMIC_RELAXED) != 0; }
// The switch as it decides a block.
inline uint32_t tracing_now() { return static_cast<uint32_t>(__atomic_load_n(&mem_trace_en, __ATOMIC_SEQ_CST)); }
inline bool below_minimum(uint64_t size) { return size < mem_min_size.load(std::memory_order_relaxed); }

[[gnu::always_inline]] inline uint32_t capture_here(uint64_t *frames) {
  const uint32_t count = ovra::backtrace::capture(frames, CAM_BT_MAX_FRAMES, mem_capture_skip.load(std::memory_order_relaxed));
  asm volatile("" ::: "memory");
  return ovra::platform::drop_own_frames(frames, count);
}

// The processor's clock, read after every earlier load has completed, so
// that a block made after this thread saw another thread's work gets a
// later reading than every block that thread made before. On x86-64 the
// time-stamp counter (used only when invariant and the kernel's own clock
// source); its low two bits are dropped, a step still far shorter than any
// passing of data between two cores. On 64-bit ARM the generic timer, used
// only at 1 GHz or more.
inline uint64_t clock_now() {
#if defined(__x86_64__)
  unsigned aux;
  return __builtin_ia32_rdtscp(&aux) >> 2;
#elif defined(__aarch64__)
  uint64_t t;
  asm volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(t) : : "memory");
  return t;
#else
  return 0;
#endif
}

// The order of a block being linked now. A block made after another one,
// on the same thread or on one that had seen it made, gets a later order,
// so the report's newest-first order holds across threads. The counter
// gives that by construction but writes one cache line from every thread;
// the clock gives it without a shared line, and costs more on one thread.
// So the counter orders the blocks until a second thread traces; from then
// on the clock does, its readings set above every number the counter can
// have reached (switch_to_clock()). The switch keeps the order: a thread
// that has seen a block ordered by the clock sees the switch too. Blocks
// made at the same instant on two threads, which nothing ordered, may come
// out either way. Within a thread the order always rises.
inline uint64_t take_order() {
  uint64_t order = mem_order_clock.load(std::memory_order_acquire)
                       ? clock_now() - mem_order_base
                       : mem_sequence.last.fetch_add(1, std::memory_order_relaxed) + 1;
  ThreadState &t = mem_thread;
  if (t.last != 0 && !newer(order, t.last)) order = t.last + 1;
  t.last = order;
  return order & kOrderMask;
}

// Called once, by the second thread to trace.
__attribute__((visibility("hidden"))) void switch_to_clock();

inline unsigned home_index() {
  ThreadState &t = mem_thread;
  if (!t.placed) [[unlikely]] {
    const unsigned n = mem_next_home.fetch_add(1, std::memory_order_relaxed);
    t.home = static_cast<uint8_t>(n % kLists);
    t.placed = true;
    if (n == 1) switch_to_clock();
  }
  return t.home;
}

// ---- the lists ------------------------------------------------------------

// Links h at the head of list index (whose lock the caller holds), with a
// fresh order.
[[gnu::always_inline]] inline void link(unsigned index, mem_block_hdr_t *h) {
  List &l = lists[index];
  lead_of(h) = (lead_of(h) & kPadded) | (static_cast<uint64_t>(index) << kListShift) | take_order();
  h->prev = nullptr;
  h->next = l.head;
  if (l.head != nullptr) l.head->prev = h;
  l.head = h;
  l.listed.store(l.listed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  l.total.store(l.total.load(std::memory_order_relaxed) + h->size, std::memory_order_relaxed);
}

// Takes a block out of its list by the neighbours it had; the header
// itself is not read, it may already be back with the system.
inline void unlink(List &l, mem_block_hdr_t *prev, mem_block_hdr_t *next, uint32_t size) {
  if (prev != nullptr)
    prev->next = next;
  else
    l.head = next;
  if (next != nullptr) next->prev = prev;
  l.listed.store(l.listed.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  l.total.store(l.total.load(std::memory_order_relaxed) - size, std::memory_order_relaxed);
}

inline void fill_header(mem_block_hdr_t *h, uint32_t traced, uint64_t size) {
  h->traced = traced;
  h->size = static_cast<uint32_t>(size);
  h->prev = nullptr;
  h->next = nullptr;
  h->frame_count = 0;
  h->magic = TRACE_MAGIC_LIVE;
}

// Registers a fresh header and, when tracing is on, links it with its
// stack. The stack is taken first when the switch is already on, else
// once the switch is found on. False when the block cannot be registered.
[[gnu::always_inline]] inline bool commit(mem_block_hdr_t *h, uint64_t size) {
  uint32_t count = 0;
  const bool early = tracing_hint();
  if (early) count = capture_here(h->frames);
  if (!registry::add(user_of(h))) return false;
  const uint32_t traced = tracing_now();
  fill_header(h, traced, size);
  if (traced != 0) {
    if (!early) count = capture_here(h->frames);
    h->frame_count = count;
    const unsigned home = home_index();
    lists[home].mutex.lock();
    link(home, h);
    lists[home].mutex.unlock();
  }
  return true;
}

// ---- allocation, release, reallocation -------------------------------------

inline void *system_block(uint64_t size, size_t align, bool zero) {
  if (align == kSystemAlign) return zero ? sys::calloc(1, size) : sys::malloc(size);
  void *plain = nullptr;
  if (sys::posix_memalign(&plain, align, size) != 0) {
    plain = nullptr;
    errno = ENOMEM;
  }
  return plain;
}

// A block with a header for size bytes, its user data aligned to align (a
// power of two; 16 or less means the system's own alignment). Null, with
// errno ENOMEM, when the system has no block or the size does not fit; when
// the block cannot be registered, an untracked block of the system instead.
// The minimum size is the caller's test.
[[gnu::always_inline]] inline void *allocate(uint64_t size, size_t align, bool zero) {
  if (align < kSystemAlign) align = kSystemAlign;
  // What the C library allocates for the library's own work stays untracked.
  if (mem_in_report || ovra::platform::own_work()) [[unlikely]]
    return system_block(size, align, zero);
  const size_t front = front_for(align);
  if (size > SIZE_MAX - front) {
    errno = ENOMEM;
    return nullptr;
  }
  void *block = system_block(size + front, align, zero);
  if (block == nullptr) return nullptr;
  mem_block_hdr_t *h = header_of_user(static_cast<char *>(block) + front);
  if (front == kOverhead) {
    lead_of(h) = 0;
  } else {
    lead_of(h) = kPadded;
    padding_word_of(h) = static_cast<uint64_t>(__builtin_ctzll(align));
  }
  if (!commit(h, size)) {
    // No room to register the block: hand out an untracked one instead.
    sys::free(block);
    return system_block(size, align, zero);
  }
  return user_of(h);
}

// Releases ptr when it is a tracked block; false (nothing done) when it is
// not, and the caller gives it to the system function of its family.
[[gnu::always_inline]] inline bool release(void *ptr) {
  if (mem_in_report) [[unlikely]]
    return false;
  if (!registry::take(ptr)) return false;
  // Out of the registry, the block is this thread's alone.
  mem_block_hdr_t *h = header_of_user(ptr);
  if (h->traced != 0) {
    List &l = lists[list_index_of(h)];
    l.mutex.lock();
    unlink(l, h->prev, h->next, h->size);
    l.mutex.unlock();
  }
  h->magic = TRACE_MAGIC_FREED;
  sys::free(system_of(h));
  registry::note_release();
  return true;
}

// Whether ptr is a tracked block (the caller owns it, so the answer holds
// while the caller keeps it).
inline bool is_tracked(const void *ptr) { return !mem_in_report && registry::contains(ptr); }

// The realloc of the tracker: a tracked block stays tracked at any size and
// takes a fresh stack; an untracked one goes to the system realloc.
[[gnu::always_inline]] inline void *reallocate(void *ptr, uint64_t size) {
  if (mem_in_report) [[unlikely]]
    return sys::realloc(ptr, size);
  if (ptr != nullptr ? !registry::contains(ptr) : ovra::platform::own_work()) return sys::realloc(ptr, size);
  uint64_t frames[CAM_BT_MAX_FRAMES];
  uint32_t count = 0;
  const bool early = tracing_hint();
  if (early) count = capture_here(frames);
  if (size > SIZE_MAX - kOverhead) {
    errno = ENOMEM;
    return nullptr;
  }

  // A traced old block stays in its list, between the same neighbours,
  // until the new one is linked: its list's lock is held meanwhile.
  mem_block_hdr_t *oh = ptr != nullptr ? header_of_user(ptr) : nullptr;
  List *old_list = nullptr;
  unsigned old_index = 0;
  mem_block_hdr_t *old_prev = nullptr, *old_next = nullptr;
  uint32_t old_size = 0;
  if (oh != nullptr && oh->traced != 0) {
    old_index = list_index_of(oh);
    old_list = &lists[old_index];
    old_list->mutex.lock();
    old_prev = oh->prev;
    old_next = oh->next;
    old_size = oh->size;
  }

  void *block;
  if (oh != nullptr) {
    // Out of the registry before the system may hand its memory out again.
    registry::remove(ptr);
    oh->magic = TRACE_MAGIC_FREED;
    const size_t front = front_of(oh);
    if (front == kOverhead) {
      block = sys::realloc(system_of(oh), size + kOverhead);
    } else {
      // A padded (over-aligned) block: the system realloc would move the
      // padding too; the data moves into a fresh unpadded block instead.
      block = sys::malloc(size + kOverhead);
      if (block != nullptr) {
        void *old_system = system_of(oh);
        const size_t have = sys::malloc_usable_size(old_system) - front;
        memcpy(static_cast<char *>(block) + kOverhead, ptr, have < size ? have : size);
        sys::free(old_system);
      }
    }
    if (block == nullptr) {
      // The old block stays as the caller had it: live, registered again
      // (its leaf exists, so that cannot fail) and, when traced, still in
      // its list between the same neighbours.
      oh->magic = TRACE_MAGIC_LIVE;
      registry::add(ptr);
      if (old_list != nullptr) old_list->mutex.unlock();
      return nullptr;
    }
  } else {
    block = sys::malloc(size + kOverhead);
    if (block == nullptr) return nullptr;
  }

  mem_block_hdr_t *h = header_of_user(static_cast<char *>(block) + kOverhead);
  lead_of(h) = 0;
  if (!registry::add(user_of(h))) {
    // No room to register the moved block: give it back as an untracked
    // block with the same contents.
    if (old_list != nullptr) {
      unlink(*old_list, old_prev, old_next, old_size);
      old_list->mutex.unlock();
    }
    memmove(block, user_of(h), size);
    // Not to 0 bytes: the system realloc would free the block.
    void *shrunk = sys::realloc(block, size != 0 ? size : 1);
    return shrunk != nullptr ? shrunk : block;
  }
  const uint32_t traced = tracing_now();
  fill_header(h, traced, size);
  if (traced == 0) {
    if (old_list != nullptr) {
      unlink(*old_list, old_prev, old_next, old_size);
      old_list->mutex.unlock();
    }
    return user_of(h);
  }
  if (!early) count = capture_here(frames);
  memcpy(h->frames, frames, count * sizeof(uint64_t));
  h->frame_count = count;
  const unsigned home = home_index();
  List &l = lists[home];
  if (old_list == nullptr) {
    l.mutex.lock();
    link(home, h);
    l.mutex.unlock();
  } else if (old_list == &l) {
    unlink(l, old_prev, old_next, old_size);
    link(home, h);
    l.mutex.unlock();
  } else if (old_index < home || l.mutex.try_lock()) {
    // Both locks held: a report sees the old block or the new one, never
    // both and never neither. In lock order that is plain when the home
    // list comes later; when it comes earlier, only a free lock is taken
    // out of order.
    if (old_index < home) l.mutex.lock();
    unlink(*old_list, old_prev, old_next, old_size);
    link(home, h);
    l.mutex.unlock();
    old_list->mutex.unlock();
  } else {
    // The new block waits in the old list while the locks are taken in
    // order, then moves across.
    unlink(*old_list, old_prev, old_next, old_size);
    link(old_index, h);
    old_list->mutex.unlock();
    l.mutex.lock();
    old_list->mutex.lock();
    unlink(*old_list, h->prev, h->next, h->size);
    link(home, h);
    old_list->mutex.unlock();
    l.mutex.unlock();
  }
  return user_of(h);
}

}  // namespace ovra::memleak
