// Stack shapes for the capture tests. frames.cpp is compiled once per
// optimisation / frame-pointer variant, each into its own namespace; a
// Probe runs at the innermost point of each shape.
#pragma once

#include <stdint.h>

using Probe = void (*)(void *arg);

#define OVRA_FRAME_SHAPES(ns)                                           \
  namespace ns {                                                        \
  int recurse(int depth, Probe probe, void *arg);                       \
  int with_vla(int bytes, Probe probe, void *arg);                      \
  int with_alloca(int bytes, Probe probe, void *arg);                   \
  int leaf(Probe probe, void *arg);                                     \
  int through_peer(int depth, Probe probe, void *arg);                  \
  int through_qsort(Probe probe, void *arg);                            \
  }

OVRA_FRAME_SHAPES(o0_fp)
OVRA_FRAME_SHAPES(o0_nofp)
OVRA_FRAME_SHAPES(o2_fp)
OVRA_FRAME_SHAPES(o2_nofp)

// In the peer shared library (built -O2 without frame pointers): recurses
// depth times, then calls back.
extern "C" int unwind_peer_call(int depth, int (*back)(void *), void *arg);

// Hand-written frame whose CFA is given by a DWARF expression: calls fn(arg).
extern "C" void unwind_expr_frame(void (*fn)(void *), void *arg);
