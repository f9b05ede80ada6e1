// What the fast walk asks the dynamic loader: the module list, entered
// through a fork gate, and which return addresses lie in modules that can
// never be unloaded.
#pragma once

#include <link.h>
#include <stdint.h>

namespace ovra::backtrace::loader {

// dl_iterate_phdr(cb, data), unless a fork is being taken: then nothing is
// called and the result is false. dl_iterate_phdr holds the loader's lock
// while it runs, and a fork taken meanwhile would leave that lock held for
// ever in the child; the fork handlers wait for calls in progress and keep
// new ones out until the fork is done.
bool iterate(int (*cb)(struct dl_phdr_info *, size_t, void *), void *data);

// The loader's count of unloaded modules, or ~0 when it cannot be read now.
uint64_t unload_count();

// resident: pc lies in the main program or in a module it needs (directly
// or through others); the loader keeps those mapped for the life of the
// process, so what is learnt about their code never goes stale. transient:
// anywhere else, such as a module loaded at run time, or a module whose
// name could not be matched for sure. unknown: the module list cannot be
// read just now (another thread is reading it, or a fork is being taken).
enum class Residence { resident, transient, unknown };
Residence residence(uint64_t pc);

}  // namespace ovra::backtrace::loader
