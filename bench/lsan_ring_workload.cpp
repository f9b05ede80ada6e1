// The ring workload of memleak_ring_bench, built with clang's LeakSanitizer
// (which records a stack for every allocation; memleak_ring_bench runs it
// with malloc_context_size=15). Plain malloc here is the sanitizer's
// allocator; glibc's own (__libc_malloc, which the sanitizer leaves alone)
// runs beside it in the same round.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <vector>

#include "ring_workload.h"
#include "statistics.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void __libc_free(void *);

namespace {

void *glibc_alloc(size_t n) { return __libc_malloc(n); }
void glibc_release(void *p) { __libc_free(p); }
void *lsan_alloc(size_t n) { return malloc(n); }
void lsan_release(void *p) { free(p); }

// sanitizer: false for glibc alone, true for LeakSanitizer with glibc in the
// same round before it. ns_per_call: wall time per malloc+free.
void BM_Ring(benchmark::State &state, bool sanitizer) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<ring::Kept> kept(ring::kKept);
  double plain_ns = 0, own_ns = 0;
  bool sound = true;
  for (auto _ : state) {
    ring::Result plain = ring::run(threads, kept, glibc_alloc, glibc_release);
    sound = sound && ring::sound(plain);
    for (long k = 0; k < plain.kept; ++k) __libc_free(kept[static_cast<size_t>(k)].p);
    plain_ns += plain.wall_ns;
    ring::Result r = plain;
    if (sanitizer) {
      r = ring::run(threads, kept, lsan_alloc, lsan_release);
      sound = sound && ring::sound(r);
      for (long k = 0; k < r.kept; ++k) free(kept[static_cast<size_t>(k)].p);
    }
    own_ns += r.wall_ns;
    state.SetIterationTime(r.wall_ns * 1e-9);
  }
  if (!sound) state.SkipWithError("ring workload: a block left the ring out of order, changed, or went missing");
  const double calls = static_cast<double>(state.iterations()) * ring::kMallocs;
  state.counters["ns_per_call"] = own_ns / calls;
  if (sanitizer) {
    state.counters["plain_ns_per_call"] = plain_ns / calls;
    state.counters["ratio"] = own_ns / plain_ns;
  }
}

void register_all() {
  for (int threads : {1, 4, 8}) {
    for (bool sanitizer : {false, true})
      benchmark::RegisterBenchmark(sanitizer ? "ring/lsan_15_frames" : "ring/plain_glibc", BM_Ring, sanitizer)
          ->Arg(threads)
          ->ArgName("threads")
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->ComputeStatistics("min", least_of);
  }
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
