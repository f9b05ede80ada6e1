// The symbol of a code address, as dladdr names it (dli_fname and
// dli_sname), without dladdr's walk over every symbol of the module on
// every call: a module's exported symbols are copied and sorted once, at
// their first use, and looked up by address. A program exported whole
// (-rdynamic) has tens of thousands of them, and a report of a process
// traced whole meets thousands of its return addresses.
#pragma once

#include <dlfcn.h>
#include <stdint.h>

namespace ovra::backtrace {

// Fills info->dli_fname and info->dli_sname for addr as dladdr would, and
// returns whether a module holds addr. The copies hold while the loader's
// counts (adds, subs; counts_known) stay as given: they are dropped when the
// counts change. Where the copies cannot be used now (unknown counts, the
// loader's list not to be entered, another thread at them, no memory), it
// asks dladdr.
bool find_symbol(uint64_t addr, bool counts_known, uint64_t adds, uint64_t subs, Dl_info *info);

}  // namespace ovra::backtrace
