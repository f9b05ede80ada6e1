#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/vfork_saves.h"

extern "C" {
constinit std::atomic<uint32_t> ovra_vforks_in_flight{0};
}

// The vforks of the calling thread that are in flight: its depth of nested
// vfork wrappers (a signal handler that vforks inside one), then the
// registers each level saved. Kept by the wrapper, in fdleak/wrap_stubs.S;
// the symbol is the depth, the saves follow it. Initial-exec, as all of
// the library's thread data: reading it allocates nothing.
struct VforkSaves {
  uint64_t depth;
  uint64_t registers[2 * OVRA_VFORK_NESTING];
};
extern "C" __attribute__((visibility("hidden"), tls_model("initial-exec"))) __thread VforkSaves ovra_vfork_depth;
__thread VforkSaves ovra_vfork_depth = {0, {}};

namespace ovra::platform {
namespace {

// Both ids are system calls on Linux and show up on every log line and every
// camscope record, so they are cached. A fork gives the child new ids: the
// child handler bumps a generation that every cached value is checked
// against, so a cache filled before the fork is never used after it.
constinit std::atomic<unsigned> fork_generation{1};
constinit std::atomic<pid_t> cached_pid{0};

struct ThreadIdCache {
  unsigned generation;
  pid_t tid;
};
constinit thread_local ThreadIdCache thread_cache __attribute__((tls_model("initial-exec"))) = {0, 0};

// The forking thread is the child's only thread: the vforks other threads
// had in flight are not the child's, and their wrappers will never lower
// the child's count. Only those of this thread (a signal handler that
// forked inside a vfork wrapper) are still to come back.
void after_fork_in_child() {
  cached_pid.store(0, std::memory_order_relaxed);
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  ovra_vforks_in_flight.store(static_cast<uint32_t>(ovra_vfork_depth.depth), std::memory_order_relaxed);
}

constinit ForkHandlers ids_fork_handlers{nullptr, nullptr, after_fork_in_child};

}  // namespace

// The services' locks first: their child handlers then run before this one,
// which needs no lock.
void register_fork_handlers() {
  register_service_fork_handlers();
  register_fork_handlers_once<ids_fork_handlers>();
}

// While a vfork is in flight the caller may be its child, which must not
// take its parent's value and must not leave its own in its parent's memory
// (nor register anything there): the kernel answers, and nothing is kept.
pid_t process_id() {
  if (vfork_in_flight()) return static_cast<pid_t>(syscall(SYS_getpid));
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  // The handler is in place before the first value is cached.
  register_fork_handlers();
  pid = static_cast<pid_t>(syscall(SYS_getpid));
  cached_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

pid_t thread_id() {
  if (vfork_in_flight()) return static_cast<pid_t>(syscall(SYS_gettid));
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (thread_cache.generation == generation) return thread_cache.tid;
  register_fork_handlers();
  thread_cache.tid = static_cast<pid_t>(syscall(SYS_gettid));
  thread_cache.generation = fork_generation.load(std::memory_order_relaxed);
  return thread_cache.tid;
}

}  // namespace ovra::platform
