// Lines per second of cam_debug_log into a debug log file, with and without a
// 64 KiB write-back buffer, on 1 and 4 threads, beside its peers writing the
// same line content into a file of their own: spdlog's synchronous file
// sinks (single- and multi-threaded, when the package is installed) and
// fprintf.
//
// The Android log line of every call goes to /dev/null: the program sets
// OVRACAMERA_LOGCAT (and a data directory of its own) and starts itself
// again before the library logs anything, since the library may log as soon
// as it is loaded.
//
// The machine's load changes from one second to the next, so the program
// runs every benchmark once per round (--rounds=N, 9 unless given), in a
// random order within the round (--benchmark_enable_random_interleaving),
// and prints per round the ratios that compare cam_debug_log with its
// peers.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <ovracamera_dbg/cam_debug.h>

#ifdef OVRA_BENCH_HAVE_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

std::string data_dir() {
  const char *d = getenv("OVRACAMERA_DATA_DIR");
  return d ? d : ".";
}

std::string process_log_path() { return data_dir() + "/cam_dbg_log.txt_" + std::to_string(getpid()); }

void open_log(int buffer_size) {
  unlink(process_log_path().c_str());
  cam_setting_set("persist.vendor.camera.debug.logfile", "1");
  cam_setting_set("persist.vendor.camera.debug.buffersize", std::to_string(buffer_size).c_str());
  cam_debug_open();
}

void close_log() {
  cam_debug_close();
  unlink(process_log_path().c_str());
}

// state.range(0): write-back buffer size in bytes (0: none).
void BM_cam_debug_log(benchmark::State &state) {
  if (state.thread_index() == 0) open_log(static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    cam_debug_log(CAM_LOG_ISP, CAM_LVL_WARN, "process_frame", 812, "frame %d exposure %d us gain %.2f", i, 33000,
                  1.5);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) close_log();
}
BENCHMARK(BM_cam_debug_log)->ArgName("buffer")->Arg(0)->Arg(64 * 1024)->Threads(1)->Threads(4)->UseRealTime();

// The same line as the log file's, printed by fprintf into a file of its
// own: the UTC time of each line (gettimeofday and gmtime_r), the process
// and thread ids (read once per thread, as the library keeps them), tags,
// line, function and message.
FILE *g_fprintf_file = nullptr;

void BM_fprintf_line(benchmark::State &state) {
  const std::string path = data_dir() + "/fprintf_bench.txt";
  if (state.thread_index() == 0) g_fprintf_file = fopen(path.c_str(), "a");
  const int pid = getpid();
  const int tid = static_cast<int>(syscall(SYS_gettid));
  int i = 0;
  for (auto _ : state) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm utc;
    gmtime_r(&tv.tv_sec, &utc);
    fprintf(g_fprintf_file, "%2d %02d:%02d:%02d.%03ld %d:%d Camera< WARN><ISP   > %d: %s: frame %d exposure %d us gain %.2f\n",
            utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(tv.tv_usec) / 1000, pid, tid, 812,
            "process_frame", i, 33000, 1.5);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    fclose(g_fprintf_file);
    unlink(path.c_str());
  }
}
BENCHMARK(BM_fprintf_line)->Threads(1)->Threads(4)->UseRealTime();

#ifdef OVRA_BENCH_HAVE_SPDLOG
// The same line content through spdlog: its pattern gives the stamp, pid and
// thread, the message carries the tags, line and function as ours does.
std::shared_ptr<spdlog::logger> g_spdlog;

template <class Sink>
void spdlog_lines(benchmark::State &state, const char *name) {
  const std::string path = data_dir() + "/" + name + ".txt";
  if (state.thread_index() == 0) {
    auto sink = std::make_shared<Sink>(path, true);
    g_spdlog = std::make_shared<spdlog::logger>(name, sink);
    g_spdlog->set_pattern("%d %H:%M:%S.%e %P:%t Camera%v", spdlog::pattern_time_type::utc);
    g_spdlog->set_level(spdlog::level::warn);
  }
  int i = 0;
  for (auto _ : state) {
    g_spdlog->warn("< WARN><ISP   > {}: {}: frame {} exposure {} us gain {:.2f}", 812, "process_frame", i, 33000,
                   1.5);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_spdlog->flush();
    g_spdlog.reset();
    unlink(path.c_str());
  }
}

void BM_spdlog_st(benchmark::State &state) { spdlog_lines<spdlog::sinks::basic_file_sink_st>(state, "spdlog_st"); }
BENCHMARK(BM_spdlog_st)->Threads(1)->UseRealTime();

void BM_spdlog_mt(benchmark::State &state) { spdlog_lines<spdlog::sinks::basic_file_sink_mt>(state, "spdlog_mt"); }
BENCHMARK(BM_spdlog_mt)->Threads(1)->Threads(4)->UseRealTime();
#endif

// Keeps each round's lines per second, by benchmark, and prints the
// ratios of every round at the end.
class RoundsReporter : public benchmark::ConsoleReporter {
 public:
  RoundsReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  bool ReportContext(const Context &context) override {
    if (rounds_++ > 0) return true;  // the machine's description once
    return ConsoleReporter::ReportContext(context);
  }

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    struct Ratio {
      const char *what;
      const char *ours;
      const char *peer;
    };
    static const Ratio kRatios[] = {
        {"1 thread, 64 KiB buffer / spdlog st", "BM_cam_debug_log/buffer:65536/real_time/threads:1",
         "BM_spdlog_st/real_time/threads:1"},
        {"1 thread, 64 KiB buffer / fprintf", "BM_cam_debug_log/buffer:65536/real_time/threads:1",
         "BM_fprintf_line/real_time/threads:1"},
        {"4 threads, 64 KiB buffer / spdlog mt", "BM_cam_debug_log/buffer:65536/real_time/threads:4",
         "BM_spdlog_mt/real_time/threads:4"},
        {"1 thread, no buffer / spdlog st", "BM_cam_debug_log/buffer:0/real_time/threads:1",
         "BM_spdlog_st/real_time/threads:1"},
        {"4 threads, no buffer / spdlog mt", "BM_cam_debug_log/buffer:0/real_time/threads:4",
         "BM_spdlog_mt/real_time/threads:4"},
    };
    printf("\nRatios of lines per second in each of %d rounds\n", rounds_);
    for (const Ratio &r : kRatios) {
      const auto a = rates_.find(r.ours), b = rates_.find(r.peer);
      if (a == rates_.end() || b == rates_.end()) continue;
      const size_t n = std::min(a->second.size(), b->second.size());
      if (n == 0) continue;
      std::vector<double> q;
      printf("%-40s", r.what);
      for (size_t i = 0; i < n; ++i) {
        q.push_back(a->second[i] / b->second[i]);
        printf(" %5.2f", q.back());
      }
      std::sort(q.begin(), q.end());
      printf("   min %.2f median %.2f\n", q.front(), q[n / 2]);
    }
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
  int rounds_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  const char *logcat = getenv("OVRACAMERA_LOGCAT");
  if (logcat == nullptr || strcmp(logcat, "/dev/null") != 0) {
    char dir[] = "/tmp/ovra-debug-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      perror("mkdtemp");
      return 1;
    }
    setenv("OVRACAMERA_LOGCAT", "/dev/null", 1);
    setenv("OVRACAMERA_DATA_DIR", dir, 1);
    setenv("OVRA_BENCH_OWN_DIR", "1", 1);
    execv("/proc/self/exe", argv);
    perror("execv");
    return 1;
  }
  // --rounds=N is this program's own; the order within a round is random
  // unless the command line says otherwise.
  int rounds = 9;
  std::vector<char *> args;
  bool interleaving = false;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = atoi(argv[i] + 9);
      continue;
    }
    interleaving |= strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    args.push_back(argv[i]);
  }
  static char kInterleaving[] = "--benchmark_enable_random_interleaving=true";
  if (!interleaving) args.push_back(kInterleaving);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RoundsReporter reporter;
  for (int r = 0; r < rounds; ++r) benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  if (getenv("OVRA_BENCH_OWN_DIR") != nullptr) rmdir(data_dir().c_str());
  return 0;
}
