// The least of a benchmark's repetitions, beside Google Benchmark's mean and
// median. On a machine shared with other work the slow repetitions are the
// ones others slowed down; the least is what the code itself costs, and it
// holds steady from run to run where the mean does not.
#pragma once

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

inline double least_of(const std::vector<double> &v) {
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}
