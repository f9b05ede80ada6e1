// cam_debug_log and cam_assert_log.
//
// The message is formatted once (format_message). The rest of both lines is
// assembled by hand around it: the Android text is "<module tag><level tag>
// <line>: <func>: <msg>", the file line "<stamp> <pid>:<tid> Camera<level
// tag><module tag> <line>: <func>: <msg>", so the common tail is built once
// and each head is written in front of it. The file line's time stamp is
// taken under the lock (so stamps follow file order) but its calendar part is
// converted once per second.
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "debug/format.h"
#include "debug/log.h"
#include "debug/log_file.h"
#include "debug/module_table.h"
#include "platform/platform.h"

namespace ovra::debug {
namespace {

constexpr const char *kAndroidTag = "ovra-camera";
constexpr size_t kLineSize = 1024;
// Function names longer than this take the plain printf path, so that the
// fixed buffers below always hold the whole Android text.
constexpr size_t kMaxFastFunc = 256;
// Room in front of the tail for the longer of the two heads: a 15-byte
// stamp, " <pid>:<tid> Camera" and both tags.
constexpr size_t kHeadRoom = 96;
// " <line>: <func>: <msg>"
constexpr size_t kTailMax = 1 + 11 + 2 + kMaxFastFunc + 2 + (kLineSize - 1);

int android_priority(cam_log_level_t level) {
  switch (level) {
    case CAM_LVL_ERROR: return ANDROID_LOG_ERROR;
    case CAM_LVL_WARN: return ANDROID_LOG_WARN;
    case CAM_LVL_INFO: return ANDROID_LOG_INFO;
    default: return ANDROID_LOG_DEBUG;
  }
}

// Writes value in decimal ("%d") at out; returns the number of bytes.
size_t put_int(char *out, int value) {
  char digits[12];
  size_t n = 0;
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t len = 0;
  if (value < 0) out[len++] = '-';
  while (n > 0) out[len++] = digits[--n];
  return len;
}

// Writes value in decimal ("%d") so that it ends right before end; returns
// the number of bytes.
size_t put_int_before(char *end, int value) {
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  char *p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) *--p = '-';
  return static_cast<size_t>(end - p);
}

size_t put(char *out, const char *text, size_t len) {
  memcpy(out, text, len);
  return len;
}

void put2(char *out, int v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// "%2d %02d:%02d:%02d." of the current second, guarded by dbg_log_mutex.
constinit time_t stamp_second = -1;
constinit bool stamp_valid = false;
constinit char stamp_text[12] = {};

// Writes the 15-byte stamp "%2d %02d:%02d:%02d.%03ld" (day of month, UTC
// time, milliseconds) of tv at out. False when the calendar conversion
// fails. Lock held.
bool put_stamp(char *out, const timeval &tv) {
  if (tv.tv_sec != stamp_second || stamp_second == -1) {
    struct tm utc;
    stamp_second = tv.tv_sec;
    stamp_valid = gmtime_r(&tv.tv_sec, &utc) != nullptr && utc.tm_mday >= 1 && utc.tm_mday <= 31 &&
                  utc.tm_hour >= 0 && utc.tm_hour <= 23 && utc.tm_min >= 0 && utc.tm_min <= 59 &&
                  utc.tm_sec >= 0 && utc.tm_sec <= 60;
    if (stamp_valid) {
      stamp_text[0] = utc.tm_mday < 10 ? ' ' : static_cast<char>('0' + utc.tm_mday / 10);
      stamp_text[1] = static_cast<char>('0' + utc.tm_mday % 10);
      stamp_text[2] = ' ';
      put2(stamp_text + 3, utc.tm_hour);
      stamp_text[5] = ':';
      put2(stamp_text + 6, utc.tm_min);
      stamp_text[8] = ':';
      put2(stamp_text + 9, utc.tm_sec);
      stamp_text[11] = '.';
    }
  }
  if (!stamp_valid) return false;
  memcpy(out, stamp_text, sizeof stamp_text);
  const long ms = static_cast<long>(tv.tv_usec) / 1000;
  out[12] = static_cast<char>('0' + ms / 100);
  out[13] = static_cast<char>('0' + ms / 10 % 10);
  out[14] = static_cast<char>('0' + ms % 10);
  return true;
}

constexpr size_t kStampLen = 15;

// " <pid>:<tid> Camera" of the calling thread, rebuilt when either id
// changes (a new thread, or the child after fork).
struct IdsText {
  pid_t pid;
  pid_t tid;
  uint32_t len;
  char text[1 + 11 + 1 + 11 + 7];
};
constinit thread_local IdsText ids_text __attribute__((tls_model("initial-exec"))) = {0, 0, 0, {}};

const IdsText &thread_ids() {
  IdsText &c = ids_text;
  const pid_t pid = ovra::platform::process_id();
  const pid_t tid = ovra::platform::thread_id();
  if (c.len == 0 || c.pid != pid || c.tid != tid) {
    size_t n = 0;
    c.text[n++] = ' ';
    n += put_int(c.text + n, static_cast<int>(pid));
    c.text[n++] = ':';
    n += put_int(c.text + n, static_cast<int>(tid));
    n += put(c.text + n, " Camera", 7);
    c.pid = pid;
    c.tid = tid;
    c.len = static_cast<uint32_t>(n);
  }
  return c;
}

// The path for absurdly long function names: exactly the formats, through
// printf, with a stack buffer of the fixed line size.
void log_plain(const char *mtag, const char *ltag, int prio, int line, const char *func, const char *msg) {
  __android_log_print(prio, kAndroidTag, "%s%s %d: %s: %s", mtag, ltag, line, func, msg);
  if (dbg_log_fp.load(std::memory_order_acquire) == nullptr) return;
  char file_line[kLineSize];
  pthread_mutex_lock(&dbg_log_mutex);
  FILE *fp = dbg_log_fp.load(std::memory_order_relaxed);
  if (fp != nullptr) {
    int len = 0;
    file_line[0] = '\0';
    timeval tv = {0, 0};
    gettimeofday(&tv, nullptr);
    if (put_stamp(file_line, tv)) {
      char stamp[kStampLen + 1];
      memcpy(stamp, file_line, kStampLen);
      stamp[kStampLen] = '\0';
      len = snprintf(file_line, sizeof file_line, "%s %d:%d Camera%s%s %d: %s: %s", stamp,
                     static_cast<int>(ovra::platform::process_id()),
                     static_cast<int>(ovra::platform::thread_id()), ltag, mtag, line, func, msg);
      if (len < 0) len = 0;
      if (len > static_cast<int>(sizeof file_line) - 1) len = static_cast<int>(sizeof file_line) - 1;
      len = static_cast<int>(strnlen(file_line, static_cast<size_t>(len)));
    }
    write_back(fp, file_line, len);
  }
  pthread_mutex_unlock(&dbg_log_mutex);
}

}  // namespace
}  // namespace ovra::debug

using namespace ovra::debug;

extern "C" void cam_debug_log(cam_log_module_t module, cam_log_level_t level, const char *func, int line,
                              const char *fmt, ...) {
  // Both lines are written whole, and dbg_log_mutex is always given back: a
  // cancellation requested meanwhile acts after the call.
  ovra::platform::NoCancel no_cancel;
  register_fork_handlers();
  if (func == nullptr) func = "(null)";  // as printf prints it
  const char *mtag = module_tag(module);
  const char *ltag = level_tag(level);
  const int prio = android_priority(level);

  char text[kHeadRoom + kTailMax + 1];
  char *const tail = text + kHeadRoom;
  va_list ap;
  va_start(ap, fmt);
  const size_t func_len = strnlen(func, kMaxFastFunc + 1);
  if (func_len > kMaxFastFunc) {
    char msg[kLineSize];
    format_message(msg, kLineSize, fmt, ap);
    va_end(ap);
    log_plain(mtag, ltag, prio, line, func, msg);
    return;
  }
  // The message goes straight to its place in the tail.
  char *const msg = tail + 1 + 11 + 2 + func_len + 2;
  const size_t msg_len = format_message(msg, kLineSize, fmt, ap);
  va_end(ap);

  // Tail: " <line>: <func>: " is written in front of the message, the
  // line number from its last digit backwards.
  char *t = msg - 2 - func_len;
  t[func_len] = ':';
  t[func_len + 1] = ' ';
  memcpy(t, func, func_len);
  *--t = ' ';
  *--t = ':';
  t -= put_int_before(t, line);
  *--t = ' ';
  const size_t tail_len = static_cast<size_t>(msg + msg_len - t);
  t[tail_len] = '\0';

  const size_t mtag_len = strlen(mtag);
  const size_t ltag_len = strlen(ltag);
  {
    char *a = t - ltag_len - mtag_len;
    memcpy(a, mtag, mtag_len);
    memcpy(a + mtag_len, ltag, ltag_len);
    ovra::platform::android_log_text(prio, kAndroidTag, a, static_cast<size_t>(t + tail_len - a));
  }

  if (dbg_log_fp.load(std::memory_order_acquire) == nullptr) return;

  // File head: "<stamp> <pid>:<tid> Camera<level tag><module tag>", the
  // stamp filled in under the lock.
  const IdsText &ids = thread_ids();
  const size_t n = ids.len;
  char *f = t - ltag_len - mtag_len - n - kStampLen;
  memcpy(f + kStampLen, ids.text, n);
  memcpy(f + kStampLen + n, ltag, ltag_len);
  memcpy(f + kStampLen + n + ltag_len, mtag, mtag_len);
  size_t file_len = static_cast<size_t>(t + tail_len - f);
  if (file_len > kLineSize - 1) file_len = kLineSize - 1;

  pthread_mutex_lock(&dbg_log_mutex);
  FILE *fp = dbg_log_fp.load(std::memory_order_relaxed);
  if (fp != nullptr) {
    timeval tv = {0, 0};
    gettimeofday(&tv, nullptr);
    // A failed calendar conversion leaves the file line empty.
    if (!put_stamp(f, tv)) file_len = 0;
    write_back(fp, f, static_cast<int32_t>(file_len));
  }
  pthread_mutex_unlock(&dbg_log_mutex);
}

extern "C" void cam_assert_log(cam_log_module_t module, bool cond, const char *func, int line, const char *fmt,
                               ...) {
  if (cond) return;
  ovra::platform::NoCancel no_cancel;
  register_fork_handlers();
  if (func == nullptr) func = "(null)";  // as printf prints it
  char msg[kLineSize];
  va_list ap;
  va_start(ap, fmt);
  const size_t msg_len = format_message(msg, kLineSize, fmt, ap);
  va_end(ap);

  const char *mtag = module_tag(module);
  const bool trap = dbg_assert_enable.load(std::memory_order_relaxed) != 0;
  __android_log_print(ANDROID_LOG_ERROR, kAndroidTag, "Camera[ASSERT]%s %s: %d: %s", mtag, func, line, msg);
  if (dbg_log_fp.load(std::memory_order_acquire) != nullptr) {
    pthread_mutex_lock(&dbg_log_mutex);
    FILE *fp = dbg_log_fp.load(std::memory_order_relaxed);
    if (fp != nullptr) {
      // "Camera[ASSERT]%s %s: %d: %s" of mtag, func, line and the message.
      char number[12];
      const struct {
        const char *text;
        size_t len;
      } pieces[] = {{"Camera[ASSERT]", 14}, {mtag, strlen(mtag)}, {" ", 1},           {func, strlen(func)},
                    {": ", 2},             {number, put_int(number, line)}, {": ", 2}, {msg, msg_len}};
      for (const auto &piece : pieces) print_to_stream(fp, piece.text, piece.len);
      end_printed_text(fp);
      // The trap usually ends the process, and stdio would lose what it
      // holds: the report and the lines pending behind it go out now.
      if (trap) flush_for_trap(fp);
    }
    pthread_mutex_unlock(&dbg_log_mutex);
  }
  if (trap) raise(SIGTRAP);
}
