/* A program that knows nothing of the library: it is not linked with it
 * and includes none of its headers. The demo runs it under ovra-trace,
 * which traces its allocations and descriptors from its start and prints
 * what it left when it ends: the copy of its name, the table of
 * readings and the file it keeps open.
 *
 *   ovra-trace -- ovra_demo_plain
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Exported (the program is linked with -rdynamic), kept out of line and
 * built without sibling calls, so that the report names them from the
 * symbol table alone: the demo's leak_report may read no debug information
 * (it is built without libdw when that is not installed). */
__attribute__((noinline)) char *keep_name(const char *name) { return strdup(name); }

__attribute__((noinline)) double *make_readings(int n) {
  double *r = calloc((size_t)n, sizeof *r);
  for (int i = 0; r != NULL && i < n; ++i) r[i] = i * 0.5;
  return r;
}

int main(void) {
  char *name = keep_name("ovra_demo_plain");
  double *readings = make_readings(64);
  int scratch = open("/dev/null", O_RDONLY);
  char *line = malloc(256);
  if (line != NULL) {
    snprintf(line, 256, "%s: %d readings, last %.1f", name, 64, readings ? readings[63] : 0.0);
    puts(line);
    free(line);
  }
  (void)scratch; /* left open on purpose, as are name and readings */
  return 0;
}
