// The layouts logcat prints a record in (its -v formats and their
// modifiers), read into what leak_report needs of a line: who logged it and
// the message.
#pragma once

#include <string_view>

#include "leak_report.h"

namespace leak_report {

struct LogcatLine {
  Layout layout = Layout::kThreadtime;
  int pid = kNoId;  // kNoId where the layout does not carry it
  int tid = kNoId;
  bool ours = false;         // the library's tag, or a layout without tags
  bool long_header = false;  // "[ ... ]": the record's message is on the next lines
  std::string_view message;  // empty for a long header
};

// Reads one line of any logcat layout but raw (a line that is only a
// message). The color modifier's escapes must be gone. False for a line
// in none of them.
bool read_logcat(std::string_view line, LogcatLine *out);

// The line without the color modifier's escape sequences around it.
std::string_view strip_color(std::string_view line);

}  // namespace leak_report
