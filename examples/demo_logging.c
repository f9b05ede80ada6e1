/* Debug logging: messages of several modules and levels, from a few threads.
 *
 * Every call goes through CAM_LOG, which tests the module's cell of the
 * enable matrix first: what is made depends on the levels that the
 * properties and camera_dbg.txt chose (see kProperties and kConfig in
 * main.c). Each message goes to the Android log; with a log file open, a
 * time-stamped copy goes to cam_dbg_log.txt_<pid> in the data directory. */
#include <pthread.h>
#include <stdio.h>

#include <ovracamera_dbg/cam_debug.h>

#include "demo.h"

struct stream {
  cam_log_module_t module;
  const char *name;
  int frames;
};

static void *run_stream(void *arg) {
  const struct stream *s = arg;
  CAM_LOG(s->module, CAM_LVL_HIGH, "%s: stream on, %d frames", s->name, s->frames);
  for (int frame = 0; frame < s->frames; ++frame) {
    CAM_LOG(s->module, CAM_LVL_DEBUG, "%s: frame %d done", s->name, frame);
    CAM_LOG(s->module, CAM_LVL_LOW, "%s: frame %d buffer %#x", s->name, frame, 0x1000u + (unsigned)frame);
    if (frame == s->frames / 2) CAM_LOG(s->module, CAM_LVL_WARN, "%s: frame %d late by %d us", s->name, frame, 850);
  }
  CAM_LOG(s->module, CAM_LVL_HIGH, "%s: stream off", s->name);
  return NULL;
}

static const char *state(cam_log_module_t module, cam_log_level_t level) {
  return g_cam_log[module][level] ? "on" : "off";
}

int demo_logging(const char *data_dir) {
  CAM_LOG(CAM_LOG_GLOBAL, CAM_LVL_HIGH, "logging demo, data directory %s", data_dir);
  CAM_LOG(CAM_LOG_SENSOR, CAM_LVL_ERROR, "sensor %d: no answer on i2c, retry %d", 0, 1);
  CAM_LOG(CAM_LOG_IFACE, CAM_LVL_WARN, "interface: %d dropped frames", 2);
  CAM_LOG(CAM_LOG_STATS_AEC, CAM_LVL_INFO, "aec: exposure %.2f ms, gain %.2f", 33.33, 1.5);
  CAM_LOG(CAM_LOG_STATS_AF, CAM_LVL_DEBUG, "af: not shown unless its property asks for it");

  struct stream streams[] = {
      {CAM_LOG_ISP, "isp", 8},
      {CAM_LOG_HAL, "hal", 8},
      {CAM_LOG_JPEG, "jpeg", 4},
      {CAM_LOG_CPP, "cpp", 4},
  };
  enum { kStreams = sizeof streams / sizeof streams[0] };
  pthread_t threads[kStreams];
  int started = 0;
  for (int i = 0; i < kStreams; ++i) {
    if (pthread_create(&threads[i], NULL, run_stream, &streams[i]) != 0) break;
    ++started;
  }
  for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);

  printf("demo_logging: %d logging threads; debug messages of isp %s, hal %s, jpeg %s, cpp %s\n", started,
         state(CAM_LOG_ISP, CAM_LVL_DEBUG), state(CAM_LOG_HAL, CAM_LVL_DEBUG), state(CAM_LOG_JPEG, CAM_LVL_DEBUG),
         state(CAM_LOG_CPP, CAM_LVL_DEBUG));
  return started == kStreams ? 0 : 1;
}
