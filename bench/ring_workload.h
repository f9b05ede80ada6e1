// The allocation shape of a camera pipeline's many threads: 1,000,000
// mallocs of 64 to 1024 bytes (sizes from a linear congruential generator),
// each made 20 call frames deep, a FIFO ring of 64 blocks in flight per
// thread, every 10th block kept (leaked until the caller frees it). On N
// threads the mallocs are split between them; the time is the wall time from
// the start signal to the last thread's end.
//
// Shared by memleak_ring_bench (the tracer, plain glibc) and the program the
// same workload is built into with clang's LeakSanitizer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "call_depth.h"

namespace ring {

constexpr long kMallocs = 1000000;
constexpr long kInFlight = 64;
constexpr long kKeepEvery = 10;
constexpr long kKept = kMallocs / kKeepEvery;
constexpr size_t kMinSize = 64;
constexpr size_t kMaxSize = 1024;

struct Kept {
  void *p;
  size_t size;
};

inline uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// One thread's part: the mallocs numbered first .. first + count - 1.
struct Share {
  long first = 0;
  long count = 0;
  Kept *kept = nullptr;  // room for count / kKeepEvery
  long kept_count = 0;
  bool intact = true;  // every block left the ring in order, its number unchanged
  uint64_t end_ns = 0;
};

// Each block carries its number in its first bytes; a block leaving the ring
// must be the one made kInFlight mallocs before, with its number intact.
template <typename Alloc, typename Free>
__attribute__((noinline)) void run_share(Share &s, Alloc alloc, Free release) {
  struct Slot {
    void *p;
    size_t size;
  };
  Slot slot[kInFlight] = {};
  uint32_t lcg = 2463534242u ^ static_cast<uint32_t>(s.first);
  auto retire = [&](const Slot &b, long n) {
    long tag;
    memcpy(&tag, b.p, sizeof tag);
    if (tag != n) s.intact = false;
    if (n % kKeepEvery == kKeepEvery - 1)
      s.kept[s.kept_count++] = {b.p, b.size};
    else
      release(b.p);
  };
  auto body = [&] {
    for (long i = 0; i < s.count; ++i) {
      const long n = s.first + i;
      lcg = lcg * 1664525u + 1013904223u;
      const size_t size = kMinSize + (lcg >> 8) % (kMaxSize - kMinSize + 1);
      Slot &sl = slot[i % kInFlight];
      if (i >= kInFlight) retire(sl, n - kInFlight);
      void *p = alloc(size);
      if (p == nullptr) {
        fprintf(stderr, "ring workload: malloc(%zu) failed\n", size);
        abort();
      }
      memcpy(p, &n, sizeof n);
      sl = {p, size};
    }
    // The last ones still in flight, oldest first.
    for (long i = s.count > kInFlight ? s.count - kInFlight : 0; i < s.count; ++i)
      retire(slot[i % kInFlight], s.first + i);
    benchmark::ClobberMemory();
  };
  at_depth(kCallDepth, body);
  s.end_ns = now_ns();
}

struct Result {
  double wall_ns = 0;
  long kept = 0;
  bool intact = true;
};

// Runs the workload on the given number of threads; the kept blocks land in
// kept (kKept of them, sized by the caller beforehand).
template <typename Alloc, typename Free>
Result run(int threads, std::vector<Kept> &kept, Alloc alloc, Free release) {
  std::vector<Share> shares(static_cast<size_t>(threads));
  const long per = kMallocs / threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    Share &s = shares[static_cast<size_t>(t)];
    s.first = t * per;
    s.count = per;
    s.kept = kept.data() + t * per / kKeepEvery;
    pool.emplace_back([&s, &ready, &go, alloc, release] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      run_share(s, alloc, release);
    });
  }
  while (ready.load() < threads) {
  }
  const uint64_t start = now_ns();
  go.store(true, std::memory_order_release);
  for (std::thread &t : pool) t.join();
  Result r;
  uint64_t end = start;
  for (const Share &s : shares) {
    if (s.end_ns > end) end = s.end_ns;
    r.kept += s.kept_count;
    r.intact = r.intact && s.intact;
  }
  r.wall_ns = static_cast<double>(end - start);
  // The kept blocks still hold their numbers: nothing was freed under them.
  for (const Share &s : shares)
    for (long k = 0; k < s.kept_count; ++k) {
      long tag;
      memcpy(&tag, s.kept[k].p, sizeof tag);
      if (tag != s.first + k * kKeepEvery + kKeepEvery - 1) r.intact = false;
    }
  return r;
}

inline bool sound(const Result &r) { return r.intact && r.kept == kKept; }

// run(), then the kept blocks go back through release.
template <typename Alloc, typename Free>
Result run_and_release(int threads, std::vector<Kept> &kept, Alloc alloc, Free release) {
  Result r = run(threads, kept, alloc, release);
  for (long k = 0; k < r.kept; ++k) release(kept[static_cast<size_t>(k)].p);
  return r;
}

// A benchmark row on state.range(0) threads. Each round runs plain, then,
// when the row has an allocator of its own, own; both are called as
// (threads, kept) and return what run_and_release() returns. Time and
// ns_per_call are the row's own; plain_ns_per_call and ratio come from the
// plain runs of the same rounds.
template <typename Plain, typename Own>
void rounds(benchmark::State &state, Plain plain, bool has_own, Own own) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<Kept> kept(kKept);
  double plain_ns = 0, own_ns = 0;
  bool all_sound = true;
  for (auto _ : state) {
    const Result p = plain(threads, kept);
    all_sound = all_sound && sound(p);
    plain_ns += p.wall_ns;
    Result r = p;
    if (has_own) {
      r = own(threads, kept);
      all_sound = all_sound && sound(r);
    }
    own_ns += r.wall_ns;
    state.SetIterationTime(r.wall_ns * 1e-9);
  }
  if (!all_sound) state.SkipWithError("ring workload: a block left the ring out of order, changed, or went missing");
  const double calls = static_cast<double>(state.iterations()) * kMallocs;
  state.counters["ns_per_call"] = own_ns / calls;
  if (has_own) {
    state.counters["plain_ns_per_call"] = plain_ns / calls;
    state.counters["ratio"] = own_ns / plain_ns;
  }
}

}  // namespace ring
