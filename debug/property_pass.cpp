// cam_set_dbg_log_properties: recomputes the enable matrix, the module
// levels and the two exported settings from system properties.
//
// Hosts read g_cam_log (and may read g_cam_log_bak) without a lock while a
// pass rewrites them, so every cell is stored as one relaxed atomic word.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ovracamera_dbg/cam_debug.h>

#include "debug/log.h"
#include "debug/module_table.h"
#include "platform/platform.h"

namespace {

constexpr size_t kValueSize = 92;
// While this client is named, every message is off unless the all-debug
// switch is 1.
constexpr const char *kSilencedClient = "com.vobi.face";

void store_cell(uint32_t *cell, uint32_t value) { __atomic_store_n(cell, value, __ATOMIC_RELAXED); }
uint32_t load_cell(const uint32_t *cell) { return __atomic_load_n(cell, __ATOMIC_RELAXED); }

int read_int(const char *key, const char *default_value) {
  char value[kValueSize];
  property_get(key, value, default_value);
  return atoi(value);
}

}  // namespace

using ovra::debug::g_cam_log_modules;

extern "C" void cam_set_dbg_log_properties(void) {
  // The pass logs while it holds dbg_log_mutex: no cancellation inside.
  ovra::platform::NoCancel no_cancel;
  ovra::debug::register_fork_handlers();
  pthread_mutex_lock(&dbg_log_mutex);

  const int all_debug = read_int("persist.vendor.camera.all.debug.switch", "0");

  char client[kValueSize];
  memset(client, 0, sizeof client);
  property_get("camera.clientname", client, "0");
  const bool silenced = strcmp(client, kSilencedClient) == 0;
  __android_log_print(ANDROID_LOG_ERROR, "ovra-camera", "client_name %s all_log_disable %d", client,
                      silenced ? 1 : 0);

  for (uint32_t m = 0; m < CAM_LOG_MODULE_COUNT; ++m)
    for (uint32_t l = 0; l < CAM_LVL_COUNT; ++l) store_cell(&g_cam_log[m][l], load_cell(&g_cam_log_bak[m][l]));

  for (uint32_t m = 0; m < CAM_LOG_MODULE_COUNT; ++m) {
    char current[kValueSize];
    snprintf(current, sizeof current, "%d", static_cast<int>(g_cam_log_modules[m].level));
    char value[kValueSize];
    property_get(g_cam_log_modules[m].property, value, current);
    const int32_t v = atoi(value);
    // Unsigned comparison: negative values land on 6 as well.
    const uint32_t level = static_cast<uint32_t>(v) < 6 ? static_cast<uint32_t>(v) : 6;
    g_cam_log_modules[m].level = level;
    const uint32_t global = g_cam_log_modules[CAM_LOG_GLOBAL].level;
    for (uint32_t l = CAM_LVL_ERROR; l <= CAM_LVL_LOW; ++l) {
      const bool on = global != 0 && level != 0 && (level >= l || global >= l);
      store_cell(&g_cam_log[m][l], on ? 1 : 0);
    }
  }

  for (uint32_t m = 0; m < CAM_LOG_MODULE_COUNT; ++m)
    for (uint32_t l = 0; l < CAM_LVL_COUNT; ++l) store_cell(&g_cam_log_bak[m][l], load_cell(&g_cam_log[m][l]));

  if (silenced && all_debug != 1) {
    for (uint32_t m = 0; m < CAM_LOG_MODULE_COUNT; ++m)
      for (uint32_t l = 0; l < CAM_LVL_COUNT; ++l) store_cell(&g_cam_log[m][l], 0);
  }

  // Read by the library's users without the lock.
  __atomic_store_n(&kpi_debug_level, read_int("persist.vendor.camera.kpi.debug", "0"), __ATOMIC_RELAXED);
  __atomic_store_n(&malloc_track_size, read_int("persist.vendor.camera.malloctrk.size", "0"), __ATOMIC_RELAXED);

  pthread_mutex_unlock(&dbg_log_mutex);
}
