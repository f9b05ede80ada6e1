// The leak report: every traced block still outstanding, newest first,
// with its stack.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ovracamera_dbg/cam_backtrace.h>
#include <ovracamera_dbg/cam_memleak.h>

#include "backtrace/capture.h"
#include "backtrace/module_history.h"
#include "debug/log.h"
#include "memleak/tracker.h"
#include "platform/platform.h"
#include "platform/system.h"

using namespace ovra::memleak;

namespace {

uint32_t sum_of_totals() {
  uint32_t sum = 0;
  for (const List &l : lists) sum += l.total.load(std::memory_order_relaxed);
  return sum;
}

// What the report prints of one block, copied out of its header.
struct Copied {
  uint64_t order;
  void *user;
  uint32_t size;
  uint32_t frame_count;
  uint64_t frames[CAM_BT_MAX_FRAMES];
};

void print_block(int number, void *user, uint32_t size, uint32_t remaining, ovra::backtrace::StackPrinter &stacks,
                 const uint64_t *frames, uint32_t frame_count) {
  OVRA_LOG(CAM_LVL_INFO, "print_allocated_memory", 254, "%d ALLOCATED MEMORY AT %p %d bytes (%d bytes REMAINING)\n",
           number, user, static_cast<int>(size), static_cast<int>(remaining));
  stacks.print(frames, static_cast<int>(frame_count));
}

// Each list is newest first; merging by order walks all of them as the
// one list of every traced block, newest first. cursor and end bound each
// list's elements; next steps along one, order gives an element's order,
// print gets each in turn with its number. The lists' current elements are
// kept in a heap, newest on top; blocks of the same order (made at the same
// instant on two threads) come in list order.
template <class Cursor, class Next, class Order, class Print>
void merge(Cursor (&cursor)[kLists], const Cursor (&end)[kLists], Next next, Order order, Print print) {
  uint8_t heap[kLists];
  unsigned size = 0;
  auto above = [&](unsigned a, unsigned b) {
    const uint64_t oa = order(cursor[a]), ob = order(cursor[b]);
    return newer(oa, ob) || (oa == ob && a < b);
  };
  auto sift_down = [&](unsigned at) {
    for (;;) {
      unsigned top = at;
      const unsigned left = 2 * at + 1, right = left + 1;
      if (left < size && above(heap[left], heap[top])) top = left;
      if (right < size && above(heap[right], heap[top])) top = right;
      if (top == at) return;
      const uint8_t swap = heap[at];
      heap[at] = heap[top];
      heap[top] = swap;
      at = top;
    }
  };
  for (unsigned i = 0; i < kLists; ++i)
    if (cursor[i] != end[i]) heap[size++] = static_cast<uint8_t>(i);
  for (unsigned at = size / 2; at-- > 0;) sift_down(at);
  int number = 0;
  while (size != 0) {
    const unsigned best = heap[0];
    Cursor at = cursor[best];
    cursor[best] = next(at);
    if (cursor[best] == end[best]) heap[0] = heap[--size];
    sift_down(0);
    print(++number, at);
  }
}

// The report without a copy: it prints with every list lock held (the
// caller's), so the lists stay as they are throughout.
void print_locked(uint32_t remaining) {
  lib_map_t *map = lib_map_create(getpid());
  ovra::backtrace::StackPrinter stacks(map);
  mem_block_hdr_t *cursor[kLists];
  mem_block_hdr_t *const end[kLists] = {};
  for (unsigned i = 0; i < kLists; ++i) cursor[i] = lists[i].head;
  merge(
      cursor, end, [](mem_block_hdr_t *h) { return h->next; }, [](mem_block_hdr_t *h) { return order_of(h); },
      [&](int number, mem_block_hdr_t *h) {
        print_block(number, user_of(h), h->size, remaining, stacks, h->frames, h->frame_count);
      });
  lib_map_destroy(map);
}

size_t listed_now() {
  size_t listed = 0;
  for (const List &l : lists) listed += l.listed.load(std::memory_order_relaxed);
  return listed;
}

// Room for count copies, its pages already present (when the system will)
// so that the copy under the locks takes no page faults; null when refused.
Copied *map_copy(size_t count, bool populate) {
  void *mem = ovra::sys::mmap(nullptr, count * sizeof(Copied), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
  return mem == MAP_FAILED ? nullptr : static_cast<Copied *>(mem);
}

}  // namespace

// The report takes the lists as they stand under every list lock: it
// copies what it prints of each block (and the total) into a mapping of its
// own, lets the locks go and prints from the copy, so other threads'
// allocations and frees wait only for the copy. The mapping is made before
// the locks are taken, a little larger than the lists are then, and never
// reaches an allocator; made again under the locks only if the lists
// outgrew it. If none can be had, the report prints under the locks.
extern "C" void print_allocated_memory(void) {
  // The report holds the list locks across its copy (and, without one,
  // across the whole print), and owns the copy's mapping and the module
  // map until its end: the caller is not cancelled inside.
  ovra::platform::NoCancel no_cancel;
  // Its lines go out in a few large writes, not one per line.
  ovra::platform::LogBatch batch;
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
    if (copy != nullptr) ovra::sys::munmap(copy, room * sizeof(Copied));
    room = listed;
    copy = map_copy(room, false);
  }
  if (listed != 0 && copy == nullptr) {
    print_locked(remaining);
    mem_in_report = false;
    unlock_all();
    ovra::backtrace::history::print("print_allocated_memory");
    return;
  }
  Copied *cursor[kLists];
  Copied *end[kLists];
  Copied *out = copy;
  for (unsigned i = 0; i < kLists; ++i) {
    cursor[i] = out;
    for (mem_block_hdr_t *h = lists[i].head; h != nullptr; h = h->next) {
      out->order = order_of(h);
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
  ovra::backtrace::StackPrinter stacks(map);
  merge(
      cursor, end, [](Copied *c) { return c + 1; }, [](Copied *c) { return c->order; },
      [&](int number, Copied *c) { print_block(number, c->user, c->size, remaining, stacks, c->frames, c->frame_count); });
  lib_map_destroy(map);
  if (copy != nullptr) ovra::sys::munmap(copy, room * sizeof(Copied));
  mem_in_report = false;
  // The modules loaded at run time, so that frames of one unloaded since
  // can be named; the lines also end the report. A report of no block
  // prints its first line alone.
  if (listed != 0) ovra::backtrace::history::print("print_allocated_memory");
}

void print_mem(int) { print_allocated_memory(); }
