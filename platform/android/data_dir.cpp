/*
 * Builds paths under the vendor camera data directory.
 */
#include "platform/platform.h"

#include <stdio.h>

namespace ovra::platform {

int data_path(char *out, size_t size, const char *name) {
  // A result of size or more means truncation.
  return snprintf(out, size, "/data/vendor/camera/%s", name);
}

}  // namespace ovra::platform
