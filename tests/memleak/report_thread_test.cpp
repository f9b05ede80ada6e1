// The report thread's protocol: start, print requests, unexpected values,
// spurious wake-ups, requests posted while it is busy, and exit; and what
// cancelling it (or a thread that reports) leaves behind.
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_memleak.h>

#include "tests/memleak/memleak_support.h"

using namespace ovra::test;
using namespace ovra::test::memleak;

namespace {
std::atomic<bool> hold_entered{false};
std::atomic<bool> hold_release{false};
}  // namespace

// Called by the hold module's constructor, under the loader's lock.
extern "C" void memleak_test_hold(void) {
  hold_entered = true;
  while (!hold_release) usleep(1000);
}

namespace {

// The report thread's kernel id, so that the test can see it wait.
std::atomic<pid_t> report_tid{0};
void *report_thread(void *) {
  report_tid = static_cast<pid_t>(syscall(SYS_gettid));
  return server_memleak_thread(nullptr);
}

// True when thread tid of this process is asleep (its state in /proc).
bool asleep(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE *f = fopen(path, "re");
  if (f == nullptr) return false;
  char text[512] = {};
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  const char *close_paren = n > 0 ? strrchr(text, ')') : nullptr;
  return close_paren != nullptr && close_paren[1] == ' ' && close_paren[2] == 'S';
}

void post(uint8_t value) {
  pthread_mutex_lock(&server_memleak_mut);
  server_memleak_event = value;
  pthread_cond_signal(&server_memleak_con);
  pthread_mutex_unlock(&server_memleak_mut);
}

// The thread's own messages and each report's first line, in order.
std::vector<std::string> events(const Logcat &mark) {
  std::vector<std::string> out;
  for (const Msg &m : messages_since(mark)) {
    if (m.func == "server_memleak_thread" || m.func == "disable_memleak_trace")
      out.push_back(std::to_string(m.line) + " " + m.text);
    else if (m.func == "print_allocated_memory" && m.line == 245)
      out.push_back("report");
  }
  return out;
}

std::vector<Report> reports(const Logcat &mark) {
  const std::vector<Msg> msgs = messages_since(mark);
  std::vector<Report> out;
  size_t i = 0;
  for (;;) {
    size_t next = 0;
    Report r = parse_report(msgs, i, &next);
    if (!r.found) break;
    out.push_back(r);
    i = next;
  }
  return out;
}

// True when the n-th report (from 1) has listed `blocks` blocks and every
// frame line of its last block.
bool report_complete(const Logcat &mark, size_t n, size_t blocks, uint32_t last_frames) {
  const std::vector<Report> r = reports(mark);
  if (r.size() < n) return false;
  const Report &rep = r[n - 1];
  if (blocks == 0) return true;
  return rep.blocks.size() == blocks && rep.blocks.back().frames.size() == last_frames;
}

const std::string kStarted = "457 CAM_memleak thread started";
const std::string kPrint = "466 Print leaked memory.";
const std::string kStop = "402 Stop memleak tracking.";
const std::string kBad = "476 Something bad, should never be printed";
const std::string kExit = "480 CAM_memleak thread exit";

CHILD_TEST(Thread, Protocol) {
  Logcat mark;
  set_trace(1);
  void *block = malloc(100);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, report_thread, nullptr), 0);
  ASSERT_TRUE(wait_until([&] { return !events(mark).empty(); }));
  const uint32_t frames = header_of(block)->frame_count;

  // Posted right after the start line: the routine may not be waiting yet.
  post(MEMLEAK_EVENT_PRINT);
  ASSERT_TRUE(wait_until([&] { return report_complete(mark, 1, 1, frames); })) << "first request lost";
  EXPECT_EQ(get_trace(), 0) << "a print request switches tracing off";
  const Report first = reports(mark)[0];
  EXPECT_EQ(first.total, 100);
  ASSERT_EQ(first.blocks.size(), 1u);
  EXPECT_EQ(first.blocks[0].ptr, reinterpret_cast<uintptr_t>(block));

  // Wake-ups with nothing stored repeat nothing.
  for (int i = 0; i < 3; ++i) {
    usleep(20000);
    pthread_mutex_lock(&server_memleak_mut);
    pthread_cond_broadcast(&server_memleak_con);
    pthread_mutex_unlock(&server_memleak_mut);
  }
  // Unexpected values are reported and ignored.
  const uint8_t unexpected[] = {3, 200, 255};
  for (size_t i = 0; i < sizeof unexpected; ++i) {
    post(unexpected[i]);
    ASSERT_TRUE(wait_until([&] {
      size_t bad = 0;
      for (const std::string &e : events(mark)) bad += e == kBad;
      return bad == i + 1;
    }));
  }
  // A second print request prints again and logs the stop line again.
  post(MEMLEAK_EVENT_PRINT);
  ASSERT_TRUE(wait_until([&] { return report_complete(mark, 2, 1, frames); }));

  // A request posted while a report is printing is kept: hold the report in
  // its first frame lookup (dladdr waits for the loader, which a module
  // constructor keeps busy), post, then let it go. The report's lines are
  // written at its end: that it is inside shows as the thread asleep after
  // the third request's stop line. (Where the lookup does without the
  // loader, the report may be done by then, as it may have been printed
  // before the post.)
  hold_entered = false;
  hold_release = false;
  std::thread loader([] {
    void *h = dlopen(MEMLEAK_HOLD_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (h != nullptr) dlclose(h);
  });
  ASSERT_TRUE(wait_until([] { return hold_entered.load(); }));
  post(MEMLEAK_EVENT_PRINT);
  const bool mid_report = wait_until([&] {
    size_t stops = 0;
    for (const std::string &e : events(mark)) stops += e == kStop;
    return stops == 3 && (asleep(report_tid) || reports(mark).size() == 3);
  });
  post(MEMLEAK_EVENT_PRINT);
  hold_release = true;
  loader.join();
  ASSERT_TRUE(mid_report);
  ASSERT_TRUE(wait_until([&] { return report_complete(mark, 4, 1, frames); }))
      << "request posted during a report was lost";

  // Exit: no report, and the switch stays as it is.
  set_trace(1);
  post(MEMLEAK_EVENT_EXIT);
  void *value = &value;
  ASSERT_EQ(pthread_join(thread, &value), 0);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(get_trace(), 1);
  set_trace(0);

  const std::vector<std::string> expected = {
      kStarted, kPrint, kStop, "report", kBad, kBad, kBad, kPrint, kStop, "report",
      kPrint,   kStop,  "report", kPrint, kStop, "report", kExit};
  EXPECT_EQ(events(mark), expected);
  free(block);
}

TEST(MemleakReportThread, Protocol) {
  const ChildResult r = run_child("Thread", attached("50"));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

bool request_mutex_free() {
  if (pthread_mutex_trylock(&server_memleak_mut) != 0) return false;
  pthread_mutex_unlock(&server_memleak_mut);
  return true;
}

// True when the one report since mark lists block with all its frame lines.
bool whole_report(const Logcat &mark, const void *block, uint32_t frames) {
  const std::vector<Report> r = reports(mark);
  if (r.size() != 1) return false;
  const Block *b = find_block(r[0], block);
  return b != nullptr && b->frames.size() == frames;
}

// A host may end the report thread by cancelling it while it waits for a
// request: the request mutex is free afterwards.
CHILD_TEST(Cancel, WhileWaiting) {
  Logcat mark;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, server_memleak_thread, nullptr), 0);
  // Its start line is out: the next cancellation point it meets is the wait.
  ASSERT_TRUE(wait_until([&] { return !events(mark).empty(); }, 30));
  ASSERT_EQ(pthread_cancel(thread), 0);
  void *value = nullptr;
  ASSERT_EQ(pthread_join(thread, &value), 0);
  EXPECT_EQ(value, PTHREAD_CANCELED);
  EXPECT_TRUE(request_mutex_free()) << "the request mutex was left held";
}

// Cancelled while it handles a request: the request runs to its end (the
// stop line, the whole report), then the thread ends in its next wait.
CHILD_TEST(Cancel, WhileHandlingARequest) {
  set_trace(1);
  void *block = malloc(100);
  set_trace(0);
  const uint32_t frames = header_of(block)->frame_count;
  Logcat mark;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, server_memleak_thread, nullptr), 0);
  // The log file opens only once the start line is out: that line then
  // takes no dbg_log_mutex, so the thread cannot be held inside it below.
  ASSERT_TRUE(wait_until([&] { return !events(mark).empty(); }, 30));
  cam_setting_set("persist.vendor.camera.debug.logfile", "1");
  cam_debug_open();
  // The thread's first file line of the request waits here for
  // dbg_log_mutex, after its Android line. The request is posted while
  // dbg_log_mutex is taken, in the thread's own order of the two locks.
  pthread_mutex_lock(&server_memleak_mut);
  pthread_mutex_lock(&dbg_log_mutex);
  server_memleak_event = MEMLEAK_EVENT_PRINT;
  pthread_cond_signal(&server_memleak_con);
  pthread_mutex_unlock(&server_memleak_mut);
  const bool stopped = wait_until([&] { return events(mark).size() == 2; }, 30);
  ASSERT_EQ(pthread_cancel(thread), 0);
  pthread_mutex_unlock(&dbg_log_mutex);
  ASSERT_TRUE(stopped);
  void *value = nullptr;
  ASSERT_EQ(pthread_join(thread, &value), 0);
  EXPECT_EQ(value, PTHREAD_CANCELED);
  EXPECT_EQ(events(mark), (std::vector<std::string>{kStarted, kPrint, kStop, "report"}));
  EXPECT_TRUE(whole_report(mark, block, frames));
  EXPECT_TRUE(request_mutex_free()) << "the request mutex was left held";
  free(block);
  cam_debug_close();
}

// A thread whose cancellation is pending when it asks for a report prints
// all of it; it is cancelled after.
CHILD_TEST(Cancel, ReportMadeWithCancelPending) {
  set_trace(1);
  void *block = malloc(100);
  set_trace(0);
  const uint32_t frames = header_of(block)->frame_count;
  Logcat mark;
  EXPECT_TRUE(returns_despite_pending_cancel([] { print_allocated_memory(); }));
  EXPECT_TRUE(whole_report(mark, block, frames));
  free(block);
}

TEST(MemleakReportThread, Cancel) {
  const ChildResult r = run_child("Cancel", attached("50"), 120);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
