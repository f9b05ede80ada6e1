// Failing calls while the memory tracer tracks blocks and prints its leak
// report. This program is a host of the tracer: its own objects are linked
// with the wrapping of the allocation calls.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_memleak.h>

#include "tests/faults/faults.h"
#include "tests/support/support.h"

namespace {

namespace faults = ovra::faults;

struct Round {
  std::vector<void *> held;              // blocks the host holds
  std::vector<std::string> listed;       // "%p" of the report's block lines
  int reports = 0;                       // first lines of a report
  int bad_frames = 0;                    // frame lines not whole
};

std::string text_after(const std::string &m, const std::string &marker) {
  const size_t at = m.find(marker);
  return at == std::string::npos ? "" : m.substr(at + marker.size());
}

// Allocates through every wrapper while tracing, reports, frees it all.
Round one_round(long n) {
  Round r;
  ovra::test::Logcat log;
  faults::arm(faults::kAll, n);
  for (int i = 0; i < 5; ++i)
    if (void *p = malloc(100 + static_cast<size_t>(i))) r.held.push_back(p);
  if (void *p = calloc(2, 60)) r.held.push_back(p);
  if (!r.held.empty()) {
    // A failed realloc leaves the old block as it was.
    if (void *p = realloc(r.held[0], 300)) r.held[0] = p;
  }
  print_allocated_memory();
  faults::disarm();
  for (const std::string &m : log.messages()) {
    if (m.find("print_allocated_memory: ") != std::string::npos && m.find(" bytes non freed memory.") != std::string::npos)
      ++r.reports;
    const std::string block = text_after(m, "ALLOCATED MEMORY AT ");
    if (!block.empty()) r.listed.push_back(block.substr(0, block.find(' ')));
    const std::string frame = text_after(m, "print_backtrace: ");
    if (!frame.empty()) {
      unsigned pc;
      int index, consumed = 0;
      r.bad_frames += !(sscanf(frame.c_str(), "#%2d  pc %8x  %n", &index, &pc, &consumed) == 2 && consumed > 0 &&
                        frame.find(" (", static_cast<size_t>(consumed)) != std::string::npos &&
                        frame.back() == ' ' && frame[frame.size() - 2] == ')');
    }
  }
  for (void *p : r.held) free(p);
  return r;
}

// Runs every N in this process (one child: the tracer is attached at load)
// and prints one line per outcome that is not the specified one.
OVRA_SCENARIO(memleak_sweep) {
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "scenario", 1, "ready");
  enable_memleak_trace();
  // Every shard of the tracer's block registry gets its table now, so
  // that no round grows one and the calls before the report stay the same.
  std::vector<void *> warm;
  for (int i = 0; i < 4000; ++i) warm.push_back(malloc(100));
  for (void *p : warm) free(p);
  one_round(0);
  int bad = 0;
  std::map<std::string, int> seen;
  // The maps file grows and shrinks a little between rounds: the sweep
  // ends with the first round whose calls all succeeded.
  long total = 0;
  for (long n = 1;; ++n) {
    const Round r = one_round(n);
    const std::string failed = faults::failed_call();
    if (failed.empty()) {
      total = n - 1;
      break;
    }
    ++seen[failed];
    std::set<std::string> held;
    for (void *p : r.held) {
      char text[32];
      snprintf(text, sizeof text, "%p", p);
      held.insert(text);
    }
    const std::set<std::string> listed(r.listed.begin(), r.listed.end());
    std::string why;
    if (listed.size() != r.listed.size()) why = "a block listed twice";
    for (const std::string &p : listed)
      if (held.count(p) == 0) why = "a block listed that the host does not hold: " + p;
    const size_t missing = held.size() - std::min(held.size(), listed.size());
    // A failed allocation of the tracer's own table hands out an untracked
    // block; a failed Android log write loses one line.
    const bool may_miss_one = failed == "malloc" || failed == "calloc" || failed == "realloc" || failed == "write";
    if (missing > (may_miss_one ? 1u : 0u)) why = std::to_string(missing) + " held blocks not listed";
    if (r.reports != 1 && !(failed == "write" && r.reports == 0)) why = std::to_string(r.reports) + " reports";
    if (r.bad_frames != 0) why = "a frame line not whole";
    if (!why.empty()) {
      printf("call %ld (%s) failed: %s\n", n, failed.c_str(), why.c_str());
      ++bad;
    }
  }
  printf("leak report: %ld calls, each made to fail in turn; %d malloc, %d fopen, %d fgets\n", total, seen["malloc"],
         seen["fopen"], seen["fgets"]);
  return bad == 0 && seen["fopen"] >= 1 && seen["fgets"] > 1 && seen["malloc"] >= 5 ? 0 : 1;
}

// The report's block and frame lines, as this process logged them.
std::vector<std::string> report_lines(const ovra::test::Logcat &log) {
  std::vector<std::string> lines;
  for (const std::string &m : log.messages())
    if (m.find("print_allocated_memory: ") != std::string::npos || m.find("print_backtrace: ") != std::string::npos)
      lines.push_back(m);
  return lines;
}

// A report whose copy cannot be mapped prints under the locks: the same
// lines as a report that could copy. The report's calls fail in turn
// until the copy's own mapping is the one.
OVRA_SCENARIO(memleak_copy_refused) {
  enable_memleak_trace();
  std::vector<void *> held;
  for (int i = 0; i < 300; ++i) held.push_back(malloc(64 + static_cast<size_t>(i)));
  held.push_back(calloc(3, 40));
  held[7] = realloc(held[7], 5000);
  ovra::test::Logcat log;
  print_allocated_memory();
  const std::vector<std::string> copied = report_lines(log);
  bool refused = false;
  for (long n = 1; !refused; ++n) {
    log.mark();
    faults::arm(faults::kAll, n);
    print_allocated_memory();
    faults::disarm();
    const std::string failed = faults::failed_call();
    if (failed.empty()) break;
    refused = failed == "mmap";
    if (refused && report_lines(log) != copied) {
      printf("the report printed under the locks differs from the copied one\n");
      return 1;
    }
  }
  for (void *p : held) free(p);
  printf("report lines: %zu; copy refused: %d\n", copied.size(), refused);
  return refused && copied.size() > 301 ? 0 : 1;
}

TEST(MemleakFaults, AReportWithoutItsCopyPrintsTheSameLines) {
  ovra::test::ScopedDataDir dir;
  const std::string props = dir.file("properties.txt");
  ovra::test::write_file(props, "persist.vendor.camera.memleak.enable = 1\n");
  const auto child = ovra::test::run_scenario("memleak_copy_refused", {{"OVRACAMERA_PROPERTIES", props}}, 120);
  EXPECT_TRUE(child.exited && child.exit_code == 0) << "signal " << child.signal << "\n" << child.output;
}

// At every failing call while blocks are made, reallocated and reported:
// a failed allocation gives the host a null, the old block of a failed
// realloc stays listed, every block the host holds is listed once (one
// may be missing when the tracer's own table or a log write failed),
// frames print whole, with or without their modules, and nothing leaks.
TEST(MemleakFaults, EveryFailingCallKeepsTheReportTrue) {
  ovra::test::ScopedDataDir dir;
  const std::string props = dir.file("properties.txt");
  ovra::test::write_file(props,
                         "persist.vendor.camera.memleak.enable = 1\n"
                         "persist.vendor.camera.memleak.min = 32\n");
  const auto child = ovra::test::run_scenario("memleak_sweep", {{"OVRACAMERA_PROPERTIES", props}}, 300);
  EXPECT_TRUE(child.exited && child.exit_code == 0) << "signal " << child.signal << "\n" << child.output;
  EXPECT_NE(child.output.find("leak report: "), std::string::npos) << child.output;
  printf("%s", child.output.substr(child.output.find("leak report: ") == std::string::npos ? 0 : child.output.find("leak report: ")).c_str());
}

}  // namespace
