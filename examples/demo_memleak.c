#include "demo.h"

int demo_memleak(const char *data_dir) {
  (void)data_dir;
  return 0;
}
