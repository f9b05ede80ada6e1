/* A C host linked with the full memory set by the C compiler: the set's
 * options that keep and export the operator new forms of a C++ runtime
 * find none here and must change nothing. Its one scenario, "release",
 * frees a block and keeps two for the exit report, as cxx_host.cpp does. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ovracamera_dbg/cam_memleak.h>

/* Reachable from here, so that a leak checker does not count them. */
void *volatile c_host_kept[2];

int main(int argc, char **argv) {
  if (argc != 2 || strcmp(argv[1], "release") != 0) return 2;
  enable_memleak_trace();
  free(malloc(300));
  c_host_kept[0] = malloc(200);
  c_host_kept[1] = calloc(1, 300);
  printf("kept %p %p\n", c_host_kept[0], c_host_kept[1]);
  return 0;
}
