/* A host that leaks from known call sites, for the leak_report tests. It is
 * linked with the allocation and descriptor wrappers, and the test starts it
 * with the tracer attached (a properties file) and the Android log going to
 * a file (OVRACAMERA_LOGCAT).
 *
 * Two rounds from one call site each, with a report on request after each:
 *   round 0: site A leaks 5 blocks of 1000 bytes, site B 3 blocks of 200;
 *   round 1: site A 2 more blocks, site C one block realloc'd to 4000.
 * Then descriptors: site D opens /dev/null twice, site E makes a pipe; the
 * switch-off dumps them. The unload report follows at exit.
 *
 * Standard output names the source line of every site ("site A 57"; site G
 * is the line inside the inlined helper of site C) and the descriptors
 * ("fd D 5").
 *
 * Started with the argument "dumps" it instead reports descriptors twice in a
 * row with fdleak_dump_list (site D twice, then site E's pipe), and then
 * prints a stack of its own with print_backtrace.
 *
 * Started with "plugin PATH" it loads the plugin at PATH, has it leak 3000
 * bytes, requests a report, unloads the plugin and requests another. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <ovracamera_dbg/cam_backtrace.h>
#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_fdleak.h>
#include <ovracamera_dbg/cam_memleak.h>

static int lines[7];
static void *volatile sink;

__attribute__((noinline)) void *leak_a(size_t n) {
  void *p = malloc(n);
  sink = p;
  return p;
}

__attribute__((noinline)) void *leak_b(size_t n) {
  void *p = calloc(1, n);
  sink = p;
  return p;
}

__attribute__((noinline)) void *leak_c(size_t n) {
  void *p = realloc(NULL, 64);
  p = realloc(p, n);
  sink = p;
  return p;
}

__attribute__((noinline)) int open_d(void) {
  const int fd = open("/dev/null", O_RDONLY);
  sink = &lines[0];
  return fd;
}

__attribute__((noinline)) int pipe_e(int *fds) {
  const int r = pipe(fds);
  sink = &lines[1];
  return r;
}

/* Static: the report's symbol column shows (null) for it. The counts are
 * read through volatile so that no loop is unrolled into several call
 * sites, and the build keeps every call a call (no sibling calls). */
static volatile int counts[2][3] = {{5, 3, 0}, {2, 0, 1}};
static volatile int rounds = 2, opens = 2;

/* Inlined into leak_round: site C's frame #00 has two source levels. */
static inline __attribute__((always_inline)) void grow_table(size_t n) {
  lines[2] = __LINE__; leak_c(n);
  sink = NULL;
}

static __attribute__((noinline)) void leak_round(int round) {
  for (int i = 0; i < counts[round][0]; ++i) {
    lines[0] = __LINE__; leak_a(1000);
  }
  for (int i = 0; i < counts[round][1]; ++i) {
    lines[1] = __LINE__; leak_b(200);
  }
  for (int i = 0; i < counts[round][2]; ++i) {
    lines[3] = __LINE__; grow_table(4000);
  }
}

/* Waits until the log file holds a line with text from this process: the
 * report thread logs its block lines while it holds the tracer's lock, so
 * once one is there, later allocations wait for the report to end. */
static int wait_for(const char *text) {
  const char *path = getenv("OVRACAMERA_LOGCAT");
  char pid[32];
  snprintf(pid, sizeof pid, " %d ", (int)getpid());
  for (int tries = 0; tries < 2000; ++tries) {
    FILE *f = path ? fopen(path, "r") : NULL;
    if (f != NULL) {
      char line[4096];
      int found = 0;
      while (!found && fgets(line, sizeof line, f) != NULL) found = strstr(line, pid) && strstr(line, text);
      fclose(f);
      if (found) return 0;
    }
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  fprintf(stderr, "leak_host: no '%s' in the log\n", text);
  return -1;
}

static void post(unsigned char request) {
  pthread_mutex_lock(&server_memleak_mut);
  server_memleak_event = request;
  pthread_cond_signal(&server_memleak_con);
  pthread_mutex_unlock(&server_memleak_mut);
}

static int dumps(void) {
  cam_debug_open();
  mct_degug_enable_fdleak_trace();
  int d[2], fds[2];
  for (int i = 0; i < opens; ++i) {
    lines[5] = __LINE__; d[i] = open_d();
  }
  fdleak_dump_list();
  lines[6] = __LINE__; pipe_e(fds);
  fdleak_dump_list();
  uint64_t frames[CAM_BT_MAX_FRAMES];
  const int n = ovracamera_stacktrace(frames, CAM_BT_MAX_FRAMES);
  lib_map_t *map = lib_map_create(getpid());
  print_backtrace(map, frames, n);
  lib_map_destroy(map);
  printf("fd D %d\nfd D %d\nfd E %d\nfd E %d\n", d[0], d[1], fds[0], fds[1]);
  printf("pid %d\n", (int)getpid());
  fflush(stdout);
  return 0;
}

static int plugin(const char *path) {
  cam_debug_open();
  pthread_t reporter;
  if (pthread_create(&reporter, NULL, (void *(*)(void *))server_memleak_thread, NULL) != 0) return 1;
  if (wait_for("CAM_memleak thread started") != 0) return 1;
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  void *(*leak)(size_t) = h ? (void *(*)(size_t))dlsym(h, "plugin_leak") : NULL;
  if (leak == NULL) {
    fprintf(stderr, "leak_host: cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  enable_memleak_trace();
  leak(3000);
  post(MEMLEAK_EVENT_PRINT);
  if (wait_for("module history: 1 run-time modules, 0 unloaded") != 0) return 1;
  dlclose(h);
  post(MEMLEAK_EVENT_PRINT);
  if (wait_for("module history: 1 run-time modules, 1 unloaded") != 0) return 1;
  post(MEMLEAK_EVENT_EXIT);
  pthread_join(reporter, NULL);
  printf("pid %d\n", (int)getpid());
  fflush(stdout);
  return 0;
}

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "dumps") == 0) return dumps();
  if (argc > 2 && strcmp(argv[1], "plugin") == 0) return plugin(argv[2]);
  cam_debug_open();
  pthread_t reporter;
  if (pthread_create(&reporter, NULL, (void *(*)(void *))server_memleak_thread, NULL) != 0) return 1;
  if (wait_for("CAM_memleak thread started") != 0) return 1;
  static const char *const kReported[] = {"5 ALLOCATED MEMORY", "10 ALLOCATED MEMORY"};
  for (int round = 0; round < rounds; ++round) {
    enable_memleak_trace();
    leak_round(round);
    post(MEMLEAK_EVENT_PRINT);
    if (wait_for(kReported[round]) != 0) return 1;
  }
  post(MEMLEAK_EVENT_EXIT);
  pthread_join(reporter, NULL);

  mct_degug_enable_fdleak_trace();
  int fds[2], d[2];
  for (int i = 0; i < opens; ++i) {
    lines[5] = __LINE__; d[i] = open_d();
  }
  lines[6] = __LINE__; pipe_e(fds);
  mct_degug_dump_fdleak_trace();

  printf("site A %d\nsite B %d\nsite C %d\nsite G %d\nsite D %d\nsite E %d\n", lines[0], lines[1], lines[3], lines[2],
         lines[5], lines[6]);
  printf("fd D %d\nfd D %d\nfd E %d\nfd E %d\n", d[0], d[1], fds[0], fds[1]);
  printf("pid %d\n", (int)getpid());
  fflush(stdout);
  /* The log file is left open: the library writes it out at exit, after the
   * unload report. */
  return 0;
}
