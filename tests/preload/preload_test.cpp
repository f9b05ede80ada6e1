// The whole-process mode: an unmodified program started with the preload
// (tests/preload/preload_host.cpp, which knows nothing of the library) has
// every module's allocations and descriptors traced, releases blocks across
// modules by every family, and its exit reports list exactly what it left.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

using namespace ovra::test;

namespace {

struct Block {
  unsigned long pointer = 0;
  unsigned long size = 0;
  std::vector<std::string> symbols;  // per frame: "symbol (module)"
};

// The blocks of the last memory report of pid in the log file.
std::vector<Block> last_report(const std::string &log, int pid, long *stated = nullptr) {
  std::vector<Block> blocks;
  std::istringstream in(read_file(log));
  std::string raw;
  while (std::getline(in, raw)) {
    LogLine line;
    if (!parse_log_line(raw, &line) || line.pid != pid) continue;
    const std::string &m = line.message;
    long total;
    if (sscanf(m.c_str(), "< INFO> 245: print_allocated_memory: %ld bytes non freed memory.", &total) == 1) {
      blocks.clear();
      if (stated != nullptr) *stated = total;
      continue;
    }
    int number;
    Block b;
    if (sscanf(m.c_str(), "< INFO> 254: print_allocated_memory: %d ALLOCATED MEMORY AT %lx %lu bytes", &number,
               &b.pointer, &b.size) == 3) {
      blocks.push_back(b);
      continue;
    }
    const size_t pc = m.find("print_backtrace: #");
    if (pc != std::string::npos && !blocks.empty()) {
      // "#00  pc 0000071c  symbol (module) "
      std::istringstream frame(m.substr(pc + strlen("print_backtrace: ")));
      std::string index, word, offset, rest;
      frame >> index >> word >> offset;
      std::getline(frame, rest);
      const size_t first = rest.find_first_not_of(' ');
      const size_t last = rest.find_last_not_of(' ');
      blocks.back().symbols.push_back(first == std::string::npos ? "" : rest.substr(first, last - first + 1));
    }
  }
  return blocks;
}

// The descriptors of the last descriptor dump of pid that stand for open
// descriptors (exact records).
std::set<int> last_dump(const std::string &log, int pid) {
  std::set<int> fds;
  std::istringstream in(read_file(log));
  std::string raw;
  bool in_dump = false;
  while (std::getline(in, raw)) {
    LogLine line;
    if (!parse_log_line(raw, &line) || line.pid != pid) continue;
    int fd;
    if (sscanf(line.message.c_str(), "<ERROR> 98: fdleak_dump_list: leaked fd %d: open descriptor", &fd) == 1) {
      if (!in_dump) fds.clear();
      in_dump = true;
      fds.insert(fd);
    } else if (line.message.find("fdleak_dump_list") == std::string::npos &&
               line.message.find("print_backtrace") == std::string::npos) {
      in_dump = false;
    }
  }
  return fds;
}

struct Leak {
  std::string function;
  unsigned long pointer;
  unsigned long size;
};

std::vector<Leak> leaks_of(const std::string &output) {
  std::vector<Leak> leaks;
  std::istringstream in(output);
  std::string raw;
  while (std::getline(in, raw)) {
    char fn[128];
    Leak l;
    if (sscanf(raw.c_str(), "LEAK %127s %lx %lu", fn, &l.pointer, &l.size) == 3) {
      l.function = fn;
      leaks.push_back(l);
    }
  }
  return leaks;
}

bool in_module(const std::string &symbol, const char *module) {
  return symbol.find(std::string("/") + module + ")") != std::string::npos;
}

class Preload : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime must be the first library of a process, before any preload; "
                    "the preload and its programs are built with it here";
#endif
    properties_ = dir_.file("properties");
    log_ = dir_.file("logcat");
    write_file(properties_,
               "persist.vendor.camera.memleak.enable=1\n"
               "persist.vendor.camera.memleak.start=1\n"
               "persist.vendor.camera.memleak.min=0\n"
               "persist.vendor.camera.fdleak.start=1\n"
               "persist.vendor.camera.fdleak.exact=1\n" +
                   extra_properties_);
  }

  ChildResult run(const std::string &host, const std::string &scenario, Env env = {}) {
    Env all = preload_env(PRELOAD_LIBRARY);
    all.push_back({"OVRACAMERA_PROPERTIES", properties_});
    all.push_back({"OVRACAMERA_LOGCAT", log_});
    for (auto &e : env) all.push_back(e);
    return run_program(host, {scenario}, all, 120);
  }

  ScopedDataDir dir_;
  std::string properties_, log_, extra_properties_;
};

// Every block the program leaves is listed once, with its size, and frame
// #00 in the function that called the allocator (the call-site rule): for
// malloc and for operator new, strdup and getline too, whose own layers
// are not the call site. No block the program or its plugin released,
// across modules or not, is listed. Run plain and linked with the wrap
// flags: traced once either way.
void expect_exact_memory_report(const ChildResult &r, const std::string &log, const char *host_module) {
  ASSERT_TRUE(r.exited) << r.output;
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_NE(r.output.find("DONE"), std::string::npos) << r.output;
  const std::vector<Leak> leaks = leaks_of(r.output);
  ASSERT_EQ(leaks.size(), 13u) << r.output;
  long stated = -1;
  const std::vector<Block> blocks = last_report(log, r.pid, &stated);
  unsigned long sum = 0;
  std::map<unsigned long, const Block *> by_pointer;
  int made_by_the_program = 0;
  for (const Block &b : blocks) {
    sum += b.size;
    EXPECT_TRUE(by_pointer.emplace(b.pointer, &b).second) << "listed twice: " << b.pointer;
    ASSERT_FALSE(b.symbols.empty());
    if (in_module(b.symbols[0], host_module) || in_module(b.symbols[0], "libpreload_plugin.so")) ++made_by_the_program;
    EXPECT_FALSE(in_module(b.symbols[0], "libovracamera_dbg.so") ||
                 in_module(b.symbols[0], "libovracamera_dbg_preload.so"))
        << "a frame of the library or the preload is not a call site: " << b.symbols[0];
  }
  EXPECT_EQ(static_cast<long>(sum), stated) << "the report's total is the sum of its blocks";
  for (const Leak &l : leaks) {
    SCOPED_TRACE(l.function);
    auto it = by_pointer.find(l.pointer);
    ASSERT_NE(it, by_pointer.end()) << "not listed";
    EXPECT_EQ(it->second->size, l.size);
    EXPECT_EQ(it->second->symbols[0].rfind(l.function + " (", 0), 0u) << it->second->symbols[0];
  }
  EXPECT_EQ(made_by_the_program, static_cast<int>(leaks.size()))
      << "blocks the program released, or listed twice, are in the report";
}

TEST_F(Preload, ExitReportListsExactlyTheBlocksLeftAndEveryReleaseAcrossModulesWorks) {
  // Built without position independence, the program holds stubs of its
  // own for the functions whose addresses it takes, which lead to the
  // preload: the library must not take them for the C library's.
  for (const char *host : {PRELOAD_HOST, PRELOAD_HOST_NOPIE}) {
    SCOPED_TRACE(host);
    const ChildResult r = run(host, "memory");
    expect_exact_memory_report(r, log_, strrchr(host, '/') + 1);
    if (HasFatalFailure()) return;
  }
}

TEST_F(Preload, AHostLinkedWithTheWrapFlagsIsTracedOnce) {
  const ChildResult r = run(PRELOAD_HOST_WRAPPED, "memory");
  expect_exact_memory_report(r, log_, "preload_host_wrapped");
}

// The exit dump lists exactly the descriptors the program made and left
// open, as /proc/self/fd shows them at its end (closes in the plugin, by
// fclose and closedir included).
TEST_F(Preload, ExitDumpListsExactlyTheDescriptorsLeftOpen) {
  const ChildResult r = run(PRELOAD_HOST, "descriptors");
  ASSERT_TRUE(r.exited) << r.output;
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::set<int> open;
  std::istringstream in(r.output);
  std::string raw;
  while (std::getline(in, raw)) {
    int fd;
    if (sscanf(raw.c_str(), "OPEN %d", &fd) == 1) open.insert(fd);
  }
  EXPECT_EQ(open.size(), 7u) << r.output;
  EXPECT_EQ(last_dump(log_, r.pid), open) << read_file(log_);
}

// The report signal: the handler wakes the preload's report thread, which
// prints a report while the program goes on; the exit report follows.
TEST_F(Preload, ReportSignalPrintsAReportFromTheReportThread) {
  extra_properties_ = "persist.vendor.camera.memleak.report_signal=" + std::to_string(SIGUSR2) + "\n";
  SetUp();
  const ChildResult r = run(PRELOAD_HOST, "signal", {{"PRELOAD_HOST_SIGNAL", std::to_string(SIGUSR2)}});
  ASSERT_TRUE(r.exited) << r.output;
  ASSERT_EQ(r.exit_code, 0) << r.output << read_file(log_);
  int reports = 0;
  std::set<int> tids;
  std::istringstream in(read_file(log_));
  std::string raw;
  while (std::getline(in, raw)) {
    LogLine line;
    if (parse_log_line(raw, &line) && line.pid == r.pid && line.message.find("non freed memory") != std::string::npos) {
      ++reports;
      tids.insert(line.tid);
    }
  }
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(tids.size(), 2u) << "the signal's report comes from a thread of its own";
}

// A program the traced one executes is traced too, into a log of its own
// (the log path carries its pid); with the children property at 0 it runs
// untraced.
TEST_F(Preload, ExecutedProgramsAreTracedIntoLogsOfTheirOwnUnlessAskedNotTo) {
#ifdef OVRA_TEST_EMULATED
  GTEST_SKIP() << "the emulator runs the program it is given, not the programs that one executes";
#endif
  for (const bool children : {true, false}) {
    SCOPED_TRACE(children ? "children traced" : "children not traced");
    extra_properties_ = children ? "" : "persist.vendor.camera.preload.children=0\n";
    SetUp();
    const std::string per_process = dir_.file("logcat.%p");
    const ChildResult r = run(PRELOAD_HOST, "exec", {{"OVRACAMERA_LOGCAT", per_process}});
    ASSERT_TRUE(r.exited) << r.output;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    int child = 0;
    ASSERT_EQ(sscanf(r.output.c_str() + r.output.find("CHILD"), "CHILD %d", &child), 1) << r.output;
    const std::string child_log = dir_.file("logcat." + std::to_string(child));
    EXPECT_TRUE(file_exists(dir_.file("logcat." + std::to_string(r.pid))));
    if (!children) {
      EXPECT_FALSE(file_exists(child_log));
      continue;
    }
    ASSERT_TRUE(file_exists(child_log));
    bool listed = false;
    for (const Block &b : last_report(child_log, child))
      listed |= !b.symbols.empty() && b.symbols[0].rfind("leak_with_strdup (", 0) == 0;
    EXPECT_TRUE(listed) << read_file(child_log);
  }
}

}  // namespace
