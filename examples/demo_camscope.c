/* Camscope in the example host: open the three sections, record a few
 * frames' worth of timing events from several threads, close the sections,
 * then let camscope_reader summarise the HAL section and turn it into a
 * trace that Perfetto's UI opens. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ovracamera_dbg/camscope.h>

#include "demo.h"

/* Categories of the host's own choosing, tested against kpi_camscope_flags. */
enum { KPI_PIPELINE = 0x1, KPI_JPEG = 0x2, KPI_VERBOSE = 0x4 };

/* Event codes: indices into camscope_atrace_names. */
enum {
  EV_SOF = 0,                /* Mct_Sof */
  EV_ISP_UPDATE = 15,        /* ISP_Hardware_Update */
  EV_CPP = 9,                /* CPP */
  EV_CAPTURE_REQUEST = 128,  /* processCaptureRequest */
  EV_ENCODE = 155,           /* encodeData */
};

enum { FRAMES = 8 };

static struct timeval now(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return tv;
}

/* Sensor and ISP: start of frame, then the hardware update as an in/out
 * pair. */
static void *sensor_thread(void *arg) {
  (void)arg;
  for (uint32_t frame = 0; frame < FRAMES; ++frame) {
    camscope_base_log(CAMSCOPE_SECTION_OVRACAMERA, KPI_PIPELINE, EV_SOF);
    struct timeval in = now();
    usleep(2000 + 250 * frame);
    camscope_in_out_timing_log(CAMSCOPE_SECTION_OVRACAMERA, KPI_PIPELINE, 1, EV_ISP_UPDATE, in, now(), frame);
    camscope_sw_base_log(CAMSCOPE_SECTION_OVRACAMERA, KPI_VERBOSE, 1, EV_CPP); /* filtered out below */
  }
  return NULL;
}

/* HAL: one capture request per frame, and a record the host fills itself
 * and stores by the storing protocol. */
static void *hal_thread(void *arg) {
  (void)arg;
  for (uint32_t frame = 0; frame < FRAMES; ++frame) {
    struct timeval in = now();
    usleep(4000 + 500 * (frame % 3));
    struct timeval out = now();
    camscope_in_out_timing_log(CAMSCOPE_SECTION_HAL, KPI_PIPELINE, 2, EV_CAPTURE_REQUEST, in, out, frame);
    camscope_timing_log(CAMSCOPE_SECTION_HAL, KPI_PIPELINE, 2, EV_CPP, frame * 10);

    camscope_sw_base_t rec;
    fill_camscope_sw_base(&rec, 3, sizeof rec, out, (uint32_t)gettid(), EV_SOF);
    camscope_mutex_lock(CAMSCOPE_SECTION_HAL);
    if (camscope_reserve(CAMSCOPE_SECTION_HAL, sizeof rec) == sizeof rec)
      camscope_store_data(CAMSCOPE_SECTION_HAL, &rec, sizeof rec);
    camscope_mutex_unlock(CAMSCOPE_SECTION_HAL);
  }
  return NULL;
}

/* JPEG: two frames are encoded, on two threads of their own. */
static void *jpeg_thread(void *arg) {
  const uint32_t job = (uint32_t)(uintptr_t)arg;
  struct timeval in = now();
  usleep(6000);
  camscope_in_out_timing_log(CAMSCOPE_SECTION_JPEG, KPI_JPEG, 4, EV_ENCODE, in, now(), job);
  camscope_in_out_timing_log(CAMSCOPE_SECTION_HAL, KPI_JPEG, 4, EV_ENCODE, in, now(), job);
  return NULL;
}

#ifdef OVRA_CAMSCOPE_READER
/* Runs camscope_reader with args; its output goes to ours. */
static int run_reader(char *const args[]) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    /* The reader is a program of its own, not a traced camera process. */
    unsetenv("OVRACAMERA_PROPERTIES");
    execv(OVRA_CAMSCOPE_READER, args);
    fprintf(stderr, "ovra_demo: cannot run %s: %s\n", OVRA_CAMSCOPE_READER, strerror(errno));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

int demo_camscope(const char *data_dir) {
  for (camscope_section_t s = 0; s < CAMSCOPE_SECTION_COUNT; ++s) camscope_init(s);
  /* Nothing is recorded until both words are set. */
  kpi_camscope_flags = KPI_PIPELINE | KPI_JPEG;
  kpi_camscope_frame_count = FRAMES;

  pthread_t threads[4];
  pthread_create(&threads[0], NULL, sensor_thread, NULL);
  pthread_create(&threads[1], NULL, hal_thread, NULL);
  pthread_create(&threads[2], NULL, jpeg_thread, (void *)(uintptr_t)1);
  pthread_create(&threads[3], NULL, jpeg_thread, (void *)(uintptr_t)2);
  for (int i = 0; i < 4; ++i) pthread_join(threads[i], NULL);

  kpi_camscope_frame_count = 0;
  for (camscope_section_t s = 0; s < CAMSCOPE_SECTION_COUNT; ++s) camscope_destroy(s);
  printf("ovra_demo: camscope sections written to %s/camscope_{ovracamera,hal,jpeg}.bin\n", data_dir);

#ifdef OVRA_CAMSCOPE_READER
  char section[PATH_MAX], trace[PATH_MAX];
  snprintf(section, sizeof section, "%s/camscope_hal.bin", data_dir);
  snprintf(trace, sizeof trace, "%s/camscope_hal.json", data_dir);
  char *args[] = {"camscope_reader", "--summary", "--labels", "event", "--format", "json", "--output", trace,
                  section, NULL};
  printf("ovra_demo: summary of the HAL section:\n");
  if (run_reader(args) != 0) {
    fprintf(stderr, "ovra_demo: camscope_reader failed on %s\n", section);
    return 1;
  }
  printf("ovra_demo: trace of the HAL section: %s (open it in Perfetto's UI)\n", trace);
#else
  printf("ovra_demo: built without camscope_reader; decode the files with it later\n");
#endif
  return 0;
}
