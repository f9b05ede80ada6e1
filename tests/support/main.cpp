// main() of every test program: runs a scenario when the program was
// started as a child for one, the tests otherwise.
#include <gtest/gtest.h>

namespace ovra::test {
int run_requested_scenario();
}

int main(int argc, char **argv) {
  const int scenario = ovra::test::run_requested_scenario();
  if (scenario >= 0) return scenario;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
