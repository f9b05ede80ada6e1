#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"

namespace ovra::platform {
namespace {

// Both ids are system calls on Linux and show up on every log line and every
// camscope record, so they are cached. A fork gives the child new ids: the
// child handler bumps a generation that every cached value is checked
// against, so a cache filled before the fork is never used after it.
constinit std::atomic<unsigned> fork_generation{1};
constinit std::atomic<pid_t> cached_pid{0};
constinit pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

struct ThreadIdCache {
  unsigned generation;
  pid_t tid;
};
constinit thread_local ThreadIdCache thread_cache __attribute__((tls_model("initial-exec"))) = {0, 0};

void after_fork_in_child() {
  cached_pid.store(0, std::memory_order_relaxed);
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}

void register_fork_handler() { pthread_atfork(nullptr, nullptr, after_fork_in_child); }

}  // namespace

pid_t process_id() {
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  // The handler is in place before the first value is cached.
  pthread_once(&atfork_once, register_fork_handler);
  pid = static_cast<pid_t>(syscall(SYS_getpid));
  cached_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

pid_t thread_id() {
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (thread_cache.generation == generation) return thread_cache.tid;
  pthread_once(&atfork_once, register_fork_handler);
  thread_cache.tid = static_cast<pid_t>(syscall(SYS_gettid));
  thread_cache.generation = fork_generation.load(std::memory_order_relaxed);
  return thread_cache.tid;
}

}  // namespace ovra::platform
