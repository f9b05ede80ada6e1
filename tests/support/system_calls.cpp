// The system functions for test programs that compile some of the
// library's sources into themselves: the C library's, as a linked host's
// library calls them, for what those sources call (platform/system.h).
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/system.h"

namespace ovra::platform {

SystemCalls system_calls = [] {
  SystemCalls s{};
  s.malloc = &::malloc;
  s.calloc = &::calloc;
  s.realloc = &::realloc;
  s.free = &::free;
  s.posix_memalign = &::posix_memalign;
  s.aligned_alloc = &::aligned_alloc;
  s.memalign = &::memalign;
  s.valloc = &::valloc;
  s.malloc_usable_size = &::malloc_usable_size;
  s.open = &::open;
  s.close = &::close;
  s.pipe2 = &::pipe2;
  s.mmap = &::mmap;
  s.munmap = &::munmap;
  s.fopen = &::fopen;
  s.fclose = &::fclose;
  s.getline = &::getline;
  s.getdelim = &::getdelim;
  return s;
}();
bool whole_process = false;
constinit thread_local unsigned own_work_depth = 0;
CodeRange own_code[2] = {};

}  // namespace ovra::platform
