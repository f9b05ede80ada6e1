// How the open calls pick their mode argument, and mremap its new address,
// out of their variable arguments: the library's wrappers and tracking
// functions, and the preload's path before the library is bound.
#pragma once

#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>

// The platform's open needs the mode argument when it creates a file: with
// O_CREAT, and for an unnamed temporary file (O_TMPFILE, which includes
// O_DIRECTORY, so all its bits must be set). Otherwise the caller passed no
// mode and there is nothing to read.
inline bool open_needs_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Sets mode to the open call's argument after flags when the flags need
// one, else to 0. A macro, because va_start must run in the variadic
// function itself.
#define OVRA_OPEN_MODE(flags, mode)   \
  do {                                \
    (mode) = 0;                       \
    if (open_needs_mode(flags)) {     \
      va_list ap_;                    \
      va_start(ap_, flags);           \
      (mode) = va_arg(ap_, int);      \
      va_end(ap_);                    \
    }                                 \
  } while (0)

// Sets new_addr to mremap's argument after flags when MREMAP_FIXED asks for
// one (as the C library reads it), else to null.
#define OVRA_MREMAP_NEW_ADDR(flags, new_addr) \
  do {                                        \
    (new_addr) = nullptr;                     \
    if (((flags) & MREMAP_FIXED) != 0) {      \
      va_list ap_;                            \
      va_start(ap_, flags);                   \
      (new_addr) = va_arg(ap_, void *);       \
      va_end(ap_);                            \
    }                                         \
  } while (0)
