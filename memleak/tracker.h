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
// with the header still right before it.
//
// The lead word: bits 0-55 hold the block's sequence number, which orders
// the report; bits 56-63 the log2 of the alignment of a padded block, 0 for
// an unpadded one. From it the system block is found again.
//
// Traced blocks live in one of kShards shards chosen by header address;
// each shard has its own lock, doubly linked list (newest first), total and
// registry of live headers, so threads allocating at once rarely meet on a
// lock. A global sequence number, taken under the shard lock, lets the
// report merge the shards newest first as if they were one list.
//
// Lock order: shard locks in index order, all of them before the logging
// mutex (a report that could not copy the lists logs while holding every
// shard lock). A realloc that
// moves a block holds two shard locks at once: taken in index order, or the
// second one out of order only when it is free at once (never waiting). The report
// thread's control mutex is never held with a shard lock.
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
#include "memleak/shard_lock.h"

namespace ovra::memleak {

struct mem_block_hdr_t {
  uint32_t traced;                    // mem_trace_en when made; non-zero: listed and counted
  uint32_t size;                      // requested size, low 32 bits
  mem_block_hdr_t *prev;              // newer neighbour in its shard's list
  mem_block_hdr_t *next;              // older neighbour in its shard's list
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
constexpr unsigned kAlignShift = 56;
constexpr uint64_t kSequenceMask = (uint64_t{1} << kAlignShift) - 1;

// 32 shards: plenty for the threads of a camera process, and few enough
// that a report, which takes every shard lock, stays cheap to start.
constexpr unsigned kShardBits = 5;
constexpr unsigned kShards = 1u << kShardBits;

// Aligned apart so that two shards never share a cache line (128 bytes
// covers the adjacent-line prefetch on x86-64 and the larger lines of some
// ARM cores).
struct alignas(128) Shard {
  ShardLock mutex;
  mem_block_hdr_t *head = nullptr;
  // Sum of the sizes of the listed blocks, wrapping modulo 2^32. Written
  // under the lock; atomic because the report's first line reads it without.
  std::atomic<uint32_t> total{0};
  // Blocks in the list, for the report's copy; atomic as total is.
  std::atomic<uint32_t> listed{0};
  Registry live;
};

// On a line of its own: every traced allocation writes it.
struct alignas(128) Sequence {
  std::atomic<uint64_t> last{0};
};

#pragma GCC visibility push(hidden)
extern Shard shards[kShards];
extern Sequence mem_sequence;
extern std::atomic<uint32_t> mem_min_size;
// Frames the capture passes over: 2 by the stack rule (the tracking
// function and the host function that called the allocator), 1 when the
// call-site property asks for that function's own call site first.
extern std::atomic<uint32_t> mem_capture_skip;
// Set while this thread is inside a report: while it copies the lists
// under every shard lock and while it prints the copy, when it may hold the
// logging mutex, which comes after the shard locks. Whatever it allocates
// or releases meanwhile is the library's own (reaching the wrappers through
// the C++ runtime and a host's own operator new, say): it goes to the
// system untracked, and never waits for a shard lock.
extern constinit thread_local bool mem_in_report;
// Whether operator new may make tracked blocks: the process's operator
// delete is the library's own (cxx_release.cpp). Set by the constructor.
extern std::atomic<bool> mem_new_trackable;
// Set once operator new has made a tracked block: from then on the
// library's own operator delete looks for tracked blocks.
extern std::atomic<bool> mem_new_tracked;
#pragma GCC visibility pop

// ---- addresses ---------------------------------------------------------

// Bytes from the system block's start to the user data for an alignment
// (a power of two of at least 16).
constexpr size_t front_for(size_t align) { return (kOverhead + align - 1) & ~(align - 1); }

inline uint64_t &lead_of(mem_block_hdr_t *h) { return *reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(h) - kLead); }
inline void *user_of(mem_block_hdr_t *h) { return reinterpret_cast<char *>(h) + kHeaderSize; }
inline mem_block_hdr_t *header_of_user(void *user) {
  return reinterpret_cast<mem_block_hdr_t *>(static_cast<char *>(user) - kHeaderSize);
}
inline size_t front_of(mem_block_hdr_t *h) {
  const unsigned shift = static_cast<unsigned>(lead_of(h) >> kAlignShift);
  return shift == 0 ? kOverhead : front_for(size_t{1} << shift);
}
inline void *system_of(mem_block_hdr_t *h) { return static_cast<char *>(user_of(h)) - front_of(h); }
inline uint64_t sequence_of(mem_block_hdr_t *h) { return lead_of(h) & kSequenceMask; }
// Where the header of ptr would be; only an address, never read unless the
// registry holds it.
inline uintptr_t header_address(const void *ptr) { return reinterpret_cast<uintptr_t>(ptr) - kHeaderSize; }

inline Shard &shard_of(uintptr_t header) {
  return shards[((header >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)];
}

inline void lock_all() {
  for (Shard &s : shards) s.mutex.lock();
}
inline void unlock_all() {
  for (unsigned i = kShards; i-- > 0;) shards[i].mutex.unlock();
}

// ---- the switch, the minimum, the capture ---------------------------------

// The switch as an early hint: whether to capture before taking a lock.
inline bool tracing_hint() { return __atomic_load_n(&mem_trace_en, __ATOMIC_RELAXED) != 0; }
// The switch as it decides a block, read under the shard lock.
inline uint32_t tracing_now() { return static_cast<uint32_t>(__atomic_load_n(&mem_trace_en, __ATOMIC_SEQ_CST)); }
inline bool below_minimum(uint64_t size) { return size < mem_min_size.load(std::memory_order_relaxed); }

[[gnu::always_inline]] inline uint32_t capture_here(uint64_t *frames) {
  const uint32_t count = ovra::backtrace::capture(frames, CAM_BT_MAX_FRAMES, mem_capture_skip.load(std::memory_order_relaxed));
  asm volatile("" ::: "memory");
  return count;
}

// ---- the list -------------------------------------------------------------

[[gnu::always_inline]] inline void link(Shard &s, mem_block_hdr_t *h) {
  const uint64_t sequence = mem_sequence.last.fetch_add(1, std::memory_order_relaxed) + 1;
  lead_of(h) = (lead_of(h) & ~kSequenceMask) | (sequence & kSequenceMask);
  h->next = s.head;
  if (s.head != nullptr) s.head->prev = h;
  s.head = h;
  s.listed.store(s.listed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  s.total.store(s.total.load(std::memory_order_relaxed) + h->size, std::memory_order_relaxed);
}

// Takes a block out of its shard's list by the neighbours it had; the
// header itself is not read, it may already be back with the system.
inline void unlink(Shard &s, mem_block_hdr_t *prev, mem_block_hdr_t *next, uint32_t size) {
  if (prev != nullptr)
    prev->next = next;
  else
    s.head = next;
  if (next != nullptr) next->prev = prev;
  s.listed.store(s.listed.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  s.total.store(s.total.load(std::memory_order_relaxed) - size, std::memory_order_relaxed);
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
// stack. The stack is taken before the lock when the switch is already on,
// else under the lock if the switch went on meanwhile.
// Returns false when the shard cannot register one more block.
[[gnu::always_inline]] inline bool commit(mem_block_hdr_t *h, uint64_t size) {
  uint32_t count = 0;
  const bool early = tracing_hint();
  if (early) count = capture_here(h->frames);
  Shard &s = shard_of(reinterpret_cast<uintptr_t>(h));
  s.mutex.lock();
  if (!s.live.reserve()) {
    s.mutex.unlock();
    return false;
  }
  const uint32_t traced = tracing_now();
  fill_header(h, traced, size);
  if (traced != 0) {
    if (!early) count = capture_here(h->frames);
    h->frame_count = count;
    link(s, h);
  }
  s.live.insert(reinterpret_cast<uintptr_t>(h));
  s.mutex.unlock();
  return true;
}

// ---- allocation, release, reallocation -------------------------------------

// A block with a header for size bytes, its user data aligned to align (a
// power of two; 16 or less means the system's own alignment). Null, with
// errno ENOMEM, when the system has no block or the size does not fit; when
// the block cannot be registered, an untracked block of the system instead.
// The minimum size is the caller's test.
[[gnu::always_inline]] inline void *allocate(uint64_t size, size_t align, bool zero) {
  if (align < kSystemAlign) align = kSystemAlign;
  if (mem_in_report) [[unlikely]] {
    if (align == kSystemAlign) return zero ? ::calloc(1, size) : ::malloc(size);
    void *plain = nullptr;
    if (::posix_memalign(&plain, align, size) != 0) errno = ENOMEM;
    return plain;
  }
  const size_t front = front_for(align);
  if (size > SIZE_MAX - front) {
    errno = ENOMEM;
    return nullptr;
  }
  void *block;
  if (align == kSystemAlign) {
    block = zero ? ::calloc(1, size + front) : ::malloc(size + front);
  } else if (::posix_memalign(&block, align, size + front) != 0) {
    block = nullptr;
    errno = ENOMEM;
  }
  if (block == nullptr) return nullptr;
  mem_block_hdr_t *h = header_of_user(static_cast<char *>(block) + front);
  lead_of(h) = front == kOverhead ? 0 : static_cast<uint64_t>(__builtin_ctzll(align)) << kAlignShift;
  if (!commit(h, size)) {
    // No room to register the block: hand out an untracked one instead.
    ::free(block);
    if (align == kSystemAlign) return zero ? ::calloc(1, size) : ::malloc(size);
    void *plain = nullptr;
    if (::posix_memalign(&plain, align, size) != 0) errno = ENOMEM;
    return plain;
  }
  return user_of(h);
}

// Releases ptr when it is a tracked block; false (nothing done) when it is
// not, and the caller gives it to the system function of its family.
inline bool release(void *ptr) {
  if (mem_in_report) [[unlikely]]
    return false;
  const uintptr_t addr = header_address(ptr);
  Shard &s = shard_of(addr);
  s.mutex.lock();
  if (!s.live.take(addr)) {
    s.mutex.unlock();
    return false;
  }
  auto *h = reinterpret_cast<mem_block_hdr_t *>(addr);
  if (h->traced != 0) unlink(s, h->prev, h->next, h->size);
  h->magic = TRACE_MAGIC_FREED;
  s.mutex.unlock();
  // Out of the registry, the block is this thread's alone.
  ::free(system_of(h));
  return true;
}

// Whether ptr is a tracked block (the caller owns it, so the answer holds
// while the caller keeps it).
inline bool is_tracked(const void *ptr) {
  if (mem_in_report) [[unlikely]]
    return false;
  const uintptr_t addr = header_address(ptr);
  Shard &s = shard_of(addr);
  s.mutex.lock();
  const bool tracked = s.live.contains(addr);
  s.mutex.unlock();
  return tracked;
}

// The realloc of the tracker: a tracked block stays tracked at any size and
// takes a fresh stack; an untracked one goes to the system realloc.
[[gnu::always_inline]] inline void *reallocate(void *ptr, uint64_t size) {
  if (mem_in_report) [[unlikely]]
    return ::realloc(ptr, size);
  uint64_t frames[CAM_BT_MAX_FRAMES];
  uint32_t count = 0;
  bool early = false;
  const uintptr_t old = ptr != nullptr ? header_address(ptr) : 0;
  Shard *held = nullptr;
  if (ptr != nullptr) {
    held = &shard_of(old);
    held->mutex.lock();
    if (!held->live.contains(old)) {
      held->mutex.unlock();
      return ::realloc(ptr, size);
    }
    if (tracing_hint()) {
      // Capture without the lock. The caller owns ptr, so the block stays
      // registered meanwhile; only a report may read it.
      held->mutex.unlock();
      count = capture_here(frames);
      early = true;
      held->mutex.lock();
    }
  } else if (tracing_hint()) {
    count = capture_here(frames);
    early = true;
  }
  if (size > SIZE_MAX - kOverhead) {
    if (held != nullptr) held->mutex.unlock();
    errno = ENOMEM;
    return nullptr;
  }

  auto *oh = reinterpret_cast<mem_block_hdr_t *>(old);
  uint32_t old_traced = 0, old_size = 0;
  mem_block_hdr_t *old_prev = nullptr, *old_next = nullptr;
  void *block;
  if (oh != nullptr) {
    old_traced = oh->traced;
    old_size = oh->size;
    old_prev = oh->prev;
    old_next = oh->next;
    oh->magic = TRACE_MAGIC_FREED;
    const size_t front = front_of(oh);
    if (front == kOverhead) {
      block = ::realloc(system_of(oh), size + kOverhead);
    } else {
      // A padded (over-aligned) block: the system realloc would move the
      // padding too; the data moves into a fresh unpadded block instead.
      block = ::malloc(size + kOverhead);
      if (block != nullptr) {
        void *old_system = system_of(oh);
        const size_t have = ::malloc_usable_size(old_system) - front;
        memcpy(static_cast<char *>(block) + kOverhead, ptr, have < size ? have : size);
        ::free(old_system);
      }
    }
  } else {
    block = ::malloc(size + kOverhead);
  }
  if (block == nullptr) {
    // The old block stays as the caller had it: still in its list between
    // the same neighbours (the lock was held throughout) and live again.
    if (oh != nullptr) {
      oh->magic = TRACE_MAGIC_LIVE;
      held->mutex.unlock();
    }
    return nullptr;
  }
  if (oh != nullptr) {
    if (old_traced != 0) unlink(*held, old_prev, old_next, old_size);
    held->live.erase(old);
  }

  mem_block_hdr_t *h = header_of_user(static_cast<char *>(block) + kOverhead);
  lead_of(h) = 0;
  Shard &s = shard_of(reinterpret_cast<uintptr_t>(h));
  // A block that moves to another shard is in one of the two lists at
  // every moment a report (which takes every lock) could look: the old
  // shard's lock is kept until the new one is held too. In lock order that
  // is plain when the new shard comes later; when it comes earlier, only a
  // free lock is taken out of order. Else the block is linked, as the
  // realloc leaves it, into the old shard's list meanwhile; the locks are
  // taken in order, and it moves across.
  Shard *also = nullptr;  // the old shard, its lock held besides s's
  bool filled = false;    // the new header is decided (and parked, when traced)
  if (held == nullptr) {
    s.mutex.lock();
  } else if (held != &s) {
    also = held;
    if (held < &s) {
      s.mutex.lock();
    } else if (!s.mutex.try_lock()) {
      const uint32_t traced = tracing_now();
      fill_header(h, traced, size);
      if (traced != 0) {
        if (!early) count = capture_here(frames);
        memcpy(h->frames, frames, count * sizeof(uint64_t));
        h->frame_count = count;
        link(*held, h);
      }
      filled = true;
      held->mutex.unlock();
      s.mutex.lock();
      held->mutex.lock();
      if (h->traced != 0) {
        unlink(*held, h->prev, h->next, h->size);
        h->prev = nullptr;
        h->next = nullptr;
      }
    }
  }
  if (!s.live.reserve()) {
    // No room to register the moved block: give it back as an untracked
    // block with the same contents.
    s.mutex.unlock();
    if (also != nullptr) also->mutex.unlock();
    memmove(block, user_of(h), size);
    // Not to 0 bytes: the system realloc would free the block.
    void *shrunk = ::realloc(block, size != 0 ? size : 1);
    return shrunk != nullptr ? shrunk : block;
  }
  if (!filled) {
    const uint32_t traced = tracing_now();
    fill_header(h, traced, size);
    if (traced != 0) {
      if (!early) count = capture_here(frames);
      memcpy(h->frames, frames, count * sizeof(uint64_t));
      h->frame_count = count;
    }
  }
  if (h->traced != 0) link(s, h);
  s.live.insert(reinterpret_cast<uintptr_t>(h));
  s.mutex.unlock();
  if (also != nullptr) also->mutex.unlock();
  return user_of(h);
}

}  // namespace ovra::memleak
