// Runs the C++ hosts of cxx_host.cpp, tracer attached and detached: blocks
// that any operator new took from the wrapped malloc are released through
// the library's operator delete, and the exit report lists exactly what
// the host kept; every delete of a host with its own operator delete
// reaches it; operator new keeps the C++ semantics of the new-handler, the
// C++ runtime linked statically included.
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>
#include <vector>

#include "tests/memleak/memleak_support.h"

using namespace ovra::test;
using namespace ovra::test::memleak;

namespace {

// Under a sanitizer its runtime's operator new and delete stand before
// the library's and the host's, and they run no new-handler: none of this
// applies there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OVRA_SKIP_SANITIZED() GTEST_SKIP() << "a sanitizer runtime supplies operator new and delete"
#else
#define OVRA_SKIP_SANITIZED() (void)0
#endif

struct Host {
  const char *name;
  const char *what;
  bool wrapped_runtime_new;  // the host calls the C++ runtime's operator new through the wrapper
};

// Built by tests/memleak/CMakeLists.txt.
const std::vector<Host> &hosts() {
  static const std::vector<Host> hosts = {
      {"cxx_static_base", "C++ runtime linked statically, base memory set", false},
      {"cxx_own_new_base", "own operator new alone, base memory set", false},
      {"cxx_own_new_full", "own operator new alone, full memory set", false},
      {"cxx_counting_full", "own operator new and delete, some forms, full memory set", false},
      {"cxx_dynamic_full", "full memory set", true},
      {"cxx_static_full", "C++ runtime linked statically, full memory set", true},
      {"cxx_no_pie_static_base", "C++ runtime linked statically, no position independence, base memory set", false},
      {"c_host", "C host linked by the C compiler, full memory set", false},
#ifdef OVRA_HOST_GOLD
      {"cxx_static_full_gold", "C++ runtime linked statically by gold, full memory set", true},
      {"c_host_gold", "C host linked by gold, full memory set", false},
#endif
#ifdef OVRA_HOST_LLD
      {"cxx_static_full_lld", "C++ runtime linked statically by lld, full memory set", true},
      {"c_host_lld", "C host linked by lld, full memory set", false},
#endif
  };
  return hosts;
}

struct HostRun {
  ChildResult result;
  Report report;
};

HostRun run_host(const std::string &name, const std::string &scenario, bool attach) {
  ScopedDataDir dir;
  write_file(dir.file("p.txt"), attach ? attached("50") : "persist.vendor.camera.memleak.enable=0\n");
  Logcat mark;
  HostRun run;
  // A run takes a fraction of a second, a few under an emulator.
  run.result = run_program(std::string(OVRA_CXX_HOST_DIR) + "/" + name, {scenario},
                           {{"OVRACAMERA_PROPERTIES", dir.file("p.txt")}}, 60);
  run.report = parse_report(messages_since(mark, run.result.pid));
  return run;
}

void expect_clean_exit(const ChildResult &r) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << ", signal " << r.signal << "\n" << r.output;
}

// The host keeps two blocks of 200 and 300 bytes; everything else it and
// the C++ runtime made went back through a free or a delete.
void check_release(const Host &h, bool attach) {
  const HostRun run = run_host(h.name, "release", attach);
  expect_clean_exit(run.result);
  void *kept[2] = {};
  const size_t at = run.result.output.find("kept ");
  ASSERT_NE(at, std::string::npos) << run.result.output;
  ASSERT_EQ(sscanf(run.result.output.c_str() + at, "kept %p %p", &kept[0], &kept[1]), 2);
  ASSERT_TRUE(run.report.found) << run.result.output;
  std::set<uintptr_t> listed;
  for (const Block &b : run.report.blocks) listed.insert(b.ptr);
  if (attach) {
    EXPECT_EQ(listed, (std::set<uintptr_t>{reinterpret_cast<uintptr_t>(kept[0]), reinterpret_cast<uintptr_t>(kept[1])}));
    EXPECT_EQ(run.report.total, 500);
  } else {
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(run.report.total, 0);
  }
}

TEST(CxxSeam, RuntimeAndHostReleasesAndTheExitReport) {
  OVRA_SKIP_SANITIZED();
  for (const Host &h : hosts()) {
    for (bool attach : {true, false}) {
      SCOPED_TRACE(std::string(h.what) + (attach ? ", attached" : ", detached"));
      check_release(h, attach);
    }
  }
}

TEST(CxxSeam, EveryDeleteReachesTheHostsOwn) {
  OVRA_SKIP_SANITIZED();
  for (bool attach : {true, false}) {
    SCOPED_TRACE(attach ? "attached" : "detached");
    const HostRun run = run_host("cxx_counting_full", "counts", attach);
    expect_clean_exit(run.result);
    EXPECT_NE(run.result.output.find("vector growth"), std::string::npos) << run.result.output;
    if (attach) {
      ASSERT_TRUE(run.report.found);
      EXPECT_TRUE(run.report.blocks.empty()) << "every block went back through the host's delete";
    }
  }
}

TEST(CxxSeam, NewHandlerAndBadAlloc) {
  OVRA_SKIP_SANITIZED();
  for (const Host &h : hosts()) {
    if (!h.wrapped_runtime_new) continue;
    for (bool attach : {true, false}) {
      SCOPED_TRACE(std::string(h.what) + (attach ? ", attached" : ", detached"));
      const HostRun run = run_host(h.name, "handler", attach);
      expect_clean_exit(run.result);
      EXPECT_NE(run.result.output.find("new[](a, nothrow), handler gives up"), std::string::npos) << run.result.output;
    }
  }
}

}  // namespace
