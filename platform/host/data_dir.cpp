#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>

namespace ovra::platform {

// OVRACAMERA_DATA_DIR replaces the device's data directory on a workstation.
// It is read at every call so that a host (or a test) may change it between
// opening one file and the next.
int data_path(char *out, size_t size, const char *name) {
  const char *dir = getenv("OVRACAMERA_DATA_DIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/data/vendor/camera";
  return snprintf(out, size, "%s/%s", dir, name);
}

}  // namespace ovra::platform
