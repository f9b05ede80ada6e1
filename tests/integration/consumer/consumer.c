/* An out-of-tree camera host: leaks one block on purpose and prints its
 * address, so the test can find that block in the leak report. */
#include <stdio.h>
#include <stdlib.h>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_memleak.h>

__attribute__((noinline)) void *consumer_leak(void) { return malloc(200); }

/* The leaked block's first frame is the call site in here (the caller of
 * the function that called malloc). Printing after the call keeps that
 * call out of tail position. */
__attribute__((noinline)) void consumer_main(void) {
  void *p = consumer_leak();
  printf("leaked %p\n", p);
}

int main(void) {
  enable_memleak_trace();
  consumer_main();
  return 0;
}
