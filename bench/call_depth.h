// Runs a benchmark body at a call depth of about kCallDepth frames, as in a
// camera pipeline, so that captured stacks have something to walk.
#pragma once

#include <benchmark/benchmark.h>

constexpr int kCallDepth = 20;

template <typename Body>
__attribute__((noinline)) void at_depth(int depth, Body &body) {
  if (depth > 0) {
    at_depth(depth - 1, body);
    benchmark::ClobberMemory();  // keeps the recursion from becoming a loop or a tail call
    return;
  }
  body();
}
