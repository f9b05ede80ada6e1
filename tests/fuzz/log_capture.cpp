/*
 * Formats each log call into a 1024-byte buffer, so text past 1023 characters is cut, and appends
 * it to one global list that take_messages swaps out, leaving it empty.
 */
#include "tests/fuzz/log_capture.h"

#include <stdarg.h>
#include <stdio.h>

#include <ovracamera_dbg/cam_debug.h>

namespace {
std::vector<std::string> g_messages;
}  // namespace

extern "C" void cam_debug_log(cam_log_module_t, cam_log_level_t, const char *, int, const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  g_messages.emplace_back(text);
}

namespace ovra::fuzz {

std::vector<std::string> take_messages() {
  std::vector<std::string> out;
  out.swap(g_messages);
  return out;
}

}  // namespace ovra::fuzz
