// The logging configuration file, read as cam_debug_open reads it (in
// 256-byte pieces) and followed by the property pass: whatever the text,
// every cell of both matrices stays 0 or 1 and every module level within
// 0..6; each level key sets exactly the level its word names (0 for an
// unknown word) and marks the module configured; modules without a key
// keep their level; the matrix rows are what the levels make of them; a
// "logfile" key never replaces an open stream.
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include <ovracamera_dbg/cam_debug.h>

#include "debug/config_file.h"
#include "debug/log_file.h"
#include "debug/module_table.h"
#include "platform/host/properties.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace ovra::debug;

ovra::debug::ModuleRow g_initial_rows[CAM_LOG_MODULE_COUNT];
uint32_t g_initial_matrix[CAM_LOG_MODULE_COUNT][CAM_LVL_COUNT];
FILE *g_stream = nullptr;

const std::map<std::string, cam_log_module_t> kKeys = {
    {"cam_dbglevel", CAM_LOG_GLOBAL}, {"mct_dbglevel", CAM_LOG_MCT},       {"sensor_dbglevel", CAM_LOG_SENSOR},
    {"iface_dbglevel", CAM_LOG_IFACE}, {"isp_dbglevel", CAM_LOG_ISP},      {"stats_dbglevel", CAM_LOG_STATS},
    {"pproc_dbglevel", CAM_LOG_PPROC}, {"imglib_dbglevel", CAM_LOG_IMGLIB}, {"cpp_dbglevel", CAM_LOG_CPP},
    {"hal_dbglevel", CAM_LOG_HAL},     {"jpeg_dbglevel", CAM_LOG_JPEG},    {"c2d_dbglevel", CAM_LOG_C2D},
    {"shim_dbglevel", CAM_LOG_SHIM},
};
const std::map<std::string, uint32_t> kWords = {{"none", 0}, {"error", 1}, {"warn", 2}, {"high", 3},
                                                {"debug", 4}, {"low", 5},   {"info", 6}};

bool separator(char c) { return c == ' ' || c == '=' || c == '\n' || c == '\r' || c == '\t'; }

// The level each module must end with: the last level key of the text wins.
std::map<cam_log_module_t, uint32_t> expected_levels(const std::string &text) {
  std::map<cam_log_module_t, uint32_t> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = 0;
    while (pos + len < text.size() && len < 255)
      if (text[pos + len++] == '\n') break;
    std::string piece = text.substr(pos, len);
    pos += len;
    piece = piece.substr(0, piece.find('\0'));  // the piece is a C string
    std::string tokens[2];
    size_t i = 0;
    for (int t = 0; t < 2; ++t) {
      while (i < piece.size() && separator(piece[i])) ++i;
      while (i < piece.size() && !separator(piece[i])) tokens[t] += piece[i++];
    }
    if (tokens[0].empty() || tokens[1].empty() || tokens[0][0] == ';') continue;
    const auto key = kKeys.find(tokens[0]);
    if (key == kKeys.end()) continue;
    const auto word = kWords.find(tokens[1]);
    out[key->second] = word == kWords.end() ? 0 : word->second;
  }
  return out;
}

void setup() {
  // Log lines go nowhere; the log stream is open, so that no "logfile" key
  // creates a file named by the input.
  setenv("OVRACAMERA_LOGCAT", "/dev/null", 1);
  ovra::platform::host::properties_reset();
  g_stream = fopen("/dev/null", "a");
  FUZZ_CHECK(g_stream != nullptr);
  pthread_mutex_lock(&dbg_log_mutex);
  install_stream(g_stream);
  pthread_mutex_unlock(&dbg_log_mutex);
  memcpy(g_initial_rows, g_cam_log_modules, sizeof g_initial_rows);
  memcpy(g_initial_matrix, g_cam_log, sizeof g_initial_matrix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = (setup(), true);
  (void)ready;
  memcpy(g_cam_log_modules, g_initial_rows, sizeof g_initial_rows);
  memcpy(g_cam_log, g_initial_matrix, sizeof g_initial_matrix);
  memcpy(g_cam_log_bak, g_initial_matrix, sizeof g_initial_matrix);

  if (size > 0) {
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    FUZZ_CHECK(f != nullptr);
    read_config_stream(f);
    fclose(f);
  }
  cam_set_dbg_log_properties();

  FUZZ_CHECK(dbg_log_fp.load() == g_stream, "a logfile key replaced the open stream");
  const auto expected = expected_levels(std::string(reinterpret_cast<const char *>(data), size));
  for (uint32_t m = 0; m < CAM_LOG_MODULE_COUNT; ++m) {
    const ModuleRow &row = g_cam_log_modules[m];
    FUZZ_CHECK(row.level <= 6, "module %u level %u", m, row.level);
    const auto it = expected.find(m);
    if (it != expected.end()) {
      FUZZ_CHECK(row.level == it->second && row.configured == 1, "module %u level %u, the file says %u", m,
                 row.level, it->second);
    } else {
      FUZZ_CHECK(row.level == g_initial_rows[m].level && row.configured == g_initial_rows[m].configured,
                 "module %u changed without a key", m);
    }
    // The row the property pass makes of the levels (no property is set):
    // columns 1 to 5 on up to the larger of the module's and the global
    // level, none for a module at 0 or under a global 0; 0 and 6 as built in.
    const uint32_t g = g_cam_log_modules[CAM_LOG_GLOBAL].level;
    for (uint32_t l = 0; l < CAM_LVL_COUNT; ++l) {
      FUZZ_CHECK(g_cam_log[m][l] <= 1 && g_cam_log_bak[m][l] <= 1, "cell %u/%u is %u", m, l, g_cam_log[m][l]);
      const uint32_t want = (l == 0 || l == 6) ? g_initial_matrix[m][l]
                                               : (g != 0 && row.level != 0 && (row.level >= l || g >= l)) ? 1 : 0;
      FUZZ_CHECK(g_cam_log[m][l] == want && g_cam_log_bak[m][l] == want, "cell %u/%u is %u, levels %u/%u", m, l,
                 g_cam_log[m][l], row.level, g);
    }
  }
  return 0;
}
