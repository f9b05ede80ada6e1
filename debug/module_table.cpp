/*
 * Holds the shared tables that decide which messages are made and how they are labelled. A
 * property pass restores g_cam_log from g_cam_log_bak, recomputes cells from the module levels,
 * then saves the result back. Everything is constant-initialised, so logging from an early
 * constructor finds valid data.
 */
#include "debug/module_table.h"

#include <pthread.h>

namespace ovra::debug {

// Indexed by cam_log_module_t, so row order must follow the enumeration. The global row comes
// first because the pass reads its new level for each later row. With global at 1 and its property
// unset, IFACE at level 2 gets error and warn on, high to low off.
constinit ModuleRow g_cam_log_modules[CAM_LOG_MODULE_COUNT] = {
    {1, 1, "", "persist.vendor.camera.global.debug"},
    {1, 1, "<MCT   >", "persist.vendor.camera.mct.debug"},
    {1, 1, "<SENSOR>", "persist.vendor.camera.sensor.debug"},
    {2, 1, "<IFACE >", "persist.vendor.camera.iface.logs"},
    {1, 1, "<ISP   >", "persist.vendor.camera.isp.debug"},
    {1, 1, "<PPROC >", "persist.vendor.camera.pproc.debug.mask"},
    {2, 1, "<IMGLIB>", "persist.vendor.camera.imglib.logs"},
    {2, 1, "<CPP   >", "persist.vendor.camera.cpp.debug.mask"},
    {1, 1, "<HAL   >", "persist.vendor.camera.hal.debug"},
    {1, 1, "<JPEG  >", "persist.vendor.camera.ovrastill.logs"},
    {2, 1, "<C2D   >", "persist.vendor.camera.c2d.debug.mask"},
    {1, 1, "<STATS >", "persist.vendor.camera.stats.debug"},
    {1, 1, "<STATS_AF >", "persist.vendor.camera.stats.af.debug"},
    {1, 1, "<STATS_AEC >", "persist.vendor.camera.stats.aec.debug"},
    {1, 1, "<STATS_AWB >", "persist.vendor.camera.stats.awb.debug"},
    {1, 1, "<STATS_ASD >", "persist.vendor.camera.stats.asd.debug"},
    {1, 1, "<STATS_AFD >", "persist.vendor.camera.stats.afd.debug"},
    {1, 1, "<STATS_K3A >", "persist.vendor.camera.stats.k3a.debug"},
    {1, 1, "<STATS_AIS >", "persist.vendor.camera.stats.is.debug"},
    {1, 1, "<STATS_HAF >", "persist.vendor.camera.stats.haf.debug"},
    {1, 1, "<STATS_CAFSCAN >", "persist.vendor.camera.stats.cafscan"},
    {1, 1, "<SHIM  >", "persist.vendor.camera.shim.debug"},
};

// Info sits at 6, past low at 5, so the pass's error-to-low loop leaves its cell as restored.
constinit const char *const g_cam_log_level_tags[CAM_LVL_COUNT] = {
    "", "<ERROR>", "< WARN>", "< HIGH>", "<  DBG>", "<  LOW>", "< INFO>",
};

}  // namespace ovra::debug

// Built-in matrix: error and info on everywhere, warn on in the rows of
// IFACE, PPROC, IMGLIB, CPP and C2D.
#define OVRA_ROW_EI {0, 1, 0, 0, 0, 0, 1}
#define OVRA_ROW_EWI {0, 1, 1, 0, 0, 0, 1}
#define OVRA_BUILTIN_MATRIX                                                                     \
  {                                                                                             \
    OVRA_ROW_EI, OVRA_ROW_EI, OVRA_ROW_EI, OVRA_ROW_EWI, OVRA_ROW_EI, OVRA_ROW_EWI, OVRA_ROW_EWI, \
        OVRA_ROW_EWI, OVRA_ROW_EI, OVRA_ROW_EI, OVRA_ROW_EWI, OVRA_ROW_EI, OVRA_ROW_EI,           \
        OVRA_ROW_EI, OVRA_ROW_EI, OVRA_ROW_EI, OVRA_ROW_EI, OVRA_ROW_EI, OVRA_ROW_EI,             \
        OVRA_ROW_EI, OVRA_ROW_EI, OVRA_ROW_EI                                                   \
  }

extern "C" {
constinit uint32_t g_cam_log[CAM_LOG_MODULE_COUNT][CAM_LVL_COUNT] =
    OVRA_BUILTIN_MATRIX;
// Must start equal to g_cam_log: the first pass copies it over the live matrix, and zeros here
// would turn info off. It is saved before a silenced client's cells are cleared, so a later pass
// can bring them back.
constinit uint32_t g_cam_log_bak[CAM_LOG_MODULE_COUNT][CAM_LVL_COUNT] =
    OVRA_BUILTIN_MATRIX;
// Not recursive: a holder that calls cam_set_dbg_log_properties would deadlock.
constinit pthread_mutex_t dbg_log_mutex = PTHREAD_MUTEX_INITIALIZER;
// Stays 0 when the property is unset or its text does not start with a number, as atoi then yields
// 0.
constinit int32_t kpi_debug_level = 0;
constinit int32_t malloc_track_size = 0;
}
