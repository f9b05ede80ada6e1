// The frame lines print_backtrace logged since mark, without their fixed
// head: what the backtrace tests compare with the lines they expect.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace ovra::test {

inline std::vector<std::string> frame_messages_since(const Logcat &mark) {
  std::vector<std::string> out;
  const std::string head = "< INFO> 109: print_backtrace: ";
  for (const std::string &m : mark.messages()) {
    EXPECT_EQ(m.rfind(head, 0), 0u) << m;
    out.push_back(m.substr(head.size()));
  }
  return out;
}

}  // namespace ovra::test
