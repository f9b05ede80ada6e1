// How the library's own code logs: always under CAM_LOG_GLOBAL, and only when
// the matrix cell for that level is set. The cell is read as a relaxed atomic
// word because a property pass on another thread may be rewriting it.
#pragma once

#include <ovracamera_dbg/cam_debug.h>

#define OVRA_LOG(level, func, line, ...)                                                  \
  do {                                                                                    \
    if (__atomic_load_n(&g_cam_log[CAM_LOG_GLOBAL][(level)], __ATOMIC_RELAXED))           \
      cam_debug_log(CAM_LOG_GLOBAL, (level), (func), (line), __VA_ARGS__);                \
  } while (0)

namespace ovra::debug {
// Registers, once, the fork handlers of dbg_log_mutex (after the platform
// layer's, whose locks are taken inside it). Code that logs while it holds a
// lock of its own calls this before it registers that lock's handlers, so
// that its prepare handler runs first (log_file.cpp says why). Every logging
// entry point calls it too.
void register_fork_handlers();
}  // namespace ovra::debug

// True when library code would log at level; for callers that must decide
// before doing work for a message.
#define OVRA_LOG_ON(level) (__atomic_load_n(&g_cam_log[CAM_LOG_GLOBAL][(level)], __ATOMIC_RELAXED) != 0)
