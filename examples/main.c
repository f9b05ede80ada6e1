/* Example camera host: configures the library through a properties file
 * and a configuration file in a data directory of its own, then exercises
 * every service and says where the output went.
 *
 *   ovra_demo [data-dir]      (default: ./ovra-demo-data)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ovracamera_dbg/cam_debug.h>

#include "demo.h"

/* System properties of the demo process. The memory tracer reads its own at
 * load, so they must be in place before the process starts: main() writes
 * them and starts itself again with the platform variables set. */
static const char kProperties[] =
    "# properties of the example host\n"
    "# a per-process log file with a 4 KiB write-back buffer\n"
    "persist.vendor.camera.debug.logfile = 1\n"
    "persist.vendor.camera.debug.buffersize = 4096\n"
    "# a set module property wins over camera_dbg.txt\n"
    "persist.vendor.camera.ovrastill.logs = 4\n"
    "persist.vendor.camera.memleak.enable = 1\n"
    "persist.vendor.camera.memleak.min = 32\n";

/* Configuration file read by cam_debug_open. */
static const char kConfig[] =
    "; configuration of the example host: key = level word\n"
    "cam_dbglevel = high\n"
    "isp_dbglevel = debug\n"
    "hal_dbglevel = low\n"
    "jpeg_dbglevel = warn\n";

static int write_text(const char *dir, const char *name, const char *text) {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE *f = fopen(path, "w");
  if (f == NULL) {
    fprintf(stderr, "ovra_demo: cannot write %s: %s\n", path, strerror(errno));
    return -1;
  }
  fputs(text, f);
  fclose(f);
  return 0;
}

static int relaunch(const char *argv0, const char *data_dir) {
  char dir[PATH_MAX];
  mkdir(data_dir, 0755);
  if (realpath(data_dir, dir) == NULL) {
    fprintf(stderr, "ovra_demo: bad data directory %s: %s\n", data_dir, strerror(errno));
    return 1;
  }
  char props[PATH_MAX + 32], logcat[PATH_MAX + 32];
  snprintf(props, sizeof props, "%s/properties.txt", dir);
  snprintf(logcat, sizeof logcat, "%s/logcat.txt", dir);
  if (write_text(dir, "properties.txt", kProperties) != 0) return 1;
  if (write_text(dir, "camera_dbg.txt", kConfig) != 0) return 1;
  unlink(logcat);
  /* Section files are appended to by every run; start each demo afresh so
   * its summary shows this run alone. */
  static const char *const kSections[] = {"camscope_ovracamera.bin", "camscope_hal.bin", "camscope_jpeg.bin"};
  for (size_t i = 0; i < sizeof kSections / sizeof kSections[0]; ++i) {
    char section[PATH_MAX + 32];
    snprintf(section, sizeof section, "%s/%s", dir, kSections[i]);
    unlink(section);
  }
  setenv("OVRACAMERA_PROPERTIES", props, 1);
  setenv("OVRACAMERA_DATA_DIR", dir, 1);
  setenv("OVRACAMERA_LOGCAT", logcat, 1);
  setenv("OVRA_DEMO_STARTED", "1", 1);
  execl("/proc/self/exe", argv0, dir, (char *)NULL);
  fprintf(stderr, "ovra_demo: cannot restart: %s\n", strerror(errno));
  return 1;
}

int main(int argc, char **argv) {
  const char *data_dir = argc > 1 ? argv[1] : "ovra-demo-data";
  if (getenv("OVRA_DEMO_STARTED") == NULL) return relaunch(argv[0], data_dir);

  printf("ovra_demo: data directory %s\n", data_dir);
  cam_debug_open();
  int failures = 0;
  failures += demo_logging(data_dir) != 0;
  failures += demo_memleak(data_dir) != 0;
  failures += demo_fdleak(data_dir) != 0;
  failures += demo_camscope(data_dir) != 0;
  cam_debug_close();
  failures += demo_leak_report(data_dir) != 0;

  printf("ovra_demo: Android log lines: %s\n", getenv("OVRACAMERA_LOGCAT"));
  printf("ovra_demo: debug log file:    %s/cam_dbg_log.txt_%d\n", data_dir, (int)getpid());
  printf("ovra_demo: the unload reports of both tracers follow in those files at exit\n");
  return failures ? 1 : 0;
}
