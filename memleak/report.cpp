// The leak report: every traced block still outstanding, newest first,
// with its stack.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ovracamera_dbg/cam_backtrace.h>
#include <ovracamera_dbg/cam_memleak.h>

#include "debug/log.h"
#include "memleak/tracker.h"

using namespace ovra::memleak;

namespace {

uint32_t sum_of_totals() {
  uint32_t sum = 0;
  for (const Shard &s : shards) sum += s.total.load(std::memory_order_relaxed);
  return sum;
}

// What the report prints of one block, copied out of its header.
struct Copied {
  uint64_t sequence;
  void *user;
  uint32_t size;
  uint32_t frame_count;
  uint64_t frames[CAM_BT_MAX_FRAMES];
};

void print_block(int number, void *user, uint32_t size, uint32_t remaining, lib_map_t *map, uint64_t *frames,
                 uint32_t frame_count) {
  OVRA_LOG(CAM_LVL_INFO, "print_allocated_memory", 254, "%d ALLOCATED MEMORY AT %p %d bytes (%d bytes REMAINING)\n",
           number, user, static_cast<int>(size), static_cast<int>(remaining));
  print_backtrace(map, frames, static_cast<int>(frame_count));
}

// Each shard's list is newest first; merging by sequence number walks all
// of them as the one list of every traced block, newest first. cursor and
// end bound each shard's elements; next steps along one, sequence orders
// them, print gets each in turn with its number.
template <class Cursor, class Next, class Sequence, class Print>
void merge(Cursor (&cursor)[kShards], const Cursor (&end)[kShards], Next next, Sequence sequence, Print print) {
  int number = 0;
  for (;;) {
    unsigned best = kShards;
    uint64_t best_sequence = 0;
    for (unsigned i = 0; i < kShards; ++i) {
      if (cursor[i] != end[i] && (best == kShards || sequence(cursor[i]) > best_sequence)) {
        best = i;
        best_sequence = sequence(cursor[i]);
      }
    }
    if (best == kShards) break;
    Cursor at = cursor[best];
    cursor[best] = next(at);
    print(++number, at);
  }
}

// The report without a copy: it prints with every shard
// lock held (the caller's), so the lists stay as they are throughout.
void print_locked(uint32_t remaining) {
  lib_map_t *map = lib_map_create(getpid());
  mem_block_hdr_t *cursor[kShards];
  mem_block_hdr_t *const end[kShards] = {};
  for (unsigned i = 0; i < kShards; ++i) cursor[i] = shards[i].head;
  merge(
      cursor, end, [](mem_block_hdr_t *h) { return h->next; }, [](mem_block_hdr_t *h) { return sequence_of(h); },
      [&](int number, mem_block_hdr_t *h) {
        print_block(number, user_of(h), h->size, remaining, map, h->frames, h->frame_count);
      });
  lib_map_destroy(map);
}

size_t listed_now() {
  size_t listed = 0;
  for (const Shard &s : shards) listed += s.listed.load(std::memory_order_relaxed);
  return listed;
}

// Room for count copies, its pages already present (when the system will)
// so that the copy under the locks takes no page faults; null when refused.
Copied *map_copy(size_t count, bool populate) {
  void *mem = mmap(nullptr, count * sizeof(Copied), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
  return mem == MAP_FAILED ? nullptr : static_cast<Copied *>(mem);
}

}  // namespace

// The report takes the lists as they stand under every shard lock: it
// copies what it prints of each block (and the total) into a mapping of its
// own, lets the locks go and prints from the copy, so other threads'
// allocations and frees wait only for the copy. The mapping is made before
// the locks are taken, a little larger than the lists are then, and never
// reaches an allocator; made again under the locks only if the lists
// outgrew it. If none can be had, the report prints under the locks.
extern "C" void print_allocated_memory(void) {
  OVRA_LOG(CAM_LVL_INFO, "print_allocated_memory", 245, "%d bytes non freed memory.\n",
           static_cast<int>(sum_of_totals()));
  const size_t expected = listed_now();
  size_t room = expected == 0 ? 0 : expected + expected / 8 + 64;
  Copied *copy = room == 0 ? nullptr : map_copy(room, true);
  const bool refused = room != 0 && copy == nullptr;
  lock_all();
  mem_in_report = true;
  const uint32_t remaining = sum_of_totals();
  const size_t listed = listed_now();
  if (!refused && listed > room) {
    if (copy != nullptr) munmap(copy, room * sizeof(Copied));
    room = listed;
    copy = map_copy(room, false);
  }
  if (listed != 0 && copy == nullptr) {
    print_locked(remaining);
    mem_in_report = false;
    unlock_all();
    return;
  }
  Copied *cursor[kShards];
  Copied *end[kShards];
  Copied *out = copy;
  for (unsigned i = 0; i < kShards; ++i) {
    cursor[i] = out;
    for (mem_block_hdr_t *h = shards[i].head; h != nullptr; h = h->next) {
      out->sequence = sequence_of(h);
      out->user = user_of(h);
      out->size = h->size;
      out->frame_count = h->frame_count < CAM_BT_MAX_FRAMES ? h->frame_count : CAM_BT_MAX_FRAMES;
      memcpy(out->frames, h->frames, out->frame_count * sizeof(uint64_t));
      ++out;
    }
    end[i] = out;
  }
  unlock_all();

  lib_map_t *map = lib_map_create(getpid());
  merge(
      cursor, end, [](Copied *c) { return c + 1; }, [](Copied *c) { return c->sequence; },
      [&](int number, Copied *c) { print_block(number, c->user, c->size, remaining, map, c->frames, c->frame_count); });
  lib_map_destroy(map);
  if (copy != nullptr) munmap(copy, room * sizeof(Copied));
  mem_in_report = false;
}

void print_mem(int) { print_allocated_memory(); }
