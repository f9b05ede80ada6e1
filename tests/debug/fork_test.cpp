// Fork from a busy process: children (and their children) made while eight
// parent threads write a buffered log file, read and write properties and
// run property passes, and another thread loads and unloads a plugin. No
// child may hang, and every line reaches the file exactly once.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/debug/debug_test.h"

namespace ovra::test::debug {
namespace {

// Fewer forks where a fork costs much more: under ThreadSanitizer and in the
// emulated 64-bit ARM lane. OVRA_FORK_STORM_FORKS overrides the count.
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keeps gigabytes of accountable memory for a plugin loaded
// and unloaded in a loop, until fork fails with ENOMEM: no plugin there.
constexpr bool kLoadPlugin = false;
#else
constexpr bool kLoadPlugin = true;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr int kForks = 40;
constexpr int kChildDeadlineS = 20;
constexpr int kStormSeconds = 20;  // no new fork after this
#elif defined(__aarch64__)  // under the emulator
constexpr int kForks = 150;
constexpr int kChildDeadlineS = 20;
constexpr int kStormSeconds = 20;
#else
constexpr int kForks = 300;
constexpr int kChildDeadlineS = 5;
constexpr int kStormSeconds = 60;
#endif
constexpr int kMinForks = 10;
constexpr int kThreads = 8;
constexpr int kChildLines = 20;
constexpr double kLinePeriodS = 200e-6;  // a line per thread every 200 us
constexpr long kMaxWorkerLines = 50000;  // keeps the file small if forks are slow
constexpr const char *kFixedKey = "persist.vendor.camera.test.fixed";

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits for pid until the deadline; kills it then. True when it ended by
// itself, with its status in *status.
bool wait_with_deadline(pid_t pid, int seconds, int *status) {
  const double deadline = now_s() + seconds;
  for (;;) {
    const pid_t w = waitpid(pid, status, WNOHANG);
    if (w == pid) return true;
    if (w < 0) return false;
    if (now_s() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, status, 0);
      return false;
    }
    usleep(500);
  }
}

// Exit codes of a child.
constexpr int kChildOk = 0;
constexpr int kGrandchildHung = 3;
constexpr int kBadProperty = 4;
constexpr int kGrandchildFailed = 5;

// What a child (depth 1) or grandchild (depth 2) does: logs, reads a
// property, forks again (a child that is told to), closes the log, exits
// through exit() so that stdio and the library's exit flush run.
[[noreturn]] void child_body(int depth, bool fork_again) {
  int code = kChildOk;
  const int pid = static_cast<int>(getpid());
  for (int i = 0; i < kChildLines; ++i) {
    cam_debug_log(CAM_LOG_HAL, CAM_LVL_ERROR, "child", depth, "C %d %d", pid, i);
    char value[92];
    memset(value, 'x', sizeof value);
    cam_setting_get(kFixedKey, value, "unset");
    if (strcmp(value, "42") != 0) code = kBadProperty;
    if (i == kChildLines / 2 && fork_again) {
      const pid_t grandchild = fork();
      if (grandchild == 0) child_body(depth + 1, false);
      int status = 0;
      if (grandchild < 0 || !wait_with_deadline(grandchild, kChildDeadlineS, &status))
        code = kGrandchildHung;
      else if (!WIFEXITED(status) || WEXITSTATUS(status) != kChildOk)
        code = kGrandchildFailed;
    }
  }
  cam_debug_close();
  exit(code);
}

std::atomic<bool> g_stop{false};
std::atomic<long> g_worker_lines[kThreads];

void worker(int t) {
  char key[64];
  snprintf(key, sizeof key, "persist.vendor.camera.test.w%d", t);
  long seq = 0;
  for (; !g_stop.load(std::memory_order_relaxed); ++seq) {
    if (seq == kMaxWorkerLines) {
      // Enough lines; the thread stays, as a thread of a real host would.
      while (!g_stop.load(std::memory_order_relaxed)) usleep(1000);
      break;
    }
    cam_debug_log(CAM_LOG_HAL, CAM_LVL_ERROR, "worker", t, "W %d %ld", t, seq);
    // New keys grow the table; a pass holds dbg_log_mutex while it reads
    // the properties.
    if (seq % 64 == 0) cam_setting_set(key, std::to_string(seq).c_str());
    cam_set_dbg_log_properties();
    // Then property reads for the rest of kLinePeriodS: the locks stay busy
    // while the file grows at a bounded rate.
    const double next = now_s() + kLinePeriodS;
    char value[92];
    do {
      for (int i = 0; i < 16; ++i) cam_setting_get(kFixedKey, value, "unset");
    } while (now_s() < next);
  }
  g_worker_lines[t].store(seq, std::memory_order_relaxed);
}

void plugin_loader() {
  while (!g_stop.load(std::memory_order_relaxed)) {
    void *h = dlopen(FORK_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) continue;
    auto answer = reinterpret_cast<int (*)()>(dlsym(h, "fork_plugin_answer"));
    if (answer != nullptr && answer() != 42) abort();
    dlclose(h);
  }
}

OVRA_SCENARIO(fork_storm) {
  int forks = kForks;
  if (const char *n = getenv("OVRA_FORK_STORM_FORKS")) forks = atoi(n);
  cam_debug_open();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  std::thread loader(kLoadPlugin ? plugin_loader : [] {});
  usleep(20000);

  int made = 0, grandchildren = 0, hung = 0, failed = 0;
  const double end = now_s() + kStormSeconds;
  for (int i = 0; i < forks && now_s() < end; ++i) {
    const bool fork_again = i % 3 == 0;
    const pid_t child = fork();
    if (child == 0) child_body(1, fork_again);
    if (child < 0) {
      if (++failed <= 3) printf("fork: %s\n", strerror(errno));
      continue;
    }
    ++made;
    int status = 0;
    if (!wait_with_deadline(child, kChildDeadlineS * (fork_again ? 2 : 1), &status)) {
      ++hung;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kGrandchildHung) {
      ++hung;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != kChildOk) {
      if (++failed <= 3) printf("child: status %#x\n", status);
    } else if (fork_again) {
      ++grandchildren;
    }
  }
  g_stop.store(true);
  for (auto &th : threads) th.join();
  loader.join();
  cam_debug_close();
  printf("forks=%d grandchildren=%d hung=%d failed=%d seconds=%.1f\n", made, grandchildren, hung, failed, now_s() - (end - kStormSeconds));
  for (int t = 0; t < kThreads; ++t) printf("worker%d=%ld\n", t, g_worker_lines[t].load());
  return 0;
}

int output_int(const std::string &output, const std::string &key) {
  const size_t at = output.find(key + "=");
  return at == std::string::npos ? -1 : atoi(output.c_str() + at + key.size() + 1);
}

TEST(ForkStorm, NoChildHangsAndEveryLineReachesTheFileOnce) {
  ScopedDataDir dir;
  write_file(dir.file("props.txt"),
             "persist.vendor.camera.debug.logfile=1\n"
             "persist.vendor.camera.debug.buffersize=4096\n" +
                 std::string(kFixedKey) + "=42\n");
  const ChildResult r = run_scenario("fork_storm",
                                     {{"OVRACAMERA_PROPERTIES", dir.file("props.txt")},
                                      // The Android lines are not looked at.
                                      {"OVRACAMERA_LOGCAT", "/dev/null"},
                                      // The leak checker cannot stop the threads
                                      // of the parent that a child does not have.
                                      {"ASAN_OPTIONS", "detect_leaks=0:halt_on_error=1"}},
                                     kStormSeconds + 4 * kChildDeadlineS + 60);
  ASSERT_FALSE(r.timed_out) << r.output;
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.output;
  const int forks = output_int(r.output, "forks");
  EXPECT_GE(forks, kMinForks) << r.output;
  EXPECT_EQ(output_int(r.output, "hung"), 0) << r.output;
  EXPECT_EQ(output_int(r.output, "failed"), 0) << r.output;
  const int grandchildren = output_int(r.output, "grandchildren");

  // Every line is whole and appears once: the parent's workers' lines
  // 0 .. n-1 of each thread, each child's and grandchild's 0 .. kChildLines-1.
  const std::string text = read_file(dir.file("cam_dbg_log.txt_" + std::to_string(r.pid)));
  std::set<std::tuple<char, int, long>> seen;
  std::map<int, int> child_lines;
  int duplicates = 0, torn = 0;
  for (const std::string &line : split_lines(text)) {
    if (line.empty()) continue;
    const size_t at = line.find(" Camera<ERROR><HAL   > ");
    char kind = 0;
    int who = -1;
    long seq = -1;
    char func[16] = {};
    if (at == std::string::npos ||
        sscanf(line.c_str() + at, " Camera<ERROR><HAL   > %*d: %15[a-z]: %c %d %ld", func, &kind, &who, &seq) != 4) {
      if (line.find(" Camera") == std::string::npos && ++torn <= 5) ADD_FAILURE() << "torn line: " << line;
      continue;  // the library's own lines (open, unload reports)
    }
    if (!seen.insert({kind, who, seq}).second && ++duplicates <= 5) ADD_FAILURE() << "twice: " << line;
    if (kind == 'C') ++child_lines[who];
  }
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(torn, 0);
  for (int t = 0; t < kThreads; ++t) {
    const long n = output_int(r.output, "worker" + std::to_string(t));
    long missing = 0;
    for (long s = 0; s < n; ++s) missing += seen.count({'W', t, s}) == 0;
    EXPECT_EQ(missing, 0) << "worker " << t << " of " << n;
  }
  EXPECT_EQ(child_lines.size(), static_cast<size_t>(forks + grandchildren));
  for (const auto &[pid, n] : child_lines) EXPECT_EQ(n, kChildLines) << "process " << pid;
}

}  // namespace
}  // namespace ovra::test::debug
