// A report prints from a copy of the lists: while it is stuck writing its
// lines (its log is a FIFO nobody reads), another thread's traced malloc
// and free still complete, and the report, once read, lists every block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include <ovracamera_dbg/cam_memleak.h>

#include "tests/memleak/memleak_support.h"

using namespace ovra::test;
using namespace ovra::test::memleak;

namespace {

constexpr int kBlocks = 2000;  // some megabytes of report: far more than a pipe holds
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__aarch64__)
constexpr int kWait = 30;  // slow under the sanitizers and the emulator
#else
constexpr int kWait = 10;
#endif

// The child: OVRACAMERA_LOGCAT is a FIFO whose other end the parent keeps
// open without reading; the child reads it only when it chooses to.
OVRA_SCENARIO(memleak_report_blocked_in_log) {
  const int rd = open(getenv("OVRA_TEST_FIFO"), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (rd < 0) return 90;
  int capacity = fcntl(rd, F_GETPIPE_SZ);
  if (capacity <= 0) capacity = 65536;
  auto buffered = [&] {
    int n = 0;
    return ioctl(rd, FIONREAD, &n) == 0 ? n : 0;
  };
  // What was logged so far goes, so that the report alone fills the pipe.
  std::string text;
  char chunk[65536];
  auto drain = [&] {
    ssize_t n;
    while ((n = read(rd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  };
  drain();
  text.clear();

  set_trace(1);
  static void *blocks[kBlocks];
  for (int i = 0; i < kBlocks; ++i) blocks[i] = malloc(100 + static_cast<size_t>(i % 50));
  std::atomic<bool> reported{false};
  std::thread report([&] {
    print_allocated_memory();
    reported = true;
  });
  // A full pipe holds block lines: the report is past its copy, printing,
  // and about to wait (or waiting) for the reader. Its writes to a pipe are
  // pieces of up to PIPE_BUF bytes, each starting a page of the pipe's:
  // "full" leaves room for one such piece and a short line's page.
  const bool full = wait_until([&] { return buffered() > capacity - 2 * 4096 || reported; }, kWait);

  std::atomic<bool> worked{false};
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) {
      void *p = malloc(200);
      free(p);
    }
    void *q = realloc(nullptr, 300);
    free(realloc(q, 3000));
    worked = true;
  });
  const bool progressed = wait_until([&] { return worked.load(); }, kWait) && !reported;

  // Now read the report to its end.
  while (!reported) {
    pollfd p{rd, POLLIN, 0};
    poll(&p, 1, 10);
    drain();
  }
  report.join();
  drain();
  worker.join();

  std::map<std::string, int> listed;
  for (size_t at = 0; (at = text.find("ALLOCATED MEMORY AT ", at)) != std::string::npos;) {
    at += 20;
    ++listed[text.substr(at, text.find(' ', at) - at)];
  }
  int once = 0;
  for (void *b : blocks) {
    char p[32];
    snprintf(p, sizeof p, "%p", b);
    once += listed[p] == 1;
  }
  printf("pipe filled: %d; other thread done while the report waited: %d; blocks listed once: %d of %d\n", full,
         progressed, once, kBlocks);
  for (void *b : blocks) free(b);
  set_trace(0);
  return full && progressed && once == kBlocks ? 0 : 1;
}

TEST(ReportSnapshot, OtherThreadsAllocateWhileTheReportPrints) {
  ScopedDataDir dir;
  const std::string fifo = dir.file("logcat.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading and writing: the child's log opens at once, and
  // its writes never meet a closed pipe.
  const int hold = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  const std::string props = dir.file("properties.txt");
  write_file(props, attached());
  const ChildResult r = run_scenario(
      "memleak_report_blocked_in_log",
      {{"OVRACAMERA_PROPERTIES", props}, {"OVRACAMERA_LOGCAT", fifo}, {"OVRA_TEST_FIFO", fifo}}, 200);
  close(hold);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "") << "\n"
                                            << r.output;
}

}  // namespace
