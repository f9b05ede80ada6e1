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
// anything else goes where the C++ runtime's own forms send it: the plain
// and the aligned form to the system free, every other form to the plain or
// the aligned form as the process binds it (a host may define its own).
// Until the wrapped operator new has made a tracked block (never, for a
// host wrapped for the malloc family alone) nothing else happens.
//
// When the process binds the forms to other definitions (the host's own,
// or a sanitizer runtime's, which comes before every library), blocks
// deleted outside the host's objects would not come here: the constructor
// then leaves operator new untracked (mem_new_trackable).
#include <stdlib.h>

#include <new>

#include "memleak/cxx_release.h"
#include "memleak/tracker.h"

using namespace ovra::memleak;

namespace {

// True when p was a tracked block, now released.
inline bool released(void *p) {
  return mem_new_tracked.load(std::memory_order_relaxed) && release(p);
}

inline void to_plain(void *p) {
  if (p == nullptr || released(p)) return;
  if (mem_bound_delete == &ovra_own_delete)
    ::free(p);
  else
    mem_bound_delete(p);
}

inline void to_plain_array(void *p) {
  if (p == nullptr || released(p)) return;
  if (mem_bound_delete_array == &ovra_own_delete_array)
    to_plain(p);
  else
    mem_bound_delete_array(p);
}

inline void to_aligned(void *p, std::align_val_t a) {
  if (p == nullptr || released(p)) return;
  if (mem_bound_delete_aligned == &ovra_own_delete_aligned)
    ::free(p);
  else
    mem_bound_delete_aligned(p, a);
}

inline void to_aligned_array(void *p, std::align_val_t a) {
  if (p == nullptr || released(p)) return;
  if (mem_bound_delete_array_aligned == &ovra_own_delete_array_aligned)
    to_aligned(p, a);
  else
    mem_bound_delete_array_aligned(p, a);
}

}  // namespace

void operator delete(void *p) noexcept {
  if (p == nullptr || released(p)) return;
  ::free(p);
}
void operator delete[](void *p) noexcept { to_plain(p); }
void operator delete(void *p, size_t) noexcept { to_plain(p); }
void operator delete[](void *p, size_t) noexcept { to_plain_array(p); }
void operator delete(void *p, std::align_val_t) noexcept {
  if (p == nullptr || released(p)) return;
  ::free(p);
}
void operator delete[](void *p, std::align_val_t a) noexcept { to_aligned(p, a); }
void operator delete(void *p, size_t, std::align_val_t a) noexcept { to_aligned(p, a); }
void operator delete[](void *p, size_t, std::align_val_t a) noexcept { to_aligned_array(p, a); }
void operator delete(void *p, const std::nothrow_t &) noexcept { to_plain(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { to_plain_array(p); }
void operator delete(void *p, std::align_val_t a, const std::nothrow_t &) noexcept { to_aligned(p, a); }
void operator delete[](void *p, std::align_val_t a, const std::nothrow_t &) noexcept { to_aligned_array(p, a); }

// This library's own definitions, whatever the process binds the names to.
extern "C" {
__attribute__((alias("_ZdlPv"))) void ovra_own_delete(void *) noexcept;
__attribute__((alias("_ZdaPv"))) void ovra_own_delete_array(void *) noexcept;
__attribute__((alias("_ZdlPvm"))) void ovra_own_delete_sized(void *, size_t) noexcept;
__attribute__((alias("_ZdlPvSt11align_val_t"))) void ovra_own_delete_aligned(void *, std::align_val_t) noexcept;
__attribute__((alias("_ZdaPvSt11align_val_t"))) void ovra_own_delete_array_aligned(void *, std::align_val_t) noexcept;
}
