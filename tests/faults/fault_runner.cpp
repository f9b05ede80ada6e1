/*
 * Runs a scenario in a child process, passing the fault kinds and the call number through its
 * environment, and turns the report line it prints into a FaultRun. A first run with N = 0 counts
 * the calls, and that count sets how many runs follow.
 */
#include "tests/faults/fault_runner.h"

#include <gtest/gtest.h>
#include <stdio.h>

namespace ovra::faults {
namespace {

FaultRun run_once(const std::string &scenario, unsigned kinds, long n, const ovra::test::Env &env,
                  int timeout_s) {
  ovra::test::Env all = env;
  all.emplace_back("OVRA_FAULT_KINDS", std::to_string(kinds));
  all.emplace_back("OVRA_FAULT_N", std::to_string(n));
  FaultRun run;
  run.n = n;
  run.child = ovra::test::run_scenario(scenario, all, timeout_s);
  const std::string &out = run.child.output;
  // Searches from the end, so earlier output containing the same words is not taken for the
  // report.
  const size_t at = out.rfind("fault-report ");
  if (at != std::string::npos) {
    char failed[128] = "";
    const size_t eol = out.find('\n', at);
    sscanf(out.c_str() + at, "fault-report calls=%ld failed=%127s", &run.calls, failed);
    // The child prints "-" for no failed call, since %s cannot match an empty word.
    run.failed = failed[0] == '-' ? "" : failed;
    run.output = out.substr(0, at) + (eol == std::string::npos ? "" : out.substr(eol + 1));
  } else {
    // Marks a child that ended without a report; the calls >= 0 checks below reject it.
    run.calls = -1;
    run.output = out;
  }
  return run;
}

}  // namespace

long for_every_n(const std::string &scenario, unsigned kinds, const ovra::test::Env &env,
                 const std::function<void(const FaultRun &)> &check, int timeout_s) {
  const FaultRun clean = run_once(scenario, kinds, 0, env, timeout_s);
  EXPECT_TRUE(clean.child.exited && clean.child.exit_code == 0 && clean.calls >= 0)
      << "scenario " << scenario << " without a fault: " << clean.child.output;
  EXPECT_EQ(clean.failed, "");
  // Without a sound count there is nothing to iterate over.
  if (::testing::Test::HasFailure()) return 0;
  check(clean);
  printf("scenario %s: %ld calls, each made to fail in turn\n", scenario.c_str(), clean.calls);
  for (long n = 1; n <= clean.calls; ++n) {
    SCOPED_TRACE(scenario + ": call " + std::to_string(n) + " of " + std::to_string(clean.calls) + " fails");
    const FaultRun run = run_once(scenario, kinds, n, env, timeout_s);
    EXPECT_FALSE(run.child.timed_out) << "hangs";
    EXPECT_TRUE(run.child.exited && run.child.exit_code == 0 && run.calls >= 0)
        << "signal " << run.child.signal << " exit " << run.child.exit_code << ": " << run.child.output;
    EXPECT_NE(run.failed, "") << "no call failed: the scenario made fewer calls than without a fault";
    // Stops at the first bad N: HasFailure stays true for the rest of the test.
    if (::testing::Test::HasFailure()) return clean.calls;
    check(run);
    if (::testing::Test::HasFailure()) return clean.calls;
  }
  return clean.calls;
}

}  // namespace ovra::faults
