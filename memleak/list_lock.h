// The lock of one list: a futex word taken and given back inline, so that
// an allocation that meets no other thread pays one atomic exchange each way
// and no call. 0: free; 1: held; 2: held, and a thread may sleep on it.
// Work under the lock is short except a report's, so a contended taker
// spins briefly before it sleeps. The futex calls leave errno as it was: the
// allocation functions around them must not change it.
#pragma once

#include <errno.h>
#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace ovra::memleak {

class ListLock {
 public:
  constexpr ListLock() = default;

  void lock() {
    uint32_t c = 0;
    if (word_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock_contended(c);
  }

  // Takes the lock only when it is free at once.
  bool try_lock() {
    uint32_t c = 0;
    return word_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() {
    if (word_.exchange(0, std::memory_order_release) == 2) wake();
  }

 private:
  __attribute__((noinline)) void lock_contended(uint32_t c) {
    for (int spin = 0; spin < 100; ++spin) {
      if (c == 0 && word_.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      if (c == 2) break;
      pause();
      c = word_.load(std::memory_order_relaxed);
    }
    // Mark the word as slept on, then sleep while another thread holds it.
    c = word_.exchange(2, std::memory_order_acquire);
    if (c == 0) return;
    const int saved = errno;
    while (c != 0) {
      syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word_), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
      c = word_.exchange(2, std::memory_order_acquire);
    }
    errno = saved;
  }

  __attribute__((noinline)) void wake() {
    const int saved = errno;
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    errno = saved;
  }

  static void pause() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<uint32_t> word_{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex is the atomic's own word");

}  // namespace ovra::memleak
