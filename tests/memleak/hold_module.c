/* A module whose constructor calls back into the test program while the
 * dynamic loader holds its lock, so that a test can keep dladdr (and so a
 * leak report in the middle of its frame lines) waiting for as long as it
 * needs. */
#include <dlfcn.h>

__attribute__((constructor)) static void hold_loader(void) {
  void (*hold)(void) = (void (*)(void))dlsym(RTLD_DEFAULT, "memleak_test_hold");
  if (hold != 0) hold();
}
