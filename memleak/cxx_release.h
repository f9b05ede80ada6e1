// The library's operator delete forms (cxx_release.cpp) and the forms the
// process binds the names to (tracked_families.cpp: read from another file
// than the definitions, so that they are what the dynamic linker bound).
#pragma once

#include <stddef.h>

#include <new>

#pragma GCC visibility push(hidden)
extern "C" {
void ovra_own_delete(void *) noexcept;
void ovra_own_delete_array(void *) noexcept;
void ovra_own_delete_sized(void *, size_t) noexcept;
void ovra_own_delete_aligned(void *, std::align_val_t) noexcept;
void ovra_own_delete_array_aligned(void *, std::align_val_t) noexcept;

// Relocated by the dynamic linker before any code of the process runs.
extern void (*const mem_bound_delete)(void *) noexcept;
extern void (*const mem_bound_delete_array)(void *) noexcept;
extern void (*const mem_bound_delete_sized)(void *, size_t) noexcept;
extern void (*const mem_bound_delete_aligned)(void *, std::align_val_t) noexcept;
extern void (*const mem_bound_delete_array_aligned)(void *, std::align_val_t) noexcept;
}
#pragma GCC visibility pop

namespace ovra::memleak {
// Whether every form the library checks is bound to the library's own.
bool own_delete_bound();

// Finds the process's operator new of each form, which the requests that
// operator new does not track go to. The constructor calls it once, at
// load.
void bind_process_new();
}  // namespace ovra::memleak
