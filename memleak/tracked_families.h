// The tracking functions of the memory calls, declared from the one list
// of wrapped calls (wrap/wrapped_calls.def): the constructor attaches each
// slot to the function named on its line.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include <new>

#include <ovracamera_dbg/cam_memleak.h>

template <class F>
using ovra_fn_type = F;

#define OVRA_TYPE(...) __VA_ARGS__
#define OVRA_CALL(family, set, name, entry, slot, tracker, type, ...) OVRA_DECL_##family(tracker, type)
#define OVRA_DECL_MEMORY(tracker, type) ovra_fn_type<OVRA_TYPE type> tracker;
#define OVRA_DECL_DESCRIPTORS(tracker, type)
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL
#undef OVRA_DECL_MEMORY
#undef OVRA_DECL_DESCRIPTORS

// The platform side of the operator new slots (tracked_families.cpp): the
// process's own operator new of the same form (the C++ runtime's or the
// host's), or where it has none, the system allocator with the new-handler
// loop.
void *forward_new(size_t size);
void *forward_new_array(size_t size);
void *forward_new_nothrow(size_t size, const std::nothrow_t &);
void *forward_new_array_nothrow(size_t size, const std::nothrow_t &);
void *forward_new_aligned(size_t size, std::align_val_t);
void *forward_new_array_aligned(size_t size, std::align_val_t);
void *forward_new_aligned_nothrow(size_t size, std::align_val_t, const std::nothrow_t &);
void *forward_new_array_aligned_nothrow(size_t size, std::align_val_t, const std::nothrow_t &);

#if defined(__BIONIC__) && defined(__LP64__)
// The 64-bit Android C library has no valloc; the platform side of its slot
// is this page-aligned allocation.
extern "C" void *valloc(size_t size);
#endif
