// cam_debug_open, cam_debug_flush and cam_debug_close: the first open of a
// process, the log file's state moves, the kept write-back buffer, the flush
// of pending text at exit, and logging from many threads during passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/debug/debug_test.h"

namespace ovra::test::debug {
namespace {

// Replaces the stamp and ids of every file line with '#'.
std::string mask(const std::string &text) {
  std::string out;
  for (const std::string &line : split_lines(text)) {
    const size_t camera = line.find(" Camera");
    out += camera != std::string::npos && camera >= kStampLen ? "#" + line.substr(camera + 7) : line;
    out += '\n';
  }
  if (!text.empty() && text.back() != '\n') out.pop_back();
  return out;
}

void log_text(const char *text) { cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_NONE, "f", 1, "%s", text); }

class OpenClose : public ::testing::Test {
 protected:
  void SetUp() override { reset_logging(); }
  void TearDown() override { reset_logging(); }
  std::string log_path() const { return dir_.file(process_log_name()); }
  ScopedDataDir dir_;
};

TEST_F(OpenClose, WithoutLogfilePropertyOpenStopsEarly) {
  write_file(dir_.file("camera_dbg.txt"), "bogus_key = 1\nisp_dbglevel = low\n");
  __atomic_store_n(&g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_DEBUG], 1u, __ATOMIC_RELAXED);
  __atomic_store_n(&g_cam_log[CAM_LOG_HAL][CAM_LVL_HIGH], 1u, __ATOMIC_RELAXED);
  Logcat logcat;
  cam_debug_open();
  // No configuration file, no property pass: the poked cells stay.
  EXPECT_EQ(logcat.messages(), std::vector<std::string>{"<  DBG> 473: cam_debug_open: Debug log file is not enabled"});
  EXPECT_EQ(g_cam_log[CAM_LOG_HAL][CAM_LVL_HIGH], 1u);
  EXPECT_EQ(row_text(g_cam_log[CAM_LOG_ISP]), "0100001");
  char value[92];
  cam_setting_get("persist.vendor.camera.debug.logfile", value, "unset");
  EXPECT_STREQ(value, "0");
  EXPECT_FALSE(file_exists(log_path()));
}

TEST_F(OpenClose, FlushStopsFileLinesButNotAndroidLines) {
  open_log_file(0);
  log_text("A\n");
  cam_debug_flush();
  const std::string after_flush = read_file(log_path());
  EXPECT_EQ(mask(after_flush), "# 1: f: A\n");
  Logcat logcat;
  log_text("B\n");
  EXPECT_EQ(logcat.messages(), std::vector<std::string>{" 1: f: B"});
  cam_debug_close();  // finds no stream
  cam_debug_flush();
  EXPECT_EQ(read_file(log_path()), after_flush);
}

TEST_F(OpenClose, CloseWritesPendingTextAndTheNextOpenAppends) {
  open_log_file(4096);
  log_text("A");
  log_text("B");
  EXPECT_EQ(read_file(log_path()), "");  // still in the write-back buffer
  cam_debug_close();
  EXPECT_EQ(mask(read_file(log_path())), "# 1: f: A\n# 1: f: B\n");
  cam_debug_close();
  log_text("lost: no stream");
  // Closed is like no file: the next open appends to the same file.
  Logcat logcat;
  open_log_file(0);
  log_text("C");
  cam_debug_close();
  EXPECT_EQ(mask(read_file(log_path())), "# 1: f: A\n# 1: f: B\n# 1: f: C");
  // No first pass again, only the final one.
  int passes = 0;
  for (const std::string &m : logcat.messages()) passes += m.rfind("client_name ", 0) == 0;
  EXPECT_EQ(passes, 1);
}

TEST_F(OpenClose, OpenWhileOpenRereadsTheFileAndKeepsTheStream) {
  open_log_file(0);
  const std::string other = dir_.file("other.txt");
  write_file(dir_.file("camera_dbg.txt"), "logfile = " + other + "\nisp_dbglevel = low\n");
  __atomic_store_n(&g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_DEBUG], 1u, __ATOMIC_RELAXED);
  Logcat logcat;
  set_prop("persist.vendor.camera.debug.buffersize", "4096");
  cam_debug_open();
  EXPECT_FALSE(file_exists(other));
  EXPECT_EQ(row_text(g_cam_log[CAM_LOG_ISP]), "0111111");
  for (const std::string &m : logcat.messages()) EXPECT_EQ(m.find("Debug log file"), std::string::npos) << m;
  // No buffer was made: lines still go straight out, the file's own
  // message first.
  log_text("direct");
  cam_debug_flush();
  EXPECT_EQ(mask(read_file(log_path())),
            "#<  DBG> 195: cam_get_dbg_level: <ISP   > debug log level: <  LOW>\n# 1: f: direct");
}

TEST_F(OpenClose, KeptBufferTextGoesToTheNewStreamFirst) {
  struct Case {
    const char *name;
    int reopen_size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The new buffer replaces the kept one; its text went out first.
      {"new buffer", 4096, "# 1: f: A\n# 1: f: B\n# 1: f: D\n"},
      // No new buffer: the kept one stays, with size 0 no line fits, so the
      // next line sends the pending text and then goes straight out.
      {"no new buffer", 0, "# 1: f: A\n# 1: f: B\n# 1: f: D"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset_logging();
    unlink(log_path().c_str());
    open_log_file(4096);
    log_text("A");
    log_text("B");
    cam_debug_flush();
    EXPECT_EQ(read_file(log_path()), "");
    log_text("C: no stream");
    open_log_file(c.reopen_size);
    log_text("D");
    cam_debug_close();
    EXPECT_EQ(mask(read_file(log_path())), c.expected);
  }
}

TEST_F(OpenClose, KeptBufferTextSurvivesAnOpenWithoutStream) {
  open_log_file(4096);
  log_text("A");
  cam_debug_flush();
  {
    // The per-process file cannot be made in a directory that does not exist.
    const std::string missing = dir_.file("missing");
    setenv("OVRACAMERA_DATA_DIR", missing.c_str(), 1);
    Logcat logcat;
    open_log_file(2048);
    EXPECT_EQ(logcat.messages().front(),
              "<ERROR> 465: cam_debug_open: Failed to create debug log file " + missing + "/" + process_log_name());
    log_text("B: no stream");
    setenv("OVRACAMERA_DATA_DIR", dir_.path().c_str(), 1);
  }
  open_log_file(4096);
  log_text("C");
  cam_debug_close();
  EXPECT_EQ(mask(read_file(log_path())), "# 1: f: A\n# 1: f: C\n");
}

// ---- child processes ----------------------------------------------------

std::string joined_rows() {
  std::string out;
  for (const std::string &r : rows(g_cam_log)) out += r + " ";
  return out;
}

OVRA_SCENARIO(first_open) {
  cam_debug_open();
  char value[92];
  cam_setting_get("persist.vendor.camera.debug.logfile", value, "unset");
  printf("logfile=%s\nrows=%s\n", value, joined_rows().c_str());
  // A second open with the property still 0 makes no pass at all.
  cam_setting_set("persist.vendor.camera.global.debug", "4");
  cam_debug_open();
  printf("rows2=%s\n", joined_rows().c_str());
  return 0;
}

// Both tracers log at load and at exit (the memory tracer's constructor,
// the unload reports). Those lines are theirs; these tests look at the rest.
bool is_tracer_lifecycle(const std::string &message) {
  for (const char *func : {": init: ", ": finish: ", ": print_allocated_memory: "})
    if (message.find(func) != std::string::npos) return true;
  return false;
}

std::vector<std::string> without_tracer_lines(const std::vector<std::string> &messages) {
  std::vector<std::string> out;
  for (const std::string &m : messages)
    if (!is_tracer_lifecycle(m)) out.push_back(m);
  return out;
}

// The file up to the first unload report of a tracer, which comes after
// everything the process itself logged.
std::string before_unload_reports(const std::string &text) {
  size_t pos = std::string::npos;
  for (const char *marker : {" 280: finish: ", " 448: finish: "}) pos = std::min(pos, text.find(marker));
  if (pos == std::string::npos) return text;
  const size_t line_start = text.rfind('\n', pos);
  return line_start == std::string::npos ? std::string() : text.substr(0, line_start + 1);
}

// The lines of text written by process pid, with the empty line that the
// write-back buffer adds after a message ending in a newline.
std::string lines_of(const std::string &text, pid_t pid) {
  const std::string ids = " " + std::to_string(pid) + ":";
  std::string out;
  bool mine = false;
  for (const std::string &line : split_lines(text)) {
    if (!line.empty()) mine = line.size() > kStampLen && line.compare(kStampLen, ids.size(), ids) == 0;
    if (mine) out += line + "\n";
  }
  return out;
}

std::string output_value(const std::string &output, const std::string &key) {
  const size_t pos = output.find(key + "=");
  if (pos == std::string::npos) return "<missing>";
  const size_t end = output.find('\n', pos);
  return output.substr(pos + key.size() + 1, end - pos - key.size() - 1);
}

TEST_F(OpenClose, FirstOpenInAFreshProcess) {
  write_file(dir_.file("props.txt"), "# nothing set\n");
  write_file(dir_.file("camera_dbg.txt"), "bogus_key = 1\n");
  Logcat logcat;
  const ChildResult r = run_scenario("first_open", {{"OVRACAMERA_PROPERTIES", dir_.file("props.txt")}});
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.output;
  std::string expected;
  for (const std::string &row :
       expect_rows("0100001", {{3, "0110001"}, {6, "0110001"}, {7, "0110001"}, {10, "0110001"}}))
    expected += row + " ";
  EXPECT_EQ(output_value(r.output, "logfile"), "0");
  EXPECT_EQ(output_value(r.output, "rows"), expected);
  EXPECT_EQ(output_value(r.output, "rows2"), expected);
  // One pass; the configuration file was not read.
  EXPECT_EQ(without_tracer_lines(logcat.messages(r.pid)),
            std::vector<std::string>{"client_name 0 all_log_disable 0"});
  EXPECT_FALSE(file_exists(dir_.file("cam_dbg_log.txt_" + std::to_string(r.pid))));
}

OVRA_SCENARIO(open_and_exit) {
  cam_debug_open();
  return 0;
}

TEST_F(OpenClose, FirstOpenWithLogfileProperty) {
  write_file(dir_.file("props.txt"),
             "persist.vendor.camera.debug.logfile = 1\npersist.vendor.camera.global.debug = 4\n");
  const ChildResult r = run_scenario("open_and_exit", {{"OVRACAMERA_PROPERTIES", dir_.file("props.txt")}});
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.output;
  const std::string path = dir_.file("cam_dbg_log.txt_" + std::to_string(r.pid));
  const std::string text = before_unload_reports(read_file(path));
  const std::string ids = " " + std::to_string(r.pid) + ":" + std::to_string(r.pid) + " Camera";
  // The first line of the file is its own opening, at the global debug level.
  ASSERT_GT(text.size(), kStampLen);
  EXPECT_EQ(text.substr(kStampLen), ids + "<  DBG> 467: cam_debug_open: Debug log file " + path + " open\n");
}

// Logs into a 64 KiB buffer and ends without cam_debug_close.
OVRA_SCENARIO(exit_with_pending) {
  cam_debug_open();
  log_text("line 1");
  log_text("line 2");
  const char *mode = getenv("EXIT_MODE");
  if (strcmp(mode, "flushed") == 0) {
    cam_debug_flush();
  } else if (strcmp(mode, "fork") == 0) {
    // A child that exits normally must not write the parent's pending text;
    // what it logs itself (its unload report) reaches the file.
    const pid_t child = fork();
    if (child == 0) exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    printf("child=%d\n", static_cast<int>(child));
  }
  log_text("line 3");
  return 0;
}

TEST_F(OpenClose, PendingTextReachesTheFileAtExit) {
  struct Case {
    const char *mode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", "# 1: f: line 1\n# 1: f: line 2\n# 1: f: line 3\n"},
      // Detached: the text still reaches the file it was meant for; line 3
      // came after the flush and is not written.
      {"flushed", "# 1: f: line 1\n# 1: f: line 2\n"},
      {"fork", "# 1: f: line 1\n# 1: f: line 2\n# 1: f: line 3\n"},
  };
  write_file(dir_.file("props.txt"),
             "persist.vendor.camera.debug.logfile = 1\npersist.vendor.camera.debug.buffersize = 65536\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    const ChildResult r =
        run_scenario("exit_with_pending", {{"OVRACAMERA_PROPERTIES", dir_.file("props.txt")}, {"EXIT_MODE", c.mode}});
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.output;
    const std::string text = read_file(dir_.file("cam_dbg_log.txt_" + std::to_string(r.pid)));
    EXPECT_EQ(mask(before_unload_reports(lines_of(text, r.pid))), c.expected);
    if (strcmp(c.mode, "fork") == 0) {
      const std::string child = lines_of(text, atoi(output_value(r.output, "child").c_str()));
      EXPECT_EQ(child.find("f: line"), std::string::npos) << child;
      EXPECT_NE(child.find(" 448: finish: memleak lib deinit."), std::string::npos) << text;
    }
  }
}

// ---- threads ------------------------------------------------------------

TEST_F(OpenClose, ThreadsLogWholeLinesDuringPassesAndOpens) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  open_log_file(4096);
  std::barrier start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&start, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) cam_debug_log(CAM_LOG_ISP, CAM_LVL_ERROR, "worker", t, "t%d n%d", t, i);
    });
  }
  start.arrive_and_wait();
  for (int i = 0; i < 100; ++i) {
    cam_set_dbg_log_properties();
    if (i % 10 == 0) cam_debug_open();
  }
  for (std::thread &th : threads) th.join();
  cam_debug_close();

  std::set<std::pair<int, int>> seen;
  int bad = 0;
  for (const std::string &line : split_lines(read_file(log_path()))) {
    int t = -1, i = -1, t2 = -2;
    const size_t at = line.find(" Camera<ERROR><ISP   > ");
    if (at == std::string::npos || at < kStampLen ||
        sscanf(line.c_str() + at, " Camera<ERROR><ISP   > %d: worker: t%d n%d", &t2, &t, &i) != 3 || t != t2) {
      if (++bad <= 5) ADD_FAILURE() << "not a whole line: " << line;
      continue;
    }
    EXPECT_TRUE(seen.insert({t, i}).second) << line;
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace ovra::test::debug
