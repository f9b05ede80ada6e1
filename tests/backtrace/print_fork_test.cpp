// print_backtrace and fork.
// - While another thread is taking a fork: a child would inherit the
//   dynamic loader's list lock held by any thread inside dl_iterate_phdr at
//   that moment, so the printer must not enter the loader while a fork is
//   pending. Here the forking thread itself holds that lock from a fork
//   handler of its own, which runs after the library's (handlers registered
//   earlier run later), until the main thread has printed a stack or a
//   deadline has passed.
// - A fork storm: children (and their children) of a process whose threads
//   print stacks all the time, while another loads and unloads a plugin,
//   print stacks themselves and exit.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <ovracamera_dbg/cam_backtrace.h>
#include <ovracamera_dbg/cam_debug.h>

#include "tests/support/frame_line.h"
#include "tests/support/support.h"

namespace {

using ovra::test::kChildHung;
using ovra::test::now_seconds;
using ovra::test::wait_or_kill;

std::atomic<bool> g_holding{false};   // the forking thread holds the list lock
std::atomic<bool> g_printed{false};   // the main thread has printed
std::atomic<bool> g_gave_up{false};   // the forking thread stopped waiting

int hold_list_lock(struct dl_phdr_info *, size_t, void *) {
  g_holding = true;
  const double deadline = now_seconds() + 2;
  while (!g_printed) {
    if (now_seconds() > deadline) {
      g_gave_up = true;
      break;
    }
    usleep(1000);
  }
  return 1;
}

// Holds the loader's lock in a fork's prepare handlers when the scenario
// that needs it arms it. Registered before the library's own handlers (a
// program's preinit functions run before any library initialiser), so that
// it runs after them: the fork is pending by then.
std::atomic<bool> g_hold_armed{false};
void prepare_hold() {
  if (g_hold_armed) dl_iterate_phdr(hold_list_lock, nullptr);
}
void register_hold(int, char **, char **) { pthread_atfork(prepare_hold, nullptr, nullptr); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const g_register_hold)(int, char **, char **) = register_hold;

void *forker(void *) {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return nullptr;
}

__attribute__((noinline)) int grab(uint64_t *frames, int max) {
  const int n = ovracamera_stacktrace(frames, max);
  asm volatile("" ::: "memory");
  return n;
}

std::vector<std::string> printed_lines(lib_map_t *map, std::vector<uint64_t> frames) {
  ovra::test::Logcat log;
  print_backtrace(map, frames.data(), static_cast<int>(frames.size()));
  std::vector<std::string> out;
  for (const std::string &m : log.messages()) {
    const size_t at = m.find("print_backtrace: ");
    if (at == std::string::npos) continue;
    std::string text = m.substr(at + 17);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(text);
  }
  return out;
}

// ---- fork storm ------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__aarch64__)
constexpr int kChildren = 40;  // sanitizers and the emulator are slow to fork
constexpr double kChildDeadline = 20;
#else
constexpr int kChildren = 200;
constexpr double kChildDeadline = 3;
#endif
constexpr int kPrinters = 8;
constexpr int kMaxHangs = 3;  // enough to fail; the rest would only take time

std::atomic<bool> g_stop{false};
std::vector<uint64_t> g_frames;

// A caller-built map of a few records around this program's code.
lib_map_t *own_map(lib_map_t *rec) {
  const uint64_t code = reinterpret_cast<uint64_t>(&grab);
  for (int i = 0; i < 4; ++i) {
    rec[i] = {const_cast<char *>("/storm.so"), i < 3 ? &rec[i + 1] : nullptr, code - 0x1000 * (i + 1) + 0x800,
              code - 0x1000 * i + 0x800};
  }
  return rec;
}

// Prints the stack against a process map and a map of its own, which take
// turns in the printer's index.
void print_both(lib_map_t *map) {
  lib_map_t mine[4];
  print_backtrace(map, g_frames.data(), static_cast<int>(g_frames.size()));
  print_backtrace(own_map(mine), g_frames.data(), static_cast<int>(g_frames.size()));
}

// The parent's printers share one process map and allocate nothing once
// the index is built: the sanitizers' allocators keep their locks across
// fork, which would hang a child in malloc itself.
lib_map_t *g_parent_map = nullptr;

void *printer(void *) {
  while (!g_stop) print_both(g_parent_map);
  return nullptr;
}

// Loads and unloads a plugin, so that forks fall inside dlopen and dlclose
// and a child may copy the loader's list lock held. dlopen allocates: under
// the sanitizers (whose allocators keep their locks across fork) the storm
// runs without it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLoaderThread = false;
#else
constexpr bool kLoaderThread = true;
#endif
void *load_unload(void *) {
  while (!g_stop) {
    void *h = dlopen(PRINT_FORK_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (h != nullptr) dlclose(h);
  }
  return nullptr;
}

// What a child does: a map of its own process, printed against.
void child_print() {
  lib_map_t *map = lib_map_create(getpid());
  print_both(map);
  lib_map_destroy(map);
}

// A child: prints, forks a grandchild that prints too, and exits. 0 when
// all went well, 3 when the grandchild hung, 4 when it failed.
[[noreturn]] void child_body() {
  child_print();
  const pid_t pid = fork();
  if (pid == 0) {
    child_print();
    _exit(0);
  }
  if (pid < 0) _exit(4);
  const int code = wait_or_kill(pid, now_seconds() + kChildDeadline);
  _exit(code == kChildHung ? ovra::test::kGrandchildHung : code == 0 ? 0 : 4);
}

}  // namespace

OVRA_SCENARIO(print_fork_storm) {
  g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_INFO] = 1;
  uint64_t f[CAM_BT_MAX_FRAMES];
  g_frames.assign(f, f + grab(f, CAM_BT_MAX_FRAMES));
  g_frames.push_back(reinterpret_cast<uint64_t>(&grab) + 1);
  g_parent_map = lib_map_create(getpid());
  pthread_t threads[kPrinters];
  for (pthread_t &t : threads) pthread_create(&t, nullptr, printer, nullptr);
  pthread_t loader{};
  if (kLoaderThread) pthread_create(&loader, nullptr, load_unload, nullptr);
  usleep(20000);
  ovra::test::ForkTally tally;
  int made = 0;
  for (int i = 0; i < kChildren && tally.hung + tally.grandchild_hung < kMaxHangs; ++i) {
    const pid_t pid = fork();
    if (pid == 0) child_body();
    if (pid < 0) {
      ++tally.failed;
      continue;
    }
    ++made;
    tally.count(wait_or_kill(pid, now_seconds() + kChildDeadline + 5));
  }
  g_stop = true;
  for (pthread_t &t : threads) pthread_join(t, nullptr);
  if (kLoaderThread) pthread_join(loader, nullptr);
  lib_map_destroy(g_parent_map);
  printf("children %d: ", made);
  tally.print();
  return tally.hung + tally.grandchild_hung + tally.failed == 0 ? 0 : 1;
}

TEST(PrintBacktraceFork, ChildrenOfABusyPrinterPrintAndExit) {
  // The printers' lines go nowhere; what counts is that every child ends.
  const ovra::test::ChildResult r = ovra::test::run_scenario("print_fork_storm", {{"OVRACAMERA_LOGCAT", "/dev/null"}}, 240);
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << ", signal " << r.signal << "\n" << r.output;
}


// Exit codes: 0 printed right while the fork was pending; 2 the fork never
// reached its handler; 3 the printer waited for the loader; 4 wrong lines.
OVRA_SCENARIO(print_during_pending_fork) {
  g_hold_armed = true;
  g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_INFO] = 1;
  uint64_t f[CAM_BT_MAX_FRAMES];
  std::vector<uint64_t> frames(f, f + grab(f, CAM_BT_MAX_FRAMES));
  frames.push_back(reinterpret_cast<uint64_t>(&grab) + 1);
  frames.push_back(0x10);
  lib_map_t *map = lib_map_create(getpid());
  std::vector<std::string> want;
  for (size_t i = 0; i < frames.size(); ++i)
    want.push_back(ovra::test::plain_frame_line(map, static_cast<int>(i), frames[i]));
  // While the fork is pending the library's own fork handlers hold their
  // locks, the emulated Android log's clock among them, which a log line
  // needs once a second: the print is made early in a second, just after a
  // print before the fork (which also registers the library's fork handlers
  // and warms its caches). An attempt that still met the next second is
  // made again.
  std::vector<std::string> got;
  for (int attempt = 0;; ++attempt) {
    timespec ts;
    do {
      usleep(1000);
      clock_gettime(CLOCK_REALTIME, &ts);
    } while (ts.tv_nsec > 20'000'000);
    if (printed_lines(map, frames) != want) return 4;
    g_holding = false;
    g_printed = false;
    g_gave_up = false;
    pthread_t t;
    pthread_create(&t, nullptr, forker, nullptr);
    const double deadline = now_seconds() + 10;
    while (!g_holding && now_seconds() < deadline) usleep(1000);
    if (!g_holding) return 2;
    got = printed_lines(map, frames);
    g_printed = true;
    pthread_join(t, nullptr);
    if (!g_gave_up) break;
    if (attempt == 2) return 3;
  }
  lib_map_destroy(map);
  if (got != want) {
    for (size_t i = 0; i < got.size() || i < want.size(); ++i)
      fprintf(stderr, "printed  %s\nexpected %s\n", i < got.size() ? got[i].c_str() : "-",
              i < want.size() ? want[i].c_str() : "-");
    return 4;
  }
  return 0;
}

TEST(PrintBacktraceFork, PrintsWithoutTheLoaderWhileAForkIsPending) {
  const ovra::test::ChildResult r = ovra::test::run_scenario("print_during_pending_fork", {}, 60);
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.output;
  EXPECT_EQ(r.exit_code, 0) << "2: no fork, 3: the printer waited for the loader, 4: wrong lines\n" << r.output;
}
