// The module table and the level tags, shared by the property pass, emission
// and the configuration file.
#pragma once

#include <stdint.h>

#include <ovracamera_dbg/cam_debug.h>

namespace ovra::debug {

struct ModuleRow {
  uint32_t level;       // current verbosity, 0 to 6
  uint32_t configured;  // set when the configuration file gave a level
  const char *tag;      // put into every log line of the module
  const char *property; // system property holding the module's level
};

// Writable: the property pass and the configuration file change level and
// configured. Guarded by dbg_log_mutex.
extern ModuleRow g_cam_log_modules[CAM_LOG_MODULE_COUNT];

// "" for CAM_LVL_NONE, "<ERROR>", "< WARN>", ... for the others.
extern const char *const g_cam_log_level_tags[CAM_LVL_COUNT];

// Tag of module, or "" for a value outside the enumeration.
inline const char *module_tag(cam_log_module_t module) {
  return module < CAM_LOG_MODULE_COUNT ? g_cam_log_modules[module].tag : "";
}
// Tag of level, or "" for a value outside the enumeration.
inline const char *level_tag(cam_log_level_t level) {
  return level < CAM_LVL_COUNT ? g_cam_log_level_tags[level] : "";
}

}  // namespace ovra::debug
