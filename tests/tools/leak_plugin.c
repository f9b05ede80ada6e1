/* A plugin that leaks, for the leak_report test of modules unloaded before a
 * report: the host loads it, has it allocate, and unloads it. It is linked
 * with the allocation wrappers, as a camera plugin is. */
#include <stdlib.h>

void *volatile plugin_sink;

/* The tracer's stack starts in the caller of the function that calls
 * malloc: plugin_leak's call of plugin_alloc. */
__attribute__((noinline)) static void *plugin_alloc(size_t n) {
  void *p = malloc(n);
  plugin_sink = p;
  return p;
}

__attribute__((noinline)) void *plugin_leak(size_t n) {
  void *p = plugin_alloc(n);
  plugin_sink = NULL;
  return p;
}
