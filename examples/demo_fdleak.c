#include "demo.h"

int demo_fdleak(const char *data_dir) {
  (void)data_dir;
  return 0;
}
