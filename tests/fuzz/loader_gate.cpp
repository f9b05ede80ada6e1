// Stands in for the capture's loader gate in the harnesses that reach
// print_backtrace: the module list straight from the loader, refused on
// every other call, so that the printer's path without the loader's counts
// (no symbol cache) is fuzzed as well as the cached one.
#include <link.h>

#include <atomic>

#include "backtrace/loader.h"

namespace ovra::backtrace::loader {

bool iterate(int (*cb)(struct dl_phdr_info *, size_t, void *), void *data) {
  static std::atomic<unsigned> calls{0};
  if (calls.fetch_add(1, std::memory_order_relaxed) % 2 == 1) return false;
  dl_iterate_phdr(cb, data);
  return true;
}

}  // namespace ovra::backtrace::loader
