// The system functions for test programs that compile some of the
// library's sources into themselves: the C library's, as a linked host's
// library calls them, for what those sources call (platform/system.h).
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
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
  // Every descriptor call of the list, as the list names its platform
  // function.
#define OVRA_CALL(family, set, name, entry, slot, tracker, type, platform, ...) \
  OVRA_TEST_SYSTEM_##family(name, type, platform)
#define OVRA_TEST_SYSTEM_DESCRIPTORS(name, type, platform) \
  s.name = static_cast<system_fn<OVRA_SYSTEM_TYPE type>>(&platform);
#define OVRA_TEST_SYSTEM_MEMORY(name, type, platform)
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL
  s.getline = &::getline;
  s.getdelim = &::getdelim;
  return s;
}();
bool whole_process = false;
constinit thread_local unsigned own_work_depth = 0;
CodeRange own_code[2] = {};

}  // namespace ovra::platform
