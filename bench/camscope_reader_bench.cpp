// Time and peak memory of camscope_reader on generated section files of
// 64 MiB and 256 MiB (CAMSCOPE_READER_BENCH_MIB sets the larger size), per
// output: table, CSV and JSON written to /dev/null, and the summary alone.
// Beside it in the same run: `dd` reading the same file in 1 MiB blocks,
// the floor of any reader; and, when CAMSCOPE_READER_BASELINE names another build of
// the reader (an older one, say), that build on the same files and outputs.
//
// The files hold records of the shape a camera process logs: base, sw_base,
// timing and in/out records in turn, 16 ids, 32 events, in/out durations of
// 1 to 5000 us. They lie in a temporary directory under TMPDIR (or /tmp),
// removed at the end.
//
// Each figure is the wall time of one run of the program (manual time);
// peak_rss_MiB is the largest resident size the program reached (wait4's
// ru_maxrss), and bytes_per_second counts the file's bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <ovracamera_dbg/camscope.h>

namespace {

std::string g_dir;
size_t g_large_mib = 256;

std::string file_of(size_t mib) { return g_dir + "/camscope_" + std::to_string(mib) + "mib.bin"; }

void generate(const std::string &path, size_t bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::vector<unsigned char> block;
  size_t written = 0;
  uint32_t seed = 12345;
  auto add = [&block](const void *p, size_t n) {
    block.insert(block.end(), static_cast<const unsigned char *>(p), static_cast<const unsigned char *>(p) + n);
  };
  for (uint32_t i = 0; written < bytes; ++i) {
    const uint32_t id = i % 16, event = i % 32;
    const timeval now = {1700000000 + i / 1000, static_cast<long>(i % 1000000)};
    switch (i % 4) {
      case 0: {
        camscope_base_t r;
        fill_camscope_base(&r, id, 8);
        add(&r, sizeof r);
        break;
      }
      case 1: {
        camscope_sw_base_t r;
        fill_camscope_sw_base(&r, id, 32, now, 1000 + id, event);
        add(&r, sizeof r);
        break;
      }
      case 2: {
        camscope_timing_t r;
        memset(&r, 0, sizeof r);
        fill_camscope_timing(&r, id, 40, now, 1000 + id, event, i);
        add(&r, sizeof r);
        break;
      }
      default: {
        seed = seed * 1103515245u + 12345u;
        const long d = 1 + static_cast<long>((seed >> 8) % 5000);
        camscope_in_out_timing_t r;
        memset(&r, 0, sizeof r);
        fill_camscope_in_out_timing(&r, id, 72, now, 1000 + id, event, {1700000000, 0}, {1700000000, d}, i);
        add(&r, sizeof r);
        break;
      }
    }
    if (block.size() >= (1 << 20)) {
      written += fwrite(block.data(), 1, block.size(), f);
      block.clear();
    }
  }
  fclose(f);
}

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs argv with its output to /dev/null; the wall time, the peak resident
// size in KiB and whether it exited with status 0 or 1 (a decoded file).
bool run(const std::vector<std::string> &argv, double *seconds, long *peak_kib) {
  const double start = now_s();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return false;
  *seconds = now_s() - start;
  *peak_kib = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const char *const kModes[] = {"table", "csv", "json", "summary"};

std::vector<std::string> reader_args(const char *program, int mode, const std::string &file) {
  std::vector<std::string> a = {program};
  if (mode == 3)
    a.push_back("--summary");
  else
    a.insert(a.end(), {"--format", kModes[mode], "--labels", "event", "--output", "/dev/null"});
  a.push_back(file);
  return a;
}

void measure(benchmark::State &state, const std::vector<std::string> &argv, size_t mib) {
  long peak = 0;
  for (auto _ : state) {
    double s = 0;
    long kib = 0;
    if (!run(argv, &s, &kib)) {
      state.SkipWithError(("failed: " + argv[0]).c_str());
      return;
    }
    state.SetIterationTime(s);
    if (kib > peak) peak = kib;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mib << 20));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_ReadFloor(benchmark::State &state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  measure(state, {"dd", "if=" + file_of(mib), "of=/dev/null", "bs=1M", "status=none"}, mib);
}

void BM_Reader(benchmark::State &state, const char *program, int mode) {
  const size_t mib = static_cast<size_t>(state.range(0));
  measure(state, reader_args(program, mode, file_of(mib)), mib);
}

void remove_dir() {
  for (size_t mib : {size_t{64}, g_large_mib}) unlink(file_of(mib).c_str());
  rmdir(g_dir.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (const char *mib = getenv("CAMSCOPE_READER_BENCH_MIB")) g_large_mib = static_cast<size_t>(atol(mib));
  if (g_large_mib < 64) g_large_mib = 64;
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/camscope_reader_bench.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    perror("camscope_reader_bench: mkdtemp");
    return 1;
  }
  g_dir = templ;
  for (size_t mib : {size_t{64}, g_large_mib}) generate(file_of(mib), mib << 20);

  const std::vector<int64_t> sizes = {64, static_cast<int64_t>(g_large_mib)};
  for (int64_t mib : sizes)
    benchmark::RegisterBenchmark("BM_ReadFloor", BM_ReadFloor)
        ->Arg(mib)
        ->ArgName("MiB")
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
#ifdef CAMSCOPE_READER_PATH
  std::vector<std::pair<std::string, const char *>> programs = {{"BM_Reader", CAMSCOPE_READER_PATH}};
#else
  std::vector<std::pair<std::string, const char *>> programs;
  fprintf(stderr, "camscope_reader_bench: the build has no camscope_reader (OVRA_BUILD_TOOLS is off)\n");
#endif
  if (const char *baseline = getenv("CAMSCOPE_READER_BASELINE")) programs.push_back({"BM_Baseline", baseline});
  for (const auto &[name, program] : programs)
    for (int mode = 0; mode < 4; ++mode)
      for (int64_t mib : sizes)
        benchmark::RegisterBenchmark((name + "/" + kModes[mode]).c_str(), BM_Reader, program, mode)
            ->Arg(mib)
            ->ArgName("MiB")
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_dir();
  return 0;
}
