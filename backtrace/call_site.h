#pragma once

#include <stdint.h>
#include <string.h>

namespace ovra::backtrace {

// The address of the call instruction that a return address follows. The
// 16-bit Thumb "blx <register>" (0x4780..0x47FF) is two bytes long; every
// other call is taken as four. A zero address stays zero.
inline uint64_t call_site(uint64_t ip) {
  if (ip == 0) return 0;
  uint16_t half;
  memcpy(&half, reinterpret_cast<const void *>(ip - 2), sizeof half);
  return (half >> 7) == 0x8F ? ip - 2 : ip - 4;
}

}  // namespace ovra::backtrace
