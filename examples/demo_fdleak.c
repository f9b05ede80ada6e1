/* Descriptor-leak tracing in a host: this program is linked with
 *   -Wl,--wrap=open,--wrap=pipe,--wrap=socket,--wrap=mmap,--wrap=close
 * (plus open64, __open_2, __open64_2, mmap64), so its own descriptor calls
 * pass through the tracer. It leaks a file descriptor and a pipe on
 * purpose, switches tracing off, and shows the report that follows. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ovracamera_dbg/cam_fdleak.h>

#include "demo.h"

/* The functions below stand for separate parts of a camera host; they are
 * kept out of line so that the report names each of them. */
#define DEMO_PART __attribute__((noinline))

/* Forgets to close what it opens. */
DEMO_PART int demo_open_settings(const char *data_dir) {
  char path[4096];
  snprintf(path, sizeof path, "%s/fdleak-demo-settings.txt", data_dir);
  return open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

/* Forgets both ends of its pipe. */
DEMO_PART int demo_start_worker_channel(int fds[2]) {
  if (pipe(fds) != 0) return -1;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}

/* Tidy code: everything it makes, it closes, so none of it is reported. */
DEMO_PART int demo_probe_devices(void) {
  const int fd = open("/dev/null", O_RDONLY);
  const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0 || sock < 0) return -1;
  close(sock);
  close(fd);
  return 0;
}

/* Copies to standard output the tracer's lines that the Android log
 * received after offset. */
static void show_report(const char *logcat, long offset) {
  FILE *f = logcat ? fopen(logcat, "r") : NULL;
  if (f == NULL) return;
  fseek(f, offset, SEEK_SET);
  char line[4096];
  while (fgets(line, sizeof line, f) != NULL) {
    if (strstr(line, "mct_degug_dump_fdleak_trace:") || strstr(line, "fdleak_dump_list:") ||
        strstr(line, "print_backtrace:"))
      fputs(line, stdout);
  }
  fclose(f);
}

static long file_size(const char *path) {
  FILE *f = path ? fopen(path, "r") : NULL;
  if (f == NULL) return 0;
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fclose(f);
  return size;
}

int demo_fdleak(const char *data_dir) {
  mct_degug_enable_fdleak_trace();

  const int settings = demo_open_settings(data_dir);
  int channel[2] = {-1, -1};
  const int piped = demo_start_worker_channel(channel);
  const int probed = demo_probe_devices();

  const char *logcat = getenv("OVRACAMERA_LOGCAT");
  const long mark = file_size(logcat);
  /* Switches tracing off and reports what is still open: the pipe's write
   * end, its read end, then the settings file (newest first), each with
   * the stack that created it. */
  mct_degug_dump_fdleak_trace();
  printf("fdleak: left fd %d and pipe %d/%d open on purpose; the report:\n", settings, channel[0], channel[1]);
  show_report(logcat, mark);

  /* Closed after the switch-off, these go straight to the platform. Their
   * records stay listed; a later report prints them again once new records
   * make the count non-zero. */
  if (settings >= 0) close(settings);
  if (piped == 0) {
    close(channel[0]);
    close(channel[1]);
  }
  return settings >= 0 && piped == 0 && probed == 0 ? 0 : 1;
}
