// The library's own operator delete, in every standard form, exported so
// that it stands before the C++ runtime's in the process (the library comes
// first in a host's link line, the runtime last).
//
// Blocks that an operator new took from the wrapped malloc (the host's own
// operator new, a C++ runtime linked into the host statically, the tracker
// behind the wrapped operator new) may be released by code outside the
// host's objects: a virtual destructor defined in a shared library (every
// stream of the C++ runtime), or a member of the runtime that grows a
// string. Such code calls the unwrapped operator delete, which must not
// hand the system allocator an address inside a block.
//
// Each form does what the C++ rules give its default: a sized form goes to
// the form without the size, an array form to the single-object form, a
// nothrow form to the plain (or aligned) one, each as the process binds it
// (a host may define some forms itself, and its own then receives the
// block). Where the chain stays in this library it ends in the plain or the
// aligned form, which release a tracked block through the tracker and give
// any other pointer to the system free, as the C++ runtime's forms do.
#include <stdlib.h>

#include <new>

#include "memleak/cxx_release.h"
#include "memleak/tracker.h"

using namespace ovra::memleak;

namespace {

// The end of a chain in this library, for the plain and the aligned form.
inline void release_or_free(void *p) {
  if (p != nullptr && !release(p)) ::free(p);
}

inline void to_plain(void *p) {
  if (mem_bound_delete == &ovra_own_delete)
    release_or_free(p);
  else
    mem_bound_delete(p);
}

inline void to_plain_array(void *p) {
  if (mem_bound_delete_array == &ovra_own_delete_array)
    to_plain(p);
  else
    mem_bound_delete_array(p);
}

inline void to_aligned(void *p, std::align_val_t a) {
  if (mem_bound_delete_aligned == &ovra_own_delete_aligned)
    release_or_free(p);
  else
    mem_bound_delete_aligned(p, a);
}

inline void to_aligned_array(void *p, std::align_val_t a) {
  if (mem_bound_delete_array_aligned == &ovra_own_delete_array_aligned)
    to_aligned(p, a);
  else
    mem_bound_delete_array_aligned(p, a);
}

}  // namespace

void operator delete(void *p) noexcept { release_or_free(p); }
void operator delete[](void *p) noexcept { to_plain(p); }
void operator delete(void *p, size_t) noexcept { to_plain(p); }
void operator delete[](void *p, size_t) noexcept { to_plain_array(p); }
void operator delete(void *p, std::align_val_t) noexcept { release_or_free(p); }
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
