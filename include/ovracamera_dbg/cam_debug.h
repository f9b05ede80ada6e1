/* Debug logging: log modules, levels, the enable matrix, emission and set-up. */
#ifndef OVRACAMERA_DBG_CAM_DEBUG_H
#define OVRACAMERA_DBG_CAM_DEBUG_H

#include <pthread.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A log module, 0 to CAM_LOG_MODULE_COUNT - 1 (a 32-bit unsigned value). */
typedef uint32_t cam_log_module_t;
enum {
  CAM_LOG_GLOBAL = 0,
  CAM_LOG_MCT = 1,
  CAM_LOG_SENSOR = 2,
  CAM_LOG_IFACE = 3,
  CAM_LOG_ISP = 4,
  CAM_LOG_PPROC = 5,
  CAM_LOG_IMGLIB = 6,
  CAM_LOG_CPP = 7,
  CAM_LOG_HAL = 8,
  CAM_LOG_JPEG = 9,
  CAM_LOG_C2D = 10,
  CAM_LOG_STATS = 11,
  CAM_LOG_STATS_AF = 12,
  CAM_LOG_STATS_AEC = 13,
  CAM_LOG_STATS_AWB = 14,
  CAM_LOG_STATS_ASD = 15,
  CAM_LOG_STATS_AFD = 16,
  CAM_LOG_STATS_K3A = 17,
  CAM_LOG_STATS_AIS = 18,
  CAM_LOG_STATS_HAF = 19,
  CAM_LOG_STATS_CAFSCAN = 20,
  CAM_LOG_SHIM = 21,
  CAM_LOG_MODULE_COUNT = 22
};

/* A log level, 0 to CAM_LVL_COUNT - 1 (a 32-bit unsigned value). */
typedef uint32_t cam_log_level_t;
enum {
  CAM_LVL_NONE = 0,
  CAM_LVL_ERROR = 1,
  CAM_LVL_WARN = 2,
  CAM_LVL_HIGH = 3,
  CAM_LVL_DEBUG = 4,
  CAM_LVL_LOW = 5,
  CAM_LVL_INFO = 6,
  CAM_LVL_COUNT = 7
};

/* The enable matrix: row = module, column = level. A message is made only
 * when its cell is non-zero; callers read it directly, without a lock. */
extern uint32_t g_cam_log[CAM_LOG_MODULE_COUNT][CAM_LVL_COUNT];
/* The matrix as the last property pass computed it, before client silencing. */
extern uint32_t g_cam_log_bak[CAM_LOG_MODULE_COUNT][CAM_LVL_COUNT];
/* Guards the log file state and the property pass. Usable from load on. */
extern pthread_mutex_t dbg_log_mutex;
/* Settings stored by every property pass for the library's users. */
extern int32_t kpi_debug_level;
extern int32_t malloc_track_size;

/* Recomputes the enable matrix and the two settings from system properties. */
void cam_set_dbg_log_properties(void);

/* Writes one message to the Android log and, when a debug log file is open,
 * a time-stamped line to that file. Does not consult the matrix. */
void cam_debug_log(cam_log_module_t module, cam_log_level_t level,
                   const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* Reports a failed assertion (cond == false); raises SIGTRAP while the
 * assert switch is on. Does nothing when cond holds. */
void cam_assert_log(cam_log_module_t module, bool cond, const char *func,
                    int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* Prepares logging: property pass, assert switch, log file, configuration file. */
void cam_debug_open(void);
/* Flushes the log stream and detaches it (the write-back buffer is kept). */
void cam_debug_flush(void);
/* Writes pending buffered text, releases the buffer and closes the log stream. */
void cam_debug_close(void);

/* Pass-throughs to the system property service. value must hold 92 bytes. */
int cam_setting_get(const char *key, char *value, const char *default_value);
int cam_setting_set(const char *key, const char *new_value);

/* Convenience for callers: tests the matrix cell, then logs with the
 * caller's function name and line. */
#define CAM_LOG(module, level, ...)                                           \
  do {                                                                        \
    if (g_cam_log[(module)][(level)])                                         \
      cam_debug_log((module), (level), __func__, __LINE__, __VA_ARGS__);      \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif
