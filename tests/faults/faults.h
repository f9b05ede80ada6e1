// Fault injection for the library's own calls to the platform: the
// allocator, file and descriptor functions it imports are redirected, for
// the library alone, to wrappers that count its calls while armed and make
// the Nth call of the chosen kinds fail as the platform would.
#pragma once

#include <string>

namespace ovra::faults {

enum Kind : unsigned {
  kAlloc = 1u << 0,  // malloc, calloc, realloc, posix_memalign, aligned_alloc, strdup
  kOpen = 1u << 1,   // open, openat, creat, fopen, fdopen, pipe, socket, mmap
  kWrite = 1u << 2,  // write, writev, fwrite, fputs, fputc, fprintf, vfprintf, fflush
  kRead = 1u << 3,   // read, fgets, getline (getdelim), fread
  kAll = kAlloc | kOpen | kWrite | kRead,
};

// Counts the library's calls of the given kinds from now on and fails the
// nth (1-based) of them; n = 0 only counts.
void arm(unsigned kinds, long n);
// Stops counting and failing.
void disarm();
// Calls of the armed kinds the library made since arm.
long calls();
// Name of the function whose call was made to fail, or "" when none was.
std::string failed_call();
// Platform calls the library imports that can fail but have no wrapper
// here (blank-separated); faults in them would go untested.
std::string unhandled_imports();

// The fault of a child scenario, from its environment: OVRA_FAULT_KINDS
// (a Kind mask) and OVRA_FAULT_N. arm_from_env() arms with them (n = 0 when
// unset); with OVRA_FAULT_AT_LOAD set this happens by itself before the
// library's constructor runs. report() prints
// "fault-report calls=<c> failed=<name>" for the parent (fault_runner.h).
void arm_from_env();
void report();

}  // namespace ovra::faults
