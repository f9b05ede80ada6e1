// Helpers of the leak_report tests: the tool run as a child, and the lines
// of hand-made logs in the library's own formats.
#pragma once

#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

#include "leak_report.h"
#include "tests/support/support.h"

namespace leak_report_test {

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// Runs the tool with its output in a file; returns the exit status and
// fills *out with the output and *err with standard error.
inline int tool(const std::vector<std::string> &args, std::string *out, std::string *err = nullptr) {
  ovra::test::ScopedDataDir tmp;
  std::vector<std::string> all = {"--output", tmp.file("out")};
  all.insert(all.end(), args.begin(), args.end());
  const auto res = ovra::test::run_program(LEAK_REPORT_PATH, all, {}, 120);
  *out = ovra::test::read_file(tmp.file("out"));
  if (err) *err = res.output;
  return res.exited ? res.exit_code : -1;
}

// One logcat threadtime line of the library.
inline std::string logcat(int pid, int tid, const std::string &msg, char prio = 'I') {
  char head[64];
  snprintf(head, sizeof head, "12-24 00:10:00.000 %5d %5d %c ovra-camera: ", pid, tid, prio);
  return head + msg + "\n";
}

inline std::string frame(int i, unsigned pc, const char *sym = "f", const char *module = "/system/lib64/libx.so") {
  char b[512];
  snprintf(b, sizeof b, "< INFO> 109: print_backtrace: #%02d  pc %08x  %s (%s) ", i, pc, sym, module);
  return b;
}

inline std::string block(int n, int size, int total) {
  return "< INFO> 254: print_allocated_memory: " + std::to_string(n) + " ALLOCATED MEMORY AT 0x7f0000" +
         std::to_string(n) + " " + std::to_string(size) + " bytes (" + std::to_string(total) + " bytes REMAINING)";
}

inline std::string first_line(int total) {
  return "< INFO> 245: print_allocated_memory: " + std::to_string(total) + " bytes non freed memory.";
}

inline std::string leaked_fd(int fd) { return "<ERROR> 98: fdleak_dump_list: leaked fd " + std::to_string(fd); }

inline std::string switch_off(int count) {
  return "<ERROR> 274: mct_degug_dump_fdleak_trace: FATAL fdleak found in camera daemon " + std::to_string(count);
}

inline leak_report::Log parse(const std::string &text) {
  leak_report::Log log;
  leak_report::parse_text(&log, text, "t.log");
  return log;
}

}  // namespace leak_report_test
