// The traced-allocation workload of memleak_bench, built separately with
// clang's LeakSanitizer (which records a stack for every allocation) so that
// the two tracers' costs stand side by side. Plain malloc here is the
// sanitizer's allocator.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "call_depth.h"
#include "statistics.h"

namespace {

constexpr size_t kSize = 64;

void BM_LsanMallocFree(benchmark::State &state) {
  auto body = [&] {
    for (auto _ : state) {
      void *p = malloc(kSize);
      benchmark::DoNotOptimize(p);
      free(p);
    }
  };
  at_depth(kCallDepth, body);
}

}  // namespace

BENCHMARK(BM_LsanMallocFree)
    ->Name("lsan_malloc_free_depth20")
    ->Threads(1)
    ->UseRealTime()
    ->ComputeStatistics("min", least_of);
BENCHMARK(BM_LsanMallocFree)
    ->Name("lsan_malloc_free_depth20")
    ->Threads(4)
    ->UseRealTime()
    ->ComputeStatistics("min", least_of);
BENCHMARK_MAIN();
