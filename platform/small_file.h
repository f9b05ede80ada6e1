// Reads of the small system files the library looks at once (the clock
// source, the process's status).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/system.h"

namespace ovra::platform {

// Reads the file at path into buf, up to size - 1 bytes, and terminates
// it. Returns the length read, or -1 when the file cannot be opened or read.
// The descriptor is close-on-exec from its opening, so a program that
// another thread spawns meanwhile never inherits it; a signal does not cut
// the read short, and the thread cannot be cancelled inside (the
// descriptor would be left open).
inline ssize_t read_small_file(const char *path, char *buf, size_t size) {
  NoCancel no_cancel;
  int fd;
  do fd = sys::open(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  size_t len = 0;
  bool failed = false;
  while (len + 1 < size) {
    const ssize_t n = read(fd, buf + len, size - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0 && len == 0;
      break;
    }
    len += static_cast<size_t>(n);
  }
  sys::close(fd);
  buf[len] = '\0';
  return failed ? -1 : static_cast<ssize_t>(len);
}

}  // namespace ovra::platform
