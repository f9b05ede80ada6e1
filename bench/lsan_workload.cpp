// The traced-allocation workload of memleak_bench, built separately with
// clang's LeakSanitizer (which records a stack for every allocation) so that
// the two tracers' costs stand side by side. Plain malloc here is the
// sanitizer's allocator.
#include <benchmark/benchmark.h>
#include <stdlib.h>

namespace {

constexpr size_t kSize = 64;
constexpr int kDepth = 20;

template <typename Body>
__attribute__((noinline)) void at_depth(int depth, Body &body) {
  if (depth > 0) {
    at_depth(depth - 1, body);
    benchmark::ClobberMemory();
    return;
  }
  body();
}

void BM_LsanMallocFree(benchmark::State &state) {
  auto body = [&] {
    for (auto _ : state) {
      void *p = malloc(kSize);
      benchmark::DoNotOptimize(p);
      free(p);
    }
  };
  at_depth(kDepth, body);
}

}  // namespace

BENCHMARK(BM_LsanMallocFree)->Name("lsan_malloc_free_depth20")->Threads(1)->UseRealTime();
BENCHMARK(BM_LsanMallocFree)->Name("lsan_malloc_free_depth20")->Threads(4)->UseRealTime();
BENCHMARK_MAIN();
