// The frame line print_backtrace gives for addr, worked out the plain way:
// one dladdr, then the first record of the map's list whose range holds the
// address. Tests compare the library's indexed and cached printer with it.
#pragma once

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <ovracamera_dbg/cam_backtrace.h>

namespace ovra::test {

// The line without its newline, uncut.
inline std::string plain_frame_line(const lib_map_t *map, int i, uint64_t addr) {
  Dl_info info;
  memset(&info, 0, sizeof info);
  uint64_t value = addr;
  const char *symbol = nullptr;
  const char *module = "<unknown>";
  if (dladdr(reinterpret_cast<void *>(addr), &info) != 0) {
    symbol = info.dli_sname;
    const lib_map_t *hit = nullptr;
    for (const lib_map_t *m = map; m != nullptr && hit == nullptr; m = m->next)
      if (m->start <= addr && addr < m->end) hit = m;
    if (hit != nullptr) {
      value = addr - hit->start;
      module = hit->path ? hit->path : "<unknown>";
    } else {
      module = info.dli_fname ? info.dli_fname : "<unknown>";
    }
  }
  const int n = snprintf(nullptr, 0, "#%02d  pc %08x  %s (%s) ", i, static_cast<unsigned>(value),
                         symbol ? symbol : "(null)", module);
  std::string line(static_cast<size_t>(n > 0 ? n : 0), '\0');
  snprintf(line.data(), line.size() + 1, "#%02d  pc %08x  %s (%s) ", i, static_cast<unsigned>(value),
           symbol ? symbol : "(null)", module);
  return line;
}

}  // namespace ovra::test
