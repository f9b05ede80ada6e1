// The memory tracer on a multi-threaded pipeline's allocation shape (see
// ring_workload.h), 1, 4 and 8 threads: plain glibc, attached with tracing
// off, tracing on, each attached round beside a plain round; then the same
// workload under LeakSanitizer (15 frames), the memory per live block, the
// longest malloc+free wait of another thread while a report over 100,000
// blocks is written to a log file, and a check that the exit report lists
// exactly the blocks the workload kept.
//
// The tracer reads its properties when it is loaded, so the program runs
// itself again for each part with a properties file and the Android log
// file set in the environment. Benchmark flags are passed to every part.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ovracamera_dbg/cam_memleak.h>

#include "bench/call_depth.h"
#include "bench/ring_workload.h"
#include "bench/statistics.h"
#include "memleak/registry.h"

extern "C" void *__real_malloc(size_t);
extern "C" void __real_free(void *);

namespace {

constexpr long kLive = 100000;  // live blocks of the memory and report figures
constexpr size_t kLiveSize = 64;

void set_trace(int on) { __atomic_store_n(&mem_trace_en, on, __ATOMIC_SEQ_CST); }

// kHeaderFloor is no tracer: plain glibc asked for 160 bytes more, with the
// header's words written at malloc and read at free, the least that any
// tracer keeping the 152-byte header in front of a block pays.
// kTracedHeaderFloor writes the whole header, 15 frames included, as a
// traced block's is.
enum Variant { kPlain, kHeaderFloor, kTracedHeaderFloor, kAttachedOff, kTracingOn };

const char *variant_name(Variant v) {
  switch (v) {
    case kPlain: return "plain_glibc";
    case kHeaderFloor: return "header_floor";
    case kTracedHeaderFloor: return "traced_header_floor";
    case kAttachedOff: return "attached_tracing_off";
    case kTracingOn: return "tracing_on_depth20";
  }
  return "";
}

void *plain_alloc(size_t n) { return __real_malloc(n); }
void plain_release(void *p) { __real_free(p); }
void *wrapped_alloc(size_t n) { return malloc(n); }
void *header_floor_alloc(size_t n) {
  auto *b = static_cast<unsigned char *>(__real_malloc(n + 160));
  if (b == nullptr) return nullptr;
  memset(b, 0, 32);  // the lead word, traced, size, prev, next
  const uint32_t tail[2] = {0, TRACE_MAGIC_LIVE};  // frame_count, magic
  memcpy(b + 152, tail, sizeof tail);
  return b + 160;
}
void *traced_header_floor_alloc(size_t n) {
  auto *b = static_cast<unsigned char *>(header_floor_alloc(n));
  if (b != nullptr) {
    uint64_t frames[15];
    for (int i = 0; i < 15; ++i) frames[i] = 0x400000u + 16u * static_cast<unsigned>(i);
    memcpy(b - 160 + 32, frames, sizeof frames);
  }
  return b;
}
void header_floor_release(void *p) {
  auto *b = static_cast<unsigned char *>(p) - 160;
  uint32_t traced;
  memcpy(&traced, b + 8, sizeof traced);
  benchmark::DoNotOptimize(traced);
  const uint32_t freed = TRACE_MAGIC_FREED;
  memcpy(b + 156, &freed, sizeof freed);
  __real_free(b);
}
void wrapped_release(void *p) { free(p); }

// Each round runs plain glibc, then the row's variant (ring::rounds).
void BM_Ring(benchmark::State &state, Variant v) {
  auto plain = [](int threads, std::vector<ring::Kept> &kept) {
    return ring::run_and_release(threads, kept, plain_alloc, plain_release);
  };
  ring::rounds(state, plain, v != kPlain, [v](int threads, std::vector<ring::Kept> &kept) {
    if (v == kHeaderFloor) return ring::run_and_release(threads, kept, header_floor_alloc, header_floor_release);
    if (v == kTracedHeaderFloor)
      return ring::run_and_release(threads, kept, traced_header_floor_alloc, header_floor_release);
    set_trace(v == kTracingOn);
    const ring::Result r = ring::run_and_release(threads, kept, wrapped_alloc, wrapped_release);
    set_trace(0);
    return r;
  });
}

struct Usage {
  double rss;       // resident bytes of the process
  double heap;      // bytes the system allocator has handed out
  double registry;  // resident bytes of the tracer's registry, -1 when the maps do not tell
};

// Resident bytes of the tracer's registry: its leaves are the anonymous
// mappings of their own size (named by the tracer where the kernel names
// mappings), its directory the library's own data.
double registry_rss() {
  FILE *f = fopen("/proc/self/smaps", "r");
  if (f == nullptr) return -1;
  constexpr unsigned long kLeafBytes = ovra::memleak::registry::kStateRoom + ovra::memleak::registry::kLeafEntries;
  char line[512];
  bool in_registry = false;
  double kib = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long from, to;
    char perms[8];
    int name_at = 0;
    if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &from, &to, perms, &name_at) == 3 && name_at > 0) {
      const char *name = line + name_at;
      in_registry = strncmp(perms, "rw", 2) == 0 &&
                    ((to - from == kLeafBytes && (*name == '\n' || *name == '\0')) ||
                     strstr(name, "[anon:ovracamera_dbg registry]") != nullptr);
    } else if (in_registry && strncmp(line, "Rss:", 4) == 0) {
      kib += strtod(line + 4, nullptr);
    }
  }
  fclose(f);
  return kib * 1024;
}

Usage usage() {
  Usage u{0, 0};
  long size = 0, resident = 0;
  if (FILE *f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    fclose(f);
  }
  u.rss = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
  const struct mallinfo2 mi = mallinfo2();
  u.heap = static_cast<double>(mi.uordblks + mi.hblkhd);
  u.registry = registry_rss();
  return u;
}

// Bytes per live 64-byte block, resident and from the system allocator,
// while 100,000 are live and after they are all freed again (retained).
// Each variant runs in a process of its own, so no earlier peak is counted.
void BM_Memory(benchmark::State &state, Variant v) {
  std::vector<void *> blocks(kLive);
  Usage before{}, live{}, after{};
  for (auto _ : state) {
    malloc_trim(0);
    before = usage();
    set_trace(v == kTracingOn);
    auto fill = [&] {
      for (void *&p : blocks) {
        p = v == kPlain ? __real_malloc(kLiveSize) : malloc(kLiveSize);
        if (p != nullptr) memset(p, 0x5a, kLiveSize);
      }
    };
    at_depth(kCallDepth, fill);
    set_trace(0);
    live = usage();
    for (void *p : blocks) v == kPlain ? __real_free(p) : free(p);
    // The registry gives its empty pages back from a later release, once
    // its last sweep is 50 ms old: the process goes on for a while.
    usleep(60000);
    for (int i = 0; i < 8192; ++i) {
      void *p = v == kPlain ? __real_malloc(kLiveSize) : malloc(kLiveSize);
      benchmark::DoNotOptimize(p);
      v == kPlain ? __real_free(p) : free(p);
    }
    malloc_trim(0);
    after = usage();
  }
  if (std::count(blocks.begin(), blocks.end(), nullptr) != 0) state.SkipWithError("malloc failed");
  state.counters["rss_per_block"] = (live.rss - before.rss) / kLive;
  state.counters["heap_per_block"] = (live.heap - before.heap) / kLive;
  state.counters["retained_rss_per_block"] = (after.rss - before.rss) / kLive;
  state.counters["retained_heap_per_block"] = (after.heap - before.heap) / kLive;
  if (live.registry >= 0) {
    state.counters["registry_per_block"] = (live.registry - before.registry) / kLive;
    state.counters["retained_registry_per_block"] = (after.registry - before.registry) / kLive;
  }
}

// Lines of the log file that list a block.
long listed_blocks(const char *path) {
  FILE *f = fopen(path, "r");
  if (f == nullptr) return -1;
  long n = 0;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr)
    if (strstr(line, "ALLOCATED MEMORY AT") != nullptr) ++n;
  fclose(f);
  return n;
}

// 100,000 traced 64-byte blocks of 15 frames; then a report into the log
// file while another thread mallocs and frees 64 bytes through the wrappers
// and times every pair, with tracing off (as the report thread leaves it)
// or on (traced_other: its blocks are traced, and wait for the report's
// copy). max_wait_ms: that thread's longest pair
// begun before the report ended; idle_max_wait_ms: its longest in as long
// again (at most a second) without a report, the machine's own share;
// pairs_during_report: how many pairs it finished in the report's window.
void BM_ReportStall(benchmark::State &state, bool traced_other) {
  const char *log = getenv("OVRACAMERA_LOGCAT");
  std::vector<void *> blocks(kLive);
  set_trace(1);
  auto fill = [&] {
    for (void *&p : blocks) p = malloc(kLiveSize);
  };
  at_depth(kCallDepth, fill);
  // The report thread switches tracing off before it prints; a report the
  // host calls itself may come while tracing is on.
  set_trace(traced_other ? 1 : 0);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> max_wait{0};
  std::atomic<uint64_t> pairs{0};
  std::atomic<uint64_t> done_start{0};  // start of the last pair the thread finished
  std::thread other([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const uint64_t t0 = ring::now_ns();
      void *p = malloc(kLiveSize);
      benchmark::DoNotOptimize(p);
      free(p);
      const uint64_t wait = ring::now_ns() - t0;
      uint64_t seen = max_wait.load(std::memory_order_relaxed);
      while (wait > seen && !max_wait.compare_exchange_weak(seen, wait, std::memory_order_relaxed)) {
      }
      pairs.fetch_add(1, std::memory_order_relaxed);
      done_start.store(t0, std::memory_order_release);
    }
  });
  // Waits until every pair the thread began before t has ended, so that a
  // pair held up by the report is counted in the report's window.
  auto settle = [&](uint64_t t) {
    while (done_start.load(std::memory_order_acquire) < t) usleep(100);
  };
  double report_ns = 0, stall_ns = 0, idle_ns = 0, during = 0;
  long listed = 0;
  for (auto _ : state) {
    if (log != nullptr && truncate(log, 0) != 0) state.SkipWithError("cannot empty the log file");
    settle(ring::now_ns());
    pairs.store(0);
    max_wait.store(0);
    const uint64_t t0 = ring::now_ns();
    print_allocated_memory();
    const uint64_t t1 = ring::now_ns();
    state.SetIterationTime(static_cast<double>(t1 - t0) * 1e-9);
    state.PauseTiming();
    settle(t1);
    stall_ns = static_cast<double>(max_wait.load());
    during = static_cast<double>(pairs.load());
    report_ns = static_cast<double>(t1 - t0);
    max_wait.store(0);
    const uint64_t idle = std::min<uint64_t>(t1 - t0, 1000000000u);
    while (ring::now_ns() - t1 < idle) usleep(1000);
    settle(ring::now_ns());
    idle_ns = static_cast<double>(max_wait.load());
    listed = log != nullptr ? listed_blocks(log) : -1;
    state.ResumeTiming();
  }
  stop.store(true);
  other.join();
  for (void *p : blocks) free(p);
  set_trace(0);
  // With tracing on, the other thread's block in flight may be listed too.
  if (listed != kLive && !(traced_other && listed == kLive + 1))
    state.SkipWithError("the report did not list every live block");
  state.counters["report_ms"] = report_ns * 1e-6;
  state.counters["max_wait_ms"] = stall_ns * 1e-6;
  state.counters["idle_max_wait_ms"] = idle_ns * 1e-6;
  state.counters["pairs_during_report"] = during;
}

void register_ring() {
  for (int threads : {1, 4, 8})
    for (Variant v : {kPlain, kHeaderFloor, kTracedHeaderFloor, kAttachedOff, kTracingOn})
      benchmark::RegisterBenchmark((std::string("ring/") + variant_name(v)).c_str(), BM_Ring, v)
          ->Arg(threads)
          ->ArgName("threads")
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->ComputeStatistics("min", least_of);
  for (const bool traced : {false, true})
    benchmark::RegisterBenchmark(traced ? "report_stall_100000_blocks/other_traced" : "report_stall_100000_blocks/other_untraced",
                                 BM_ReportStall, traced)
      ->Iterations(1)
      ->Repetitions(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", least_of);
}

void register_memory(Variant v) {
  benchmark::RegisterBenchmark((std::string("memory_per_live_block/") + variant_name(v)).c_str(), BM_Memory, v)
      ->Iterations(1)
      ->Repetitions(1);
}

// The exit report of a process that ran the traced workload on 4 threads
// and leaked what it kept. Writes the kept blocks, one "address size" a
// line, to OVRA_RING_BENCH_KEPT and returns; the report follows at exit.
int leak_and_exit() {
  std::vector<ring::Kept> kept(ring::kKept);
  set_trace(1);
  ring::Result r = ring::run(4, kept, wrapped_alloc, wrapped_release);
  set_trace(0);
  FILE *f = fopen(getenv("OVRA_RING_BENCH_KEPT"), "w");
  if (f == nullptr || !ring::sound(r)) return 1;
  for (const ring::Kept &k : kept) fprintf(f, "%lx %zu\n", reinterpret_cast<unsigned long>(k.p), k.size);
  return fclose(f) == 0 ? 0 : 1;
}

// Checks that the exit report in log lists exactly the blocks in kept, with
// their sizes, and their total on its first line.
bool exit_report_exact(const char *log, const char *kept_path) {
  std::vector<std::pair<unsigned long, long>> kept, listed;
  FILE *f = fopen(kept_path, "r");
  if (f == nullptr) return false;
  unsigned long a;
  long s;
  uint32_t total = 0;
  while (fscanf(f, "%lx %ld", &a, &s) == 2) {
    kept.emplace_back(a, s);
    total += static_cast<uint32_t>(s);
  }
  fclose(f);
  f = fopen(log, "r");
  if (f == nullptr) return false;
  char line[512];
  long first_total = -1;
  bool remaining_ok = true;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (const char *t = strstr(line, "print_allocated_memory: "); t != nullptr && strstr(line, "bytes non freed memory.")) {
      first_total = strtol(t + strlen("print_allocated_memory: "), nullptr, 10);
    } else if (const char *at = strstr(line, "ALLOCATED MEMORY AT "); at != nullptr) {
      long remaining = 0;
      if (sscanf(at, "ALLOCATED MEMORY AT %lx %ld bytes (%ld bytes REMAINING)", &a, &s, &remaining) != 3) return false;
      listed.emplace_back(a, s);
      remaining_ok = remaining_ok && remaining == static_cast<int32_t>(total);
    }
  }
  fclose(f);
  std::sort(kept.begin(), kept.end());
  std::sort(listed.begin(), listed.end());
  printf("exit report: %zu blocks listed, %zu kept, first line %ld bytes, kept %d bytes\n", listed.size(),
         kept.size(), first_total, static_cast<int32_t>(total));
  return kept.size() == static_cast<size_t>(ring::kKept) && listed == kept &&
         first_total == static_cast<int32_t>(total) && remaining_ok;
}

std::string temp_file(const char *stem) {
  std::string path = std::string("/tmp/") + stem + "-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return "";
  close(fd);
  return path;
}

// Runs this program (or another) with the tracer attached, minimum 50 bytes,
// the Android log sent to log, and the given mode; quiet: its standard
// output goes to /dev/null.
int run_part(const char *exe, const char *mode, const char *log, const char *kept, int argc, char **argv,
             bool quiet = false) {
  const std::string props = temp_file("memleak-ring-bench");
  FILE *f = fopen(props.c_str(), "w");
  if (f == nullptr) return 1;
  fputs("persist.vendor.camera.memleak.enable=1\npersist.vendor.camera.memleak.min=50\n", f);
  fclose(f);
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("OVRACAMERA_PROPERTIES", props.c_str(), 1);
    setenv("OVRACAMERA_LOGCAT", log, 1);
    setenv("OVRA_RING_BENCH_MODE", mode, 1);
    if (kept != nullptr) setenv("OVRA_RING_BENCH_KEPT", kept, 1);
    // LeakSanitizer with the tracer's 15 frames; options of the caller's
    // own come after and win.
    const char *lsan = getenv("LSAN_OPTIONS");
    setenv("LSAN_OPTIONS", (std::string("malloc_context_size=15:") + (lsan != nullptr ? lsan : "")).c_str(), 1);
    if (quiet) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDOUT_FILENO);
    }
    std::vector<char *> args{const_cast<char *>(exe)};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(exe, args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  unlink(props.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The number after "key": in a benchmark's JSON output (its first row), or
// -1.
double json_number(const std::string &path, const char *key) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  const std::string quoted = std::string("\"") + key + "\":";
  const size_t at = text.find(quoted);
  return at == std::string::npos ? -1 : strtod(text.c_str() + at + quoted.size(), nullptr);
}

// The 4-thread traced row and LeakSanitizer's row, each in processes of
// their own, one of each per round, their order turned each round: how far
// single runs of a fresh process spread, which the repetitions inside one
// process do not show (a cost met at a process's start, or in some of its
// runs only). Each process also runs plain glibc first, in its own way.
int spread(const char *self, int rounds) {
  struct Row {
    const char *name;
    std::vector<double> ns;
  };
  Row rows[] = {{"plain glibc, beside the tracer", {}},
                {"tracing on, depth 20", {}},
                {"plain glibc, beside LeakSanitizer", {}},
                {"LeakSanitizer, 15 frames", {}}};
  const std::string out = temp_file("memleak-ring-bench-out");
  const std::string out_arg = "--benchmark_out=" + out;
  int rc = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool lsan = (k + r) % 2 == 1;
#ifndef OVRA_RING_LSAN_WORKLOAD
      if (lsan) continue;
#endif
      char filter[] = "--benchmark_filter=^ring/(tracing_on_depth20|lsan_15_frames)/threads:4/";
      char format[] = "--benchmark_out_format=json";
      char *args[] = {const_cast<char *>(self), filter, const_cast<char *>(out_arg.c_str()), format};
      if (truncate(out.c_str(), 0) != 0) rc = 1;
#ifdef OVRA_RING_LSAN_WORKLOAD
      const char *exe = lsan ? OVRA_RING_LSAN_WORKLOAD : self;
#else
      const char *exe = self;
#endif
      rc |= run_part(exe, lsan ? "lsan" : "attached", "/dev/null", nullptr, 4, args, true);
      const double own = json_number(out, "ns_per_call"), plain = json_number(out, "plain_ns_per_call");
      if (own < 0 || plain < 0) {
        rc = 1;
        continue;
      }
      rows[lsan ? 3 : 1].ns.push_back(own);
      rows[lsan ? 2 : 0].ns.push_back(plain);
    }
  }
  unlink(out.c_str());
  printf("%-36s %8s %8s %8s %12s\n", "ns per malloc+free (wall per call)", "median", "least", "most", "most:median");
  double medians[4] = {};
  for (int i = 0; i < 4; ++i) {
    std::vector<double> &v = rows[i].ns;
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    medians[i] = v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
    printf("%-36s %8.1f %8.1f %8.1f %12.2f\n", rows[i].name, medians[i], v.front(), v.back(), v.back() / medians[i]);
  }
  if (medians[3] > 0) printf("tracing on : LeakSanitizer, medians %.2f\n", medians[1] / medians[3]);
  return rc;
}

int run_all(int argc, char **argv) {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  const std::string log = temp_file("memleak-ring-bench-log");
  int rc = 0;
  printf("== tracer attached (minimum 50 bytes): ring workload, report stall ==\n");
  rc |= run_part(self, "attached", log.c_str(), nullptr, argc, argv);
#ifdef OVRA_RING_LSAN_WORKLOAD
  printf("== LeakSanitizer (clang -fsanitize=leak, malloc_context_size=15), same workload ==\n");
  rc |= run_part(OVRA_RING_LSAN_WORKLOAD, "lsan", "/dev/null", nullptr, argc, argv);
#else
  printf("== LeakSanitizer: not built (no clang++) ==\n");
#endif
  for (const char *mode : {"memory:plain_glibc", "memory:attached_tracing_off", "memory:tracing_on_depth20"}) {
    printf("== %s, a process of its own ==\n", mode);
    rc |= run_part(self, mode, "/dev/null", nullptr, argc, argv);
  }
  const char *processes = getenv("OVRA_RING_BENCH_PROCESSES");
  const int rounds = processes != nullptr ? atoi(processes) : 30;
  if (rounds > 0) {
    printf("== 4 threads in %d processes of their own each: tracing on, LeakSanitizer, in turn ==\n", rounds);
    rc |= spread(self, rounds);
  }
  printf("== exit report of the traced workload on 4 threads ==\n");
  const std::string kept = temp_file("memleak-ring-bench-kept");
  if (truncate(log.c_str(), 0) != 0) rc = 1;
  const int exit_rc = run_part(self, "exit", log.c_str(), kept.c_str(), 1, argv);
  const bool exact = exit_rc == 0 && exit_report_exact(log.c_str(), kept.c_str());
  printf("exit report lists exactly the kept blocks: %s\n", exact ? "yes" : "NO");
  if (!exact) rc = 1;
  unlink(kept.c_str());
  unlink(log.c_str());
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  const char *mode = getenv("OVRA_RING_BENCH_MODE");
  if (mode == nullptr) return run_all(argc, argv);
  if (strcmp(mode, "exit") == 0) return leak_and_exit();
  if (strcmp(mode, "attached") == 0) {
    register_ring();
  } else {
    for (Variant v : {kPlain, kAttachedOff, kTracingOn})
      if (std::string(mode) == std::string("memory:") + variant_name(v)) register_memory(v);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
