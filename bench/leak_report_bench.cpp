// leak_report on large inputs, generated at run time into a temporary
// directory:
// - a logcat capture holding one report of 1,000,000 blocks (17 lines per
//   block: the block line, 15 frame lines of which the last may be the zero
//   frame, and a line of another process), over 5,000 distinct stacks,
//   grouped by the tool run as a child (wall time and its peak resident
//   memory), beside reading the same file and counting its lines;
// - a logcat capture holding a series of 100 reports of one process, 10,000
//   blocks each (the report thread asked every so often), read and drawn as
//   the page with its growth plot by the tool run as a child, beside the
//   same file read and its lines counted;
// - 10,000 distinct frames in two modules with DWARF, symbolised (function,
//   file, line, inlined calls), beside binutils' addr2line -f -i -C on the
//   same addresses.
#include <benchmark/benchmark.h>

#ifndef LEAK_REPORT_MISSING
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "leak_report.h"
#include "symbolize.h"

namespace {

// Never destroyed: the cleanup at exit (a static made before it) still
// reads it.
std::string temp_dir() {
  static const std::string &dir = *new std::string([] {
    const char *tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/leak-report-bench-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
  }());
  return dir;
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kBlocks = 1000000;
constexpr int kStacks = 5000;
constexpr int kFrames = 15;

// The big log; made once per run.
const std::string &big_log(uint64_t *lines_out) {
  static uint64_t lines = 0;
  static std::string path = [] {
    std::string p = temp_dir() + "/logcat.txt";
    FILE *f = fopen(p.c_str(), "w");
    if (f == nullptr) return std::string();
    static char buf[1 << 20];
    setvbuf(f, buf, _IOFBF, sizeof buf);
    std::mt19937 rng(7);
    // Stacks: a few modules, realistic paths and symbols.
    const char *const modules[] = {"/vendor/lib64/hw/camera.provider.so", "/vendor/lib64/libcamxhal.so",
                                   "/vendor/lib64/libovracamera_dbg.so", "/system/lib64/libc.so",
                                   "/vendor/bin/hw/vendor.camera.provider-service_64"};
    const char *const symbols[] = {"(null)",
                                   "CamxHalProcessRequest",
                                   "_ZN4camx8Pipeline7ProcessEv",
                                   "__wrap_malloc",
                                   "(null)",
                                   "_ZN7android6Thread11_threadLoopEPv"};
    std::vector<std::vector<std::pair<int, uint32_t>>> stacks(kStacks);
    for (auto &s : stacks) {
      const int depth = kFrames - 2 + static_cast<int>(rng() % 3);
      for (int i = 0; i < depth; ++i) s.push_back({static_cast<int>(rng() % 5), rng() % 0x200000});
    }
    fprintf(f,
            "12-24 00:10:00.000  1234  1250 I ovra-camera: < INFO> 245: print_allocated_memory: %d bytes non "
            "freed memory.\n",
            0);
    ++lines;
    uint64_t total = 0;
    std::vector<uint32_t> sizes(kBlocks);
    for (auto &s : sizes) {
      s = 64 + rng() % 65536;
      total += s;
    }
    for (int b = 0; b < kBlocks; ++b) {
      const auto &st = stacks[rng() % kStacks];
      fprintf(f,
              "12-24 00:10:00.%03d  1234  1250 I ovra-camera: < INFO> 254: print_allocated_memory: %d ALLOCATED "
              "MEMORY AT 0x7a%010x %u bytes (%d bytes REMAINING)\n",
              b % 1000, b + 1, b * 64, sizes[b], static_cast<int>(static_cast<uint32_t>(total)));
      for (int i = 0; i < kFrames; ++i) {
        if (i < static_cast<int>(st.size()))
          fprintf(f,
                  "12-24 00:10:00.%03d  1234  1250 I ovra-camera: < INFO> 109: print_backtrace: #%02d  pc %08x  %s "
                  "(%s) \n",
                  b % 1000, i, st[i].second, symbols[(st[i].first + i) % 6], modules[st[i].first]);
        else if (i == static_cast<int>(st.size()))
          fprintf(f,
                  "12-24 00:10:00.%03d  1234  1250 I ovra-camera: < INFO> 109: print_backtrace: #%02d  pc 00000000  "
                  "(null) (<unknown>) \n",
                  b % 1000, i);
        else
          break;
        ++lines;
      }
      fprintf(f, "12-24 00:10:00.%03d   987   990 D CameraService: frame %d done\n", b % 1000, b);
      lines += 2;
    }
    if (fclose(f) != 0) return std::string();
    return p;
  }();
  *lines_out = lines;
  return path;
}

// The series: 100 reports of 10,000 blocks over 5,000 stacks, each with a
// block line, up to 15 frame lines and another process's line between
// blocks. The first 20 stacks hold one more block each in every report (the
// leaks the plot is for); the rest of the blocks fall on random stacks.
constexpr int kSeriesReports = 100;
constexpr int kSeriesBlocks = 10000;

const std::string &series_log(uint64_t *lines_out) {
  static uint64_t lines = 0;
  static std::string path = [] {
    std::string p = temp_dir() + "/series.txt";
    FILE *f = fopen(p.c_str(), "w");
    if (f == nullptr) return std::string();
    static char buf[1 << 20];
    setvbuf(f, buf, _IOFBF, sizeof buf);
    std::mt19937 rng(11);
    std::vector<std::vector<uint32_t>> stacks(kStacks);
    for (auto &s : stacks)
      for (int i = 0, depth = 12 + static_cast<int>(rng() % 4); i < depth; ++i) s.push_back(rng() % 0x200000);
    const char *const modules[] = {"/vendor/lib64/hw/camera.provider.so", "/vendor/lib64/libcamxhal.so",
                                   "/system/lib64/libc.so"};
    std::vector<uint32_t> sizes(kSeriesBlocks);
    std::vector<int> stack_of(kSeriesBlocks);
    for (int r = 0; r < kSeriesReports; ++r) {
      uint64_t total = 0;
      for (int b = 0; b < kSeriesBlocks; ++b) {
        sizes[b] = 64 + rng() % 8192;
        total += sizes[b];
        stack_of[b] = b < 20 * (r + 1) ? b % 20 : 20 + static_cast<int>(rng() % (kStacks - 20));
      }
      fprintf(f, "12-24 00:%02d:00.000  1234  1250 I ovra-camera: < INFO> 466: server_memleak_thread: Print leaked memory.\n",
              r % 60);
      fprintf(f,
              "12-24 00:%02d:00.000  1234  1250 I ovra-camera: < INFO> 245: print_allocated_memory: %d bytes non freed "
              "memory.\n",
              r % 60, static_cast<int>(static_cast<uint32_t>(total)));
      lines += 2;
      for (int b = 0; b < kSeriesBlocks; ++b) {
        const auto &st = stacks[stack_of[b]];
        fprintf(f,
                "12-24 00:%02d:00.%03d  1234  1250 I ovra-camera: < INFO> 254: print_allocated_memory: %d ALLOCATED "
                "MEMORY AT 0x7a%010x %u bytes (%d bytes REMAINING)\n",
                r % 60, b % 1000, b + 1, b * 64, sizes[b], static_cast<int>(static_cast<uint32_t>(total)));
        for (size_t i = 0; i < st.size(); ++i)
          fprintf(f,
                  "12-24 00:%02d:00.%03d  1234  1250 I ovra-camera: < INFO> 109: print_backtrace: #%02zu  pc %08x  "
                  "(null) (%s) \n",
                  r % 60, b % 1000, i, st[i], modules[(st[i] + i) % 3]);
        fprintf(f, "12-24 00:%02d:00.%03d   987   990 D CameraService: frame %d done\n", r % 60, b % 1000, b);
        lines += 2 + st.size();
      }
    }
    if (fclose(f) != 0) return std::string();
    return p;
  }();
  *lines_out = lines;
  return path;
}

// Runs the tool on a log with the given options; fills its peak resident
// set.
bool run_tool(const std::string &log, long *maxrss_kib, const std::vector<const char *> &options) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char *> argv = {const_cast<char *>("leak_report")};
    for (const char *o : options) argv.push_back(const_cast<char *>(o));
    argv.push_back(const_cast<char *>(log.c_str()));
    argv.push_back(nullptr);
    execv(LEAK_REPORT_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return false;
  *maxrss_kib = ru.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_GroupMillionBlocks(benchmark::State &state) {
  uint64_t lines = 0;
  const std::string &log = big_log(&lines);
  if (log.empty()) return state.SkipWithError("cannot write the log");
  long rss = 0;
  for (auto _ : state) {
    const double t0 = now();
    if (!run_tool(log, &rss, {"--no-symbols", "--kind", "memory"})) return state.SkipWithError("leak_report failed");
    state.SetIterationTime(now() - t0);
  }
  state.counters["lines"] = static_cast<double>(lines);
  struct stat st;
  if (stat(log.c_str(), &st) == 0) state.counters["file_MiB"] = static_cast<double>(st.st_size) / (1 << 20);
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(lines) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_GroupMillionBlocks)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

// The series read and drawn: the page of the last report with the growth
// plot of all 100.
void BM_PlotSeriesOf100Reports(benchmark::State &state) {
  uint64_t lines = 0;
  const std::string &log = series_log(&lines);
  if (log.empty()) return state.SkipWithError("cannot write the log");
  long rss = 0;
  for (auto _ : state) {
    const double t0 = now();
    if (!run_tool(log, &rss, {"--no-symbols", "--format", "html"})) return state.SkipWithError("leak_report failed");
    state.SetIterationTime(now() - t0);
  }
  state.counters["lines"] = static_cast<double>(lines);
  struct stat st;
  if (stat(log.c_str(), &st) == 0) state.counters["file_MiB"] = static_cast<double>(st.st_size) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_PlotSeriesOf100Reports)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

// The floor: reading a file and counting its lines.
uint64_t count_lines(const std::string &path) {
  static char buf[4 << 20];
  const int fd = open(path.c_str(), O_RDONLY);
  uint64_t n = 0;
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0)
    for (const char *p = buf; (p = static_cast<const char *>(memchr(p, '\n', buf + r - p))) != nullptr; ++p) ++n;
  close(fd);
  return n;
}

void BM_ReadAndCountSeriesLines(benchmark::State &state) {
  uint64_t lines = 0;
  const std::string &log = series_log(&lines);
  if (log.empty()) return state.SkipWithError("cannot write the log");
  for (auto _ : state) {
    const uint64_t n = count_lines(log);
    benchmark::DoNotOptimize(n);
    if (n != lines) return state.SkipWithError("line count differs");
  }
}
BENCHMARK(BM_ReadAndCountSeriesLines)->Iterations(2)->Unit(benchmark::kSecond);

void BM_ReadAndCountLines(benchmark::State &state) {
  uint64_t lines = 0;
  const std::string &log = big_log(&lines);
  if (log.empty()) return state.SkipWithError("cannot write the log");
  for (auto _ : state) {
    const uint64_t n = count_lines(log);
    benchmark::DoNotOptimize(n);
    if (n != lines) return state.SkipWithError("line count differs");
  }
}
BENCHMARK(BM_ReadAndCountLines)->Iterations(2)->Unit(benchmark::kSecond);

// 10,000 distinct offsets in the executable segments of two modules.
struct FrameSet {
  std::vector<std::pair<std::string, uint32_t>> frames;
  std::vector<std::string> modules;
};

const FrameSet &frame_set() {
  static FrameSet set = [] {
    FrameSet s;
    std::string all = LEAK_REPORT_MODULES;
    for (size_t start = 0; start <= all.size();) {
      const size_t colon = all.find(':', start);
      s.modules.push_back(all.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // Text segment sizes from the modules themselves would need an ELF
    // reader here; the printed offsets only need to fall in the segment,
    // and both modules have more than 20 KiB of code.
    for (int i = 0; i < 10000; ++i) s.frames.push_back({s.modules[i % 2], static_cast<uint32_t>(16 + (i / 2) * 4)});
    return s;
  }();
  return set;
}

void BM_Symbolise10000Frames(benchmark::State &state) {
  const FrameSet &set = frame_set();
  // A log holding the frames, one per block.
  leak_report::Log log;
  std::string text =
      "12-24 00:10:00.000  1234  1250 I ovra-camera: < INFO> 245: print_allocated_memory: 0 bytes non freed memory.\n";
  char line[512];
  for (size_t i = 0; i < set.frames.size(); ++i) {
    snprintf(line, sizeof line,
             "12-24 00:10:00.000  1234  1250 I ovra-camera: < INFO> 254: print_allocated_memory: %zu ALLOCATED MEMORY "
             "AT 0x1000 0 bytes (0 bytes REMAINING)\n"
             "12-24 00:10:00.000  1234  1250 I ovra-camera: < INFO> 109: print_backtrace: #00  pc %08x  (null) (%s) \n",
             i + 1, set.frames[i].second, set.frames[i].first.c_str());
    text += line;
  }
  leak_report::parse_text(&log, text, "frames.log");
  if (log.frames.size() != set.frames.size()) return state.SkipWithError("frames not distinct");
  size_t resolved = 0;
  for (auto _ : state) {
    leak_report::Symbolizer sym({});
    const leak_report::Resolved r = leak_report::symbolize(log, {0}, &sym);
    resolved = 0;
    for (const auto &f : r) resolved += !f.empty() && !f.back().file.empty();
    benchmark::DoNotOptimize(resolved);
  }
  state.counters["frames"] = static_cast<double>(log.frames.size());
  state.counters["with_line"] = static_cast<double>(resolved);
}
BENCHMARK(BM_Symbolise10000Frames)->Iterations(3)->Unit(benchmark::kMillisecond);

// The peer: addr2line on the same module addresses (one process per module,
// addresses on standard input).
void BM_Addr2lineSame10000Frames(benchmark::State &state) {
  const FrameSet &set = frame_set();
  if (access("/usr/bin/addr2line", X_OK) != 0) return state.SkipWithError("addr2line not installed");
  std::vector<std::string> inputs(set.modules.size());
  for (size_t m = 0; m < set.modules.size(); ++m) {
    leak_report::Log log;
    std::string text = "12-24 00:10:00.000  1 1 I ovra-camera: < INFO> 109: print_backtrace: #00  pc 00000010  x (" +
                       set.modules[m] + ") \n";
    (void)log;
    // Module addresses: offset plus the executable segment's page start,
    // as the tool computes them; read from readelf once.
    std::string cmd = "readelf -lW '" + set.modules[m] + "' | awk '$1==\"LOAD\" && $7 ~ /E/ {print $3; exit}'";
    FILE *p = popen(cmd.c_str(), "r");
    unsigned long long base = 0;
    if (p == nullptr || fscanf(p, "%llx", &base) != 1) base = 0;
    if (p) pclose(p);
    base &= ~0xfffull;
    char a[32];
    for (const auto &f : set.frames)
      if (f.first == set.modules[m]) {
        snprintf(a, sizeof a, "0x%llx\n", base + f.second);
        inputs[m] += a;
      }
  }
  for (auto _ : state) {
    for (size_t m = 0; m < set.modules.size(); ++m) {
      const std::string in = temp_dir() + "/addrs.txt";
      FILE *f = fopen(in.c_str(), "w");
      fputs(inputs[m].c_str(), f);
      fclose(f);
      const std::string cmd = "/usr/bin/addr2line -f -i -C -e '" + set.modules[m] + "' < '" + in + "' > /dev/null";
      if (system(cmd.c_str()) != 0) return state.SkipWithError("addr2line failed");
    }
  }
}
BENCHMARK(BM_Addr2lineSame10000Frames)->Iterations(3)->Unit(benchmark::kMillisecond);

struct Cleanup {
  ~Cleanup() {
    const std::string d = temp_dir();
    if (d.empty()) return;
    unlink((d + "/logcat.txt").c_str());
    unlink((d + "/series.txt").c_str());
    unlink((d + "/addrs.txt").c_str());
    rmdir(d.c_str());
  }
} cleanup;

}  // namespace
#endif

BENCHMARK_MAIN();
