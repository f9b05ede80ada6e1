/* An out-of-tree camera host: leaks one block on purpose and prints its
 * address, so the test can find that block in the leak report. */
#include <stdio.h>
#include <stdlib.h>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_memleak.h>

/* The leaked block's first frame is the call site in consumer_main, the
 * caller of the function that called malloc. The empty asm statements keep
 * both calls out of tail position, so neither frame is replaced. */
__attribute__((noinline)) void *consumer_leak(void) {
  void *p = malloc(200);
  __asm__ volatile("" ::: "memory");
  return p;
}

__attribute__((noinline)) void consumer_main(void) {
  void *p = consumer_leak();
  printf("leaked %p\n", p);
}

int main(void) {
  enable_memleak_trace();
  consumer_main();
  return 0;
}
