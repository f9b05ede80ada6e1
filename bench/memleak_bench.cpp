// Cost of an allocation through the memory tracer's wrappers, malloc+free
// and C++ new+delete, beside the plain system calls in the same process, and the time of a leak
// report over 10,000 outstanding traced blocks.
//
// The tracer is attached or not at load, for the life of a process, so the
// program runs itself twice: once detached, once attached (minimum 50
// bytes), each with the Android log sent to /dev/null. Benchmark flags are
// passed to both runs.
#include <benchmark/benchmark.h>

#include "bench/call_depth.h"
#include "bench/statistics.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <ovracamera_dbg/cam_memleak.h>

extern "C" void *__real_malloc(size_t);
extern "C" void __real_free(void *);
extern "C" void *__real__Znwm(size_t);
extern "C" void __real__ZdlPvm(void *, size_t);

namespace {

constexpr size_t kSize = 64;      // above the minimum of 50
constexpr size_t kSmall = 16;     // below it

void set_trace(int on) { __atomic_store_n(&mem_trace_en, on, __ATOMIC_SEQ_CST); }

void BM_PlainMallocFree(benchmark::State &state) {
  auto body = [&] {
    for (auto _ : state) {
      void *p = __real_malloc(kSize);
      benchmark::DoNotOptimize(p);
      __real_free(p);
    }
  };
  at_depth(kCallDepth, body);
}

void BM_WrappedMallocFree(benchmark::State &state, int trace, size_t size) {
  if (state.thread_index() == 0) set_trace(trace);
  auto body = [&] {
    for (auto _ : state) {
      void *p = malloc(size);
      benchmark::DoNotOptimize(p);
      free(p);
    }
  };
  at_depth(kCallDepth, body);
  if (state.thread_index() == 0) set_trace(0);
}

void BM_PlainNewDelete(benchmark::State &state) {
  auto body = [&] {
    for (auto _ : state) {
      void *p = __real__Znwm(kSize);
      benchmark::DoNotOptimize(p);
      __real__ZdlPvm(p, kSize);
    }
  };
  at_depth(kCallDepth, body);
}

// operator new and the sized operator delete, as a compiler emits them for
// new and delete of an object.
void BM_WrappedNewDelete(benchmark::State &state, int trace, size_t size) {
  if (state.thread_index() == 0) set_trace(trace);
  auto body = [&] {
    for (auto _ : state) {
      void *p = ::operator new(size);
      benchmark::DoNotOptimize(p);
      ::operator delete(p, size);
    }
  };
  at_depth(kCallDepth, body);
  if (state.thread_index() == 0) set_trace(0);
}

// 10,000 traced blocks of 15 frames each, then one report per iteration.
// per_line: time per printed line (one per block, one per frame).
void BM_Report10000(benchmark::State &state) {
  std::vector<void *> blocks;
  set_trace(1);
  auto fill = [&] {
    for (int i = 0; i < 10000; ++i) blocks.push_back(malloc(kSize));
  };
  at_depth(kCallDepth, fill);
  set_trace(0);
  double lines = 1;  // the first line
  for (void *p : blocks) {
    (void)p;
    lines += 1 + CAM_BT_MAX_FRAMES;
  }
  for (auto _ : state) print_allocated_memory();
  state.counters["lines"] = lines;
  state.counters["per_line"] =
      benchmark::Counter(lines, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  for (void *p : blocks) free(p);
}

// Each with the least of its repetitions (--benchmark_repetitions).
benchmark::internal::Benchmark *per_call(benchmark::internal::Benchmark *b, int threads) {
  return b->Threads(threads)->UseRealTime()->ComputeStatistics("min", least_of);
}

void register_detached() {
  for (int threads : {1, 4}) {
    per_call(benchmark::RegisterBenchmark("plain_malloc_free", BM_PlainMallocFree), threads);
    per_call(benchmark::RegisterBenchmark("detached", BM_WrappedMallocFree, 0, kSize), threads);
    per_call(benchmark::RegisterBenchmark("plain_new_delete", BM_PlainNewDelete), threads);
    per_call(benchmark::RegisterBenchmark("detached_new_delete", BM_WrappedNewDelete, 0, kSize), threads);
  }
}

void register_attached() {
  for (int threads : {1, 4}) {
    per_call(benchmark::RegisterBenchmark("plain_malloc_free", BM_PlainMallocFree), threads);
    per_call(benchmark::RegisterBenchmark("attached_tracing_off", BM_WrappedMallocFree, 0, kSize), threads);
    per_call(benchmark::RegisterBenchmark("attached_below_minimum", BM_WrappedMallocFree, 1, kSmall), threads);
    per_call(benchmark::RegisterBenchmark("attached_tracing_on_depth20", BM_WrappedMallocFree, 1, kSize), threads);
    per_call(benchmark::RegisterBenchmark("plain_new_delete", BM_PlainNewDelete), threads);
    per_call(benchmark::RegisterBenchmark("attached_new_delete_tracing_off", BM_WrappedNewDelete, 0, kSize), threads);
    per_call(benchmark::RegisterBenchmark("attached_new_delete_tracing_on_depth20", BM_WrappedNewDelete, 1, kSize),
             threads);
  }
  benchmark::RegisterBenchmark("report_10000_blocks", BM_Report10000)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->Repetitions(3);
}

// Writes a properties file and runs this program in the given mode.
int run_mode(const char *self, const char *mode, const char *enable, int argc, char **argv) {
  char props[] = "/tmp/memleak-bench-XXXXXX";
  const int fd = mkstemp(props);
  if (fd < 0) return 1;
  char text[128];
  const int n = snprintf(text, sizeof text,
                         "persist.vendor.camera.memleak.enable=%s\npersist.vendor.camera.memleak.min=50\n", enable);
  if (write(fd, text, static_cast<size_t>(n)) != n) return 1;
  close(fd);
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("OVRACAMERA_PROPERTIES", props, 1);
    setenv("OVRACAMERA_LOGCAT", "/dev/null", 1);
    setenv("OVRA_MEMLEAK_BENCH_MODE", mode, 1);
    std::vector<char *> args(argv, argv + argc);
    args.push_back(nullptr);
    execv(self, args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  unlink(props);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const char *mode = getenv("OVRA_MEMLEAK_BENCH_MODE");
  if (mode == nullptr) {
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return 1;
    self[len] = '\0';
    printf("== tracer detached ==\n");
    int rc = run_mode(self, "detached", "0", argc, argv);
    printf("== tracer attached, minimum 50 bytes ==\n");
    rc |= run_mode(self, "attached", "1", argc, argv);
#ifdef OVRA_LSAN_WORKLOAD
    // LeakSanitizer on the same workload, for comparison.
    printf("== LeakSanitizer (clang -fsanitize=leak), same workload ==\n");
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char *> args;
      args.push_back(const_cast<char *>(OVRA_LSAN_WORKLOAD));
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      execv(OVRA_LSAN_WORKLOAD, args.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    rc |= WIFEXITED(status) ? WEXITSTATUS(status) : 1;
#endif
    return rc;
  }
  if (strcmp(mode, "detached") == 0)
    register_detached();
  else
    register_attached();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
