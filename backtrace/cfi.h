// Unwind rules of one return address, worked out from the module's .eh_frame
// by a small DWARF call-frame interpreter. Only the rules a plain compiled
// frame uses are modelled; anything else makes the address "unhandled" and
// the capture then goes to the platform unwinder.
#pragma once

#include <stdint.h>

namespace ovra::backtrace::cfi {

#if defined(__x86_64__)
inline constexpr unsigned kSpColumn = 7;   // rsp
inline constexpr unsigned kFpColumn = 6;   // rbp
inline constexpr unsigned kRaColumn = 16;  // return address
#define OVRA_FAST_UNWIND 1
#elif defined(__aarch64__)
inline constexpr unsigned kSpColumn = 31;  // sp
inline constexpr unsigned kFpColumn = 29;  // x29
inline constexpr unsigned kRaColumn = 30;  // x30
#define OVRA_FAST_UNWIND 1
#else
#define OVRA_FAST_UNWIND 0
#endif

enum class FpHow : uint8_t { same, offset, undefined };

// How to get from a frame (pc, sp, fp) to its caller:
//   cfa       = (cfa_from_fp ? fp : sp) + cfa_offset
//   caller pc = ra_undefined ? 0 : *(cfa + ra_offset)
//   caller sp = cfa
//   caller fp = fp (same), *(cfa + fp_offset) (offset) or unknown (undefined)
struct Rule {
  bool cfa_from_fp;
  bool ra_undefined;
  FpHow fp_how;
  int64_t cfa_offset;
  int64_t ra_offset;
  int64_t fp_offset;
};

// Works out the rule for the frame whose return address (or, for the
// innermost frame, current pc) is pc, exactly as the platform unwinder would
// see it: the table entry is looked up for pc - 1 and the rows before pc
// apply. False when the address has no table entry or needs a rule this
// interpreter does not model.
bool rule_for_pc(uint64_t pc, Rule *out);

}  // namespace ovra::backtrace::cfi
