// Cost of a camscope logger call: gate closed, gate open on 1 thread and on
// several threads (one section shared, or a section each), beside a floor
// measured in the same run: one clock read and one copy of the record into
// a memstore-sized buffer, with no lock. When LTTng-UST is there, the same
// shapes with an LTTng tracepoint of the same fields are the peer rows; they
// are skipped unless a session has enabled the tracepoint (README).
//
// The section files lie in a temporary directory under /dev/shm (or
// TMPDIR), so that the write-outs of full memstores are part of the figures
// without filling a disk; each run's files are removed after it. The
// "null_files" variants link the section files to /dev/null, which leaves
// out the file system's share of the write-outs.
//
// With several threads the figures are wall time per call of all threads
// together (real time divided by the calls of all threads).
//
// The stall rows measure what a write-out costs the other recording
// threads: 4 or 8 threads each log 100,000 timing records, one every
// microsecond, and time every call; a call that wrote a memstore out (this
// program sees the library's writev and fwrite) is counted apart from the
// others.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include <ovracamera_dbg/camscope.h>

#if defined(CAMSCOPE_BENCH_LTTNG)
#include "bench/camscope_bench_tp.h"
#endif

// The library's write-outs, seen by this program: it defines writev and
// fwrite, which the library's calls reach first, marks the calling thread
// and passes the call on.
namespace {
thread_local bool t_wrote = false;
using WritevFn = ssize_t (*)(int, const struct iovec *, int);
using FwriteFn = size_t (*)(const void *, size_t, size_t, FILE *);
WritevFn next_writev() {
  static WritevFn fn = reinterpret_cast<WritevFn>(dlsym(RTLD_NEXT, "writev"));
  return fn;
}
FwriteFn next_fwrite() {
  static FwriteFn fn = reinterpret_cast<FwriteFn>(dlsym(RTLD_NEXT, "fwrite"));
  return fn;
}
}  // namespace

extern "C" ssize_t writev(int fd, const struct iovec *iov, int n) {
  t_wrote = true;
  return next_writev()(fd, iov, n);
}
extern "C" size_t fwrite(const void *p, size_t size, size_t n, FILE *f) {
  t_wrote = true;
  return next_fwrite()(p, size, n, f);
}

namespace {

std::string g_dir;

const char *const kFileNames[CAMSCOPE_SECTION_COUNT] = {"camscope_ovracamera.bin", "camscope_hal.bin",
                                                          "camscope_jpeg.bin"};

void open_sections(const benchmark::State &state) {
  if (state.range(2) != 0)
    for (const char *name : kFileNames) symlink("/dev/null", (g_dir + "/" + name).c_str());
  for (camscope_section_t s = 0; s < CAMSCOPE_SECTION_COUNT; ++s) camscope_init(s);
  __atomic_store_n(&kpi_camscope_frame_count, 1u, __ATOMIC_RELAXED);
  __atomic_store_n(&kpi_camscope_flags, 0x1u, __ATOMIC_RELAXED);
}

void close_sections(const benchmark::State &) {
  __atomic_store_n(&kpi_camscope_frame_count, 0u, __ATOMIC_RELAXED);
  for (camscope_section_t s = 0; s < CAMSCOPE_SECTION_COUNT; ++s) {
    camscope_destroy(s);
    unlink((g_dir + "/" + kFileNames[s]).c_str());
  }
}

// The floor: what any logger must do at least.
template <typename Record>
void BM_Floor(benchmark::State &state) {
  static unsigned char store[CAMSCOPE_MEMSTORE_SIZE];
  size_t used = 0;
  Record rec;
  memset(&rec, 0, sizeof rec);
  for (auto _ : state) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    rec.timestamp = tv;
    if (used + sizeof rec > sizeof store) used = 0;
    memcpy(store + used, &rec, sizeof rec);
    used += sizeof rec;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(store);
}
BENCHMARK(BM_Floor<camscope_timing_t>)->Name("floor/clock+copy40");
BENCHMARK(BM_Floor<camscope_in_out_timing_t>)->Name("floor/clock+copy72");

// What any call into the library costs: an exported function that returns
// at once (the lock call of a section number that names no section).
void BM_EmptyCall(benchmark::State &state) {
  for (auto _ : state) camscope_mutex_lock(CAMSCOPE_SECTION_COUNT);
}
BENCHMARK(BM_EmptyCall)->Name("floor/library_call_returning_at_once");

// Gate closed by frame count 0, and by a mask without a common bit.
void BM_ClosedGate(benchmark::State &state) {
  const bool by_mask = state.range(0) != 0;
  __atomic_store_n(&kpi_camscope_frame_count, by_mask ? 1u : 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&kpi_camscope_flags, 0x1u, __ATOMIC_RELAXED);
  uint32_t i = 0;
  for (auto _ : state) {
    camscope_timing_log(CAMSCOPE_SECTION_HAL, 0x2, 7, 9, i++);
  }
  __atomic_store_n(&kpi_camscope_frame_count, 0u, __ATOMIC_RELAXED);
}
BENCHMARK(BM_ClosedGate)->Arg(0)->Name("closed/frame_count_0/timing");
BENCHMARK(BM_ClosedGate)->Arg(1)->Name("closed/no_common_bit/timing");

// Gate open: range(0) selects the kind; range(1) 1 puts thread i on section
// i % 3, 0 puts every thread on one section; range(2) 1 links the section
// files to /dev/null.
void BM_Open(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  const camscope_section_t section =
      state.range(1) ? static_cast<camscope_section_t>(state.thread_index() % CAMSCOPE_SECTION_COUNT)
                     : CAMSCOPE_SECTION_HAL;
  const timeval in = {1700000000, 1}, out = {1700000000, 2};
  uint32_t i = 0;
  for (auto _ : state) {
    switch (kind) {
      case 0: camscope_base_log(section, 1, i); break;
      case 1: camscope_sw_base_log(section, 1, 7, i); break;
      case 2: camscope_timing_log(section, 1, 7, 9, i); break;
      default: camscope_in_out_timing_log(section, 1, 7, 9, in, out, i); break;
    }
    ++i;
  }
}

void register_open_benchmarks() {
  static const char *const kinds[] = {"base", "sw_base", "timing", "in_out"};
  for (int null_files = 0; null_files < 2; ++null_files) {
    const std::string files = null_files ? "/null_files" : "/files";
    for (int kind = 0; kind < 4; ++kind)
      benchmark::RegisterBenchmark(("open/" + std::string(kinds[kind]) + files).c_str(), BM_Open)
          ->Args({kind, 0, null_files})
          ->Setup(open_sections)
          ->Teardown(close_sections);
    struct Spread {
      const char *name;
      int threads, per_section;
    };
    for (const Spread &sp : {Spread{"/4_threads_one_section", 4, 0}, Spread{"/8_threads_one_section", 8, 0},
                             Spread{"/3_threads_section_each", 3, 1}, Spread{"/4_threads_sections_mod_3", 4, 1}})
      benchmark::RegisterBenchmark(("open/timing" + files + sp.name).c_str(), BM_Open)
          ->Args({2, sp.per_section, null_files})
          ->Threads(sp.threads)
          ->UseRealTime()
          ->Setup(open_sections)
          ->Teardown(close_sections);
  }
}

#if defined(CAMSCOPE_BENCH_LTTNG)
// The peer: one LTTng-UST tracepoint of the timing record's fields per call.
void BM_Lttng(benchmark::State &state) {
  if (!lttng_ust_tracepoint_enabled(camscope_bench, timing)) {
    state.SkipWithError("no LTTng session enables camscope_bench:timing");
    return;
  }
  uint32_t i = 0;
  for (auto _ : state) {
    lttng_ust_tracepoint(camscope_bench, timing, 7, 9, i);
    ++i;
  }
}
BENCHMARK(BM_Lttng)->Name("lttng/timing");
BENCHMARK(BM_Lttng)->Name("lttng/timing/4_threads")->Threads(4)->UseRealTime();
BENCHMARK(BM_Lttng)->Name("lttng/timing/8_threads")->Threads(8)->UseRealTime();
#endif

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// The longest calls of all threads of a stall row, in nanoseconds.
std::atomic<int64_t> g_longest_other{0}, g_longest_writing{0};
std::atomic<int64_t> g_write_outs{0}, g_others_over_100us{0};
std::atomic<int> g_stall_done{0};

void raise_to(std::atomic<int64_t> &max, int64_t v) {
  for (int64_t cur = max.load(); v > cur && !max.compare_exchange_weak(cur, v);) {
  }
}

// range(0) threads record one timing record a microsecond each into one
// section; range(2) 1 links the files to /dev/null.
void BM_Stall(benchmark::State &state) {
  constexpr int kCalls = 100000;
  if (state.thread_index() == 0) {
    g_longest_other = 0;
    g_longest_writing = 0;
    g_write_outs = 0;
    g_others_over_100us = 0;
    g_stall_done = 0;
  }
  for (auto _ : state) {
    int64_t longest_other = 0, longest_writing = 0, write_outs = 0, over_100us = 0;
    double next = now_us();
    for (int i = 0; i < kCalls; ++i) {
      while (now_us() < next) {
      }
      t_wrote = false;
      const double t0 = now_us();
      camscope_timing_log(CAMSCOPE_SECTION_HAL, 1, 7, 9, static_cast<uint32_t>(i));
      const double t1 = now_us();
      const int64_t ns = static_cast<int64_t>((t1 - t0) * 1000);
      if (t_wrote) {
        ++write_outs;
        longest_writing = std::max(longest_writing, ns);
      } else {
        longest_other = std::max(longest_other, ns);
        over_100us += ns > 100000;
      }
      next = std::max(next + 1.0, t1);
    }
    raise_to(g_longest_other, longest_other);
    raise_to(g_longest_writing, longest_writing);
    g_write_outs += write_outs;
    g_others_over_100us += over_100us;
  }
  ++g_stall_done;
  if (state.thread_index() == 0) {
    while (g_stall_done.load() < state.threads()) sched_yield();
    state.counters["longest_other_call_us"] = g_longest_other.load() / 1000.0;
    state.counters["longest_writing_call_us"] = g_longest_writing.load() / 1000.0;
    state.counters["write_outs"] = static_cast<double>(g_write_outs.load());
    state.counters["other_calls_over_100us"] = static_cast<double>(g_others_over_100us.load());
  }
}

void register_stall_benchmarks() {
  for (int threads : {4, 8})
    for (int null_files = 0; null_files < 2; ++null_files)
      benchmark::RegisterBenchmark(
          ("stall/timing" + std::string(null_files ? "/null_files/" : "/files/") + std::to_string(threads) +
           "_threads_one_section")
              .c_str(),
          BM_Stall)
          ->Args({threads, 0, null_files})
          ->Threads(threads)
          ->Iterations(1)
          ->UseRealTime()
          ->Setup(open_sections)
          ->Teardown(close_sections);
}

// Closed gate on 4 threads: nothing is shared but the two control words.
BENCHMARK(BM_ClosedGate)->Arg(0)->Name("closed/frame_count_0/timing")->Threads(4)->UseRealTime();

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

}  // namespace

int main(int argc, char **argv) {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp")) +
                      "/camscope-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    perror("camscope_bench: mkdtemp");
    return 1;
  }
  g_dir = templ;
  setenv("OVRACAMERA_DATA_DIR", g_dir.c_str(), 1);
  next_writev();
  next_fwrite();
  register_open_benchmarks();
  register_stall_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  nftw(g_dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
  return 0;
}
