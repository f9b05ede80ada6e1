// The system functions the library calls (system.h): as the process binds
// them, or, in a process started with the preload, the definitions that
// follow the preload's.
#include "platform/system.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <type_traits>

#include "preload/handoff.h"

// The bounds of the slot binders' section, as the linker gives them (null
// where no file lists one).
extern "C" {
extern const ovra::platform::SlotBinder __start_ovra_slot_binders[] __attribute__((weak, visibility("hidden")));
extern const ovra::platform::SlotBinder __stop_ovra_slot_binders[] __attribute__((weak, visibility("hidden")));
}

namespace ovra::platform {

namespace {

// The operator new lines name the memory tracer's own forwarders as their
// platform side: those members stay empty here, the tracer's slots keep its
// forwarders, and only the preload's binding fills them.
constexpr std::nullptr_t forward_new = nullptr, forward_new_array = nullptr, forward_new_nothrow = nullptr,
                         forward_new_array_nothrow = nullptr, forward_new_aligned = nullptr,
                         forward_new_array_aligned = nullptr, forward_new_aligned_nothrow = nullptr,
                         forward_new_array_aligned_nothrow = nullptr;

template <class F>
constexpr F *member(F *fn) {
  return fn;
}
template <class F>
constexpr F *member(std::nullptr_t) {
  return nullptr;
}

}  // namespace

// Each member holds what a call by name reaches: for a linked host that is
// the process's binding, whatever the process binds it to (another
// allocator, a sanitizer's), and the library never changes it.
constinit SystemCalls system_calls = {
#define OVRA_CALL(family, set, name, entry, slot, tracker, type, platform, ...) \
  member<OVRA_SYSTEM_TYPE type>(platform),
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL
};

extern "C" void *ovra_system_vfork() { return reinterpret_cast<void *>(system_calls.vfork); }

constinit bool whole_process = false;
constinit thread_local unsigned own_work_depth __attribute__((tls_model("initial-exec"))) = 0;
constinit CodeRange own_code[2] = {};

namespace {

// The preload's side of the hand-over, found by name; null without it.
constinit const PreloadHandoff *g_preload = nullptr;

// The executable segments of the module that holds addr.
struct RangeSearch {
  uintptr_t addr;
  CodeRange found;
};

int find_code(dl_phdr_info *info, size_t, void *data) {
  auto *s = static_cast<RangeSearch *>(data);
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t end = begin + ph.p_memsz;
    if (s->addr >= begin && s->addr < end) holds = true;
    if ((ph.p_flags & PF_X) == 0) continue;
    if (begin < lo) lo = begin;
    if (end > hi) hi = end;
  }
  if (!holds || lo >= hi) return 0;
  s->found = {lo, hi};
  return 1;
}

CodeRange code_of(const void *addr) {
  RangeSearch s{reinterpret_cast<uintptr_t>(addr), {0, 0}};
  dl_iterate_phdr(find_code, &s);
  return s.found;
}

// The link name of a platform column: "::open" names open; a C++ operator
// is looked up by the line's own (mangled) name; anything else is one of
// the library's own functions (the operator new forwarders), kept.
const char *lookup_name(const char *platform, const char *line_name) {
  if (strncmp(platform, "::operator", 10) == 0) return line_name;
  if (strncmp(platform, "::", 2) == 0) return platform + 2;
  return nullptr;
}

// The platform side of an operator delete form whose C++ runtime is not in
// the process (yet): while the tracer is detached no block is tracked, so
// the C library's free is what the runtime's would do.
template <class... Rest>
void delete_with_free(void *p, Rest...) {
  system_calls.free(p);
}
template <class F>
struct DeleteForm : std::false_type {};
template <class... Rest>
struct DeleteForm<void(void *, Rest...)> : std::true_type {};

// The member's value itself may not tell: a program built without position
// independence makes the address of a function it calls the address of its
// own stub, which leads to whatever the process binds the name to. The
// loader's answer for the name does.
template <class F>
bool rebind(F *&member, const char *platform, const char *line_name) {
  const char *name = lookup_name(platform, line_name);
  if (name == nullptr || !binds_to_preload(name)) return true;  // the process's own
  void *next = g_preload->next(name);
  if (next != nullptr) {
    member = reinterpret_cast<F *>(next);
    return true;
  }
  if constexpr (DeleteForm<F>::value) {
    if (strncmp(platform, "::operator", 10) == 0) {
      member = static_cast<F *>(&delete_with_free);
      return true;
    }
  }
  return false;
}

}  // namespace

bool in_preload(const void *fn) {
  const CodeRange &r = own_code[1];
  const uintptr_t a = reinterpret_cast<uintptr_t>(fn);
  return g_preload != nullptr && a >= r.begin && a < r.end;
}

bool bind_system() {
  const auto find = reinterpret_cast<const PreloadHandoff *(*)()>(sys::dlsym(RTLD_DEFAULT, kPreloadHandoffName));
  const PreloadHandoff *preload = find != nullptr ? find() : nullptr;
  if (preload == nullptr || preload->version != kPreloadHandoffVersion) return false;
  const CodeRange library = code_of(reinterpret_cast<const void *>(&bind_system));
  const CodeRange theirs = code_of(reinterpret_cast<const void *>(preload->next));
  if (library.begin == library.end || theirs.begin == theirs.end) return false;
  own_code[1] = theirs;
  g_preload = preload;
  // Every member first into a copy: either all of them are bound, or the
  // process goes on as if there were no preload (which then passes
  // nothing on).
  SystemCalls bound = system_calls;
  bool complete = true;
#define OVRA_CALL(family, set, name, entry, slot, tracker, type, platform, ...) \
  complete = rebind(bound.name, #platform, #name) && complete;
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL
  if (!complete) {
    own_code[1] = {};
    g_preload = nullptr;
    return false;
  }
  system_calls = bound;
  own_code[0] = library;
  whole_process = true;
  for (const SlotBinder *b = __start_ovra_slot_binders; b != __stop_ovra_slot_binders; ++b) (*b)();
  return true;
}

// The loader's answer for a name is the program's own stub where a program
// built without position independence takes the function's address (so
// that the address is the same everywhere); a call still reaches the first
// definition. The preload defines every name it is asked about and comes
// right after the program, so a call reaches the preload's unless the
// answer is a definition of the name itself.
bool binds_to_preload(const char *name) {
  void *found = sys::dlsym(RTLD_DEFAULT, name);
  if (found == nullptr || in_preload(found)) return found != nullptr;
  Dl_info info{};
#if defined(__GLIBC__)
  // The program's stub is its undefined symbol of the name, with a value.
  void *entry = nullptr;
  if (dladdr1(found, &info, &entry, RTLD_DL_SYMENT) == 0) return true;
  const auto *sym = static_cast<const ElfW(Sym) *>(entry);
  const bool defined = sym != nullptr && sym->st_shndx != SHN_UNDEF && info.dli_saddr == found &&
                       info.dli_sname != nullptr && strcmp(info.dli_sname, name) == 0;
#else
  // Android's programs are all position independent: no stubs.
  const bool defined = dladdr(found, &info) != 0 && info.dli_saddr == found;
#endif
  return !defined;
}

void release_preload() {
  if (g_preload != nullptr) g_preload->bound();
}

void *system_symbol(void *fn, const char *name) {
  if (fn == nullptr || !in_preload(fn)) return fn;
  return g_preload->next(name);
}

}  // namespace ovra::platform
