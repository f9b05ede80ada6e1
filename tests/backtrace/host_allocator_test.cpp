// The exit report of a host whose operator new ends in the wrapped malloc
// (its own operator new, or the C++ runtime linked in statically): the
// report holds the tracer's lock while it prints, so the library must not
// reach operator new on the way. The host runs as a child with a deadline.
#include <gtest/gtest.h>

#include <string>

#include "tests/memleak/memleak_support.h"

using namespace ovra::test;
using namespace ovra::test::memleak;

namespace {

bool any_frame_names(const Block &b, const std::string &fn) {
  for (const std::string &f : b.frames)
    if (f.find(" " + fn + " (") != std::string::npos) return true;
  return false;
}

TEST(HostAllocator, ExitReportCompletes) {
  struct HostCase {
    const char *what;
    const char *path;
    bool sanitized_too;
  };
  // Under a sanitizer its runtime supplies operator new, and the statically
  // linked C++ runtime's is not used.
  const HostCase hosts[] = {
      {"own operator new calling malloc", OVRA_OWN_NEW_HOST, true},
      {"C++ runtime linked statically", OVRA_STATIC_RUNTIME_HOST, false},
      {"own operator new, whole memory family wrapped", OVRA_OWN_NEW_HOST_FULL, true},
      {"C++ runtime linked statically, whole memory family wrapped", OVRA_STATIC_RUNTIME_HOST_FULL, false},
  };
  for (const HostCase &h : hosts) {
    SCOPED_TRACE(h.what);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (!h.sanitized_too) continue;
#endif
    ScopedDataDir dir;
    write_file(dir.file("p.txt"), attached("50"));
    Logcat mark;
    // A run takes a fraction of a second, a few under an emulator.
    const ChildResult r = run_program(h.path, {}, {{"OVRACAMERA_PROPERTIES", dir.file("p.txt")}}, 20);
    if (r.timed_out) {
      ADD_FAILURE() << "the host hung at exit\n" << r.output;
      continue;
    }
    EXPECT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << ", signal " << r.signal << "\n"
                                              << r.output;
    const Report report = parse_report(messages_since(mark, r.pid));
    EXPECT_TRUE(report.found) << r.output;
    // The host's three blocks, each with its stack down to main.
    int by_malloc = 0, by_new = 0;
    for (const Block &b : report.blocks) {
      if (!any_frame_names(b, "main")) continue;
      if (b.size == 200) ++by_malloc;
      if (b.size == 300) ++by_new;
    }
    EXPECT_EQ(by_malloc, 2);
    EXPECT_EQ(by_new, 1);
  }
}

}  // namespace
