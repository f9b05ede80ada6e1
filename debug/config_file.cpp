#include "debug/config_file.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "debug/log.h"
#include "debug/log_file.h"
#include "debug/module_table.h"
#include "platform/system.h"

namespace ovra::debug {
namespace {

// One read takes at most 255 characters; the rest of a longer line comes as
// the next piece and is handled as a line of its own.
constexpr int kPieceSize = 256;
// Runs of these count as one break, so "hal_dbglevel = high" and "hal_dbglevel high" both give the
// same two tokens.
constexpr const char *kSeparators = " =\n\r\t";

struct LevelKey {
  const char *key;
  cam_log_module_t module;
};

constexpr LevelKey kLevelKeys[] = {
    {"cam_dbglevel", CAM_LOG_GLOBAL}, {"mct_dbglevel", CAM_LOG_MCT},       {"sensor_dbglevel", CAM_LOG_SENSOR},
    {"iface_dbglevel", CAM_LOG_IFACE}, {"isp_dbglevel", CAM_LOG_ISP},      {"stats_dbglevel", CAM_LOG_STATS},
    {"pproc_dbglevel", CAM_LOG_PPROC}, {"imglib_dbglevel", CAM_LOG_IMGLIB}, {"cpp_dbglevel", CAM_LOG_CPP},
    {"hal_dbglevel", CAM_LOG_HAL},     {"jpeg_dbglevel", CAM_LOG_JPEG},    {"c2d_dbglevel", CAM_LOG_C2D},
    {"shim_dbglevel", CAM_LOG_SHIM},
};

struct LevelWord {
  const char *word;
  cam_log_level_t level;
};

// Compared in this order.
constexpr LevelWord kLevelWords[] = {
    {"none", CAM_LVL_NONE}, {"warn", CAM_LVL_WARN}, {"debug", CAM_LVL_DEBUG}, {"error", CAM_LVL_ERROR},
    {"low", CAM_LVL_LOW},   {"high", CAM_LVL_HIGH}, {"info", CAM_LVL_INFO},
};

void open_logfile(const char *path) {
  pthread_mutex_lock(&dbg_log_mutex);
  if (dbg_log_fp.load(std::memory_order_relaxed) != nullptr) {
    pthread_mutex_unlock(&dbg_log_mutex);
    return;
  }
  FILE *fp = ovra::sys::fopen(path, "ae");  // "e": close-on-exec
  if (fp != nullptr) install_stream(fp);
  pthread_mutex_unlock(&dbg_log_mutex);
  if (fp != nullptr)
    OVRA_LOG(CAM_LVL_DEBUG, "cam_debug_open", 529, "Debug log file %s open\n", path);
  else
    OVRA_LOG(CAM_LVL_ERROR, "cam_debug_open", 527, "Failed to create debug log file %s\n", path);
}

// Cuts the line up in place. Tokens after the second are ignored, so a path ends at its first
// space.
void handle_line(char *line) {
  char *save = nullptr;
  const char *key = strtok_r(line, kSeparators, &save);
  if (key == nullptr) return;
  const char *value = strtok_r(nullptr, kSeparators, &save);
  // A key without a value is skipped silently, as is a line whose first token starts with ';'.
  if (value == nullptr || key[0] == ';') return;

  if (strcmp(key, "logfile") == 0) {
    open_logfile(value);
    return;
  }
  for (const LevelKey &k : kLevelKeys) {
    if (strcmp(key, k.key) != 0) continue;
    // Looked up before the lock is taken, because the lookup logs.
    const cam_log_level_t level = cam_get_dbg_level(g_cam_log_modules[k.module].tag, value);
    // A property pass on another thread reads and writes the same fields.
    pthread_mutex_lock(&dbg_log_mutex);
    g_cam_log_modules[k.module].level = level;
    g_cam_log_modules[k.module].configured = 1;
    pthread_mutex_unlock(&dbg_log_mutex);
    return;
  }
  if (strcmp(key, "cam_assert") == 0) {
    dbg_assert_enable.store(atoi(value), std::memory_order_relaxed);
    return;
  }
  OVRA_LOG(CAM_LVL_ERROR, "cam_debug_open", 588, "Invalid token %s\n", key);
}

}  // namespace

// The match is exact and case-sensitive: "High" is reported as invalid and gives CAM_LVL_NONE,
// which handle_line then stores as a configured level.
cam_log_level_t cam_get_dbg_level(const char *tag, const char *word) {
  cam_log_level_t level = CAM_LVL_NONE;
  bool known = false;
  for (const LevelWord &w : kLevelWords) {
    if (strcmp(word, w.word) == 0) {
      level = w.level;
      known = true;
      break;
    }
  }
  if (!known) OVRA_LOG(CAM_LVL_ERROR, "cam_get_dbg_level", 192, "Invalid %s debug log level %s\n", tag, word);
  OVRA_LOG(CAM_LVL_DEBUG, "cam_get_dbg_level", 195, "%s debug log level: %s\n", tag, level_tag(level));
  return level;
}

void read_config_stream(FILE *f) {
  char line[kPieceSize];
  while (ovra::sys::fgets(line, sizeof line, f) != nullptr) handle_line(line);
}

}  // namespace ovra::debug
