// Cost of the descriptor wrappers against the plain platform calls, in the
// same run: open+close of /dev/null, pipe+two closes, dup+close and a
// stream's fopen+fclose, with tracing off
// (one indirect jump per call) and on (a record with a captured stack per
// descriptor, under the list lock), on 1 and 4 threads. dup+close also
// while another thread keeps a vfork in flight most of the time (then each
// tracked call asks the kernel for the pid), and vfork itself, whose
// wrapper counts it in flight, against the plain vfork.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <ovracamera_dbg/cam_fdleak.h>

#include "bench/statistics.h"

extern "C" int __real_open(const char *path, int flags, ...);
extern "C" int __real_pipe(int *fds);
extern "C" int __real_close(int fd);
extern "C" int __real_dup(int fd);
extern "C" FILE *__real_fopen(const char *path, const char *mode);
extern "C" int __real_fclose(FILE *stream);
extern "C" pid_t __real_vfork();

namespace {

void tracing_on(const benchmark::State &) { mct_degug_enable_fdleak_trace(); }
// Every descriptor was closed through the tracker, so the switch-off finds
// a count of 0 and prints nothing.
void tracing_off(const benchmark::State &) { mct_degug_dump_fdleak_trace(); }

void BM_OpenClose_Plain(benchmark::State &state) {
  for (auto _ : state) {
    const int fd = __real_open("/dev/null", O_RDONLY);
    benchmark::DoNotOptimize(fd);
    __real_close(fd);
  }
}

void BM_OpenClose_Wrapped(benchmark::State &state) {
  for (auto _ : state) {
    const int fd = open("/dev/null", O_RDONLY);
    benchmark::DoNotOptimize(fd);
    close(fd);
  }
}

void BM_PipeClose_Plain(benchmark::State &state) {
  int fds[2];
  for (auto _ : state) {
    __real_pipe(fds);
    benchmark::DoNotOptimize(fds);
    __real_close(fds[0]);
    __real_close(fds[1]);
  }
}

void BM_PipeClose_Wrapped(benchmark::State &state) {
  int fds[2];
  for (auto _ : state) {
    pipe(fds);
    benchmark::DoNotOptimize(fds);
    close(fds[0]);
    close(fds[1]);
  }
}

// A descriptor of the process's own, duplicated and closed again.
void BM_DupClose_Plain(benchmark::State &state) {
  for (auto _ : state) {
    const int fd = __real_dup(1);
    benchmark::DoNotOptimize(fd);
    __real_close(fd);
  }
}

void BM_DupClose_Wrapped(benchmark::State &state) {
  for (auto _ : state) {
    const int fd = dup(1);
    benchmark::DoNotOptimize(fd);
    close(fd);
  }
}

// A thread that vforks children that exit at once, one after the other,
// through the wrapper, from the setup to the teardown of a run.
std::atomic<bool> g_vforking{false};
std::thread g_vforker;

void vforking_on(const benchmark::State &state) {
  tracing_on(state);
  g_vforking.store(true);
  g_vforker = std::thread([] {
    while (g_vforking.load()) {
      const pid_t pid = vfork();
      if (pid == 0) _exit(0);
      if (pid > 0) waitpid(pid, nullptr, 0);
    }
  });
}

void vforking_off(const benchmark::State &state) {
  g_vforking.store(false);
  g_vforker.join();
  tracing_off(state);
}

void BM_VforkExit_Plain(benchmark::State &state) {
  for (auto _ : state) {
    const pid_t pid = __real_vfork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
  }
}

void BM_VforkExit_Wrapped(benchmark::State &state) {
  for (auto _ : state) {
    const pid_t pid = vfork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
  }
}

void BM_FopenFclose_Plain(benchmark::State &state) {
  for (auto _ : state) {
    FILE *f = __real_fopen("/dev/null", "r");
    benchmark::DoNotOptimize(f);
    __real_fclose(f);
  }
}

void BM_FopenFclose_Wrapped(benchmark::State &state) {
  for (auto _ : state) {
    FILE *f = fopen("/dev/null", "r");
    benchmark::DoNotOptimize(f);
    fclose(f);
  }
}

#define OVRA_THREADS ->Threads(1)->Threads(4)->UseRealTime()->ComputeStatistics("min", least_of)

BENCHMARK(BM_OpenClose_Plain) OVRA_THREADS;
BENCHMARK(BM_OpenClose_Wrapped)->Name("BM_OpenClose_Wrapped/tracing_off")->Setup(tracing_off) OVRA_THREADS;
BENCHMARK(BM_OpenClose_Wrapped)
    ->Name("BM_OpenClose_Wrapped/tracing_on")
    ->Setup(tracing_on)
    ->Teardown(tracing_off) OVRA_THREADS;
BENCHMARK(BM_PipeClose_Plain) OVRA_THREADS;
BENCHMARK(BM_PipeClose_Wrapped)->Name("BM_PipeClose_Wrapped/tracing_off")->Setup(tracing_off) OVRA_THREADS;
BENCHMARK(BM_PipeClose_Wrapped)
    ->Name("BM_PipeClose_Wrapped/tracing_on")
    ->Setup(tracing_on)
    ->Teardown(tracing_off) OVRA_THREADS;

BENCHMARK(BM_DupClose_Plain) OVRA_THREADS;
BENCHMARK(BM_DupClose_Wrapped)->Name("BM_DupClose_Wrapped/tracing_off")->Setup(tracing_off) OVRA_THREADS;
BENCHMARK(BM_DupClose_Wrapped)
    ->Name("BM_DupClose_Wrapped/tracing_on")
    ->Setup(tracing_on)
    ->Teardown(tracing_off) OVRA_THREADS;
BENCHMARK(BM_DupClose_Wrapped)
    ->Name("BM_DupClose_Wrapped/tracing_on_vfork_in_flight")
    ->Setup(vforking_on)
    ->Teardown(vforking_off) OVRA_THREADS;
BENCHMARK(BM_VforkExit_Plain) OVRA_THREADS;
BENCHMARK(BM_VforkExit_Wrapped) OVRA_THREADS;
BENCHMARK(BM_FopenFclose_Plain) OVRA_THREADS;
BENCHMARK(BM_FopenFclose_Wrapped)->Name("BM_FopenFclose_Wrapped/tracing_off")->Setup(tracing_off) OVRA_THREADS;
BENCHMARK(BM_FopenFclose_Wrapped)
    ->Name("BM_FopenFclose_Wrapped/tracing_on")
    ->Setup(tracing_on)
    ->Teardown(tracing_off) OVRA_THREADS;

}  // namespace

BENCHMARK_MAIN();
