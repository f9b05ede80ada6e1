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

// The report as it was before it could copy: it prints with every shard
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

}  // namespace

// The report takes the lists as they stand under every shard lock: it
// copies what it prints of each block (and the total) into a mapping of its
// own, lets the locks go and prints from the copy, so other threads'
// allocations and frees wait only for the copy. The mapping never reaches
// an allocator. If none can be had, the report prints under the locks.
extern "C" void print_allocated_memory(void) {
  OVRA_LOG(CAM_LVL_INFO, "print_allocated_memory", 245, "%d bytes non freed memory.\n",
           static_cast<int>(sum_of_totals()));
  lock_all();
  mem_in_report = kReportLocked;
  const uint32_t remaining = sum_of_totals();
  size_t listed = 0;
  for (const Shard &s : shards) listed += s.listed;
  Copied *copy = nullptr;
  const size_t bytes = listed * sizeof(Copied);
  if (listed != 0) {
    void *mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      print_locked(remaining);
      mem_in_report = kReportNone;
      unlock_all();
      return;
    }
    copy = static_cast<Copied *>(mem);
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
  mem_in_report = kReportPrinting;
  unlock_all();

  lib_map_t *map = lib_map_create(getpid());
  merge(
      cursor, end, [](Copied *c) { return c + 1; }, [](Copied *c) { return c->sequence; },
      [&](int number, Copied *c) { print_block(number, c->user, c->size, remaining, map, c->frames, c->frame_count); });
  lib_map_destroy(map);
  if (copy != nullptr) munmap(copy, bytes);
  mem_in_report = kReportNone;
}

void print_mem(int) { print_allocated_memory(); }
