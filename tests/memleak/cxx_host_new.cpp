// The host's own operator new and delete, in a file of their own, as a
// host defines them: none, operator new alone on malloc (OVRA_HOST_OWN_NEW),
// or counting replacements of some forms (OVRA_HOST_COUNTING): the plain
// and the aligned operator new, and the plain, sized and aligned operator
// delete. The forms the host leaves out are the C++ runtime's, or the
// library's where it exports them.
#include <stdlib.h>

#include <new>

#include "tests/memleak/cxx_host.h"

HostCounts host_counts;

#if defined(OVRA_HOST_OWN_NEW) || defined(OVRA_HOST_COUNTING)
void *operator new(size_t n) {
#ifdef OVRA_HOST_COUNTING
  ++host_counts.new_plain;
#endif
  // The new-handler loop, as the C++ runtime's operator new runs it.
  for (;;) {
    if (void *p = malloc(n != 0 ? n : 1)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
#endif

#ifdef OVRA_HOST_COUNTING
void *operator new(size_t n, std::align_val_t a) {
  ++host_counts.new_aligned;
  const size_t align = static_cast<size_t>(a);
  void *p = nullptr;
  if (posix_memalign(&p, align < sizeof(void *) ? sizeof(void *) : align, n != 0 ? n : 1) != 0) throw std::bad_alloc();
  return p;
}
void operator delete(void *p) noexcept {
  ++host_counts.del;
  free(p);
}
void operator delete(void *p, size_t) noexcept {
  ++host_counts.del_sized;
  free(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
  ++host_counts.del_aligned;
  free(p);
}
#endif
