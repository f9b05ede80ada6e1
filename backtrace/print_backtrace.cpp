#include <dlfcn.h>
#include <string.h>

#include "backtrace/capture.h"
#include "debug/log.h"

extern "C" void print_backtrace(lib_map_t *map, uint64_t *frames, int count) {
  for (int i = 0; i < count; ++i) {
    // Every line of this function is an info line of the global module; a
    // closed cell makes the lookups pointless.
    if (!OVRA_LOG_ON(CAM_LVL_INFO)) continue;
    const uint64_t addr = frames[i];
    Dl_info info;
    memset(&info, 0, sizeof info);
    uint64_t value = addr;
    const char *symbol = nullptr;
    const char *module = "<unknown>";
    if (dladdr(reinterpret_cast<void *>(addr), &info) != 0) {
      symbol = info.dli_sname;
      const lib_map_t *hit = nullptr;
      for (const lib_map_t *m = map; m != nullptr; m = m->next) {
        if (m->start <= addr && addr < m->end) {
          hit = m;
          break;
        }
      }
      if (hit != nullptr) {
        value = addr - hit->start;
        module = hit->path ? hit->path : "<unknown>";
      } else {
        module = info.dli_fname ? info.dli_fname : "<unknown>";
      }
    }
    cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_INFO, "print_backtrace", 109, "#%02d  pc %08x  %s (%s) \n", i,
                  static_cast<unsigned>(value), symbol ? symbol : "(null)", module);
  }
}
