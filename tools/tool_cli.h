// Command-line conventions shared by the project's tools: errors start with
// the tool's name, usage errors point at --help and exit with status 2.
#pragma once

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace ovra_tool {

// "TOOL: MESSAGE" on standard error, then the hint; returns 2.
__attribute__((format(printf, 2, 3))) inline int usage_error(const char *tool, const char *fmt, ...) {
  fprintf(stderr, "%s: ", tool);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fprintf(stderr, "\nTry '%s --help'.\n", tool);
  return 2;
}

// "TOOL: MESSAGE" on standard error.
__attribute__((format(printf, 2, 3))) inline void error(const char *tool, const char *fmt, ...) {
  fprintf(stderr, "%s: ", tool);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}

// A whole decimal number in [min, max]; false for anything else.
inline bool parse_number(const char *text, long min, long max, long *out) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Writes text to path, or to standard output when path is null; false (with
// the error printed) when it cannot.
inline bool write_output(const char *tool, const char *path, const std::string &text) {
  FILE *out = path ? fopen(path, "w") : stdout;
  if (out == nullptr) {
    error(tool, "cannot write %s: %s", path, strerror(errno));
    return false;
  }
  const bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
  if ((path ? fclose(out) : fflush(out)) != 0 || !written) {
    error(tool, "cannot write %s", path ? path : "standard output");
    return false;
  }
  return true;
}

}  // namespace ovra_tool
