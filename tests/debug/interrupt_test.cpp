// Writes interrupted by a signal: the Android log and the log file, each a
// pipe with a slow reader, while another thread keeps sending the writing
// thread a signal whose handler does not restart system calls. Every line
// arrives once, in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/debug/debug_test.h"

namespace ovra::test::debug {
namespace {

constexpr int kLines = 3000;

std::atomic<long> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

void pause_us(long us) {
  timespec ts{0, us * 1000};
  nanosleep(&ts, nullptr);
}

// Reads fd to its end, slowly, so that the writer keeps finding the pipe
// full.
std::string read_slowly(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    pause_us(100);
  }
}

// The number of "f: line NNNN" entries of text that are exactly
// 0 .. kLines-1 in order; -1 at the first entry out of place.
int lines_in_order(const std::string &text) {
  const std::string marker = "f: line ";
  int expected = 0;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    if (atoi(text.c_str() + at + marker.size()) != expected) {
      printf("entry %d out of place: %.20s\n", expected, text.c_str() + at);
      return -1;
    }
    ++expected;
  }
  return expected;
}

// OVRA_TARGET "logcat": the Android log goes to standard error (no logcat
// file is named), which is a pipe here. "file": the log file is a FIFO
// named by the configuration file, with a write-back buffer of
// OVRA_BUFFER bytes. Exit 0 when every line arrived once, in order.
OVRA_SCENARIO(interrupted_writes) {
  const std::string target = getenv("OVRA_TARGET");
  const int buffer = atoi(getenv("OVRA_BUFFER"));
  struct sigaction sa = {};
  sa.sa_handler = count_signal;  // no SA_RESTART: a blocked write fails with EINTR
  sigaction(SIGPROF, &sa, nullptr);

  int read_fd = -1;
  std::string fifo;
  if (target == "logcat") {
    int p[2];
    if (pipe(p) != 0 || dup2(p[1], STDERR_FILENO) < 0) return 10;
    close(p[1]);
    read_fd = p[0];
  } else {
    // The per-process file cannot be made (a directory is in its place), so
    // the configuration file's names the log file.
    const std::string dir = getenv("OVRACAMERA_DATA_DIR");
    fifo = dir + "/log.fifo";
    if (mkdir((dir + "/" + process_log_name()).c_str(), 0700) != 0 || mkfifo(fifo.c_str(), 0600) != 0) return 11;
    write_file(dir + "/camera_dbg.txt", "logfile = " + fifo + "\n");
  }
  std::string received;
  std::thread reader([&] {
    if (read_fd < 0) read_fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    received = read_slowly(read_fd);
    close(read_fd);
  });
  if (target == "file") open_log_file(buffer);  // waits for the reader

  const pthread_t writer = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done.load()) {
      pthread_kill(writer, SIGPROF);
      pause_us(50);
    }
  });
  for (int i = 0; i < kLines; ++i) cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 1, "line %04d", i);
  done = true;
  interrupter.join();
  if (target == "logcat")
    close(STDERR_FILENO);  // the reader's end of file
  else
    cam_debug_close();
  reader.join();
  const int arrived = lines_in_order(received);
  printf("%d of %d lines arrived, %ld signals\n", arrived, kLines, g_signals.load());
  return arrived == kLines && g_signals.load() > 0 ? 0 : 20;
}

TEST(InterruptedWrites, EveryLineArrivesOnce) {
  struct Case {
    const char *target;
    int buffer;
  };
  // A 16 KiB buffer writes more than a pipe takes at once.
  for (const Case &c : {Case{"logcat", 0}, Case{"file", 0}, Case{"file", 16384}}) {
    SCOPED_TRACE(std::string(c.target) + " buffer " + std::to_string(c.buffer));
    ScopedDataDir dir;
    const std::string props = dir.file("props.txt");
    write_file(props, "persist.vendor.camera.debug.logfile=1\n");
    const ChildResult r =
        run_scenario("interrupted_writes",
                     {{"OVRA_TARGET", c.target}, {"OVRA_BUFFER", std::to_string(c.buffer)},
                      {"OVRACAMERA_PROPERTIES", props}, {"OVRACAMERA_LOGCAT", c.target == std::string("logcat") ? "" : dir.file("logcat.txt")}},
                     60);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.output;
  }
}

}  // namespace
}  // namespace ovra::test::debug
