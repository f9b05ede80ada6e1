// A small cursor over one line, for the readers of the log's layouts.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string_view>

namespace leak_report {

inline bool digit(char c) { return c >= '0' && c <= '9'; }

struct Cursor {
  const char *p;
  const char *end;
  bool at_end() const { return p >= end; }
  bool lit(char c) {
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  bool lit(std::string_view s) {
    if (static_cast<size_t>(end - p) >= s.size() && memcmp(p, s.data(), s.size()) == 0) {
      p += s.size();
      return true;
    }
    return false;
  }
  bool digits(size_t n) {
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (!digit(p[i])) return false;
    p += n;
    return true;
  }
  void spaces() {
    while (p < end && *p == ' ') ++p;
  }
  // A decimal number with an optional minus sign, of at most 18 digits, so
  // that it and its successor fit 64 bits.
  bool number(int64_t *out) {
    bool neg = lit('-');
    const char *start = p;
    int64_t v = 0;
    while (p < end && digit(*p) && p - start < 18) v = v * 10 + (*p++ - '0');
    if (p == start || (p < end && digit(*p))) return false;
    *out = neg ? -v : v;
    return true;
  }
  bool hex(uint64_t *out, size_t max_digits) {
    const char *start = p;
    uint64_t v = 0;
    while (p < end && static_cast<size_t>(p - start) < max_digits) {
      const char c = *p;
      int d;
      if (digit(c))
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        break;
      v = v << 4 | static_cast<uint64_t>(d);
      ++p;
    }
    if (p == start) return false;
    *out = v;
    return true;
  }
};

}  // namespace leak_report
