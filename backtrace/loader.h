// What the fast walk asks the dynamic loader: the module list, entered
// through a fork gate, and which return addresses lie in modules that can
// never be unloaded.
#pragma once

#include <link.h>
#include <stdint.h>

namespace ovra::backtrace::loader {

// dl_iterate_phdr(cb, data) when the loader may be entered now; otherwise
// nothing is called and the result is false. Every caller in the library
// that walks the module list goes through here, and a false result means
// "do without the list for now". It is false:
// - while a fork is being taken: dl_iterate_phdr holds the loader's list
//   lock while it runs, and a fork taken meanwhile would leave that lock
//   held for ever in the child. The fork handlers wait for calls in
//   progress and keep new ones out until the fork is done;
// - while the loader says its module list is being changed (a dlclose is
//   taking modules off, a dlopen has put some on and is not done);
// - for the whole life of a child forked while the list lock was held (by
//   a dlopen, a dlclose or a dl_iterate_phdr of another thread) or while the
//   list was being changed: the thread that held the lock does not exist in
//   the child, and the C library does not reset that lock in the child.
// Where the lock itself cannot be found (another C library or layout), or
// before prepare() or the first call (which put the fork handlers in
// place), only the loader's own record tells; then a fork taken while a dlopen puts a module
// on the list, or while a host thread is inside dl_iterate_phdr, can still
// leave a child whose first call blocks.
bool iterate(int (*cb)(struct dl_phdr_info *, size_t, void *), void *data);

// Puts the fork handlers in place and looks for the list lock, as the first
// iterate() does, so that a fork taken before the library's first walk of
// the module list is judged as any later one. The memory tracer's
// constructor calls it at load.
void prepare();

// The loader's count of unloaded modules, or ~0 when it cannot be read now.
uint64_t unload_count();

// resident: pc lies in the main program, a module flagged not to be
// unloaded, or a module one of those needs (directly or through others)
// when the table is made; the loader keeps those mapped for the life of the
// process, so what is learnt about their code never goes stale. transient:
// anywhere else, such as a module loaded at run time without that flag, or
// a module whose name could not be matched for sure. unknown: the module
// list cannot be read just now (another thread is reading it, or a fork is
// being taken).
enum class Residence { resident, transient, unknown };
Residence residence(uint64_t pc);

// The same, but unknown while the table has not been built, without
// building it (which walks the module list): for callers already inside a
// walk.
Residence residence_if_known(uint64_t pc);

}  // namespace ovra::backtrace::loader
