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
// same round before it (ring::rounds).
void BM_Ring(benchmark::State &state, bool sanitizer) {
  auto glibc = [](int threads, std::vector<ring::Kept> &kept) {
    return ring::run_and_release(threads, kept, glibc_alloc, glibc_release);
  };
  ring::rounds(state, glibc, sanitizer, [](int threads, std::vector<ring::Kept> &kept) {
    return ring::run_and_release(threads, kept, lsan_alloc, lsan_release);
  });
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
  // glibc's allocator is set up by its first call, and the thread making
  // that call takes the main arena without being counted on it. Under the
  // sanitizer nothing else calls it: made first by the workload's threads,
  // several of them at once, the set-up left them sharing the main arena
  // and the process aborting at their exit ("attached_threads > 0") about
  // every second run. The main thread makes the first call here.
  __libc_free(__libc_malloc(1));
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
