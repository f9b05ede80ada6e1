// Failing allocations and file calls while logging opens its log file with
// a write-back buffer, reads its configuration file, logs and closes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <ovracamera_dbg/cam_debug.h>

#include "tests/faults/fault_runner.h"
#include "tests/faults/faults.h"
#include "tests/support/support.h"

namespace {

namespace faults = ovra::faults;
using faults::FaultRun;

constexpr int kLines = 40;
const std::string kPadding(40, 'p');

// Logs kLines error lines into the per-process log file (a 600-byte
// write-back buffer: several write-outs) and ends it by cam_debug_close, or
// by the exit when OVRA_LOG_END is "exit". With "flush", half-way the
// stream is detached by cam_debug_flush and the file opened again.
OVRA_SCENARIO(log_session) {
  char buf[92];
  cam_setting_get("persist.vendor.camera.debug.logfile", buf, "0");  // the property file is read
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "scenario", 1, "ready");  // the Android log is open
  const std::string end = getenv("OVRA_LOG_END") ? getenv("OVRA_LOG_END") : "close";
  faults::arm_from_env();
  cam_debug_open();
  for (int i = 0; i < kLines; ++i) {
    cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "scenario", 7, "line %03d %s", i, kPadding.c_str());
    if (end == "flush" && i == kLines / 2 - 1) {
      // Detach the stream with text pending, then open the file again.
      cam_debug_flush();
      cam_debug_open();
    }
  }
  if (end != "exit") cam_debug_close();
  faults::report();
  return 0;
}

// The numbers of the "line NNN" entries of the log file, in file order; an
// entry whose text is cut short counts as -1. Without a write-back buffer
// the file lines have no newline of their own, so entries are found by
// their text, not by line.
std::vector<int> logged_lines(const std::string &text) {
  std::vector<int> out;
  const std::string marker = "scenario: line ";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    int n = -1;
    const size_t pad = at + marker.size() + 4;
    if (sscanf(text.c_str() + at + marker.size(), "%3d", &n) != 1 || text.compare(pad, kPadding.size(), kPadding) != 0 ||
        (pad + kPadding.size() < text.size() && text[pad + kPadding.size()] == 'p'))
      n = -1;
    out.push_back(n);
  }
  return out;
}

// At every failing call each line reaches the file at most once, whole and
// in order. Only a failed write loses lines, one write-out's worth (a run
// of consecutive lines); a log file that cannot be opened leaves the file
// empty. Nothing else the library does fails a line: not a missing buffer
// (lines go straight to the stream), nor an unreadable configuration file.
TEST(LoggingFaults, EveryFailingCallLosesAtMostOneWriteOut) {
  for (const char *end : {"close", "exit", "flush"}) {
    SCOPED_TRACE(std::string("ended by ") + end);
    ovra::test::ScopedDataDir dir;
    const std::string props = dir.file("properties.txt");
    ovra::test::write_file(props,
                           "persist.vendor.camera.debug.logfile = 1\n"
                           "persist.vendor.camera.debug.buffersize = 600\n");
    ovra::test::write_file(dir.file("camera_dbg.txt"), "cam_dbglevel = high\nisp_dbglevel = debug\n");
    std::map<std::string, int> seen;
    const long total = faults::for_every_n(
        "log_session", faults::kAll, {{"OVRACAMERA_PROPERTIES", props}, {"OVRA_LOG_END", end}},
        [&](const FaultRun &run) {
          ++seen[run.failed];
          const std::string file = dir.file("cam_dbg_log.txt_" + std::to_string(run.child.pid));
          const std::vector<int> got = logged_lines(ovra::test::read_file(file));
          remove(file.c_str());
          ASSERT_EQ(std::count(got.begin(), got.end(), -1), 0) << "a torn line";
          ASSERT_TRUE(std::is_sorted(got.begin(), got.end()) &&
                      std::adjacent_find(got.begin(), got.end()) == got.end())
              << "a line twice or out of order";
          // Lines present: 0..a-1 and b..kLines-1, the run a..b-1 lost.
          int a = 0;
          while (a < static_cast<int>(got.size()) && got[static_cast<size_t>(a)] == a) ++a;
          const int lost = kLines - static_cast<int>(got.size());
          for (size_t i = static_cast<size_t>(a); i < got.size(); ++i)
            ASSERT_EQ(got[i], static_cast<int>(i) + lost) << "more than one run of lines lost";
          if (run.failed == "fwrite") {
            EXPECT_GT(lost, 0);
          } else if (run.failed == "fopen") {
            // The configuration file, or the log file: all lines, or those
            // logged while the second open of "flush" found no file.
            EXPECT_TRUE(lost == 0 || lost == kLines || (std::string(end) == "flush" && lost == kLines / 2)) << lost;
          } else {
            EXPECT_EQ(lost, 0) << run.failed;
          }
        });
    EXPECT_GE(total, kLines);
    EXPECT_GE(seen["fwrite"], 4) << "the buffer was written out fewer times than expected";
    EXPECT_EQ(seen["fopen"], std::string(end) == "flush" ? 4 : 2);
    EXPECT_GE(seen["malloc"], 1);
    EXPECT_GE(seen["fgets"], 2);
    if (HasFailure()) return;
  }
}

}  // namespace
