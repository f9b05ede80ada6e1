#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "debug/log_file.h"
#include "debug/module_table.h"
#include "platform/platform.h"

namespace ovra::debug {

constinit std::atomic<FILE *> dbg_log_fp{nullptr};
constinit char *dbg_log_buf = nullptr;
constinit int32_t dbg_log_buf_size = 0;
constinit int32_t dbg_log_buf_used = 0;
constinit std::atomic<int32_t> dbg_assert_enable{0};

namespace {

constexpr const char *kAndroidTag = "ovra-camera";
constexpr size_t kLineSize = 1024;

int android_priority(cam_log_level_t level) {
  switch (level) {
    case CAM_LVL_ERROR: return ANDROID_LOG_ERROR;
    case CAM_LVL_WARN: return ANDROID_LOG_WARN;
    case CAM_LVL_INFO: return ANDROID_LOG_INFO;
    default: return ANDROID_LOG_DEBUG;
  }
}

}  // namespace

void write_back(FILE *fp, const char *line, int32_t len) {
  if (dbg_log_buf == nullptr) {
    fputs(line, fp);
    return;
  }
  // A line fits when the line, its newline and the terminator a flush puts
  // after the pending text all lie inside the buffer.
  auto fits = [&] { return static_cast<int64_t>(dbg_log_buf_used) + len + 2 <= dbg_log_buf_size; };
  if (dbg_log_buf_used >= 1 && !fits()) {
    dbg_log_buf[dbg_log_buf_used] = '\0';
    fputs(dbg_log_buf, fp);
    dbg_log_buf_used = 0;
  }
  if (!fits()) {
    fputs(line, fp);
    return;
  }
  memcpy(dbg_log_buf + dbg_log_buf_used, line, static_cast<size_t>(len));
  dbg_log_buf[dbg_log_buf_used + len] = '\n';
  dbg_log_buf_used += len + 1;
}

}  // namespace ovra::debug

using namespace ovra::debug;

extern "C" void cam_debug_log(cam_log_module_t module, cam_log_level_t level, const char *func, int line,
                              const char *fmt, ...) {
  char msg[kLineSize];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (n < 0) msg[0] = '\0';

  const char *mtag = module_tag(module);
  const char *ltag = level_tag(level);
  __android_log_print(android_priority(level), kAndroidTag, "%s%s %d: %s: %s", mtag, ltag, line, func, msg);

  if (dbg_log_fp.load(std::memory_order_acquire) == nullptr) return;

  char file_line[kLineSize];
  pthread_mutex_lock(&dbg_log_mutex);
  FILE *fp = dbg_log_fp.load(std::memory_order_relaxed);
  if (fp != nullptr) {
    struct timeval tv = {0, 0};
    gettimeofday(&tv, nullptr);
    struct tm utc;
    int len = 0;
    file_line[0] = '\0';
    if (gmtime_r(&tv.tv_sec, &utc) != nullptr) {
      len = snprintf(file_line, sizeof file_line, "%2d %02d:%02d:%02d.%03ld %d:%d Camera%s%s %d: %s: %s",
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(tv.tv_usec / 1000),
                     static_cast<int>(ovra::platform::process_id()),
                     static_cast<int>(ovra::platform::thread_id()), ltag, mtag, line, func, msg);
      if (len < 0) len = 0;
      if (len > static_cast<int>(sizeof file_line) - 1) len = static_cast<int>(sizeof file_line) - 1;
    }
    write_back(fp, file_line, len);
  }
  pthread_mutex_unlock(&dbg_log_mutex);
}

extern "C" void cam_assert_log(cam_log_module_t module, bool cond, const char *func, int line, const char *fmt,
                               ...) {
  if (cond) return;
  char msg[kLineSize];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (n < 0) msg[0] = '\0';

  const char *mtag = module_tag(module);
  __android_log_print(ANDROID_LOG_ERROR, kAndroidTag, "Camera[ASSERT]%s %s: %d: %s", mtag, func, line, msg);
  if (dbg_log_fp.load(std::memory_order_acquire) != nullptr) {
    pthread_mutex_lock(&dbg_log_mutex);
    FILE *fp = dbg_log_fp.load(std::memory_order_relaxed);
    if (fp != nullptr) fprintf(fp, "Camera[ASSERT]%s %s: %d: %s", mtag, func, line, msg);
    pthread_mutex_unlock(&dbg_log_mutex);
  }
  if (dbg_assert_enable.load(std::memory_order_relaxed) != 0) raise(SIGTRAP);
}
