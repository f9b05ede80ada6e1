// The leak report: every traced block still outstanding, newest first,
// with its stack.
#include <stdint.h>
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

}  // namespace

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
