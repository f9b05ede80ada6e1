// leak_report on hand-made logs: what it makes of unusual input, and the
// exit status and output of its command line for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "leak_report_support.h"
#include "logcat.h"

using namespace leak_report_test;
using ovra::test::ScopedDataDir;
using ovra::test::write_file;
namespace lr = leak_report;

namespace {

// Whether text is well-formed UTF-8, as the C library's converter judges it.
bool valid_utf8(const std::string &text) {
  iconv_t cd = iconv_open("UCS-4LE", "UTF-8");  // built into the C library: no module to load
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in = text;
  std::vector<char> out(text.size() * 4 + 4);
  char *ip = in.data(), *op = out.data();
  size_t il = in.size(), ol = out.size();
  const size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  return r != static_cast<size_t>(-1) && il == 0;
}

// A memory report of one block of 64 bytes whose frames name the modules.
std::string one_block_report(const std::vector<std::string> &modules, int pid = 10) {
  std::string text = logcat(pid, pid, first_line(64)) + logcat(pid, pid, block(1, 64, 64));
  for (size_t i = 0; i < modules.size(); ++i)
    text += logcat(pid, pid, frame(static_cast<int>(i), 0x10 + static_cast<unsigned>(i), "f", modules[i].c_str()));
  return text;
}

TEST(LeakReportJson, IsValidUtf8WhateverBytesTheLogHolds) {
  ScopedDataDir tmp;
  // A stray byte, a cut sequence, an overlong form, a surrogate, and a
  // well-formed two-byte and four-byte character.
  const std::vector<std::string> modules = {"/data/a\x80.so", "/data/b\xc3.so", "/data/c\xc0\xaf.so",
                                            "/data/d\xed\xa0\x80.so", "/data/caf\xc3\xa9.so",
                                            "/data/\xf0\x9f\x93\xb7.so"};
  write_file(tmp.file("x.log"), one_block_report(modules));
  for (const char *format : {"json", "html"}) {
    SCOPED_TRACE(format);
    std::string out, err;
    ASSERT_EQ(tool({"--no-symbols", "--format", format, tmp.file("x.log")}, &out, &err), 0) << err;
    EXPECT_TRUE(valid_utf8(out));
    EXPECT_NE(out.find("caf\xc3\xa9.so"), std::string::npos);
    EXPECT_NE(out.find("\xf0\x9f\x93\xb7.so"), std::string::npos);
    EXPECT_NE(out.find("a\\ufffd.so"), std::string::npos) << out;
  }
}

TEST(LeakReportHtml, SummaryCountsInTheSingular) {
  const lr::Log log = parse(one_block_report({"/system/lib64/libx.so"}));
  ASSERT_EQ(log.reports.size(), 1u);
  lr::View v;
  v.log = &log;
  v.reports = {0};
  const std::string page = lr::format_html(v);
  EXPECT_NE(page.find("64 bytes in 1 block, 1 group\""), std::string::npos);
  EXPECT_EQ(page.find("1 blocks"), std::string::npos);
  EXPECT_EQ(page.find("1 groups"), std::string::npos);
}

TEST(LeakReportCli, ListTakesTheFiltersAndSaysWhenNothingIsWhole) {
  ScopedDataDir tmp;
  // pid 10: a whole memory report; pid 20: a memory report with its second
  // block missing; pid 30: a descriptor dump.
  std::string text = one_block_report({"/system/lib64/libx.so"}, 10);
  text += logcat(20, 20, first_line(300)) + logcat(20, 20, block(1, 100, 300)) + logcat(20, 20, frame(0, 0x10));
  text += logcat(30, 30, leaked_fd(7)) + logcat(30, 30, frame(0, 0x10));
  write_file(tmp.file("x.log"), text);
  write_file(tmp.file("none.log"), logcat(10, 10, "< INFO> 457: server_memleak_thread: CAM_memleak thread started"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> listed;  // pids of the lines, in order
  };
  const Case cases[] = {
      {{tmp.file("x.log")}, 1, {"pid 10 ", "pid 20 ", "pid 30 "}},
      {{"--pid", "10", tmp.file("x.log")}, 0, {"pid 10 "}},
      {{"--pid", "20", tmp.file("x.log")}, 1, {"pid 20 "}},
      {{"--kind", "descriptors", tmp.file("x.log")}, 0, {"pid 30 "}},
      {{"--pid", "99", tmp.file("x.log")}, 1, {}},
      {{tmp.file("none.log")}, 1, {}},
  };
  for (const Case &c : cases) {
    std::string joined;
    for (const auto &a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::vector<std::string> args = {"--list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(tool(args, &out, &err), c.status) << err;
    const std::vector<std::string> l = lines_of(out);
    if (c.listed.empty()) {
      ASSERT_EQ(l.size(), 1u) << out;
      EXPECT_EQ(l[0], "no leak report or descriptor dump found");
      continue;
    }
    ASSERT_EQ(l.size(), c.listed.size()) << out;
    for (size_t i = 0; i < l.size(); ++i) EXPECT_NE(l[i].find(c.listed[i]), std::string::npos) << l[i];
  }
}

}  // namespace

namespace {

// Descriptor dumps as the tracer prints them, one thread each.
TEST(LeakReportParse, DescriptorDumpsAreCheckedAndToldApart) {
  struct Case {
    const char *name;
    std::vector<std::string> lines;
    std::vector<std::vector<int64_t>> reports;  // the fds of each report
    std::vector<bool> truncated;
    uint64_t stray;
  };
  const std::string f0 = frame(0, 0x10), f1 = frame(1, 0x20), g0 = frame(0, 0x30);
  const Case cases[] = {
      {"whole", {switch_off(2), leaked_fd(5), f0, f1, leaked_fd(4), f0, f1}, {{5, 4}}, {false}, 0},
      {"states 3, lists 1", {switch_off(3), leaked_fd(5), f0, f1}, {{5}}, {true}, 0},
      {"a count that wrapped", {switch_off(-1), leaked_fd(5), f0}, {{5}}, {false}, 0},
      {"exact records",
       {leaked_fd(5) + ": open descriptor", f0, leaked_fd(6) + ": mapping at 0x7f3a2c000000, 8192 bytes", g0},
       {{5, 6}},
       {false},
       0},
      {"two dumps, nothing in between", {leaked_fd(5), f0, leaked_fd(4), g0, leaked_fd(5), f0, leaked_fd(4), g0},
       {{5, 4}, {5, 4}},
       {false, false},
       0},
      {"two dumps, a descriptor made in between",
       {leaked_fd(5), f0, leaked_fd(4), f0, leaked_fd(7), g0, leaked_fd(5), f0, leaked_fd(4), f0},
       {{5, 4}, {7, 5, 4}},
       {false, false},
       0},
      {"a switch-off, then a dump", {switch_off(1), leaked_fd(5), f0, leaked_fd(5), f0}, {{5}, {5}}, {false, false}, 0},
      {"the host's own stack", {f0, f1}, {}, {}, 1},
      {"the host's stack, then a dump", {f0, f1, leaked_fd(5), g0}, {{5}}, {false}, 1},
      {"a dump, then the host's stack", {leaked_fd(5), g0, f0, f1}, {{5}}, {false}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const std::string &l : c.lines) text += logcat(10, 10, l, l[1] == 'E' ? 'E' : 'I');
    const lr::Log log = parse(text);
    ASSERT_EQ(log.reports.size(), c.reports.size()) << lr::format_list(log);
    for (size_t i = 0; i < c.reports.size(); ++i) {
      const lr::Report &r = log.reports[i];
      std::vector<int64_t> fds;
      for (const lr::Entry &e : r.entries) fds.push_back(e.id);
      EXPECT_EQ(fds, c.reports[i]) << i;
      EXPECT_EQ(r.truncated, c.truncated[i]) << i << " " << r.truncation;
      EXPECT_EQ(r.kind, lr::Kind::kDescriptors);
    }
    EXPECT_EQ(log.stray_stacks, c.stray);
    EXPECT_EQ(log.unreadable, 0u);
  }
}

}  // namespace

namespace {

// Peak resident memory of the tool (KiB) run with args, from wait4; -1 when
// it could not be run.
long peak_kib(const std::vector<std::string> &args, int *exit_code) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<std::string> argv;
#ifdef LEAK_REPORT_EMULATOR
    std::stringstream ss(LEAK_REPORT_EMULATOR);
    for (std::string item; std::getline(ss, item, ';');)
      if (!item.empty()) argv.push_back(item);
#endif
    argv.push_back(LEAK_REPORT_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> a;
    for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());  // the emulator is found on PATH
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return usage.ru_maxrss;
}

// A file of size bytes without a line feed, then a whole report.
void write_long_line(const std::string &path, size_t size) {
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::string piece(1 << 16, 'x');
  for (size_t i = 0; i < piece.size(); i += 97) piece[i] = ' ';
  for (size_t done = 0; done < size; done += piece.size()) fwrite(piece.data(), 1, piece.size(), f);
  const std::string tail = "\n" + one_block_report({"/system/lib64/libx.so"});
  fwrite(tail.data(), 1, tail.size(), f);
  fclose(f);
}

// Its peak memory does not grow with the length of a line, and the lines
// after a cut one are read.
TEST(LeakReportCli, MemoryDoesNotGrowWithTheLongestLine) {
  constexpr size_t kMiB = 1 << 20;
  ScopedDataDir dir;
  const std::string small = dir.file("small.log"), large = dir.file("large.log");
  write_long_line(small, LONG_LINE_TEST_MIB * kMiB);
  write_long_line(large, 4 * LONG_LINE_TEST_MIB * kMiB);
  int code_small = -1, code_large = -1;
  const std::vector<std::string> args = {"--no-symbols", "--output", "/dev/null"};
  std::vector<std::string> a = args;
  a.push_back(small);
  const long peak_small = peak_kib(a, &code_small);
  a.back() = large;
  const long peak_large = peak_kib(a, &code_large);
  ASSERT_GT(peak_small, 0);
  ASSERT_GT(peak_large, 0);
  EXPECT_EQ(code_small, 0);
  EXPECT_EQ(code_large, 0);
  EXPECT_LT(peak_large - peak_small, 2048) << peak_small << " KiB, then " << peak_large << " KiB";

  std::string out, err;
  EXPECT_EQ(tool({"--no-symbols", large}, &out, &err), 0) << err;
  EXPECT_NE(out.find("64 bytes in 1 block, 1 group"), std::string::npos) << out;
  EXPECT_NE(err.find("large.log:1: line longer than 1 MiB: the rest of it skipped"), std::string::npos) << err;
}

}  // namespace

namespace {

// Without a thread id another thread's line may stand inside a report: only
// a heading or the module history ends it then, and the other thread's line
// does not change what the next report is.
TEST(LeakReportParse, LayoutsWithoutAThreadIdKeepAReportWhole) {
  auto brief = [](const std::string &msg) { return "I/ovra-camera(   10): " + msg + "\n"; };
  const std::string other = "< INFO> 396: enable_memleak_trace: Start memleak tracking.";
  std::string text = brief("< INFO> 466: server_memleak_thread: Print leaked memory.") + brief(other) +
                     brief(first_line(300)) + brief(block(1, 100, 300)) + brief(frame(0, 0x10)) + brief(other) +
                     brief(block(2, 200, 300)) + brief(frame(0, 0x20));
  const lr::Log log = parse(text);
  ASSERT_EQ(log.reports.size(), 1u) << lr::format_list(log);
  const lr::Report &r = log.reports[0];
  EXPECT_FALSE(r.truncated) << r.truncation;
  EXPECT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.trigger, lr::Trigger::kRequest);
  EXPECT_EQ(r.pid, 10);
  EXPECT_EQ(r.tid, lr::kNoId);
}

// A log that ends right after a line's time stamp and its blank (the
// fuzzer found one): the reader looked one byte past the end for a zone.
// The text lies in a block of exactly its size, for AddressSanitizer.
TEST(LeakReportParse, LogCutRightAfterATimeStampIsReadWithinIt) {
  const std::string stamp = "12-24 00:01:48.883 ";
  for (const std::string &text : {stamp, std::string("12-24 00:01:48.883  1234  1240 E ovra-camera: x\n") + stamp}) {
    SCOPED_TRACE(text);
    std::unique_ptr<char[]> exact(new char[text.size()]);
    memcpy(exact.get(), text.data(), text.size());
    lr::LogcatLine line;
    EXPECT_FALSE(lr::read_logcat(std::string_view(exact.get() + text.size() - stamp.size(), stamp.size()), &line));
    lr::Log log;
    lr::parse_text(&log, std::string_view(exact.get(), text.size()), "t.log");
    EXPECT_EQ(log.reports.size(), 0u);
  }
}

}  // namespace
