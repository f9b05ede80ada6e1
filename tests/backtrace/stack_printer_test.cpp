// A report's StackPrinter prints what print_backtrace prints for its map,
// also once other lists printed meanwhile have taken the printer's index
// out of the printer's cache: the index it knew by its build is gone, and
// what takes its place belongs to another list.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backtrace/capture.h"
#include "tests/backtrace/printed_lines.h"
#include "tests/support/frame_line.h"
#include "tests/support/support.h"

namespace {

extern "C" __attribute__((noinline)) int stack_printer_target(int x) {
  volatile int v = x;
  return v * 3;
}

TEST(StackPrinter, PrintsWhatThePlainLookUpGivesAfterItsIndexIsReplaced) {
  lib_map_t *map = lib_map_create(getpid());
  ASSERT_NE(map, nullptr);
  std::vector<uint64_t> frames = {reinterpret_cast<uint64_t>(&stack_printer_target) + 1,
                                  reinterpret_cast<uint64_t>(&malloc) + 1, 0x10};
  std::vector<std::string> want;
  for (size_t i = 0; i < frames.size(); ++i)
    want.push_back(ovra::test::plain_frame_line(map, static_cast<int>(i), frames[i]));

  ovra::backtrace::StackPrinter stacks(map);
  {
    ovra::test::Logcat mark;
    stacks.print(frames.data(), static_cast<int>(frames.size()));
    EXPECT_EQ(ovra::test::frame_messages_since(mark), want);
  }
  // Two other lists, one holding the target at another offset, printed
  // through the cache's two indexes.
  const uint64_t target = frames[0];
  lib_map_t shifted{const_cast<char *>("/shifted.so"), nullptr, target - 0x40, target + 0x40};
  lib_map_t *other = lib_map_create(getpid());
  ASSERT_NE(other, nullptr);
  print_backtrace(&shifted, frames.data(), 1);
  print_backtrace(other, frames.data(), 1);
  {
    ovra::test::Logcat mark;
    stacks.print(frames.data(), static_cast<int>(frames.size()));
    EXPECT_EQ(ovra::test::frame_messages_since(mark), want);
  }
  // The other list freed (its index with it), and one more print.
  lib_map_destroy(other);
  print_backtrace(&shifted, frames.data(), 1);
  {
    ovra::test::Logcat mark;
    stacks.print(frames.data(), static_cast<int>(frames.size()));
    EXPECT_EQ(ovra::test::frame_messages_since(mark), want);
  }
  ovra::backtrace::forget_map(&shifted);
  lib_map_destroy(map);
}

}  // namespace
