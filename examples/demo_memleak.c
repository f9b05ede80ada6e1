/* Memory tracing in the example host. The host is linked with
 * -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free and main()
 * attaches the tracer through its properties (minimum 32 bytes). This part
 * leaks three blocks on purpose from named functions; the report lists them
 * newest first, each with the stack that made it, in the Android log now
 * and again at exit. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ovracamera_dbg/cam_memleak.h>

#include "demo.h"

/* Not inlined and exported (the demo links with -rdynamic), so that the
 * report's frame lines name them. Each uses its result after the call, so
 * the call is not a tail call and its frame stays on the stack. */
__attribute__((noinline)) void *demo_alloc_frame_buffer(size_t size) {
  unsigned char *p = malloc(size);
  if (p != NULL) memset(p, 0x80, size);
  return p;
}

__attribute__((noinline)) char *demo_copy_metadata(const char *text) {
  const size_t n = strlen(text) + 1;
  char *copy = calloc(n < 48 ? 48 : n, 1);
  if (copy != NULL) memcpy(copy, text, n);
  return copy;
}

__attribute__((noinline)) void *demo_grow_table(void *table, size_t entries) {
  void *grown = realloc(table, entries * sizeof(long));
  if (grown == NULL) free(table);
  return grown;
}

/* Forgets its frame buffer and metadata copy: two leaks. */
__attribute__((noinline)) int demo_start_stream(void) {
  void *frame = demo_alloc_frame_buffer(4096);
  char *meta = demo_copy_metadata("sensor=imx0 mode=4k30");
  return frame != NULL && meta != NULL;
}

int demo_memleak(const char *data_dir) {
  (void)data_dir;
  enable_memleak_trace();

  void *scratch = malloc(512); /* freed: not reported */
  free(scratch);
  char *small = malloc(8); /* below the minimum: never traced */
  free(small);

  const int ok = demo_start_stream();
  void *table = demo_grow_table(NULL, 16);
  table = demo_grow_table(table, 64); /* leaked at its new size */

  /* disable_memleak_trace(int) has C++ linkage; C code writes the switch. */
  mem_trace_en = 0;
  printf("demo_memleak: leaked 3 blocks on purpose (4096 + 48 + %zu bytes)\n", 64 * sizeof(long));
  printf("demo_memleak: the leak report with their stacks is in the Android log (%s)\n",
         getenv("OVRACAMERA_LOGCAT") ? getenv("OVRACAMERA_LOGCAT") : "stderr");
  print_allocated_memory();
  return ok && table != NULL ? 0 : 1;
}
