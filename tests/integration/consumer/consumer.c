/* An out-of-tree camera host: leaks one block on purpose and prints its
 * address, so the test can find that block in the leak report. */
#include <stdio.h>
#include <stdlib.h>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_memleak.h>

__attribute__((noinline)) void *consumer_leak(void) {
  void *p = malloc(200);
  printf("leaked %p\n", p);
  return p;
}

__attribute__((noinline)) void consumer_main(void) {
  void *keep = consumer_leak();
  (void)keep;
}

int main(void) {
  enable_memleak_trace();
  consumer_main();
  return 0;
}
