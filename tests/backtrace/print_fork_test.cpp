// print_backtrace while another thread is taking a fork: a child would
// inherit the dynamic loader's list lock held by any thread inside
// dl_iterate_phdr at that moment, so the printer must not enter the loader
// while a fork is pending. Here the forking thread itself holds that lock
// from a fork handler of its own, which runs after the library's (handlers
// registered earlier run later), until the main thread has printed a stack
// or a deadline has passed.
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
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

std::atomic<bool> g_holding{false};   // the forking thread holds the list lock
std::atomic<bool> g_printed{false};   // the main thread has printed
std::atomic<bool> g_gave_up{false};   // the forking thread stopped waiting

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int hold_list_lock(struct dl_phdr_info *, size_t, void *) {
  g_holding = true;
  const double deadline = now() + 5;
  while (!g_printed) {
    if (now() > deadline) {
      g_gave_up = true;
      break;
    }
    usleep(1000);
  }
  return 1;
}

void prepare_hold() { dl_iterate_phdr(hold_list_lock, nullptr); }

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

}  // namespace

// Exit codes: 0 printed right while the fork was pending; 2 the fork never
// reached its handler; 3 the printer waited for the loader; 4 wrong lines.
OVRA_SCENARIO(print_during_pending_fork) {
  // First, so that this handler runs after the library's.
  pthread_atfork(prepare_hold, nullptr, nullptr);
  g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_INFO] = 1;
  uint64_t f[CAM_BT_MAX_FRAMES];
  std::vector<uint64_t> frames(f, f + grab(f, CAM_BT_MAX_FRAMES));
  frames.push_back(reinterpret_cast<uint64_t>(&grab) + 1);
  frames.push_back(0x10);
  lib_map_t *map = lib_map_create(getpid());
  std::vector<std::string> want;
  for (size_t i = 0; i < frames.size(); ++i)
    want.push_back(ovra::test::plain_frame_line(map, static_cast<int>(i), frames[i]));
  // Once before the fork: the library registers its fork handlers, and its
  // caches are warm.
  if (printed_lines(map, frames) != want) return 4;

  pthread_t t;
  pthread_create(&t, nullptr, forker, nullptr);
  const double deadline = now() + 10;
  while (!g_holding && now() < deadline) usleep(1000);
  if (!g_holding) return 2;
  const std::vector<std::string> got = printed_lines(map, frames);
  g_printed = true;
  pthread_join(t, nullptr);
  lib_map_destroy(map);
  if (g_gave_up) return 3;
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
