// The modules loaded at run time that the process has had, kept so that a
// report can name the frames of one that has been unloaded since: after a
// dlclose those frames print as bare addresses, with no module.
//
// The history is written when the loader's module list has changed (its
// load or unload count moved) and a walk of the list is made anyway: the
// capture's read of the unload count and a report. It takes no memory (a
// fixed table and a fixed pool of path bytes), takes no lock (a busy flag
// that a second writer, a signal handler's capture included, finds set and
// goes without) and so may be written from a capture in a signal handler
// or in a forked child.
#pragma once

#include <link.h>
#include <stddef.h>
#include <stdint.h>

namespace ovra::backtrace::history {

// A walk of the module list that may update the history: begin() with the
// loader's counts, from the first module's callback (a walk the caller
// makes anyway), says whether the rest of the walk should be seen; each
// module is then given to add() and the walk ended with end(). A walk
// that began must end, in the same call of dl_iterate_phdr's caller.
bool begin(uint64_t adds, uint64_t subs);
void add(const struct dl_phdr_info *info);
void end();

// The lines of the history, printed after a report under the report's
// function text: "module history: N run-time modules, M unloaded", then
// one line per module, "module I: STATE 0xSTART-0xEND build id ID: PATH",
// STATE being loaded, unloaded or seen (when the module list cannot be
// read now), START-END its executable segment as mapped. The first line is
// printed also when the history is empty: it ends the report.
void print(const char *function);

// In a forked child: a walk cut short by the fork is over.
void after_fork_in_child();

}  // namespace ovra::backtrace::history
