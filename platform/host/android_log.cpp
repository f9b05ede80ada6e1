// Host emulation of the Android log: each call becomes one line in logcat's
// "threadtime" layout, appended with a single write to the file named by
// OVRACAMERA_LOGCAT (or to stderr), so lines of concurrent threads and
// processes never interleave.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"

namespace {

constexpr int kUnopened = -2;
constinit std::atomic<int> log_fd{kUnopened};

int output_fd() {
  int fd = log_fd.load(std::memory_order_acquire);
  if (fd != kUnopened) return fd;
  const char *path = getenv("OVRACAMERA_LOGCAT");
  int opened = STDERR_FILENO;
  if (path != nullptr && path[0] != '\0') {
    opened = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (opened < 0) opened = STDERR_FILENO;
  }
  int expected = kUnopened;
  if (!log_fd.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) {
    if (opened != STDERR_FILENO) close(opened);
    return expected;
  }
  return opened;
}

char priority_letter(int prio) {
  static constexpr char kLetters[] = "??VDIWEF";
  return (prio >= 0 && prio < 8) ? kLetters[prio] : '?';
}

}  // namespace

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
  // Logcat keeps about 4 KiB of payload per entry.
  char line[4096 + 128];
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  int len = snprintf(line, sizeof line, "%02d-%02d %02d:%02d:%02d.%03ld %5d %5d %c %s: ", local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000,
                     static_cast<int>(ovra::platform::process_id()),
                     static_cast<int>(ovra::platform::thread_id()), priority_letter(prio), tag ? tag : "");
  if (len < 0) return -1;
  if (static_cast<size_t>(len) > sizeof line - 2) len = static_cast<int>(sizeof line - 2);
  va_list ap;
  va_start(ap, fmt);
  int msg = vsnprintf(line + len, sizeof line - 1 - static_cast<size_t>(len), fmt, ap);
  va_end(ap);
  if (msg > 0) {
    len += msg;
    if (static_cast<size_t>(len) > sizeof line - 2) len = static_cast<int>(sizeof line - 2);
  }
  while (len > 0 && line[len - 1] == '\n') --len;
  line[len++] = '\n';
  ssize_t written = write(output_fd(), line, static_cast<size_t>(len));
  return written < 0 ? -1 : static_cast<int>(written);
}
