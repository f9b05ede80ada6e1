// Descriptor-leak tracer: the leak report, the switch-off's report and the
// unload hook.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ovracamera_dbg/cam_fdleak.h>

#include "backtrace/capture.h"
#include "backtrace/module_history.h"
#include "debug/log.h"
#include "fdleak/fdleak.h"
#include "fdleak/list.h"
#include "platform/platform.h"
#include "platform/system.h"

using namespace ovra::fdleak;

namespace {

// One record as a report copies it.
struct Copied {
  int32_t fd;
  uint32_t frame_count;
  uint32_t kind;
  uint64_t addr;
  uint64_t length;
  uint64_t frames[CAM_BT_MAX_FRAMES];
};

// The "leaked fd" line of one record. With exact records it also says what
// the record stands for; otherwise it is the base line.
void print_leaked(int fd, uint32_t kind, uint64_t addr, uint64_t length) {
  if (!exact_records.load(std::memory_order_relaxed)) {
    OVRA_LOG(CAM_LVL_ERROR, "fdleak_dump_list", 98, "leaked fd %d\n", fd);
  } else if (kind == kMapping) {
    OVRA_LOG(CAM_LVL_ERROR, "fdleak_dump_list", 98, "leaked fd %d: mapping at 0x%llx, %llu bytes\n", fd,
             static_cast<unsigned long long>(addr), static_cast<unsigned long long>(length));
  } else {
    OVRA_LOG(CAM_LVL_ERROR, "fdleak_dump_list", 98, "leaked fd %d: open descriptor\n", fd);
  }
}

// Prints the records from first on, newest first, as a report does.
void print_records(ovra::backtrace::StackPrinter &stacks, fdleak_node_t *first) {
  for (fdleak_node_t *node = first; node != nullptr; node = node->next) {
    const Slot *s = slot_of(node);
    print_leaked(node->fd, s->kind, s->addr, s->length);
    stacks.print(frames_of(node), static_cast<int>(node->frame_count));
  }
}

}  // namespace

void ovra::fdleak::report_if_due() {
  const ovra::platform::NoCancel no_cancel;  // the line and its report, whole
  const uint32_t count = fdleak_count.load(std::memory_order_relaxed);
  if (count == 0) return;
  OVRA_LOG(CAM_LVL_ERROR, "mct_degug_dump_fdleak_trace", 274, "FATAL fdleak found in camera daemon %d",
           static_cast<int>(count));
  fdleak_dump_list();
}

// The report takes the list as it stands under the lock: it copies every
// record, counts them all out and sets the count to 0, then lets the lock
// go and prints from the copy. Creations and closes on other threads wait
// only for the copy, and the lock is never held while the report logs (so
// it is never held with the logging mutex). The copy lives in a mapping of
// its own; if none can be had, the report prints under the lock instead.
// Reading the maps file and logging are cancellation points: the report
// defers the thread's cancellation until it is done, so that a cancelled
// thread neither ends holding the lock nor leaves the map, the copy or the
// maps file's descriptor behind.
extern "C" void fdleak_dump_list(void) {
  const ovra::platform::NoCancel no_cancel;
  const bool locked = enter_list();  // false only in a signal handler nested in the tracer
  Copied *copy = nullptr;
  size_t copied = 0;
  size_t copy_bytes = 0;
  bool print_locked = false;
  if (locked) {
    if (fdleak_records != 0) {
      copy_bytes = static_cast<size_t>(fdleak_records) * sizeof(Copied);
      void *mem = ovra::sys::mmap(nullptr, copy_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mem != MAP_FAILED) copy = static_cast<Copied *>(mem);
    }
    for (fdleak_node_t *node = fdleak_list_head; node != nullptr; node = node->next) {
      Slot *const s = slot_of(node);
      s->counted = 0;
      if (copy == nullptr) continue;
      Copied &c = copy[copied++];
      c.fd = node->fd;
      c.frame_count = node->frame_count;
      c.kind = s->kind;
      c.addr = s->addr;
      c.length = s->length;
      memcpy(c.frames, frames_of(node), sizeof c.frames);
    }
    fdleak_count.store(0, std::memory_order_relaxed);
    print_locked = copy == nullptr && fdleak_list_head != nullptr;
    if (!print_locked) leave_list();
  }
  // The records' lines go out in a few large writes, not one per line.
  ovra::platform::LogBatch batch;
  lib_map_t *map = lib_map_create(getpid());
  ovra::backtrace::StackPrinter stacks(map);
  for (size_t i = 0; i < copied; ++i) {
    print_leaked(copy[i].fd, copy[i].kind, copy[i].addr, copy[i].length);
    stacks.print(copy[i].frames, static_cast<int>(copy[i].frame_count));
  }
  if (print_locked) print_records(stacks, fdleak_list_head);
  lib_map_destroy(map);
  if (copy != nullptr) ovra::sys::munmap(copy, copy_bytes);
  if (print_locked) leave_list();
  // The modules loaded at run time, so that frames of one unloaded since
  // can be named; the lines also end the dump, which has no heading. A dump
  // of an empty list prints nothing.
  if (copied != 0 || print_locked) ovra::backtrace::history::print("fdleak_dump_list");
}

namespace {

// Runs before the memory tracer's unload hook (102) and the logging one
// (101): destructors of lower priority run later.
__attribute__((destructor(103))) void finish() {
  OVRA_LOG(CAM_LVL_HIGH, "finish", 280, "fdleak lib deinit.\n");
  if (fdleak_count.load(std::memory_order_relaxed) != 0) fdleak_dump_list();
}

}  // namespace
