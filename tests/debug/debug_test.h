// Helpers shared by the logging tests: the properties they touch, a reset to
// the state of a freshly loaded library, matrix rows as text, and the log
// file of this process.
#pragma once

#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <ovracamera_dbg/cam_debug.h>

#include "tests/support/support.h"

namespace ovra::test::debug {

// The module properties, in module order, with the built-in levels.
inline const std::vector<std::pair<const char *, const char *>> &module_properties() {
  static const std::vector<std::pair<const char *, const char *>> props = {
      {"persist.vendor.camera.global.debug", "1"},     {"persist.vendor.camera.mct.debug", "1"},
      {"persist.vendor.camera.sensor.debug", "1"},     {"persist.vendor.camera.iface.logs", "2"},
      {"persist.vendor.camera.isp.debug", "1"},        {"persist.vendor.camera.pproc.debug.mask", "1"},
      {"persist.vendor.camera.imglib.logs", "2"},      {"persist.vendor.camera.cpp.debug.mask", "2"},
      {"persist.vendor.camera.hal.debug", "1"},        {"persist.vendor.camera.ovrastill.logs", "1"},
      {"persist.vendor.camera.c2d.debug.mask", "2"},   {"persist.vendor.camera.stats.debug", "1"},
      {"persist.vendor.camera.stats.af.debug", "1"},   {"persist.vendor.camera.stats.aec.debug", "1"},
      {"persist.vendor.camera.stats.awb.debug", "1"},  {"persist.vendor.camera.stats.asd.debug", "1"},
      {"persist.vendor.camera.stats.afd.debug", "1"},  {"persist.vendor.camera.stats.k3a.debug", "1"},
      {"persist.vendor.camera.stats.is.debug", "1"},   {"persist.vendor.camera.stats.haf.debug", "1"},
      {"persist.vendor.camera.stats.cafscan", "1"},    {"persist.vendor.camera.shim.debug", "1"},
  };
  return props;
}

inline const std::vector<const char *> &other_properties() {
  static const std::vector<const char *> props = {
      "persist.vendor.camera.all.debug.switch", "camera.clientname",
      "persist.vendor.camera.kpi.debug",        "persist.vendor.camera.malloctrk.size",
      "persist.vendor.camera.debug.assert",     "persist.vendor.camera.debug.logfile",
      "persist.vendor.camera.debug.buffersize",
  };
  return props;
}

// A row of the matrix as seven '0'/'1' characters, columns 0 to 6.
inline std::string row_text(const uint32_t row[CAM_LVL_COUNT]) {
  std::string s;
  for (int l = 0; l < CAM_LVL_COUNT; ++l) s += __atomic_load_n(&row[l], __ATOMIC_RELAXED) ? '1' : '0';
  return s;
}

inline std::vector<std::string> rows(const uint32_t m[CAM_LOG_MODULE_COUNT][CAM_LVL_COUNT]) {
  std::vector<std::string> out;
  for (int i = 0; i < CAM_LOG_MODULE_COUNT; ++i) out.push_back(row_text(m[i]));
  return out;
}

// Every row `all`, except the rows named in `except`.
inline std::vector<std::string> expect_rows(const std::string &all, const std::map<int, std::string> &except = {}) {
  std::vector<std::string> out(CAM_LOG_MODULE_COUNT, all);
  for (const auto &[row, text] : except) out[static_cast<size_t>(row)] = text;
  return out;
}

// The matrix a freshly loaded library holds.
inline std::vector<std::string> builtin_rows() {
  return expect_rows("0100001", {{3, "0110001"}, {5, "0110001"}, {6, "0110001"}, {7, "0110001"}, {10, "0110001"}});
}

inline void write_matrix(uint32_t m[CAM_LOG_MODULE_COUNT][CAM_LVL_COUNT], const std::vector<std::string> &text) {
  for (int i = 0; i < CAM_LOG_MODULE_COUNT; ++i)
    for (int l = 0; l < CAM_LVL_COUNT; ++l)
      __atomic_store_n(&m[i][l], text[static_cast<size_t>(i)][static_cast<size_t>(l)] == '1' ? 1u : 0u,
                       __ATOMIC_RELAXED);
}

inline void set_prop(const char *key, const std::string &value) { cam_setting_set(key, value.c_str()); }
inline void clear_prop(const char *key) { cam_setting_set(key, ""); }

// Back to the state after load: no stream, no write-back buffer, built-in
// module levels and matrices, no logging property set. Runs cam_debug_open
// once, so later opens in the test make no first property pass.
inline void reset_logging() {
  {
    // An open and a close release a stream or a buffer kept from before.
    ScopedDataDir scratch;
    set_prop("persist.vendor.camera.debug.logfile", "1");
    set_prop("persist.vendor.camera.debug.buffersize", "0");
    cam_debug_open();
    cam_debug_close();
  }
  for (const char *key : other_properties()) clear_prop(key);
  // Levels are remembered between passes: give every module its built-in
  // level once, then unset the properties.
  for (const auto &[key, level] : module_properties()) set_prop(key, level);
  cam_set_dbg_log_properties();
  for (const auto &[key, level] : module_properties()) clear_prop(key);
  write_matrix(g_cam_log, builtin_rows());
  write_matrix(g_cam_log_bak, builtin_rows());
}

inline pid_t gettid_now() { return static_cast<pid_t>(syscall(SYS_gettid)); }

inline std::string process_log_name() { return "cam_dbg_log.txt_" + std::to_string(getpid()); }

// Opens the per-process log file in the current data directory with the
// given write-back size.
inline void open_log_file(int buffer_size) {
  set_prop("persist.vendor.camera.debug.logfile", "1");
  set_prop("persist.vendor.camera.debug.buffersize", std::to_string(buffer_size));
  cam_debug_open();
}

// " <pid>:<tid> Camera" as this thread's file lines carry it.
inline std::string ids_text() {
  return " " + std::to_string(getpid()) + ":" + std::to_string(gettid_now()) + " Camera";
}

// Splits text at '\n' (a final piece without newline is kept).
inline std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

constexpr size_t kStampLen = 15;

}  // namespace ovra::test::debug
