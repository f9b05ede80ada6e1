// Thread cancellation inside logging: each logging call, made by a thread
// whose cancellation is already pending, runs to its end (the thread is
// cancelled at its next cancellation point after the call), and leaves no
// lock held and no line torn or written twice.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/debug/debug_test.h"

namespace ovra::test::debug {
namespace {

constexpr int kLinesBefore = 5;
constexpr const char *kCancelled = "cancelled thread";

struct CancelCase {
  const char *call;
  int buffer;  // write-back buffer of the log file (0: none)
  // How often the call writes the message kCancelled to the Android log
  // and to the file.
  int lines;
};

pid_t g_forked = 0;

// The calls, each with the log file open and lines pending.
const CancelCase kCases[] = {
    {"log", 0, 1},         // the Android line, then the file line under dbg_log_mutex
    {"assert", 0, 1},      // the report, straight to the stream
    {"open", 600, 0},      // configuration file, property pass (logs under the lock)
    {"flush", 0, 0},       // flushes the stream under the lock
    {"close", 600, 0},     // writes the pending text under the lock
    {"properties", 0, 0},  // the pass logs its client line under the lock
    {"fork", 600, 0},      // the prepare handler writes the pending text
};

std::function<void()> call_named(const std::string &name) {
  if (name == "log") return [] { cam_debug_log(CAM_LOG_ISP, CAM_LVL_ERROR, "f", 3, "%s", kCancelled); };
  if (name == "assert") return [] { cam_assert_log(CAM_LOG_ISP, 0, "f", 4, "%s", kCancelled); };
  if (name == "open") return [] { cam_debug_open(); };
  if (name == "flush") return [] { cam_debug_flush(); };
  if (name == "close") return [] { cam_debug_close(); };
  if (name == "properties") return [] { cam_set_dbg_log_properties(); };
  if (name == "fork")
    return [] {
      g_forked = fork();
      if (g_forked == 0) _exit(0);
    };
  return nullptr;
}

// Exit codes: 0 the call returned and logging works on; 20 the thread was
// cancelled inside the call; a hang: a lock was left held.
OVRA_SCENARIO(cancel_in_logging) {
  const std::function<void()> call = call_named(getenv("OVRA_CALL"));
  if (!call) return 10;
  open_log_file(atoi(getenv("OVRA_BUFFER")));
  for (int i = 0; i < kLinesBefore; ++i) cam_debug_log(CAM_LOG_ISP, CAM_LVL_ERROR, "f", 1, "before %d", i);
  const bool returned = returns_despite_pending_cancel(call);
  if (g_forked > 0) waitpid(g_forked, nullptr, 0);
  // Every lock is free again: open (again, after a flush), log, close.
  cam_debug_open();
  cam_debug_log(CAM_LOG_ISP, CAM_LVL_ERROR, "f", 2, "after");
  cam_debug_close();
  return returned ? 0 : 20;
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LoggingCancel, CallMadeWithCancelPendingEndsWholeAndFreesItsLocks) {
  for (const CancelCase &c : kCases) {
    SCOPED_TRACE(c.call);
    ScopedDataDir dir;
    Logcat logcat;
    const ChildResult r = run_scenario("cancel_in_logging",
                                       {{"OVRA_CALL", c.call}, {"OVRA_BUFFER", std::to_string(c.buffer)}}, 20);
    if (r.timed_out) {
      ADD_FAILURE() << "a lock was left held";
      continue;
    }
    EXPECT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.exit_code, 0) << "cancelled inside the call";

    // Each line once, in the order of the calls.
    const std::string file = read_file(dir.file("cam_dbg_log.txt_" + std::to_string(r.pid)));
    std::vector<std::string> expected;
    for (int i = 0; i < kLinesBefore; ++i) expected.push_back("f: before " + std::to_string(i));
    for (int i = 0; i < c.lines; ++i) expected.push_back(kCancelled);
    expected.push_back("f: after");
    size_t at = 0;
    for (const std::string &e : expected) {
      EXPECT_EQ(count(file, e), e == kCancelled ? static_cast<size_t>(c.lines) : 1u) << e << "\n" << file;
      const size_t found = file.find(e, at);
      EXPECT_NE(found, std::string::npos) << e << " out of order\n" << file;
      if (found != std::string::npos) at = found;
    }
    size_t android = 0;
    for (const std::string &m : logcat.messages(r.pid)) android += m.find(kCancelled) != std::string::npos;
    EXPECT_EQ(android, static_cast<size_t>(c.lines));
  }
}

}  // namespace
}  // namespace ovra::test::debug
