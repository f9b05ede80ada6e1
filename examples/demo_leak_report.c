/* The example host looks at its own leaks: leak_report reads the Android log
 * written so far (the memory report and the descriptor dump of the demos),
 * prints the memory report grouped by stack, with functions and source lines,
 * and writes the flame-graph page next to the log. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "demo.h"

#ifdef OVRA_LEAK_REPORT
static int run_tool(char *const args[]) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    /* The tool is a program of its own, not a traced camera process. */
    unsetenv("OVRACAMERA_PROPERTIES");
    execv(OVRA_LEAK_REPORT, args);
    fprintf(stderr, "ovra_demo: cannot run %s: %s\n", OVRA_LEAK_REPORT, strerror(errno));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

int demo_leak_report(const char *data_dir) {
#ifdef OVRA_LEAK_REPORT
  const char *logcat = getenv("OVRACAMERA_LOGCAT");
  if (logcat == NULL) return 1;
  char pid[32], page[PATH_MAX];
  snprintf(pid, sizeof pid, "%d", (int)getpid());
  snprintf(page, sizeof page, "%s/leak_report.html", data_dir);
  char *text[] = {"leak_report", "--pid", pid, "--kind", "memory", (char *)logcat, NULL};
  char *html[] = {"leak_report", "--pid", pid, "--format", "html", "--output", page, (char *)logcat, NULL};
  printf("ovra_demo: the memory report, grouped by stack (leak_report --pid %s --kind memory %s):\n", pid, logcat);
  if (run_tool(text) != 0 || run_tool(html) != 0) {
    fprintf(stderr, "ovra_demo: leak_report failed on %s\n", logcat);
    return 1;
  }
  printf("ovra_demo: flame graphs of both reports: %s\n", page);
#else
  (void)data_dir;
  printf("ovra_demo: built without leak_report; group the reports with it later\n");
#endif
  return 0;
}
