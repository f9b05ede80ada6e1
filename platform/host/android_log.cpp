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

// "MM-DD HH:MM:SS." of the current second in local time, per thread, so
// that localtime_r runs once a second rather than on every line.
struct LocalStamp {
  time_t second;
  bool valid;
  char text[15];
};
constinit thread_local LocalStamp local_stamp __attribute__((tls_model("initial-exec"))) = {-1, false, {}};

void put2(char *out, int v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// "%5d": value right-aligned in five columns, wider when it needs to be.
size_t put_id(char *out, int value) {
  char digits[12];
  size_t n = 0;
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) digits[n++] = '-';
  size_t len = 0;
  while (len + n < 5) out[len++] = ' ';
  while (n > 0) out[len++] = digits[--n];
  return len;
}

// "%5d %5d " of the calling thread's pid and tid, rebuilt when either
// changes (a new thread, or the child after fork).
struct IdsText {
  pid_t pid;
  pid_t tid;
  size_t len;
  char text[32];
};
constinit thread_local IdsText ids_text __attribute__((tls_model("initial-exec"))) = {0, 0, 0, {}};

size_t put_ids(char *out) {
  IdsText &c = ids_text;
  const pid_t pid = ovra::platform::process_id();
  const pid_t tid = ovra::platform::thread_id();
  if (c.len == 0 || c.pid != pid || c.tid != tid) {
    size_t n = put_id(c.text, static_cast<int>(pid));
    c.text[n++] = ' ';
    n += put_id(c.text + n, static_cast<int>(tid));
    c.text[n++] = ' ';
    c.pid = pid;
    c.tid = tid;
    c.len = n;
  }
  memcpy(out, c.text, c.len);
  return c.len;
}

// Writes "MM-DD HH:MM:SS.mmm " for now into out; false when the local time
// cannot be had.
bool put_stamp(char *out, const struct timespec &now) {
  LocalStamp &c = local_stamp;
  if (now.tv_sec != c.second || !c.valid) {
    struct tm local;
    c.second = now.tv_sec;
    c.valid = localtime_r(&now.tv_sec, &local) != nullptr && local.tm_mon >= 0 && local.tm_mon <= 11 &&
              local.tm_mday >= 1 && local.tm_mday <= 31 && local.tm_hour >= 0 && local.tm_hour <= 23 &&
              local.tm_min >= 0 && local.tm_min <= 59 && local.tm_sec >= 0 && local.tm_sec <= 60;
    if (!c.valid) return false;
    put2(c.text, local.tm_mon + 1);
    c.text[2] = '-';
    put2(c.text + 3, local.tm_mday);
    c.text[5] = ' ';
    put2(c.text + 6, local.tm_hour);
    c.text[8] = ':';
    put2(c.text + 9, local.tm_min);
    c.text[11] = ':';
    put2(c.text + 12, local.tm_sec);
    c.text[14] = '.';
  }
  memcpy(out, c.text, sizeof c.text);
  const long ms = now.tv_nsec / 1000000;
  out[15] = static_cast<char>('0' + ms / 100);
  out[16] = static_cast<char>('0' + ms / 10 % 10);
  out[17] = static_cast<char>('0' + ms % 10);
  out[18] = ' ';
  return true;
}

}  // namespace

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
  // Logcat keeps about 4 KiB of payload per entry.
  char line[4096 + 128];
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (tag == nullptr) tag = "";
  const size_t tag_len = strnlen(tag, 256);
  int len;
  if (tag_len < 256 && put_stamp(line, now)) {
    size_t n = 19;
    n += put_ids(line + n);
    line[n++] = priority_letter(prio);
    line[n++] = ' ';
    memcpy(line + n, tag, tag_len);
    n += tag_len;
    line[n++] = ':';
    line[n++] = ' ';
    len = static_cast<int>(n);
  } else {
    struct tm local;
    memset(&local, 0, sizeof local);
    localtime_r(&now.tv_sec, &local);
    len = snprintf(line, sizeof line, "%02d-%02d %02d:%02d:%02d.%03ld %5d %5d %c %s: ", local.tm_mon + 1,
                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000,
                   static_cast<int>(ovra::platform::process_id()),
                   static_cast<int>(ovra::platform::thread_id()), priority_letter(prio), tag);
    if (len < 0) return -1;
    if (static_cast<size_t>(len) > sizeof line - 2) len = static_cast<int>(sizeof line - 2);
  }
  va_list ap;
  va_start(ap, fmt);
  const size_t room = sizeof line - 1 - static_cast<size_t>(len);
  int msg;
  if (fmt != nullptr && fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') {
    // A message formatted by the caller: copied, not run through printf.
    const char *text = va_arg(ap, const char *);
    if (text == nullptr) text = "(null)";
    const size_t tlen = strlen(text);
    const size_t copy = tlen < room - 1 ? tlen : room - 1;
    memcpy(line + len, text, copy);
    msg = static_cast<int>(tlen);
  } else {
    msg = fmt != nullptr ? vsnprintf(line + len, room, fmt, ap) : 0;
  }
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
