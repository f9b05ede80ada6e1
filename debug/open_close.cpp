// cam_debug_open, cam_debug_flush, cam_debug_close and the two property
// pass-throughs.
//
// dbg_log_mutex is held whenever the stream or buffer state is read or
// changed, and released before anything is logged: cam_debug_log takes the
// same non-recursive mutex.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>

#include <ovracamera_dbg/cam_debug.h>

#include "debug/config_file.h"
#include "debug/log.h"
#include "debug/log_file.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace ovra::debug {
namespace {

constexpr size_t kValueSize = 92;
constexpr size_t kPathSize = 1024;
constexpr size_t kSuffixSize = 255;

// Set by the first cam_debug_open, never cleared.
constinit std::atomic<uint8_t> dbg_log_initialized{0};

int read_int(const char *key) {
  char value[kValueSize];
  property_get(key, value, "0");
  return atoi(value);
}

bool stream_open() {
  pthread_mutex_lock(&dbg_log_mutex);
  const bool open = dbg_log_fp.load(std::memory_order_relaxed) != nullptr;
  pthread_mutex_unlock(&dbg_log_mutex);
  return open;
}

// Opens the per-process log file and sets up the write-back buffer. False
// when the property says no log file is wanted.
bool open_process_log() {
  if (read_int("persist.vendor.camera.debug.logfile") == 0) {
    property_set("persist.vendor.camera.debug.logfile", "0");
    OVRA_LOG(CAM_LVL_DEBUG, "cam_debug_open", 473, "Debug log file is not enabled");
    return false;
  }
  char name[kSuffixSize];
  snprintf(name, sizeof name, "cam_dbg_log.txt_%d", static_cast<int>(ovra::platform::process_id()));
  char path[kPathSize];
  ovra::platform::data_path(path, sizeof path, name);

  pthread_mutex_lock(&dbg_log_mutex);
  // Another thread may have opened a stream since the first look.
  if (dbg_log_fp.load(std::memory_order_relaxed) != nullptr) {
    pthread_mutex_unlock(&dbg_log_mutex);
    return true;
  }
  FILE *fp = ovra::sys::fopen(path, "ae");  // "e": close-on-exec
  if (fp != nullptr) install_stream(fp);
  pthread_mutex_unlock(&dbg_log_mutex);
  if (fp != nullptr)
    OVRA_LOG(CAM_LVL_DEBUG, "cam_debug_open", 467, "Debug log file %s open\n", path);
  else
    OVRA_LOG(CAM_LVL_ERROR, "cam_debug_open", 465, "Failed to create debug log file %s\n", path);

  // Also without a stream: the configuration file may still name one.
  const int32_t size = read_int("persist.vendor.camera.debug.buffersize");
  pthread_mutex_lock(&dbg_log_mutex);
  const bool allocated = configure_buffer(size);
  pthread_mutex_unlock(&dbg_log_mutex);
  if (!allocated) OVRA_LOG(CAM_LVL_ERROR, "cam_debug_open", 485, "Failed to allocate log buffer with size %d\n", size);
  return true;
}

void read_config_file() {
  char path[kPathSize];
  ovra::platform::data_path(path, sizeof path, "camera_dbg.txt");
  FILE *f = ovra::sys::fopen(path, "re");
  if (f == nullptr) return;
  struct stat st;
  if (stat(path, &st) != 0)
    cam_assert_log(CAM_LOG_GLOBAL, 0, "cam_debug_open", 499, "Should always be able to stat() a config file we have open!");
  read_config_stream(f);
  ovra::sys::fclose(f);
}

}  // namespace
}  // namespace ovra::debug

using namespace ovra::debug;

// Each of these holds dbg_log_mutex across writes, or keeps a file open
// across reads: the caller is not cancelled inside.
extern "C" void cam_debug_open(void) {
  ovra::platform::NoCancel no_cancel;
  register_fork_handlers();
  if (dbg_log_initialized.load(std::memory_order_acquire) == 0) {
    cam_set_dbg_log_properties();
    dbg_log_initialized.store(1, std::memory_order_release);
  }
  dbg_assert_enable.store(read_int("persist.vendor.camera.debug.assert"), std::memory_order_relaxed);
  if (!stream_open() && !open_process_log()) return;
  read_config_file();
  // Properties override what the file set.
  cam_set_dbg_log_properties();
}

extern "C" void cam_debug_flush(void) {
  ovra::platform::NoCancel no_cancel;
  register_fork_handlers();
  pthread_mutex_lock(&dbg_log_mutex);
  detach_stream();
  pthread_mutex_unlock(&dbg_log_mutex);
}

extern "C" void cam_debug_close(void) {
  ovra::platform::NoCancel no_cancel;
  register_fork_handlers();
  pthread_mutex_lock(&dbg_log_mutex);
  close_stream();
  pthread_mutex_unlock(&dbg_log_mutex);
}

extern "C" int cam_setting_get(const char *key, char *value_buf, const char *default_value) {
  return property_get(key, value_buf, default_value);
}

extern "C" int cam_setting_set(const char *key, const char *new_value) { return property_set(key, new_value); }
