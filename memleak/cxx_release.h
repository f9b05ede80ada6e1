// The library's operator delete forms and the wrapped ones
// (cxx_release.cpp), and the forms the process binds the names to
// (tracked_families.cpp: read from another file than the definitions, so
// that they are what the dynamic linker bound).
#pragma once

#include <stddef.h>

#include <atomic>
#include <new>

namespace ovra::memleak {

// The form of operator delete the process binds each name to: the host's
// own, a sanitizer's, or this library's. Relocated by the dynamic linker
// before any code of the process runs.
struct BoundDelete {
  void (*plain)(void *) noexcept;
  void (*array)(void *) noexcept;
  void (*sized)(void *, size_t) noexcept;
  void (*array_sized)(void *, size_t) noexcept;
  void (*aligned)(void *, std::align_val_t) noexcept;
  void (*array_aligned)(void *, std::align_val_t) noexcept;
  void (*sized_aligned)(void *, size_t, std::align_val_t) noexcept;
  void (*array_sized_aligned)(void *, size_t, std::align_val_t) noexcept;
  void (*nothrow)(void *, const std::nothrow_t &) noexcept;
  void (*array_nothrow)(void *, const std::nothrow_t &) noexcept;
  void (*aligned_nothrow)(void *, std::align_val_t, const std::nothrow_t &) noexcept;
  void (*array_aligned_nothrow)(void *, std::align_val_t, const std::nothrow_t &) noexcept;
};
constexpr unsigned kDeleteForms = sizeof(BoundDelete) / sizeof(void (*)());

#pragma GCC visibility push(hidden)
extern const BoundDelete mem_bound_delete;
// Bit i set: the i-th form of BoundDelete is bound to this library's own
// definition. Set by the constructor (note_own_delete), 0 until then.
extern std::atomic<unsigned> mem_own_delete;
#pragma GCC visibility pop

// Finds which forms are bound to this library's own definitions. The
// constructor calls it once, at load.
void note_own_delete();

// Whether every form is bound to the library's own.
bool own_delete_bound();

// Finds the process's operator new of each form, which the requests that
// operator new does not track go to. The constructor calls it once, at
// load.
void bind_process_new();

}  // namespace ovra::memleak
