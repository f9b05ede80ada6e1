// The library's own operator delete, in every standard form, exported so
// that it stands before the C++ runtime's in the process (the library comes
// first in a host's link line, the runtime last).
//
// A host's objects wrapped for operator new make tracked blocks that code
// outside them may release: a virtual destructor defined in a shared
// library (every stream of the C++ runtime), or a member of the runtime
// that grows a string it did not make. Such code calls the unwrapped
// operator delete, which would hand the system allocator an address inside
// a block. Here a tracked block is released through the tracker, and
// anything else goes to the system free, which is what the runtime's own
// operator delete does. Until the wrapped operator new has made a tracked
// block (never, for a host wrapped for the malloc family alone) it is the
// system free and nothing else.
//
// When the process binds operator delete to another definition (the host's
// own, or a sanitizer runtime's, which comes before every library), blocks
// deleted outside the host's objects would not come here: the constructor
// then leaves operator new untracked (mem_new_trackable). A host that defines its own operator delete keeps
// it: the host's definition comes first.
#include <stdlib.h>

#include <new>

#include "memleak/tracker.h"

using namespace ovra::memleak;

namespace {

inline void release_any(void *p) {
  if (p == nullptr) return;
  if (mem_new_tracked.load(std::memory_order_relaxed) && !mem_in_report && release(p)) return;
  ::free(p);
}

}  // namespace

void operator delete(void *p) noexcept { release_any(p); }
// This library's own operator delete, whatever the process binds the name to.
extern "C" __attribute__((visibility("hidden"), alias("_ZdlPv"))) void ovra_own_operator_delete(void *p) noexcept;
void operator delete[](void *p) noexcept { release_any(p); }
void operator delete(void *p, size_t) noexcept { release_any(p); }
void operator delete[](void *p, size_t) noexcept { release_any(p); }
void operator delete(void *p, std::align_val_t) noexcept { release_any(p); }
void operator delete[](void *p, std::align_val_t) noexcept { release_any(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { release_any(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { release_any(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release_any(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release_any(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { release_any(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { release_any(p); }
