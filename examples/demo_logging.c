#include "demo.h"

int demo_logging(const char *data_dir) {
  (void)data_dir;
  return 0;
}
