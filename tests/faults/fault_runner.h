// Runs a child scenario once for every N, with the Nth library call of the
// chosen kinds failing in it.
#pragma once

#include <functional>
#include <string>

#include "tests/faults/faults.h"
#include "tests/support/support.h"

namespace ovra::faults {

struct FaultRun {
  long n = 0;                 // the failing call, 0: none
  long calls = 0;             // calls the child counted
  std::string failed;         // function made to fail, "" for none
  std::string output;         // the child's output, the report line removed
  ovra::test::ChildResult child;
};

// Runs the scenario with N = 0 (only counting), then with N = 1 ... calls.
// Every run must end through exit(0) with its report, and every N must hit a
// call; check() judges the outcome of each. Returns the number of calls
// counted by the run without a fault.
long for_every_n(const std::string &scenario, unsigned kinds, const ovra::test::Env &env,
                 const std::function<void(const FaultRun &)> &check, int timeout_s = 30);

}  // namespace ovra::faults
