// Tracked allocations: the dispatch behind the allocation wrappers, the
// tracking functions, the tracing switch, the leak report, and the
// library's constructor and the memory tracer's destructor.
//
// Layout of a tracked block, as the system allocator holds it:
//
//   [ sequence number, 8 bytes ][ header, 152 bytes ][ user data ... ]
//   ^ system block (16-byte aligned)                 ^ user pointer (16-byte aligned)
//
// The header is the documented 152-byte layout, its magic the word right
// before the user data. The 8 bytes in front keep the user data at the
// system allocator's 16-byte alignment and carry the block's sequence
// number, which orders the report.
//
// Traced blocks live in one of kShards shards chosen by header address;
// each shard has its own lock, doubly linked list (newest first), total and
// registry of live headers, so threads allocating at once rarely meet on a
// lock. A global sequence number, taken under the shard lock, lets the
// report merge the shards newest first as if they were one list.
//
// Lock order: shard locks in index order, all of them before the logging
// mutex (the report logs while holding every shard lock). The report
// thread's control mutex is never held with a shard lock.
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include <ovracamera_dbg/cam_memleak.h>

#include "backtrace/capture.h"
#include "debug/log.h"
#include "memleak/registry.h"
#include "memleak/shard_lock.h"
#include "platform/platform.h"

namespace {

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
constexpr size_t kLead = 8;                       // sequence number in front of the header
constexpr size_t kOverhead = kLead + kHeaderSize;  // 160: user data stays 16-byte aligned
static_assert(kOverhead % 16 == 0);
static_assert(alignof(max_align_t) == 16, "the system allocator's alignment is assumed to be 16");

// 32 shards: plenty for the threads of a camera process, and few enough
// that a report, which takes every shard lock, stays cheap to start.
constexpr unsigned kShardBits = 5;
constexpr unsigned kShards = 1u << kShardBits;

// Aligned apart so that two shards never share a cache line (128 bytes
// covers the adjacent-line prefetch on x86-64 and the larger lines of some
// ARM cores).
struct alignas(128) Shard {
  ovra::memleak::ShardLock mutex;
  mem_block_hdr_t *head = nullptr;
  // Sum of the sizes of the listed blocks, wrapping modulo 2^32. Written
  // under the lock; atomic because the report's first line reads it without.
  std::atomic<uint32_t> total{0};
  ovra::memleak::Registry live;
};

constinit Shard shards[kShards];
// On a line of its own: every traced allocation writes it, and every
// allocation reads the minimum and the switch.
struct alignas(128) Sequence {
  std::atomic<uint64_t> last{0};
};
constinit Sequence mem_sequence;
constinit std::atomic<uint32_t> mem_min_size{0};

mem_block_hdr_t *header_of_system(void *block) {
  return reinterpret_cast<mem_block_hdr_t *>(static_cast<char *>(block) + kLead);
}
void *system_of(mem_block_hdr_t *h) { return reinterpret_cast<char *>(h) - kLead; }
uint64_t &sequence_of(mem_block_hdr_t *h) { return *reinterpret_cast<uint64_t *>(system_of(h)); }
void *user_of(mem_block_hdr_t *h) { return reinterpret_cast<char *>(h) + kHeaderSize; }
// Where the header of ptr would be; only an address, never read unless the
// registry holds it.
uintptr_t header_address(const void *ptr) { return reinterpret_cast<uintptr_t>(ptr) - kHeaderSize; }

Shard &shard_of(uintptr_t header) {
  return shards[((header >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)];
}

void lock(Shard &s) { s.mutex.lock(); }
void unlock(Shard &s) { s.mutex.unlock(); }

void lock_all() {
  for (Shard &s : shards) lock(s);
}
void unlock_all() {
  for (unsigned i = kShards; i-- > 0;) unlock(shards[i]);
}

uint32_t sum_of_totals() {
  uint32_t sum = 0;
  for (const Shard &s : shards) sum += s.total.load(std::memory_order_relaxed);
  return sum;
}

// The switch as an early hint: whether to capture before taking a lock.
bool tracing_hint() { return __atomic_load_n(&mem_trace_en, __ATOMIC_RELAXED) != 0; }
// The switch as it decides a block, read under the shard lock.
uint32_t tracing_now() { return static_cast<uint32_t>(__atomic_load_n(&mem_trace_en, __ATOMIC_SEQ_CST)); }

[[gnu::always_inline]] inline void link(Shard &s, mem_block_hdr_t *h) {
  sequence_of(h) = mem_sequence.last.fetch_add(1, std::memory_order_relaxed) + 1;
  h->next = s.head;
  if (s.head != nullptr) s.head->prev = h;
  s.head = h;
  s.total.store(s.total.load(std::memory_order_relaxed) + h->size, std::memory_order_relaxed);
}

// Takes a block out of its shard's list by the neighbours it had; the
// header itself is not read, it may already be back with the system.
void unlink(Shard &s, mem_block_hdr_t *prev, mem_block_hdr_t *next, uint32_t size) {
  if (prev != nullptr)
    prev->next = next;
  else
    s.head = next;
  if (next != nullptr) next->prev = prev;
  s.total.store(s.total.load(std::memory_order_relaxed) - size, std::memory_order_relaxed);
}

void fill_header(mem_block_hdr_t *h, uint32_t traced, uint64_t size) {
  h->traced = traced;
  h->size = static_cast<uint32_t>(size);
  h->prev = nullptr;
  h->next = nullptr;
  h->frame_count = 0;
  h->magic = TRACE_MAGIC_LIVE;
}

// Registers a fresh header and, when tracing is on, links it with its
// stack. Inlined into each tracking function, so that a capture made here
// runs in the tracking function's own frame, as the stack rule wants. The
// stack is taken before the lock when the switch is already on, else under
// the lock if the switch went on meanwhile.
// Returns false when the shard cannot register one more block.
[[gnu::always_inline]] inline bool commit(mem_block_hdr_t *h, uint64_t size) {
  uint32_t count = 0;
  const bool early = tracing_hint();
  if (early) {
    count = ovra::backtrace::capture(h->frames, CAM_BT_MAX_FRAMES, 2);
    asm volatile("" ::: "memory");
  }
  Shard &s = shard_of(reinterpret_cast<uintptr_t>(h));
  lock(s);
  if (!s.live.reserve()) {
    unlock(s);
    return false;
  }
  const uint32_t traced = tracing_now();
  fill_header(h, traced, size);
  if (traced != 0) {
    if (!early) {
      count = ovra::backtrace::capture(h->frames, CAM_BT_MAX_FRAMES, 2);
      asm volatile("" ::: "memory");
    }
    h->frame_count = count;
    link(s, h);
  }
  s.live.insert(reinterpret_cast<uintptr_t>(h));
  unlock(s);
  return true;
}

}  // namespace

// Dispatch behind the wrappers (wrap_entry.S). They hold the system
// functions from load on; the constructor may point them at the tracking
// functions. Written once, before the host's code runs; each is one aligned
// word that the wrappers read whole.
using malloc_t = void *(size_t);
using calloc_t = void *(size_t, size_t);
using realloc_t = void *(void *, size_t);
using free_t = void(void *);

extern "C" {
__attribute__((visibility("hidden"))) constinit malloc_t *malloc_fn = ::malloc;
__attribute__((visibility("hidden"))) constinit calloc_t *calloc_fn = ::calloc;
__attribute__((visibility("hidden"))) constinit realloc_t *realloc_fn = ::realloc;
__attribute__((visibility("hidden"))) constinit free_t *free_fn = ::free;

constinit int mem_trace_en = 0;
}

void *__malloc(unsigned long size) {
  if (size < mem_min_size.load(std::memory_order_relaxed)) return ::malloc(size);
  void *block = size <= SIZE_MAX - kOverhead ? ::malloc(size + kOverhead) : nullptr;
  if (block == nullptr) {
    OVRA_LOG(CAM_LVL_INFO, "__malloc", 299, "not enough memory.\n");
    return nullptr;
  }
  mem_block_hdr_t *h = header_of_system(block);
  if (!commit(h, size)) {
    // No room to register the block: hand out an untracked one instead.
    ::free(block);
    return ::malloc(size);
  }
  return user_of(h);
}

void *__calloc(unsigned long count, unsigned long size) {
  unsigned long n;
  if (__builtin_mul_overflow(count, size, &n)) return nullptr;
  if (n < mem_min_size.load(std::memory_order_relaxed)) return ::calloc(count, size);
  void *block = n <= SIZE_MAX - kOverhead ? ::calloc(1, n + kOverhead) : nullptr;
  if (block == nullptr) return nullptr;
  mem_block_hdr_t *h = header_of_system(block);
  if (!commit(h, n)) {
    ::free(block);
    return ::calloc(count, size);
  }
  return user_of(h);
}

void *__realloc(void *ptr, unsigned long size) {
  uint64_t frames[CAM_BT_MAX_FRAMES];
  uint32_t count = 0;
  bool early = false;
  const uintptr_t old = ptr != nullptr ? header_address(ptr) : 0;
  Shard *held = nullptr;
  if (ptr != nullptr) {
    held = &shard_of(old);
    lock(*held);
    if (!held->live.contains(old)) {
      unlock(*held);
      return ::realloc(ptr, size);
    }
    if (tracing_hint()) {
      // Capture without the lock. The caller owns ptr, so the block stays
      // registered meanwhile; only a report may read it.
      unlock(*held);
      count = ovra::backtrace::capture(frames, CAM_BT_MAX_FRAMES, 2);
      asm volatile("" ::: "memory");
      early = true;
      lock(*held);
    }
  } else if (tracing_hint()) {
    count = ovra::backtrace::capture(frames, CAM_BT_MAX_FRAMES, 2);
    asm volatile("" ::: "memory");
    early = true;
  }
  if (size > SIZE_MAX - kOverhead) {
    if (held != nullptr) unlock(*held);
    return nullptr;
  }

  auto *oh = reinterpret_cast<mem_block_hdr_t *>(old);
  uint32_t old_traced = 0, old_size = 0;
  mem_block_hdr_t *old_prev = nullptr, *old_next = nullptr;
  if (oh != nullptr) {
    old_traced = oh->traced;
    old_size = oh->size;
    old_prev = oh->prev;
    old_next = oh->next;
    oh->magic = TRACE_MAGIC_FREED;
  }
  void *block = ::realloc(oh != nullptr ? system_of(oh) : nullptr, size + kOverhead);
  if (block == nullptr) {
    // The old block stays as the caller had it: still in its list between
    // the same neighbours (the lock was held throughout) and live again.
    if (oh != nullptr) {
      oh->magic = TRACE_MAGIC_LIVE;
      unlock(*held);
    }
    return nullptr;
  }
  if (oh != nullptr) {
    if (old_traced != 0) unlink(*held, old_prev, old_next, old_size);
    held->live.erase(old);
  }

  mem_block_hdr_t *h = header_of_system(block);
  Shard &s = shard_of(reinterpret_cast<uintptr_t>(h));
  if (&s != held) {
    if (held != nullptr) unlock(*held);
    lock(s);
  }
  if (!s.live.reserve()) {
    // No room to register the moved block: give it back as an untracked
    // block with the same contents.
    unlock(s);
    memmove(block, user_of(h), size);
    // Not to 0 bytes: the system realloc would free the block.
    void *shrunk = ::realloc(block, size != 0 ? size : 1);
    return shrunk != nullptr ? shrunk : block;
  }
  const uint32_t traced = tracing_now();
  fill_header(h, traced, size);
  if (traced != 0) {
    if (!early) {
      count = ovra::backtrace::capture(frames, CAM_BT_MAX_FRAMES, 2);
      asm volatile("" ::: "memory");
    }
    memcpy(h->frames, frames, count * sizeof(uint64_t));
    h->frame_count = count;
    link(s, h);
  }
  s.live.insert(reinterpret_cast<uintptr_t>(h));
  unlock(s);
  return user_of(h);
}

void __free(void *ptr) {
  if (ptr == nullptr) return;
  const uintptr_t addr = header_address(ptr);
  Shard &s = shard_of(addr);
  lock(s);
  if (!s.live.take(addr)) {
    unlock(s);
    ::free(ptr);
    return;
  }
  auto *h = reinterpret_cast<mem_block_hdr_t *>(addr);
  if (h->traced != 0) unlink(s, h->prev, h->next, h->size);
  h->magic = TRACE_MAGIC_FREED;
  unlock(s);
  // Out of the registry, the block is this thread's alone.
  ::free(system_of(h));
}

extern "C" void enable_memleak_trace(void) {
  OVRA_LOG(CAM_LVL_INFO, "enable_memleak_trace", 396, "Start memleak tracking.\n");
  __atomic_store_n(&mem_trace_en, 1, __ATOMIC_SEQ_CST);
}

void disable_memleak_trace(int) {
  OVRA_LOG(CAM_LVL_INFO, "disable_memleak_trace", 402, "Stop memleak tracking.\n");
  __atomic_store_n(&mem_trace_en, 0, __ATOMIC_SEQ_CST);
}

extern "C" void print_allocated_memory(void) {
  OVRA_LOG(CAM_LVL_INFO, "print_allocated_memory", 245, "%d bytes non freed memory.\n",
           static_cast<int>(sum_of_totals()));
  lock_all();
  lib_map_t *map = lib_map_create(getpid());
  const uint32_t remaining = sum_of_totals();
  // Each shard's list is newest first; merging by sequence number walks all
  // of them as the one list of every traced block, newest first.
  mem_block_hdr_t *cursor[kShards];
  for (unsigned i = 0; i < kShards; ++i) cursor[i] = shards[i].head;
  int number = 0;
  for (;;) {
    unsigned best = kShards;
    uint64_t best_sequence = 0;
    for (unsigned i = 0; i < kShards; ++i) {
      if (cursor[i] != nullptr && (best == kShards || sequence_of(cursor[i]) > best_sequence)) {
        best = i;
        best_sequence = sequence_of(cursor[i]);
      }
    }
    if (best == kShards) break;
    mem_block_hdr_t *h = cursor[best];
    cursor[best] = h->next;
    ++number;
    OVRA_LOG(CAM_LVL_INFO, "print_allocated_memory", 254, "%d ALLOCATED MEMORY AT %p %d bytes (%d bytes REMAINING)\n",
             number, user_of(h), static_cast<int>(h->size), static_cast<int>(remaining));
    print_backtrace(map, h->frames, static_cast<int>(h->frame_count));
  }
  lib_map_destroy(map);
  unlock_all();
}

void print_mem(int) { print_allocated_memory(); }

namespace {

// A fork made while another thread holds a shard lock would leave the lock
// taken for ever in the child: every shard is locked across the fork.
void before_fork() { lock_all(); }
void after_fork() { unlock_all(); }

__attribute__((constructor)) void init() {
  pthread_mutex_init(&server_memleak_mut, nullptr);
  pthread_cond_init(&server_memleak_con, nullptr);

  char value[PROPERTY_VALUE_MAX];
  property_get("persist.vendor.camera.memleak.enable", value, "0");
  const int attach = atoi(value);
  property_get("persist.vendor.camera.memleak.min", value, "50");
  // A negative minimum becomes a very large one.
  mem_min_size.store(static_cast<uint32_t>(atoi(value)), std::memory_order_relaxed);

  // The report logs under the shard locks: the logging's handlers are
  // registered first, so that at fork the shard locks are taken first.
  ovra::debug::register_fork_handlers();
  pthread_atfork(before_fork, after_fork, after_fork);

  OVRA_LOG(CAM_LVL_INFO, "init", 421, "memleak lib init.\n");
  if (attach != 0) {
    __atomic_store_n(&malloc_fn, &__malloc, __ATOMIC_RELAXED);
    __atomic_store_n(&calloc_fn, &__calloc, __ATOMIC_RELAXED);
    __atomic_store_n(&realloc_fn, &__realloc, __ATOMIC_RELAXED);
    __atomic_store_n(&free_fn, &__free, __ATOMIC_RELAXED);
    OVRA_LOG(CAM_LVL_INFO, "init", 433, "memleak tracer attached");
  } else {
    OVRA_LOG(CAM_LVL_INFO, "init", 440, "memleak tracer not attached");
  }
}

__attribute__((destructor(102))) void finish() {
  OVRA_LOG(CAM_LVL_INFO, "finish", 448, "memleak lib deinit.\n");
  print_allocated_memory();
}

}  // namespace
