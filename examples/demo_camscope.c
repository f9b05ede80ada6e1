#include "demo.h"

int demo_camscope(const char *data_dir) {
  (void)data_dir;
  return 0;
}
