// What the preload (libovracamera_dbg_preload.so) and the library tell each
// other when a process starts with the preload. The preload exports one
// function under kPreloadHandoffName; the library's constructor finds it by
// name, so that the library itself exports nothing for it and a linked
// host's process, which has no preload, finds nothing.
#pragma once

#include <stdint.h>

namespace ovra::platform {

struct PreloadHandoff {
  uint32_t version;
  // The definition of name that follows the preload's in the process (the
  // one the process would use without the preload), or null.
  void *(*next)(const char *name);
  // The library's side is in place: the preload passes its calls on to the
  // library's entry points from now on.
  void (*bound)();
};

inline constexpr char kPreloadHandoffName[] = "ovracamera_dbg_preload_handoff";
inline constexpr uint32_t kPreloadHandoffVersion = 1;

}  // namespace ovra::platform
