// Failing calls while the descriptor tracer records descriptors and dumps
// them. This program is a host of the tracer: its own objects are linked
// with the wrapping of the descriptor calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_fdleak.h>

#include "tests/faults/faults.h"
#include "tests/support/support.h"

namespace {

namespace faults = ovra::faults;

std::string text_of(const std::string &message, const std::string &func, int line) {
  const std::string marker = " " + std::to_string(line) + ": " + func + ": ";
  const size_t at = message.find(marker);
  return at == std::string::npos ? "" : message.substr(at + marker.size());
}

struct Outcome {
  std::vector<int> opened;  // descriptors the host got
  std::multiset<int> listed;  // "leaked fd" lines of the dump
  int frame_lines = 0;
  int bad_frame_lines = 0;
};

// Opens descriptors while tracing, dumps, then closes them and empties the
// list again, so that every round starts from the same state.
Outcome one_round(long n) {
  Outcome out;
  ovra::test::Logcat log;
  mct_degug_enable_fdleak_trace();
  faults::arm(faults::kAll, n);
  for (int i = 0; i < 4; ++i) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) out.opened.push_back(fd);
  }
  int p[2];
  if (pipe(p) == 0) {
    out.opened.push_back(p[0]);
    out.opened.push_back(p[1]);
  }
  mct_degug_dump_fdleak_trace();
  faults::disarm();

  for (const std::string &m : log.messages()) {
    const std::string leaked = text_of(m, "fdleak_dump_list", 98);
    if (leaked.rfind("leaked fd ", 0) == 0) out.listed.insert(atoi(leaked.c_str() + 10));
    const std::string frame = text_of(m, "print_backtrace", 109);
    if (frame.empty()) continue;
    ++out.frame_lines;
    unsigned pc = 0;
    int index = -1, consumed = 0;
    const bool whole = sscanf(frame.c_str(), "#%2d  pc %8x  %n", &index, &pc, &consumed) == 2 && consumed > 0 &&
                       frame.find(" (", static_cast<size_t>(consumed)) != std::string::npos &&
                       frame.size() >= 2 && frame.compare(frame.size() - 2, 2, ") ") == 0;
    out.bad_frame_lines += !whole;
  }
  // Closing through the switched-off slots leaves the records; take them
  // out by hand.
  pthread_mutex_lock(&mct_debug_fdleak_mut);
  for (int fd : out.opened) delete_node(fd);
  pthread_mutex_unlock(&mct_debug_fdleak_mut);
  for (int fd : out.opened) close(fd);
  return out;
}

// At every failing call: the host's failed open gets -1 and no record; a
// record that cannot be allocated is dropped; a report that cannot map its
// copy of the list is still whole; a maps file that cannot be
// read only costs the frames their modules; a lost log write costs that
// one line. Each listed descriptor appears once, every frame line is whole.
TEST(FdleakFaults, EveryFailingCallDropsAtMostItsOwnRecord) {
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "fault_test", 1, "logcat ready");
  const Outcome clean = one_round(0);
  ASSERT_EQ(clean.opened.size(), 6u);
  ASSERT_EQ(clean.listed, std::multiset<int>(clean.opened.begin(), clean.opened.end()));

  // The maps file grows and shrinks a little between rounds: the sweep
  // ends with the first round whose calls all succeeded.
  std::map<std::string, int> seen;
  long total = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " fails");
    const Outcome got = one_round(n);
    const std::string failed = faults::failed_call();
    if (failed.empty()) {
      total = n - 1;
      break;
    }
    ++seen[failed];
    for (int fd : got.listed) {
      EXPECT_EQ(got.listed.count(fd), 1u) << "fd " << fd << " listed twice";
      EXPECT_NE(std::find(got.opened.begin(), got.opened.end(), fd), got.opened.end()) << "fd " << fd;
    }
    EXPECT_EQ(got.bad_frame_lines, 0);
    const size_t missing = got.opened.size() - std::set<int>(got.listed.begin(), got.listed.end()).size();
    if (failed == "open" || failed == "pipe") {
      EXPECT_LT(got.opened.size(), clean.opened.size());
      EXPECT_EQ(missing, 0u);
    } else if (failed == "malloc" || failed == "calloc" || failed == "write") {
      // One record not allocated, or one log line lost.
      EXPECT_LE(missing, 1u);
    } else {
      // Reading the maps file: the report is complete, only its modules suffer.
      EXPECT_EQ(missing, 0u) << failed;
    }
    if (HasFailure()) return;
  }
  printf("descriptor dump: %ld calls, each made to fail in turn\n", total);
  EXPECT_GT(total, 6 + 6 + 3);
  // Records come from the tracer's own mapped slots, warm after the first
  // round; each report maps its copy of the list, and one that cannot
  // prints under the list lock instead, in full.
  EXPECT_GE(seen["mmap"], 1);
  EXPECT_GE(seen["malloc"], 1);
  EXPECT_GE(seen["open"], 4);
  EXPECT_GE(seen["fopen"], 1);
}

}  // namespace
