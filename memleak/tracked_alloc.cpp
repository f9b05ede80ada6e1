// Tracked allocations: the tracker's state, the dispatch slots behind the
// allocation wrappers, the malloc family's tracking functions, the tracing
// switch, and the library's constructor and the memory tracer's
// destructor. The block layout and the core the tracking functions share
// are in tracker.h; the other families in tracked_families.cpp; the report
// in report.cpp.
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>
#include <new>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <ovracamera_dbg/cam_memleak.h>

#include "backtrace/loader.h"
#include "debug/log.h"
#include "memleak/cxx_release.h"
#include "memleak/tracked_families.h"
#include "memleak/tracker.h"
#include "platform/platform.h"
#include "platform/small_file.h"
#include "platform/system.h"

namespace ovra::memleak {

constinit List lists[kLists];
constinit Sequence mem_sequence;
constinit bool mem_clock_usable = false;
constinit std::atomic<bool> mem_order_clock{false};
constinit uint64_t mem_order_base = 0;
constinit std::atomic<unsigned> mem_next_home{0};
constinit thread_local ThreadState mem_thread{};
constinit std::atomic<uint32_t> mem_min_size{0};
constinit std::atomic<uint32_t> mem_capture_skip{2};
constinit std::atomic<bool> mem_new_trackable{false};
constinit std::atomic<bool> mem_attached{false};
constinit thread_local bool mem_in_report = false;

// Clock readings start 2^32 above the counter's last number: more than
// the counter can still move while threads that have not seen the switch
// take their last numbers from it (one each).
void switch_to_clock() {
  if (!mem_clock_usable) return;
  mem_order_base = clock_now() - (mem_sequence.last.load(std::memory_order_relaxed) + (uint64_t{1} << 32));
  mem_order_clock.store(true, std::memory_order_release);
}

}  // namespace ovra::memleak

using namespace ovra::memleak;

// Dispatch behind the wrappers (wrap_entry.S), one slot per memory call of
// wrap/wrapped_calls.def. They hold the platform functions from load on;
// the constructor may point them at the tracking functions. Written once,
// before the host's code runs; each is one aligned word that the wrappers
// read whole.
namespace {
template <class F>
using fn_ptr = F *;
}  // namespace

#define OVRA_TYPE(...) __VA_ARGS__
#define OVRA_CALL(family, set, name, entry, slot, tracker, type, platform, ...) \
  OVRA_SLOT_##family(slot, type, platform)
#define OVRA_SLOT_MEMORY(slot, type, platform) \
  __attribute__((visibility("hidden"))) constinit fn_ptr<OVRA_TYPE type> slot = static_cast<fn_ptr<OVRA_TYPE type>>(&platform);
#define OVRA_SLOT_DESCRIPTORS(slot, type, platform)
extern "C" {
#include "wrap/wrapped_calls.def"

constinit int mem_trace_en = 0;
}
#undef OVRA_CALL

void *__malloc(unsigned long size) {
  if (below_minimum(size)) return ovra::sys::malloc(size);
  void *user = allocate(size, kSystemAlign, false);
  if (user == nullptr) {
    const int saved = errno;
    OVRA_LOG(CAM_LVL_INFO, "__malloc", 299, "not enough memory.\n");
    errno = saved;
  }
  return user;
}

void *__calloc(unsigned long count, unsigned long size) {
  unsigned long n;
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (below_minimum(n)) return ovra::sys::calloc(count, size);
  return allocate(n, kSystemAlign, true);
}

void *__realloc(void *ptr, unsigned long size) { return reallocate(ptr, size); }

void __free(void *ptr) {
  if (ptr == nullptr) return;
  if (!release(ptr)) ovra::sys::free(ptr);
}

extern "C" void enable_memleak_trace(void) {
  OVRA_LOG(CAM_LVL_INFO, "enable_memleak_trace", 396, "Start memleak tracking.\n");
  __atomic_store_n(&mem_trace_en, 1, __ATOMIC_SEQ_CST);
}

void disable_memleak_trace(int) {
  OVRA_LOG(CAM_LVL_INFO, "disable_memleak_trace", 402, "Stop memleak tracking.\n");
  __atomic_store_n(&mem_trace_en, 0, __ATOMIC_SEQ_CST);
}

namespace {

// A fork made while another thread holds a list lock would leave the lock
// taken for ever in the child: every list is locked across the fork, and
// no sweep of the registry runs across it.
void before_fork() {
  lock_all();
  registry::before_fork();
}
void after_fork() {
  registry::after_fork();
  unlock_all();
}
// Taken after the waits for the loader (whose frees reach the lists in a
// process traced whole) and before the logging's locks (the report logs
// under the list locks).
constinit ovra::platform::ForkHandlers fork_handlers{before_fork, after_fork, after_fork,
                                                     ovra::platform::kForkTrackerLists};

// Whether the processor's clock can order blocks across threads: on x86-64
// an invariant time-stamp counter with rdtscp that the kernel itself keeps
// time by (it checks that the cores agree); on 64-bit ARM a generic timer
// of at least 1 GHz. Else the shared counter orders them.
bool clock_orders() {
#if defined(__x86_64__)
  unsigned a, b, c, d;
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
  __get_cpuid(0x80000001u, &a, &b, &c, &d);
  if ((d & (1u << 27)) == 0) return false;  // rdtscp
  __get_cpuid(0x80000007u, &a, &b, &c, &d);
  if ((d & (1u << 8)) == 0) return false;  // invariant
  char source[16];
  const ssize_t n =
      ovra::platform::read_small_file("/sys/devices/system/clocksource/clocksource0/current_clocksource", source,
                                      sizeof source);
  return n >= 3 && memcmp(source, "tsc", 3) == 0 && (n == 3 || source[3] == '\n');
#elif defined(__aarch64__)
  uint64_t frequency;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(frequency));
  return frequency >= 1000000000u;
#else
  return false;
#endif
}

// In a process started with the preload the process binds the allocation
// names to the preload, which leads back to the wrappers: the slots' platform
// side becomes the definition after the preload's, as the library's own
// calls do (platform/system.h).
// The table leaves the operator new forms empty unless the preload bound
// them: those slots keep the tracer's own forwarders.
template <class F>
void bind_slot(F *&slot, F *bound, std::type_identity_t<F> *own) {
  __atomic_store_n(&slot, bound != nullptr ? bound : own, __ATOMIC_RELAXED);
}
void bind_slots_to_system() {
#define OVRA_CALL(family, set, name, entry, slot, tracker, type, own, ...) OVRA_BIND_##family(slot, name, own)
#define OVRA_BIND_MEMORY(slot, name, own) bind_slot(slot, ovra::platform::system_calls.name, &own);
#define OVRA_BIND_DESCRIPTORS(slot, name, own)
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL
}
OVRA_SLOT_BINDER(bind_slots_to_system);

__attribute__((constructor)) void init() {
  // First of all: in a process started with the preload, every system
  // function the library calls, and every dispatch slot's platform side,
  // becomes the one after the preload.
  const bool whole_process = ovra::platform::bind_system();
  pthread_mutex_init(&server_memleak_mut, nullptr);
  pthread_cond_init(&server_memleak_con, nullptr);

  char value[PROPERTY_VALUE_MAX];
  property_get("persist.vendor.camera.memleak.enable", value, "0");
  const int attach = atoi(value);
  property_get("persist.vendor.camera.memleak.min", value, "50");
  // A negative minimum becomes a very large one.
  mem_min_size.store(static_cast<uint32_t>(atoi(value)), std::memory_order_relaxed);
  // Non-zero: a block's first frame is the allocation's own call site, the
  // rule of a process traced whole.
  property_get("persist.vendor.camera.memleak.callsite", value, whole_process ? "1" : "0");
  mem_capture_skip.store(atoi(value) != 0 ? 1 : 2, std::memory_order_relaxed);
  // "counter": blocks are ordered by the shared counter even where the
  // clock could order them.
  property_get("persist.vendor.camera.memleak.order", value, "");
  {
    const int saved = errno;
    mem_clock_usable = strcmp(value, "counter") != 0 && clock_orders();
    errno = saved;
  }
  registry::prepare();

  ovra::debug::register_fork_handlers();
  ovra::platform::register_fork_handlers_once<fork_handlers>();
  // The capture's loader gate, ready before the host's first fork: a child
  // forked while another thread is inside dlopen must know it from the
  // start, even if nothing was captured before.
  ovra::backtrace::loader::prepare();
  note_own_delete();
  mem_new_trackable.store(own_delete_bound(), std::memory_order_relaxed);
  bind_process_new();

  OVRA_LOG(CAM_LVL_INFO, "init", 421, "memleak lib init.\n");
  if (attach != 0) {
    mem_attached.store(true, std::memory_order_relaxed);
#define OVRA_CALL(family, set, name, entry, slot, tracker, ...) OVRA_ATTACH_##family(slot, tracker)
#define OVRA_ATTACH_MEMORY(slot, tracker) __atomic_store_n(&slot, &tracker, __ATOMIC_RELAXED);
#define OVRA_ATTACH_DESCRIPTORS(slot, tracker)
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL
    OVRA_LOG(CAM_LVL_INFO, "init", 433, "memleak tracer attached");
  } else {
    OVRA_LOG(CAM_LVL_INFO, "init", 440, "memleak tracer not attached");
  }
  // The preload passes its calls on from now on.
  if (whole_process) ovra::platform::release_preload();
}

__attribute__((destructor(102))) void finish() {
  OVRA_LOG(CAM_LVL_INFO, "finish", 448, "memleak lib deinit.\n");
  print_allocated_memory();
}

}  // namespace
