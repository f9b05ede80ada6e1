// Lines per second of cam_debug_log into a debug log file, with and without a
// 64 KiB write-back buffer, on 1 and 4 threads, and of spdlog's synchronous
// basic file sink on the same message in the same run.
//
// The Android log line of every call goes to /dev/null: the program sets
// OVRACAMERA_LOGCAT (and a data directory of its own) and starts itself
// again before the library logs anything, since the library may log as soon
// as it is loaded.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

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

#ifdef OVRA_BENCH_HAVE_SPDLOG
// The same line content through spdlog: its pattern gives the stamp, pid and
// thread, the message carries the tags, line and function as ours does.
std::shared_ptr<spdlog::logger> g_spdlog;

void BM_spdlog_basic_file(benchmark::State &state) {
  const std::string path = data_dir() + "/spdlog_bench.txt";
  if (state.thread_index() == 0) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    g_spdlog = std::make_shared<spdlog::logger>("bench", sink);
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
BENCHMARK(BM_spdlog_basic_file)->Threads(1)->Threads(4)->UseRealTime();
#endif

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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (getenv("OVRA_BENCH_OWN_DIR") != nullptr) rmdir(data_dir().c_str());
  return 0;
}
