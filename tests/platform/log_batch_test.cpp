// The emulated Android log's batches: the lines a thread logs inside one are
// held and written in a few large writes, each line whole and once, in the
// order of the thread's calls, whatever a signal handler, a forked child or
// another writer of the same pipe does meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/support.h"

using namespace ovra::test;

namespace {

void pause_us(long us) {
  timespec ts{0, us * 1000};
  nanosleep(&ts, nullptr);
}

// Every line of text is whole: it ends in a newline and starts with the
// layout's header ("MM-DD HH:MM:SS.mmm  PID  TID P TAG: "), and a message
// of the tag "T" holds one message only. Counts the "T" lines whose message
// is prefix followed by a number, which must run 0, 1, 2 ... in order; -1
// at the first line out of place or torn.
int count_in_order(const std::string &text, const std::string &prefix) {
  static const std::regex header("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} +\\d+ +\\d+ [VDIWEF] [^:]+: ");
  static const std::regex own("^before$|^(line|other|handler|child) \\d+( x+)?$");
  int expected = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) return -1;
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    std::smatch m;
    if (!std::regex_search(line, m, header)) {
      printf("torn line: %.60s\n", line.c_str());
      return -1;
    }
    if (line.compare(static_cast<size_t>(m.length(0)) - 4, 4, " T: ") != 0) continue;  // the library's own lines
    const std::string msg = line.substr(static_cast<size_t>(m.length(0)));
    if (!std::regex_match(msg, own)) {
      printf("torn line: %.60s\n", line.c_str());
      return -1;
    }
    if (msg.compare(0, prefix.size(), prefix) != 0) continue;
    if (atoi(msg.c_str() + prefix.size()) != expected) {
      printf("line %d out of place: %.60s\n", expected, msg.c_str());
      return -1;
    }
    ++expected;
  }
  return expected;
}

std::atomic<int> handler_lines{0};
void log_from_handler(int) {
  const int n = handler_lines.fetch_add(1, std::memory_order_relaxed);
  __android_log_print(ANDROID_LOG_INFO, "T", "handler %d", n);
}

// Inside a batch nothing is written until it ends; a signal handler that
// logs meanwhile (on the batch's thread, from a thread that keeps
// signalling it) loses and repeats nothing, and the batch's lines keep
// their order.
OVRA_SCENARIO(log_batch_signals) {
  const char *path = getenv("OVRACAMERA_LOGCAT");
  __android_log_print(ANDROID_LOG_INFO, "T", "before");
  struct stat before;
  if (stat(path, &before) != 0) return 10;
  struct sigaction sa = {};
  sa.sa_handler = log_from_handler;
  sigaction(SIGPROF, &sa, nullptr);
  constexpr int kLines = 100000;
  const pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  off_t held_size = -1;
  {
    ovra::platform::LogBatch batch;
    for (int i = 0; i < 10; ++i) __android_log_print(ANDROID_LOG_INFO, "T", "line %d", i);
    struct stat inside;
    if (stat(path, &inside) != 0) return 11;
    held_size = inside.st_size;
    std::thread signaller([&] {
      while (!done.load()) {
        pthread_kill(self, SIGPROF);
        pause_us(20);
      }
    });
    for (int i = 10; i < kLines; ++i) __android_log_print(ANDROID_LOG_INFO, "T", "line %d", i);
    done = true;
    signaller.join();
  }
  signal(SIGPROF, SIG_IGN);
  const std::string text = read_file(path);
  const int lines = count_in_order(text, "line ");
  const int handled = count_in_order(text, "handler ");
  printf("held %lld of %lld bytes; %d of %d lines; %d of %d handler lines\n", static_cast<long long>(held_size),
         static_cast<long long>(before.st_size), lines, kLines, handled, handler_lines.load());
  if (held_size != before.st_size) return 12;
  return lines == kLines && handled == handler_lines.load() && handled > 0 ? 0 : 13;
}

// A child forked while the parent holds lines in a batch writes its own
// lines, never the parent's; the parent's are written once, by the parent.
OVRA_SCENARIO(log_batch_fork) {
  const char *path = getenv("OVRACAMERA_LOGCAT");
  int status = -1;
  {
    ovra::platform::LogBatch batch;
    for (int i = 0; i < 100; ++i) __android_log_print(ANDROID_LOG_INFO, "T", "line %d", i);
    const pid_t child = fork();
    if (child == 0) {
      {
        ovra::platform::LogBatch inner;
        __android_log_print(ANDROID_LOG_INFO, "T", "child 0");
      }
      __android_log_print(ANDROID_LOG_INFO, "T", "child 1");
      _exit(0);
    }
    if (child < 0 || waitpid(child, &status, 0) != child) return 10;
    for (int i = 100; i < 200; ++i) __android_log_print(ANDROID_LOG_INFO, "T", "line %d", i);
  }
  const std::string text = read_file(path);
  const int lines = count_in_order(text, "line ");
  const int child_lines = count_in_order(text, "child ");
  printf("%d of 200 lines; %d of 2 child lines\n", lines, child_lines);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && lines == 200 && child_lines == 2 ? 0 : 11;
}

// The log is a pipe read slowly while another process writes lines of its
// own to it: the batch's writes must not be split between the other
// writer's, so every line of both arrives whole.
OVRA_SCENARIO(log_batch_shared_pipe) {
  int p[2];
  if (pipe(p) != 0 || dup2(p[1], STDERR_FILENO) < 0) return 10;  // no file named: stderr
  close(p[1]);
  std::string received;
  std::thread reader([&] {
    char buf[1024];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) {
      received.append(buf, static_cast<size_t>(n));
      pause_us(20);
    }
  });
  constexpr int kLines = 4000;
  const std::string pad(150, 'x');
  const pid_t other = fork();
  if (other == 0) {
    close(p[0]);
    for (int i = 0; i < kLines; ++i) __android_log_print(ANDROID_LOG_INFO, "T", "other %d %s", i, pad.c_str());
    _exit(0);
  }
  {
    ovra::platform::LogBatch batch;
    for (int i = 0; i < kLines; ++i) __android_log_print(ANDROID_LOG_INFO, "T", "line %d %s", i, pad.c_str());
  }
  int status = -1;
  waitpid(other, &status, 0);
  close(STDERR_FILENO);
  reader.join();
  const int lines = count_in_order(received, "line ");
  const int others = count_in_order(received, "other ");
  printf("%d and %d of %d lines each\n", lines, others, kLines);
  return lines == kLines && others == kLines ? 0 : 11;
}

TEST(LogBatch, LinesStayWholeOnceAndInOrder) {
  for (const char *scenario : {"log_batch_signals", "log_batch_fork", "log_batch_shared_pipe"}) {
    SCOPED_TRACE(scenario);
    ScopedDataDir dir;
    const std::string logcat = std::string(scenario) == "log_batch_shared_pipe" ? "" : dir.file("logcat.txt");
    const ChildResult r = run_scenario(scenario, {{"OVRACAMERA_LOGCAT", logcat}}, 120);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.output;
  }
}

}  // namespace
