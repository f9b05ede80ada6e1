// The library's own operator delete, in every standard form, exported so
// that it stands before the C++ runtime's in the process (the library comes
// first in a host's link line, the runtime last), and the tracking
// functions of the wrapped forms.
//
// Blocks that an operator new took from the wrapped malloc (the host's own
// operator new, a C++ runtime linked into the host statically, the tracker
// behind the wrapped operator new) may be released by code outside the
// host's objects: a virtual destructor defined in a shared library (every
// stream of the C++ runtime), or a member of the runtime that grows a
// string. Such code calls the unwrapped operator delete, which must not
// hand the system allocator an address inside a block.
//
// Each of the library's forms runs what the C++ rules give its default: a
// sized form goes to the form without the size, an array form to the
// single-object form, a nothrow form to the plain (or aligned) one, each as
// the process binds it (a host may define some forms itself, and its own
// then receives the block). Where the chain stays in this library it ends
// in the plain or the aligned form, which release a tracked block through
// the tracker and give any other pointer to the system free, as the C++
// runtime's forms do. A wrapped form (the host's own call) goes to the form
// of its name as the process binds it: the host's, or the library's, whose
// default then runs inline.
//
// The library's own definitions never look at the binding of their own
// name: a host built without position independence may bind a name to an
// address of its own that leads back here, and the chain must end.
#include <dlfcn.h>
#include <stdlib.h>

#include <new>

#include "memleak/cxx_release.h"
#include "memleak/tracked_families.h"
#include "memleak/tracker.h"
#include "platform/system.h"

using namespace ovra::memleak;
using std::align_val_t;
using std::nothrow_t;

namespace ovra::memleak {
constinit std::atomic<unsigned> mem_own_delete{0};
}  // namespace ovra::memleak

namespace {

// Bit numbers of mem_own_delete, in the order of BoundDelete's fields.
enum Form : unsigned {
  kPlain,
  kArray,
  kSized,
  kArraySized,
  kAligned,
  kArrayAligned,
  kSizedAligned,
  kArraySizedAligned,
  kNothrow,
  kArrayNothrow,
  kAlignedNothrow,
  kArrayAlignedNothrow,
};
static_assert(kArrayAlignedNothrow + 1 == kDeleteForms);

inline bool own(Form f) { return (mem_own_delete.load(std::memory_order_relaxed) >> f) & 1u; }

// The end of a chain in this library, for the plain and the aligned form.
// Detached, no block is tracked: the C++ runtime's own forms are all that
// is left to do, without the registry's look-up. One copy, that every form
// reaches with a jump.
[[gnu::noinline]] void release_or_free(void *p) {
  if (p != nullptr && !(mem_attached.load(std::memory_order_relaxed) && release(p))) ovra::sys::free(p);
}

// The forms a default forwards to, as the process binds them.
inline void bound_plain(void *p) {
  if (own(kPlain))
    release_or_free(p);
  else
    mem_bound_delete.plain(p);
}
inline void bound_array(void *p) {
  if (own(kArray))
    bound_plain(p);
  else
    mem_bound_delete.array(p);
}
inline void bound_aligned(void *p, align_val_t a) {
  if (own(kAligned))
    release_or_free(p);
  else
    mem_bound_delete.aligned(p, a);
}
inline void bound_array_aligned(void *p, align_val_t a) {
  if (own(kArrayAligned))
    bound_aligned(p, a);
  else
    mem_bound_delete.array_aligned(p, a);
}

}  // namespace

// Each form: the library's definition, which runs the default, and the
// wrapped form, which goes to the definition the process binds.
#define OVRA_FORM(form, field, op, tracker, params, args, ...) \
  void op params noexcept { __VA_ARGS__; }                     \
  void tracker params {                                        \
    if (own(form)) {                                           \
      __VA_ARGS__;                                             \
    } else {                                                   \
      mem_bound_delete.field args;                             \
    }                                                          \
  }
#define OVRA_UNUSED [[maybe_unused]]
OVRA_FORM(kPlain, plain, operator delete, tracked_delete, (void *p), (p), release_or_free(p))
OVRA_FORM(kArray, array, operator delete[], tracked_delete_array, (void *p), (p), bound_plain(p))
OVRA_FORM(kSized, sized, operator delete, tracked_delete_sized, (void *p, OVRA_UNUSED size_t n), (p, n),
          bound_plain(p))
OVRA_FORM(kArraySized, array_sized, operator delete[], tracked_delete_array_sized, (void *p, OVRA_UNUSED size_t n),
          (p, n), bound_array(p))
OVRA_FORM(kAligned, aligned, operator delete, tracked_delete_aligned, (void *p, OVRA_UNUSED align_val_t a), (p, a),
          release_or_free(p))
OVRA_FORM(kArrayAligned, array_aligned, operator delete[], tracked_delete_array_aligned, (void *p, align_val_t a),
          (p, a), bound_aligned(p, a))
OVRA_FORM(kSizedAligned, sized_aligned, operator delete, tracked_delete_sized_aligned,
          (void *p, OVRA_UNUSED size_t n, align_val_t a), (p, n, a), bound_aligned(p, a))
OVRA_FORM(kArraySizedAligned, array_sized_aligned, operator delete[], tracked_delete_array_sized_aligned,
          (void *p, OVRA_UNUSED size_t n, align_val_t a), (p, n, a), bound_array_aligned(p, a))
OVRA_FORM(kNothrow, nothrow, operator delete, tracked_delete_nothrow, (void *p, OVRA_UNUSED const nothrow_t &t),
          (p, t), bound_plain(p))
OVRA_FORM(kArrayNothrow, array_nothrow, operator delete[], tracked_delete_array_nothrow,
          (void *p, OVRA_UNUSED const nothrow_t &t), (p, t), bound_array(p))
OVRA_FORM(kAlignedNothrow, aligned_nothrow, operator delete, tracked_delete_aligned_nothrow,
          (void *p, align_val_t a, OVRA_UNUSED const nothrow_t &t), (p, a, t), bound_aligned(p, a))
OVRA_FORM(kArrayAlignedNothrow, array_aligned_nothrow, operator delete[], tracked_delete_array_aligned_nothrow,
          (void *p, align_val_t a, OVRA_UNUSED const nothrow_t &t), (p, a, t), bound_array_aligned(p, a))
#undef OVRA_UNUSED
#undef OVRA_FORM

namespace {

// Whether f is defined in the module that holds self, or by the preload,
// whose forms lead to the library's wrapped ones.
template <class F>
bool in_module_of(const Dl_info &self, F f) {
  Dl_info info{};
  if (ovra::platform::in_preload(reinterpret_cast<const void *>(f))) return true;
  return dladdr(reinterpret_cast<void *>(f), &info) != 0 && info.dli_fbase == self.dli_fbase;
}

}  // namespace

void ovra::memleak::note_own_delete() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void *>(&note_own_delete), &self) == 0) return;
  const BoundDelete &b = mem_bound_delete;
  const bool own[kDeleteForms] = {
      in_module_of(self, b.plain),           in_module_of(self, b.array),
      in_module_of(self, b.sized),           in_module_of(self, b.array_sized),
      in_module_of(self, b.aligned),         in_module_of(self, b.array_aligned),
      in_module_of(self, b.sized_aligned),   in_module_of(self, b.array_sized_aligned),
      in_module_of(self, b.nothrow),         in_module_of(self, b.array_nothrow),
      in_module_of(self, b.aligned_nothrow), in_module_of(self, b.array_aligned_nothrow),
  };
  // In a process traced whole, a form whose name the process binds to the
  // preload leads to the library's wrapped form, whatever address the
  // program holds for it (its own stub, built without position
  // independence).
  static const char *const kNames[kDeleteForms] = {
      "_ZdlPv", "_ZdaPv", "_ZdlPvm", "_ZdaPvm", "_ZdlPvSt11align_val_t", "_ZdaPvSt11align_val_t",
      "_ZdlPvmSt11align_val_t", "_ZdaPvmSt11align_val_t", "_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t",
      "_ZdlPvSt11align_val_tRKSt9nothrow_t", "_ZdaPvSt11align_val_tRKSt9nothrow_t"};
  unsigned bits = 0;
  for (unsigned i = 0; i < kDeleteForms; ++i)
    bits |= static_cast<unsigned>(own[i] || (ovra::platform::whole_process && ovra::platform::binds_to_preload(kNames[i])))
            << i;
  mem_own_delete.store(bits, std::memory_order_relaxed);
}

bool ovra::memleak::own_delete_bound() {
  return mem_own_delete.load(std::memory_order_relaxed) == (1u << kDeleteForms) - 1;
}
