// leak_report on reports the library itself wrote (a host that leaks from
// known call sites), on hand-made logs with lines missing, and through its
// command line.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "leak_report.h"
#include "leak_report_support.h"
#include "symbolize.h"
#include "tests/support/support.h"

using ovra::test::read_file;
using ovra::test::run_program;
using ovra::test::ScopedDataDir;
using ovra::test::write_file;

namespace lr = leak_report;

namespace {

using leak_report_test::block;
using leak_report_test::first_line;
using leak_report_test::frame;
using leak_report_test::lines_of;
using leak_report_test::logcat;
using leak_report_test::tool;

// One run of the host, shared by the tests of this program.
struct HostRun {
  ScopedDataDir dir;
  std::string logcat, logfile, output;
  std::map<char, int> site;     // source line of each call site
  std::vector<int> fd_d, fd_e;  // descriptors it leaked
  int pid = 0;
  bool ok = false;
};

HostRun *run_host(const std::vector<std::string> &args) {
  auto *r = new HostRun;
  r->logcat = r->dir.file("logcat.txt");
  const std::string props = r->dir.file("properties.txt");
  // No write-back buffer: the log file then holds messages run together
  // where a message does not end in a line feed.
  write_file(props,
             "persist.vendor.camera.memleak.enable=1\npersist.vendor.camera.memleak.min=32\n"
             "persist.vendor.camera.debug.logfile=1\npersist.vendor.camera.debug.buffersize=0\n");
  const auto res = run_program(
      LEAK_HOST_PATH, args,
      {{"OVRACAMERA_PROPERTIES", props}, {"OVRACAMERA_LOGCAT", r->logcat}, {"OVRACAMERA_DATA_DIR", r->dir.path()}},
      120);
  r->output = res.output;
  r->ok = res.exited && res.exit_code == 0;
  for (const std::string &l : lines_of(res.output)) {
    char c;
    int v;
    if (sscanf(l.c_str(), "site %c %d", &c, &v) == 2) r->site[c] = v;
    if (sscanf(l.c_str(), "fd %c %d", &c, &v) == 2) (c == 'D' ? r->fd_d : r->fd_e).push_back(v);
    if (sscanf(l.c_str(), "pid %d", &v) == 1) r->pid = v;
  }
  r->logfile = r->dir.file("cam_dbg_log.txt_" + std::to_string(r->pid));
  return r;
}

const HostRun &host() {
  static HostRun *run = run_host({});
  return *run;
}

#define REQUIRE_HOST()                                  \
  do {                                                  \
    ASSERT_TRUE(host().ok) << host().output;            \
    ASSERT_EQ(host().site.size(), 6u) << host().output; \
  } while (0)

lr::Log parsed(const std::string &path) {
  lr::Log log;
  std::string error;
  EXPECT_TRUE(lr::parse_file(&log, path, &error)) << error;
  return log;
}

std::vector<size_t> reports_of(const lr::Log &log, int pid, lr::Kind kind) {
  std::vector<size_t> out;
  for (size_t i = 0; i < log.reports.size(); ++i)
    if (log.reports[i].pid == pid && log.reports[i].kind == kind) out.push_back(i);
  return out;
}


// The memory groups expected in a report, by site: blocks and bytes.
struct Expected {
  char site;
  uint64_t blocks, bytes;
};

// The frame of the group that lies in the function calling the leaking
// one; with symbols, the source line it names must be the site's.
void expect_groups(const lr::Log &log, size_t index, const std::vector<Expected> &want, const lr::Resolved *res) {
  const std::vector<lr::Group> groups = lr::group(log.reports[index]);
  ASSERT_EQ(groups.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(std::string("site ") + want[i].site);
    EXPECT_EQ(groups[i].count, want[i].blocks);
    EXPECT_EQ(groups[i].bytes, want[i].bytes);
    if (res == nullptr) continue;
    ASSERT_FALSE(groups[i].frames.empty());
    const auto &src = (*res)[groups[i].frames[0]];
    ASSERT_FALSE(src.empty()) << "frame #00 not symbolised";
    // leak_round is static: the printed symbol column says (null).
    EXPECT_EQ(log.strings[log.frames[groups[i].frames[0]].symbol], "(null)");
    EXPECT_EQ(src.back().function, "leak_round");
    EXPECT_NE(src.back().file.find("leak_host.c"), std::string::npos) << src.back().file;
    EXPECT_EQ(src.back().line, host().site.at(want[i].site));
    // Site C leaks through a helper inlined into leak_round.
    ASSERT_EQ(src.size(), want[i].site == 'C' ? 2u : 1u);
    if (want[i].site == 'C') {
      EXPECT_EQ(src[0].function, "grow_table");
      EXPECT_EQ(src[0].line, host().site.at('G'));
    }
  }
}

const std::vector<Expected> kRound0 = {{'A', 5, 5000}, {'B', 3, 600}};
const std::vector<Expected> kRound1 = {{'A', 7, 7000}, {'C', 1, 4000}, {'B', 3, 600}};

TEST(LeakReportHost, GroupsTheSitesWithTheirBlocksBytesAndSourceLines) {
  REQUIRE_HOST();
  // The same reports from the Android log and from the log file, where
  // messages without a line feed run into the next one.
  for (const std::string &path : {host().logcat, host().logfile}) {
    SCOPED_TRACE(path);
    const lr::Log log = parsed(path);
    const std::vector<size_t> mem = reports_of(log, host().pid, lr::Kind::kMemory);
    ASSERT_EQ(mem.size(), 3u) << lr::format_list(log);
    const lr::Trigger triggers[] = {lr::Trigger::kRequest, lr::Trigger::kRequest, lr::Trigger::kUnload};
    for (size_t i = 0; i < 3; ++i) {
      const lr::Report &r = log.reports[mem[i]];
      EXPECT_EQ(r.trigger, triggers[i]) << i;
      EXPECT_FALSE(r.truncated) << r.truncation;
      const lr::Totals t = lr::totals(lr::group(r));
      EXPECT_EQ(static_cast<int64_t>(t.bytes), r.stated);
      // The zero frame that ends every stack is dropped.
      for (uint32_t f : r.frames)
        EXPECT_FALSE(log.frames[f].pc == 0 && log.strings[log.frames[f].module] == "<unknown>");
    }
    lr::Resolved resolved;
    const lr::Resolved *res = nullptr;
    if (LEAK_REPORT_SYMBOLS) {
      lr::Symbolizer sym({});
      resolved = lr::symbolize(log, mem, &sym);
      res = &resolved;
    }
    expect_groups(log, mem[0], kRound0, res);
    expect_groups(log, mem[1], kRound1, res);
    expect_groups(log, mem[2], kRound1, res);
  }
}

TEST(LeakReportHost, ComparisonOfTwoRequestsShowsTheGrowthBetweenThem) {
  REQUIRE_HOST();
  const lr::Log log = parsed(host().logcat);
  const std::vector<size_t> mem = reports_of(log, host().pid, lr::Kind::kMemory);
  ASSERT_EQ(mem.size(), 3u);
  const std::vector<lr::GroupChange> changes = lr::compare(log.reports[mem[0]], log.reports[mem[1]]);
  ASSERT_EQ(changes.size(), 3u);
  // Largest growth first: site C's new 4000 bytes, then A's 2 more blocks.
  EXPECT_EQ(changes[0].change, lr::Change::kNew);
  EXPECT_EQ(changes[0].bytes_delta(), 4000);
  EXPECT_EQ(changes[0].count_delta(), 1);
  EXPECT_EQ(changes[1].change, lr::Change::kGrown);
  EXPECT_EQ(changes[1].bytes_delta(), 2000);
  EXPECT_EQ(changes[1].count_delta(), 2);
  EXPECT_EQ(changes[2].change, lr::Change::kUnchanged);
  EXPECT_EQ(changes[2].bytes_after, 600u);
  // Nothing changes between the second request and the unload.
  for (const lr::GroupChange &c : lr::compare(log.reports[mem[1]], log.reports[mem[2]]))
    EXPECT_EQ(c.change, lr::Change::kUnchanged);

  // The command line: the two reports by number, and two files.
  std::string out;
  EXPECT_EQ(tool({"--compare", "--no-symbols", "--report", std::to_string(mem[0] + 1), "--report",
                  std::to_string(mem[1] + 1), host().logcat},
                 &out),
            0);
  EXPECT_NE(out.find("+6000 bytes, +3 blocks (5600 -> 11600 bytes), 1 new group, 0 vanished groups"), std::string::npos)
      << out;
  EXPECT_NE(out.find("+4000 bytes, +1 block (0 -> 4000 bytes), new"), std::string::npos) << out;
  EXPECT_NE(out.find("+2000 bytes, +2 blocks (5000 -> 7000 bytes), grown"), std::string::npos) << out;
  EXPECT_EQ(out.find("unchanged"), std::string::npos) << out;

  // Two files: the last report of each, here the log file's and the
  // logcat's unload reports, which hold the same blocks.
  EXPECT_EQ(tool({"--compare", "--kind", "memory", "--pid", std::to_string(host().pid), "--format", "json",
                  host().logfile, host().logcat},
                 &out),
            0);
  EXPECT_NE(out.find("\"bytes_change\":0,\"groups\""), std::string::npos) << out;
}

TEST(LeakReportHost, FoldedStacksSumToTheReportTotals) {
  REQUIRE_HOST();
  const lr::Log log = parsed(host().logcat);
  ASSERT_FALSE(log.reports.empty());
  for (size_t i = 0; i < log.reports.size(); ++i) {
    const lr::Report &r = log.reports[i];
    if (r.pid != host().pid) continue;
    for (const char *symbols : {"--no-symbols", "--format=folded"}) {
      SCOPED_TRACE(std::to_string(i) + symbols);
      std::string out;
      ASSERT_EQ(tool({"--format", "folded", symbols, "--report", std::to_string(i + 1), host().logcat}, &out), 0);
      uint64_t sum = 0;
      size_t rows = 0;
      for (const std::string &l : lines_of(out)) {
        const size_t sp = l.rfind(' ');
        ASSERT_NE(sp, std::string::npos) << l;
        ASSERT_EQ(l.find(';') == std::string::npos, false) << l;  // several frames each
        sum += std::stoull(l.substr(sp + 1));
        ++rows;
      }
      EXPECT_EQ(rows, lr::group(r).size());
      if (r.kind == lr::Kind::kMemory)
        EXPECT_EQ(static_cast<int64_t>(sum), r.stated);
      else
        EXPECT_EQ(sum, r.entries.size());
    }
  }
}

TEST(LeakReportHost, DescriptorDumpIsGroupedByStack) {
  REQUIRE_HOST();
  const lr::Log log = parsed(host().logcat);
  const std::vector<size_t> fd = reports_of(log, host().pid, lr::Kind::kDescriptors);
  ASSERT_EQ(fd.size(), 1u) << lr::format_list(log);
  const lr::Report &r = log.reports[fd[0]];
  EXPECT_EQ(r.trigger, lr::Trigger::kSwitchOff);
  EXPECT_EQ(r.stated, 4);
  const std::vector<lr::Group> groups = lr::group(r);
  ASSERT_EQ(groups.size(), 2u);
  // Newest first: the pipe, write end before read end, then the opens.
  ASSERT_EQ(host().fd_e.size(), 2u);
  ASSERT_EQ(host().fd_d.size(), 2u);
  EXPECT_EQ(groups[0].ids, (std::vector<int64_t>{host().fd_e[1], host().fd_e[0]}));
  EXPECT_EQ(groups[1].ids, (std::vector<int64_t>{host().fd_d[1], host().fd_d[0]}));
  if (!LEAK_REPORT_SYMBOLS) return;
  lr::Symbolizer sym({});
  const lr::Resolved res = lr::symbolize(log, fd, &sym);
  const char sites[] = {'E', 'D'};
  for (size_t g = 0; g < 2; ++g) {
    int line = 0;
    for (uint32_t f : groups[g].frames)
      for (const lr::SourceFrame &s : res[f])
        if (s.function == "main") line = s.line;
    EXPECT_EQ(line, host().site.at(sites[g])) << "site " << sites[g];
  }
}

// Two direct dumps in a row are two reports, the second listing the first's
// records again after the pipe made in between; a stack the host prints
// itself is no report.
TEST(LeakReportHost, DumpsInARowAreTwoReportsAndTheHostsOwnStackNone) {
  static HostRun *run = run_host({"dumps"});
  ASSERT_TRUE(run->ok) << run->output;
  ASSERT_EQ(run->fd_d.size(), 2u);
  ASSERT_EQ(run->fd_e.size(), 2u);
  const lr::Log log = parsed(run->logcat);
  std::vector<size_t> mine;
  for (size_t i = 0; i < log.reports.size(); ++i)
    if (log.reports[i].pid == run->pid && log.reports[i].kind == lr::Kind::kDescriptors) mine.push_back(i);
  ASSERT_EQ(mine.size(), 2u) << lr::format_list(log);
  const std::vector<int64_t> want[] = {{run->fd_d[1], run->fd_d[0]},
                                       {run->fd_e[1], run->fd_e[0], run->fd_d[1], run->fd_d[0]}};
  for (size_t k = 0; k < 2; ++k) {
    const lr::Report &r = log.reports[mine[k]];
    SCOPED_TRACE(k);
    EXPECT_EQ(r.kind, lr::Kind::kDescriptors);
    EXPECT_FALSE(r.truncated) << r.truncation;
    std::vector<int64_t> fds;
    for (const lr::Entry &e : r.entries) fds.push_back(e.id);
    EXPECT_EQ(fds, want[k]);
  }
  EXPECT_EQ(log.stray_stacks, 1u);
}

// The device case: the log names modules by their paths on the device, and
// unstripped copies lie in a directory of the workstation.
TEST(LeakReportHost, SymbolDirectoriesMatchByNameAndBuildId) {
  REQUIRE_HOST();
  if (!LEAK_REPORT_SYMBOLS) GTEST_SKIP() << "built without the DWARF library";
  ScopedDataDir tmp;
  const std::string host_path = LEAK_HOST_PATH;
  const std::string name = host_path.substr(host_path.rfind('/') + 1);
  mkdir(tmp.file("same").c_str(), 0755);
  mkdir(tmp.file("other").c_str(), 0755);
  write_file(tmp.file("same/" + name), read_file(host_path));
  // Another program under the module's name: its build id differs.
  write_file(tmp.file("other/" + name), read_file(LEAK_REPORT_PATH));

  std::string text = read_file(host().logcat);
  const std::string device = "/vendor/bin/" + name;
  for (size_t p; (p = text.find(host_path)) != std::string::npos;) text.replace(p, host_path.size(), device);
  lr::Log log;
  lr::parse_text(&log, text, "device.log");
  const std::vector<size_t> mem = reports_of(log, host().pid, lr::Kind::kMemory);
  ASSERT_EQ(mem.size(), 3u);
  const uint32_t f = lr::group(log.reports[mem[2]])[0].frames[0];
  ASSERT_EQ(log.strings[log.frames[f].module], device);

  lr::Symbolizer none({});
  EXPECT_TRUE(none.lookup(device, log.frames[f].pc).empty());
  EXPECT_EQ(none.problems().size(), 1u);
  lr::Symbolizer same({tmp.file("same")});
  const auto &src = same.lookup(device, log.frames[f].pc);
  ASSERT_FALSE(src.empty());
  EXPECT_EQ(src.back().function, "leak_round");
  EXPECT_EQ(src.back().line, host().site.at('A'));

  // With the module present at its path, a copy of another build is refused
  // and the module itself is used.
  lr::Symbolizer other({tmp.file("other")});
  const auto &own = other.lookup(host_path, log.frames[f].pc);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.back().line, host().site.at('A'));
  ASSERT_EQ(other.problems().size(), 1u);
  EXPECT_NE(other.problems()[0].find("build id"), std::string::npos) << other.problems()[0];
}

// A block leaked by a plugin that was unloaded before the second report:
// the library prints its module history after each report, so the tool names
// the frame as it printed while the plugin was loaded, the two reports hold
// the same group, and the frame is symbolised.
TEST(LeakReportHost, FramesOfAnUnloadedModuleAreNamedFromTheHistory) {
  static HostRun *run = run_host({"plugin", LEAK_PLUGIN_PATH});
  ASSERT_TRUE(run->ok) << run->output;
  const lr::Log log = parsed(run->logcat);
  const std::vector<size_t> mem = reports_of(log, run->pid, lr::Kind::kMemory);
  ASSERT_EQ(mem.size(), 3u) << lr::format_list(log);  // two requests and the unload report
  const std::string plugin = LEAK_PLUGIN_PATH;
  const char *states[] = {"loaded", "unloaded", "unloaded"};
  std::vector<uint32_t> frames;  // the plugin's frame of each report
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const lr::Report &r = log.reports[mem[k]];
    EXPECT_TRUE(r.ended);
    EXPECT_FALSE(r.truncated) << r.truncation;
    ASSERT_EQ(r.modules.size(), 1u);
    const lr::ModuleRecord &m = log.modules[r.modules[0]];
    EXPECT_EQ(log.strings[m.path], plugin);
    EXPECT_EQ(m.state, states[k]);
    EXPECT_GE(m.build_id.size(), 16u);
    EXPECT_EQ(r.rebased, k == 0 ? 0u : 1u);
    const std::vector<lr::Group> groups = lr::group(r);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].bytes, 3000u);
    ASSERT_FALSE(groups[0].frames.empty());
    const lr::Frame &f = log.frames[groups[0].frames[0]];
    EXPECT_EQ(log.strings[f.module], plugin);
    frames.push_back(groups[0].frames[0]);
  }
  EXPECT_EQ(frames[1], frames[0]);
  for (const lr::GroupChange &c : lr::compare(log.reports[mem[0]], log.reports[mem[1]]))
    EXPECT_EQ(c.change, lr::Change::kUnchanged);
  if (LEAK_REPORT_SYMBOLS) {
    std::string out;
    ASSERT_EQ(tool({"--report", std::to_string(mem[1] + 1), run->logcat}, &out), 0);
    EXPECT_NE(out.find("plugin_leak  "), std::string::npos) << out;
    EXPECT_NE(out.find("leak_plugin.c:"), std::string::npos) << out;
  }
}

// Where the symbols of a module come from, and whether its copy is known to
// be the build that ran: its own path, or the build id the log names.
TEST(LeakReportHost, SymbolCopiesSayWhetherTheirBuildIdWasChecked) {
  REQUIRE_HOST();
  if (!LEAK_REPORT_SYMBOLS) GTEST_SKIP() << "built without the DWARF library";
  ScopedDataDir tmp;
  const std::string host_path = LEAK_HOST_PATH;
  const std::string name = host_path.substr(host_path.rfind('/') + 1);
  const lr::Log log = parsed(host().logcat);
  const std::vector<size_t> mem = reports_of(log, host().pid, lr::Kind::kMemory);
  ASSERT_EQ(mem.size(), 3u);
  const uint32_t pc = log.frames[lr::group(log.reports[mem[2]])[0].frames[0]].pc;
  lr::Symbolizer own({});
  ASSERT_FALSE(own.lookup(host_path, pc).empty());
  const std::string id = own.modules().at(0).build_id;
  ASSERT_GT(id.size(), 8u);
  EXPECT_TRUE(own.modules()[0].checked);
  EXPECT_EQ(own.modules()[0].note, "");

  for (const std::string &d : {std::string("same"), std::string("other"), std::string("byid"),
                               std::string("byid/.build-id"), "byid/.build-id/" + id.substr(0, 2)})
    mkdir(tmp.file(d).c_str(), 0755);
  write_file(tmp.file("same/" + name), read_file(host_path));
  write_file(tmp.file("other/" + name), read_file(LEAK_REPORT_PATH));  // another build under its name
  write_file(tmp.file("byid/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug"), read_file(host_path));
  const std::string device = "/vendor/bin/" + name;
  struct Case {
    const char *name;
    std::string module;
    std::vector<std::string> dirs;
    std::string expected_id;
    bool symbolised, checked;
    std::string file, note;
  };
  const Case cases[] = {
      {"a copy by name, nothing to check it against", device, {"same"}, "", true, false, "same/" + name,
       "build id not checked: " + device + " is not on this machine"},
      {"a module replaced while it ran", host_path + " (deleted)", {"same"}, "", true, false, "same/" + name,
       "build id not checked: " + host_path + " was replaced while it ran"},
      {"a module replaced, no copy", host_path + " (deleted)", {}, "", false, false, "", "no symbols: no copy of"},
      {"a copy by name, the log's build id", device, {"same"}, id, true, true, "same/" + name, ""},
      {"the log's build id finds its copy first", device, {"other", "byid"}, id, true, true,
       "byid/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug", ""},
      {"a copy of another build is refused", device, {"other"}, id, false, false, "", "no symbols"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> dirs;
    for (const std::string &d : c.dirs) dirs.push_back(tmp.file(d));
    lr::Symbolizer sym(dirs);
    sym.expect_build_id(c.module, c.expected_id);
    const std::vector<lr::SourceFrame> &src = sym.lookup(c.module, pc);
    EXPECT_EQ(!src.empty(), c.symbolised);
    if (!src.empty()) EXPECT_EQ(src.back().line, host().site.at('A'));
    ASSERT_EQ(sym.modules().size(), 1u);
    const lr::ModuleSymbols &m = sym.modules()[0];
    EXPECT_EQ(m.checked, c.checked);
    EXPECT_EQ(m.file, c.file.empty() ? "" : tmp.file(c.file));
    if (c.note.empty())
      EXPECT_EQ(m.note, "");
    else
      EXPECT_NE(m.note.find(c.note), std::string::npos) << m.note;
  }

}

// The command line symbolises a module replaced while it ran from its copy,
// and says, in the text and in JSON, when a copy's build id went unchecked.
TEST(LeakReportHost, CommandLineSaysWhereSymbolsWereNotChecked) {
  REQUIRE_HOST();
  if (!LEAK_REPORT_SYMBOLS) GTEST_SKIP() << "built without the DWARF library";
  ScopedDataDir tmp;
  const std::string host_path = LEAK_HOST_PATH;
  const std::string name = host_path.substr(host_path.rfind('/') + 1);
  const std::string device = "/vendor/bin/" + name;
  mkdir(tmp.file("same").c_str(), 0755);
  write_file(tmp.file("same/" + name), read_file(host_path));
  const lr::Log log = parsed(host().logcat);
  const std::vector<size_t> mem = reports_of(log, host().pid, lr::Kind::kMemory);
  ASSERT_EQ(mem.size(), 3u);
  const std::string report = std::to_string(mem[2] + 1);
  for (const std::string &printed : {device, host_path + " (deleted)"}) {
    SCOPED_TRACE(printed);
    std::string text = read_file(host().logcat);
    for (size_t p = 0; (p = text.find(host_path + ")", p)) != std::string::npos; p += printed.size())
      text.replace(p, host_path.size(), printed);
    write_file(tmp.file("device.log"), text);
    std::string out;
    ASSERT_EQ(tool({"--symbols", tmp.file("same"), "--report", report, tmp.file("device.log")}, &out), 0);
    EXPECT_NE(out.find("leak_round  "), std::string::npos) << out;
    EXPECT_NE(out.find("\nsymbols:\n  " + printed + ": symbols from " + tmp.file("same/" + name) +
                       ", build id not checked"),
              std::string::npos)
        << out;
    ASSERT_EQ(tool({"--format", "json", "--symbols", tmp.file("same"), "--report", report, tmp.file("device.log")},
                   &out),
              0);
    EXPECT_NE(out.find("{\"module\":\"" + printed + "\",\"file\":\"" + tmp.file("same/" + name) +
                       "\",\"build_id\":\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"checked\":false,\"has_symbols\":true,\"note\":\"symbols from"), std::string::npos) << out;
  }
}

// A module path naming a FIFO, a directory or a device is not read (a FIFO
// would block the open); the frames stay as printed.
TEST(LeakReportCli, ModulePathsThatAreNoFilesAreNotRead) {
  ScopedDataDir tmp;
  const std::string fifo = tmp.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string text;
  text += "12-24 00:10:00.000  10  10 I ovra-camera: < INFO> 245: print_allocated_memory: 64 bytes non freed memory.\n";
  text +=
      "12-24 00:10:00.000  10  10 I ovra-camera: < INFO> 254: print_allocated_memory: 1 ALLOCATED MEMORY AT 0x10 64 "
      "bytes (64 bytes REMAINING)\n";
  const std::string modules[] = {fifo, tmp.path(), "/dev/zero"};
  for (int i = 0; i < 3; ++i)
    text += "12-24 00:10:00.000  10  10 I ovra-camera: < INFO> 109: print_backtrace: #0" + std::to_string(i) +
            "  pc 00000010  f (" + modules[i] + ") \n";
  write_file(tmp.file("x.log"), text);
  std::string out, err;
  EXPECT_EQ(tool({tmp.file("x.log")}, &out, &err), 0) << err;
  EXPECT_NE(out.find("#00  pc 00000010  f (" + fifo + ")"), std::string::npos) << out;
  EXPECT_NE(out.find("#02  pc 00000010  f (/dev/zero)"), std::string::npos) << out;
}

// ---- hand-made logs ----------------------------------------------------------




const std::string kFirst = "< INFO> 245: print_allocated_memory: 300 bytes non freed memory.";
const std::string kZero = "< INFO> 109: print_backtrace: #02  pc 00000000  (null) (<unknown>) ";

TEST(LeakReportParse, MissingLinesMarkTheReportTruncated) {
  // A whole report: blocks 1 and 2 of 100 and 200 bytes, two frames each.
  const std::vector<std::string> whole = {kFirst, block(1, 100, 300), frame(0, 0x10), frame(1, 0x20),
                                          kZero,  block(2, 200, 300), frame(0, 0x30), frame(1, 0x20),
                                          kZero};
  struct Case {
    const char *name;
    std::vector<size_t> drop;  // lines of `whole` left out
    bool truncated;
    uint64_t blocks;
  };
  const Case cases[] = {
      {"whole", {}, false, 2},
      {"last block", {5, 6, 7, 8}, true, 1},
      {"a frame", {3}, true, 2},
      {"the first block line", {1}, true, 1},
      {"the zero frames", {4, 8}, false, 2},
      {"the first line", {0}, false, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (size_t i = 0; i < whole.size(); ++i)
      if (std::find(c.drop.begin(), c.drop.end(), i) == c.drop.end()) text += logcat(10, 11, whole[i]);
    lr::Log log;
    lr::parse_text(&log, text, "t.log");
    ASSERT_EQ(log.reports.size(), 1u);
    EXPECT_EQ(log.reports[0].truncated, c.truncated) << log.reports[0].truncation;
    EXPECT_EQ(log.reports[0].entries.size(), c.blocks);
    if (!c.truncated)
      for (const lr::Entry &e : log.reports[0].entries) EXPECT_EQ(e.count, 2u) << "zero frame kept or frame lost";
  }
}

TEST(LeakReportParse, ThreadsProcessesAndOtherLinesAreToldApart) {
  std::string text;
  text += "--------- beginning of main\n";
  text += logcat(10, 10, "< INFO> 448: finish: memleak lib deinit.");
  text += logcat(10, 10, kFirst);
  // Another process's report and another thread's descriptor dump in
  // between, and lines of other tags and of no known layout.
  text += logcat(20, 20, "< INFO> 245: print_allocated_memory: 64 bytes non freed memory.");
  text += logcat(10, 10, block(1, 100, 300));
  text += logcat(20, 20, block(1, 64, 64));
  text += "12-24 00:10:00.000    10    10 I other: not ours\n";
  text += logcat(10, 12, "<ERROR> 98: fdleak_dump_list: leaked fd 9");
  text += logcat(10, 10, frame(0, 0x10));
  text += logcat(20, 20, frame(0, 0x10));
  text += logcat(10, 12, frame(0, 0x10));
  text += "garbage that is no log line\n";
  text += logcat(10, 10, frame(1, 0x20));
  text += logcat(10, 10, block(2, 200, 300));
  text += logcat(10, 10, frame(0, 0x10));
  text += logcat(10, 10, frame(1, 0x20));
  text += logcat(10, 10, "< INFO> 109: print_backtrace: #02  pc zz  broken");
  // The log file's layout, two messages run together on one line.
  text +=
      "24 00:10:01.000 30:30 Camera<ERROR> 274: mct_degug_dump_fdleak_trace: FATAL fdleak found in camera daemon 1"
      "24 00:10:01.000 30:30 Camera<ERROR> 98: fdleak_dump_list: leaked fd 4\n";
  text += "24 00:10:01.000 30:30 Camera" + frame(0, 0x44) + "\n";
  lr::Log log;
  lr::parse_text(&log, text, "mixed.log");
  ASSERT_EQ(log.reports.size(), 4u) << lr::format_list(log);
  const lr::Report &a = log.reports[0];
  EXPECT_EQ(a.pid, 10);
  EXPECT_EQ(a.trigger, lr::Trigger::kUnload);
  ASSERT_EQ(a.entries.size(), 2u);
  EXPECT_TRUE(a.truncated);  // its last frame line cannot be read
  const std::vector<lr::Group> g = lr::group(a);
  ASSERT_EQ(g.size(), 1u);  // both blocks have the same two frames
  EXPECT_EQ(g[0].count, 2u);
  EXPECT_EQ(g[0].bytes, 300u);
  EXPECT_EQ(log.reports[1].pid, 20);
  EXPECT_EQ(log.reports[1].entries.size(), 1u);
  EXPECT_FALSE(log.reports[1].truncated);
  EXPECT_EQ(log.reports[2].kind, lr::Kind::kDescriptors);
  EXPECT_EQ(log.reports[2].tid, 12);
  ASSERT_EQ(log.reports[2].entries.size(), 1u);
  EXPECT_EQ(log.reports[2].entries[0].id, 9);
  const lr::Report &d = log.reports[3];
  EXPECT_EQ(d.pid, 30);
  EXPECT_EQ(d.trigger, lr::Trigger::kSwitchOff);
  EXPECT_EQ(d.stated, 1);
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].id, 4);
  EXPECT_EQ(d.entries[0].count, 1u);
  EXPECT_EQ(log.unreadable, 2u);  // the garbage line and the broken frame
  ASSERT_FALSE(log.warnings.empty());
  EXPECT_EQ(log.warnings[0].rfind("mixed.log:12: ", 0), 0u) << log.warnings[0];
}

// ---- the command line --------------------------------------------------------

TEST(LeakReportCli, ErrorsNameWhatIsWrong) {
  ScopedDataDir tmp;
  const std::string empty = tmp.file("empty.log");
  write_file(empty, "nothing here\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  const Case cases[] = {
      {{"--format", "xml", empty}, 2, "leak_report: unknown format 'xml'\nTry 'leak_report --help'."},
      {{tmp.file("missing.log")}, 2, "leak_report: cannot open "},
      {{}, 2, "leak_report: no FILE given"},
      {{empty, empty}, 2, "two FILEs are compared: add --compare"},
      {{"--report", "0", empty}, 2, "--report takes a report number from 1, not '0'"},
      {{"--report", "3", empty}, 1, "there is no report 3: 0 found"},
      {{empty}, 1, "leak_report: 1 unreadable lines skipped"},
      {{"--compare", empty}, 1, "two reports to compare not found"},
  };
  for (const Case &c : cases) {
    std::string joined;
    for (const auto &a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::string out, err;
    EXPECT_EQ(tool(c.args, &out, &err), c.status);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  std::string out;
  const auto help = run_program(LEAK_REPORT_PATH, {"--help"}, {}, 60);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("usage: leak_report [options] FILE [FILE2]"), std::string::npos);
}

TEST(LeakReportCli, TextViewLeadsWithTheSummary) {
  REQUIRE_HOST();
  std::string out;
  ASSERT_EQ(tool({"--all", "--kind", "memory", "--pid", std::to_string(host().pid), "--top", "1", host().logcat}, &out),
            0);
  const std::vector<std::string> l = lines_of(out);
  ASSERT_GE(l.size(), 4u);
  EXPECT_NE(l[0].find("memory, request"), std::string::npos) << out;
  EXPECT_EQ(l[1], "5600 bytes in 8 blocks, 2 groups");
  EXPECT_EQ(l[3], "5000 bytes in 5 blocks (89.3%)");
  EXPECT_NE(out.find("... 1 more group"), std::string::npos);
  if (LEAK_REPORT_SYMBOLS) EXPECT_NE(out.find("leak_round  "), std::string::npos) << out;
}

}  // namespace

// ---- the HTML page in a browser ----------------------------------------------

namespace html {

// Chromium from OVRA_CHROMIUM, else the one found at configure time.
std::string chromium() {
  const char *env = getenv("OVRA_CHROMIUM");
  if (env != nullptr && *env) return env;
  return CHROMIUM_PATH;
}

// Runs argv natively (never through the cross-emulator) in its own process
// group; standard output goes to out_path. Killed, with all it started,
// after timeout_s seconds.
int run_browser(const std::vector<std::string> &argv, const std::string &out_path, int timeout_s, bool *timed_out) {
  *timed_out = false;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setpgid(0, 0);
    FILE *out = fopen(out_path.c_str(), "w");
    FILE *null = fopen("/dev/null", "w");
    if (out == nullptr || null == nullptr) _exit(126);
    dup2(fileno(out), 1);
    dup2(fileno(null), 2);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  int status = 0;
  for (int waited_ms = 0;; waited_ms += 20) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (waited_ms >= timeout_s * 1000) {
      *timed_out = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(20 * 1000);
  }
  kill(-pid, SIGKILL);  // helpers it may have left behind
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Measures the page after it has drawn itself, clicks one box and measures
// again; writes "name value width shown" lines into a <pre>.
const char kProbe[] = R"JS(<script>
(function(){
  var out=[];
  function box(label){return [].slice.call(document.querySelectorAll('.flame .box')).filter(function(b){return b.dataset.label===label;})[0];}
  function line(tag,label,b){var r=b.getBoundingClientRect();out.push(tag+'\t'+label+'\t'+b.dataset.value+'\t'+r.width.toFixed(2)+'\t'+(b.style.display==='none'?0:1));}
  var root=document.querySelector('.flame .box.root');
  line('before','all',root);
  LEAVES.forEach(function(l){var b=box(l);if(b)line('before',l,b);else out.push('missing\t'+l);});
  var target=box(LEAVES[CLICK]);
  if(target)target.dispatchEvent(new MouseEvent('click',{bubbles:true}));
  line('after','all',root);
  LEAVES.forEach(function(l){var b=box(l);if(b)line('after',l,b);});
  var pre=document.createElement('pre');pre.id='probe';pre.textContent='\n'+out.join('\n')+'\n';
  document.body.appendChild(pre);
})();
</script>
)JS";

struct Box {
  uint64_t value = 0;
  double width = 0;
  bool shown = false;
};

// Renders page with script appended to its body in headless Chromium and
// returns the text the script put into <pre id="probe">; empty with *why
// set when it could not.
std::string render(std::string page, const std::string &script, std::string *why) {
  const std::string browser = chromium();
  const size_t body = page.rfind("</body>");
  if (body == std::string::npos) {
    *why = "no </body>";
    return "";
  }
  page.insert(body, script);
  ovra::test::ScopedDataDir tmp;
  const std::string file = tmp.file("page.html");
  ovra::test::write_file(file, page);
  std::vector<std::string> argv = {browser,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + tmp.file("profile"),
                                   "--window-size=1200,800"};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("--dump-dom");
  argv.push_back("file://" + file);
  bool timed_out = false;
  const int status = run_browser(argv, tmp.file("dom.html"), 90, &timed_out);
  if (timed_out || status != 0) {
    *why = timed_out ? "chromium did not finish within 90 s" : "chromium failed";
    return "";
  }
  const std::string dom = ovra::test::read_file(tmp.file("dom.html"));
  const size_t at = dom.find("<pre id=\"probe\">");
  if (at == std::string::npos) {
    *why = "no probe in the page: " + dom.substr(0, 2000);
    return "";
  }
  std::string text = dom.substr(at + 16, dom.find("</pre>", at) - at - 16);
  // The page's text comes back with HTML escapes.
  for (size_t p; (p = text.find("&amp;")) != std::string::npos;) text.replace(p, 5, "&");
  for (size_t p; (p = text.find("&lt;")) != std::string::npos;) text.replace(p, 4, "<");
  for (size_t p; (p = text.find("&gt;")) != std::string::npos;) text.replace(p, 4, ">");
  return text;
}

bool available() {
  const std::string browser = chromium();
  return !browser.empty() && access(browser.c_str(), X_OK) == 0;
}

}  // namespace html

#define REQUIRE_CHROMIUM()                                                                                   \
  do {                                                                                                       \
    if (!html::available())                                                                                  \
      GTEST_SKIP() << "chromium is not installed (set OVRA_CHROMIUM to a Chromium binary to run this test)"; \
  } while (0)

// The host's last report of a kind, symbolised when the tool can, as the
// page shows it.
struct HostPage {
  lr::Log log;
  lr::Resolved resolved;
  lr::View v;
};

std::unique_ptr<HostPage> host_page(lr::Kind kind) {
  auto p = std::make_unique<HostPage>();
  p->log = parsed(host().logcat);
  const std::vector<size_t> of_kind = reports_of(p->log, host().pid, kind);
  if (of_kind.empty()) return nullptr;
  lr::Symbolizer sym({});
  if (LEAK_REPORT_SYMBOLS) p->resolved = lr::symbolize(p->log, {of_kind.back()}, &sym);
  p->v.log = &p->log;
  p->v.resolved = LEAK_REPORT_SYMBOLS ? &p->resolved : nullptr;
  p->v.reports = {of_kind.back()};
  return p;
}

TEST(LeakReportHtml, FlameGraphBoxesHoldTheGroupsBytesAndAClickZooms) {
  REQUIRE_HOST();
  REQUIRE_CHROMIUM();
  const std::unique_ptr<HostPage> hp = host_page(lr::Kind::kMemory);
  ASSERT_NE(hp, nullptr);
  const lr::Log &log = hp->log;
  const lr::View &v = hp->v;
  const std::vector<size_t> mem = reports_of(log, host().pid, lr::Kind::kMemory);
  ASSERT_EQ(mem.size(), 3u);
  const std::string page = lr::format_html(v);
  ASSERT_EQ(page.find("http"), std::string::npos) << "the page must not reach the network";

  // The innermost box of each group: its label is the frame #00 label.
  const std::vector<lr::Group> groups = lr::group(log.reports[mem[2]]);
  ASSERT_EQ(groups.size(), 3u);
  std::vector<std::string> leaves;
  std::string js = "[";
  for (const lr::Group &g : groups) {
    const std::vector<std::string> labels = lr::frame_labels(log, v.resolved, g.frames[0]);
    leaves.push_back(labels.front());
    js += (js.size() > 1 ? ",\"" : "\"") + lr::json_escape(labels.front()) + "\"";
  }
  js += "]";
  std::string probe = html::kProbe;
  probe.replace(probe.find("LEAVES"), 6, "var LEAVES=" + js + ";LEAVES");
  probe.replace(probe.find("CLICK"), 5, "1");  // the second largest group
  std::string why;
  const std::string shown = html::render(page, probe, &why);
  ASSERT_FALSE(shown.empty()) << why;

  std::map<std::string, html::Box> before, after;
  for (const std::string &l : lines_of(shown)) {
    std::vector<std::string> f;
    std::stringstream ss(l);
    std::string part;
    while (std::getline(ss, part, '\t')) f.push_back(part);
    if (f.empty()) continue;
    ASSERT_NE(f[0], "missing") << "no box for " << f[1];
    if (f.size() != 5) continue;
    const std::string label = f[1];
    html::Box b{std::stoull(f[2]), std::stod(f[3]), f[4] == "1"};
    (f[0] == "before" ? before : after)[label] = b;
  }
  ASSERT_EQ(before.count("all"), 1u);
  const html::Box root = before["all"];
  const lr::Totals t = lr::totals(groups);
  EXPECT_EQ(root.value, t.bytes);
  ASSERT_GT(root.width, 100);
  for (size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(leaves[i]);
    ASSERT_EQ(before.count(leaves[i]), 1u);
    const html::Box b = before[leaves[i]];
    EXPECT_EQ(b.value, groups[i].bytes);
    EXPECT_TRUE(b.shown);
    // Widths in proportion to bytes, to within a pixel.
    EXPECT_NEAR(b.width, root.width * static_cast<double>(groups[i].bytes) / static_cast<double>(t.bytes), 1.0);
  }
  // After the click on the second group's box, it spans the whole graph
  // and the other groups' boxes are gone.
  ASSERT_EQ(after.count(leaves[1]), 1u);
  EXPECT_NEAR(after[leaves[1]].width, after["all"].width, 1.0);
  EXPECT_TRUE(after[leaves[1]].shown);
  EXPECT_FALSE(after[leaves[0]].shown);
  EXPECT_FALSE(after[leaves[2]].shown);
}

// Searching for a module marks every box of a frame in it, and only those,
// and filters the table to the groups through it.
TEST(LeakReportHtml, SearchByModuleMarksItsBoxes) {
  REQUIRE_HOST();
  REQUIRE_CHROMIUM();
  // Symbolised, the boxes are named by function and line: the module is
  // not in their labels.
  const std::unique_ptr<HostPage> hp = host_page(lr::Kind::kDescriptors);
  ASSERT_NE(hp, nullptr);
  const lr::Log &log = hp->log;
  lr::View &v = hp->v;
  const std::vector<size_t> fd = v.reports;
  v.shape.library_frames = true;  // the wrapper frames too, in the library's module
  const std::string page = lr::format_html(v);
  const char kSearch[] = R"JS(<script>
(function(){
  var out=[];
  function count(q){
    var s=document.getElementById('search');s.value=q;s.dispatchEvent(new Event('input'));
    var rows=[].slice.call(document.querySelectorAll('tr.group')).filter(function(r){return r.style.display!=='none';});
    out.push(q+'\t'+document.querySelectorAll('.box.hit').length+'\t'+rows.length);
  }
  QUERIES.forEach(count);
  var pre=document.createElement('pre');pre.id='probe';pre.textContent='\n'+out.join('\n')+'\n';
  document.body.appendChild(pre);
})();
</script>
)JS";
  // Whole paths: a label names at most a file's base name. The library's
  // path is the one its wrapper frames print.
  std::string library;
  for (const std::string &m : log.strings.list)
    if (m.find("/libovracamera_dbg.so") != std::string::npos) library = m;
  ASSERT_FALSE(library.empty());
  // What the page should mark: boxes are per distinct stack prefix; count
  // them from the groups.
  const std::vector<lr::Group> groups = lr::group(log.reports[fd[0]]);
  struct Want {
    std::string query;
    size_t boxes = 0, rows = 0;
  };
  std::vector<Want> want = {{library}, {LEAK_HOST_PATH}};
  for (Want &w : want) {
    std::set<std::string> prefixes;
    for (const lr::Group &g : groups) {
      std::string prefix;
      bool through = false;
      for (size_t i = g.frames.size(); i-- > 0;) {
        const lr::Frame &f = log.frames[g.frames[i]];
        const std::vector<std::string> labels = lr::frame_labels(log, v.resolved, g.frames[i]);
        for (size_t k = labels.size(); k-- > 0;) {
          prefix += labels[k] + ";";
          if (log.strings[f.module].find(w.query) != std::string::npos) {
            prefixes.insert(prefix);
            through = true;
          }
        }
      }
      w.rows += through;
    }
    w.boxes = prefixes.size();
  }
  ASSERT_GT(want[0].boxes, 0u);
  ASSERT_GT(want[1].boxes, want[0].boxes);
  std::string queries = "var QUERIES=[\"" + want[0].query + "\",\"" + want[1].query + "\"];";
  std::string script = kSearch;
  script.replace(script.find("QUERIES.forEach"), 0, queries);
  std::string why;
  const std::string shown = html::render(page, script, &why);
  ASSERT_FALSE(shown.empty()) << why;
  for (const Want &w : want)
    EXPECT_NE(shown.find(w.query + "\t" + std::to_string(w.boxes) + "\t" + std::to_string(w.rows) + "\n"),
              std::string::npos)
        << shown;
}

// ---- logcat's layouts ----------------------------------------------------------

namespace layouts {

// One threadtime line's fields.
struct Fields {
  std::string date, time;  // "12-24", "00:10:00.000"
  int pid = 0, tid = 0;
  char prio = 'I';
  std::string tag, msg;
};

bool split(const std::string &line, Fields *f) {
  char date[8], time[16], prio;
  int pid, tid, pos = 0;
  if (sscanf(line.c_str(), "%5s %12s %d %d %c %n", date, time, &pid, &tid, &prio, &pos) != 5 || pos == 0) return false;
  const std::string rest = line.substr(static_cast<size_t>(pos));
  const size_t colon = rest.find(": ");
  if (colon == std::string::npos) return false;
  *f = Fields{date, time, pid, tid, prio, rest.substr(0, colon), rest.substr(colon + 2)};
  return true;
}

// The log in another layout, made from its threadtime lines as logcat
// formats each record.
std::string convert(const std::string &log, const std::string &layout) {
  std::string out;
  char b[256];
  for (const std::string &line : lines_of(log)) {
    Fields f;
    if (!split(line, &f)) continue;
    const std::string tag = f.tag.c_str();
    std::string head;
    if (layout == "threadtime-uid") {
      snprintf(b, sizeof b, "%s %s %5d %5d %5d %c %-8s: ", f.date.c_str(), f.time.c_str(), 1047, f.pid, f.tid, f.prio,
               tag.c_str());
    } else if (layout == "threadtime-uid-name") {
      snprintf(b, sizeof b, "%s %s %5s %5d %5d %c %-8s: ", f.date.c_str(), f.time.c_str(), "root", f.pid, f.tid, f.prio,
               tag.c_str());
    } else if (layout == "threadtime-year-usec-zone-uid") {
      snprintf(b, sizeof b, "2026-%s %s123 +0100 %5d %5d %5d %c %-8s: ", f.date.c_str(), f.time.c_str(), 1047, f.pid,
               f.tid, f.prio, tag.c_str());
    } else if (layout == "epoch") {
      snprintf(b, sizeof b, "%11s %5d %5d %c %-8s: ", "1798099800.000", f.pid, f.tid, f.prio, tag.c_str());
    } else if (layout == "monotonic") {
      snprintf(b, sizeof b, "%6s %5d %5d %c %-8s: ", "3.141", f.pid, f.tid, f.prio, tag.c_str());
    } else if (layout == "color") {
      snprintf(b, sizeof b, "\033[38;5;%dm%s %s %5d %5d %c %-8s: ", f.prio == 'E' ? 196 : 40, f.date.c_str(),
               f.time.c_str(), f.pid, f.tid, f.prio, tag.c_str());
    } else if (layout == "brief") {
      snprintf(b, sizeof b, "%c/%-8s(%5d): ", f.prio, tag.c_str(), f.pid);
    } else if (layout == "brief-uid") {
      snprintf(b, sizeof b, "%c/%-8s(%5d:%5d): ", f.prio, tag.c_str(), 1047, f.pid);
    } else if (layout == "time") {
      snprintf(b, sizeof b, "%s %s %c/%-8s(%5d): ", f.date.c_str(), f.time.c_str(), f.prio, tag.c_str(), f.pid);
    } else if (layout == "time-zone") {
      snprintf(b, sizeof b, "%s %s +0000 %c/%-8s(%5d): ", f.date.c_str(), f.time.c_str(), f.prio, tag.c_str(), f.pid);
    } else if (layout == "process" || layout == "process-uid") {
      if (layout == "process")
        snprintf(b, sizeof b, "%c(%5d) ", f.prio, f.pid);
      else
        snprintf(b, sizeof b, "%c(%5s:%5d) ", f.prio, "root", f.pid);
      out += b + f.msg + "  (" + tag + ")\n";
      continue;
    } else if (layout == "tag") {
      snprintf(b, sizeof b, "%c/%-8s: ", f.prio, tag.c_str());
    } else if (layout == "thread") {
      snprintf(b, sizeof b, "%c(%5d:%5d) ", f.prio, f.pid, f.tid);
    } else if (layout == "long") {
      snprintf(b, sizeof b, "[ %s %s %5d:%5d %c/%-8s ]\n", f.date.c_str(), f.time.c_str(), f.pid, f.tid, f.prio,
               tag.c_str());
      out += b + f.msg + "\n\n";
      continue;
    } else if (layout == "raw") {
      b[0] = '\0';
    } else {
      snprintf(b, sizeof b, "%s %s %5d %5d %c %-8s: ", f.date.c_str(), f.time.c_str(), f.pid, f.tid, f.prio,
               tag.c_str());
    }
    head = b;
    out += head + f.msg + (layout == "color" ? "\033[0m\n" : "\n");
  }
  return out;
}

// A report's content, to compare across layouts: kind, trigger, and per
// entry its bytes, id and frames (module and offset).
std::string content(const lr::Log &log, const lr::Report &r) {
  std::string s = std::string(lr::kind_name(r.kind)) + " " + lr::trigger_name(r.trigger) +
                  (r.truncated ? " truncated" : "") + "\n";
  for (const lr::Entry &e : r.entries) {
    s += std::to_string(e.bytes) + " " + std::to_string(e.id) + ":";
    for (uint32_t i = 0; i < e.count; ++i) {
      const lr::Frame &f = log.frames[r.frames[e.first + i]];
      s += " " + log.strings[f.module] + "+" + std::to_string(f.pc);
    }
    s += "\n";
  }
  return s;
}

}  // namespace layouts

// The host's log, converted into each layout logcat prints, gives the same
// reports; the process and thread are kept where the layout carries them.
TEST(LeakReportHost, EveryLogcatLayoutGivesTheSameReports) {
  REQUIRE_HOST();
  const std::string original = read_file(host().logcat);
  const lr::Log want = parsed(host().logcat);
  ASSERT_EQ(want.reports.size(), 4u) << lr::format_list(want);
  struct Case {
    std::string layout;
    bool pid, tid;
  };
  const Case cases[] = {
      {"threadtime", true, true},   {"threadtime-uid", true, true}, {"threadtime-uid-name", true, true},
      {"threadtime-year-usec-zone-uid", true, true}, {"epoch", true, true},  {"monotonic", true, true},
      {"color", true, true},        {"brief", true, false},         {"brief-uid", true, false},
      {"time", true, false},        {"time-zone", true, false},     {"process", true, false},
      {"process-uid", true, false}, {"tag", false, false},          {"thread", true, true},
      {"long", true, true},         {"raw", false, false},
  };
  ScopedDataDir tmp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.layout);
    const std::string text = layouts::convert(original, c.layout);
    lr::Log log;
    lr::parse_text(&log, text, c.layout + ".log");
    // A raw line is only a message: one not in the library's form is in no
    // layout (here the library's own "client_name" line).
    if (c.layout != "raw") EXPECT_EQ(log.unreadable, 0u) << (log.warnings.empty() ? "" : log.warnings[0]);
    ASSERT_EQ(log.reports.size(), want.reports.size()) << lr::format_list(log);
    for (size_t i = 0; i < want.reports.size(); ++i) {
      const lr::Report &a = want.reports[i], &b = log.reports[i];
      EXPECT_EQ(layouts::content(log, b), layouts::content(want, a)) << i;
      EXPECT_EQ(b.pid, c.pid ? a.pid : lr::kNoId) << i;
      EXPECT_EQ(b.tid, c.tid ? a.tid : lr::kNoId) << i;
    }
    // The command line says what the layout loses.
    write_file(tmp.file("x.log"), text);
    std::string out, err;
    EXPECT_EQ(tool({"--no-symbols", "--list", tmp.file("x.log")}, &out, &err), 0) << err;
    EXPECT_EQ(err.find("carry no process id") != std::string::npos, !c.pid) << err;
    EXPECT_EQ(err.find("carry no thread id") != std::string::npos, c.pid && !c.tid) << err;
  }
}

// A log in no layout it reads names the layouts it does read.
TEST(LeakReportCli, NothingReadNamesTheLayoutsItReads) {
  ScopedDataDir tmp;
  write_file(tmp.file("x.log"), "Dec 24 00:10:00 host camera[981]: < INFO> 109: print_backtrace: #00\n");
  std::string out, err;
  EXPECT_EQ(tool({tmp.file("x.log")}, &out, &err), 1);
  EXPECT_NE(err.find("no line in a layout it reads: logcat's threadtime, time, brief, process, tag, thread, long and "
                     "raw formats"),
            std::string::npos)
      << err;
}

// ---- the views' options --------------------------------------------------------

// What each option keeps of the host's reports: by default the last report
// of each process and kind, wrapper frames left out.
TEST(LeakReportCli, ViewOptionsChooseWhatIsShown) {
  REQUIRE_HOST();
  ScopedDataDir tmp;
  write_file(tmp.file("supp.txt"), "# sites inlined into leak_round\nleak:grow_table\n\n");
  const std::string pid = std::to_string(host().pid);
  struct Case {
    std::vector<std::string> args;
    bool needs_symbols;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {{"--no-symbols"}, false, {"memory, unload", "descriptors, switch-off"}, {"memory, request"}},
      {{"--no-symbols", "--all"}, false, {"memory, request", "memory, unload", "descriptors, switch-off"}, {}},
      // The first frame of an open stack is the library's wrapper.
      {{"--no-symbols", "--kind", "descriptors"}, false, {"fd "}, {"__wrap_open"}},
      {{"--no-symbols", "--kind", "descriptors", "--library-frames"}, false, {"#00  pc "}, {}},
      {{"--no-symbols", "--kind", "memory", "--min-bytes", "1000"},
       false,
       {"7000 bytes in 7 blocks", "4000 bytes in 1 block", "... 1 more group"},
       {"600 bytes in 3 blocks"}},
      {{"--no-symbols", "--kind", "memory", "--min-count", "2"},
       false,
       {"7000 bytes in 7 blocks", "600 bytes in 3 blocks", "... 1 more group"},
       {"4000 bytes in 1 block"}},
      // Sites A and B are in leak_round; site C in grow_table, inlined there.
      {{"--kind", "memory", "--group-by", "function"},
       true,
       {"7600 bytes in 10 blocks (65.5%)\n  leak_round\n", "4000 bytes in 1 block (34.5%)\n  grow_table\n"},
       {}},
      {{"--kind", "memory", "--group-by", "line"},
       true,
       {"7000 bytes in 7 blocks", "leak_round leak_host.c:" + std::to_string(host().site.at('A'))},
       {}},
      {{"--kind", "memory", "--suppressions", tmp.file("supp.txt")},
       true,
       {"suppressed: 1 group, 4000 bytes in 1 block", "11600 bytes in 11 blocks, 3 groups"},
       {"grow_table"}},
  };
  for (const Case &c : cases) {
    std::string joined;
    for (const auto &a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    if (c.needs_symbols && !LEAK_REPORT_SYMBOLS) continue;
    std::vector<std::string> args = {"--pid", pid};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(host().logcat);
    std::string out, err;
    EXPECT_EQ(tool(args, &out, &err), 0) << err;
    for (const std::string &p : c.present) EXPECT_NE(out.find(p), std::string::npos) << p << "\n" << out;
    for (const std::string &a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << a << "\n" << out;
  }

  // Sorted by count, A (7 blocks) comes before B (3) and C (1); by bytes C
  // (4000) comes before B (600).
  std::string out;
  ASSERT_EQ(tool({"--no-symbols", "--pid", pid, "--kind", "memory", "--sort", "count", host().logcat}, &out), 0);
  EXPECT_LT(out.find("600 bytes in 3 blocks"), out.find("4000 bytes in 1 block")) << out;
  ASSERT_EQ(tool({"--no-symbols", "--pid", pid, "--kind", "memory", host().logcat}, &out), 0);
  EXPECT_GT(out.find("600 bytes in 3 blocks"), out.find("4000 bytes in 1 block")) << out;
  // --top applies to every format.
  for (const char *format : {"folded", "json", "html"}) {
    SCOPED_TRACE(format);
    ASSERT_EQ(tool({"--no-symbols", "--pid", pid, "--kind", "memory", "--top", "1", "--format", format, host().logcat},
                   &out),
              0);
    const std::string one = std::string(format) == "folded" ? " 7000\n" : "7000";
    EXPECT_NE(out.find(one), std::string::npos) << out;
    EXPECT_EQ(out.find("4000"), std::string::npos) << out.substr(0, 3000);
  }
}

// Four reports of one process: the stack at 0x10 grows by 100 bytes a
// report, the one at 0x30 stays at 500 bytes.
std::string growing_log() {
  std::string text;
  for (int k = 0; k < 4; ++k) {
    const int grown = 100 * (k + 1), total = grown + 500;
    text += logcat(10, 10, first_line(total)) + logcat(10, 10, block(1, 500, total)) +
            logcat(10, 10, frame(0, 0x30, "steady")) + logcat(10, 10, block(2, grown, total)) +
            logcat(10, 10, frame(0, 0x10, "grower"));
    text += logcat(10, 10, "< INFO> 396: enable_memleak_trace: Start memleak tracking.");
  }
  return text;
}

// A series of reports of one process: the text table, and the groups that
// grow in every report first.
TEST(LeakReportCli, GrowthAcrossTheReportsOfAProcess) {
  ScopedDataDir tmp;
  write_file(tmp.file("x.log"), growing_log());
  std::string out, err;
  ASSERT_EQ(tool({"--growth", tmp.file("x.log")}, &out, &err), 0) << err;
  EXPECT_NE(out.find("growth: pid 10, memory (bytes), 4 reports\n"), std::string::npos) << out;
  EXPECT_NE(out.find("#1 +300, grows in every report: grower [libx.so+0x10]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("#2 0: steady [libx.so+0x30]\n"), std::string::npos) << out;
  for (const char *row : {"     1      600         100         500", "     4      900         400         500"})
    EXPECT_NE(out.find(row), std::string::npos) << row << "\n" << out;
  // By default only the last report is shown, and no table.
  ASSERT_EQ(tool({tmp.file("x.log")}, &out, &err), 0) << err;
  EXPECT_NE(out.find("report 4: memory"), std::string::npos) << out;
  EXPECT_EQ(out.find("report 3: memory"), std::string::npos) << out;
  EXPECT_EQ(out.find("growth:"), std::string::npos) << out;
  ASSERT_EQ(tool({"--growth", "--format", "json", tmp.file("x.log")}, &out, &err), 0) << err;
  EXPECT_NE(out.find("\"growth\":[{\"pid\":10,\"kind\":\"memory\",\"reports\":[1,2,3,4],\"totals\":[600,700,800,900],"
                     "\"groups\":[{\"grows\":true,\"values\":[100,200,300,400]"),
            std::string::npos)
      << out;
}

// Two files compared: their reports are numbered in each; a frame that was
// not symbolised shows its symbol demangled.
TEST(LeakReportCli, ComparedFilesNumberTheirReportsAndSymbolsAreDemangled) {
  ScopedDataDir tmp;
  auto report = [](int bytes) {
    return logcat(10, 10, first_line(bytes)) + logcat(10, 10, block(1, bytes, bytes)) +
           logcat(10, 10, frame(0, 0x10, "_ZN4camx8Pipeline7ProcessEv"));
  };
  write_file(tmp.file("a.log"), report(100) + logcat(10, 10, "< INFO> 396: enable_memleak_trace: x") + report(200));
  write_file(tmp.file("b.log"), report(300) + logcat(10, 10, "< INFO> 396: enable_memleak_trace: x") + report(700));
  std::string out, err;
  ASSERT_EQ(tool({"--no-symbols", "--compare", "--report", "1", "--report", "2", tmp.file("a.log"), tmp.file("b.log")},
                 &out, &err),
            0)
      << err;
  EXPECT_NE(out.find("before: report 1 of " + tmp.file("a.log") + ": memory"), std::string::npos) << out;
  EXPECT_NE(out.find("after:  report 2 of " + tmp.file("b.log") + ": memory"), std::string::npos) << out;
  EXPECT_NE(out.find("+600 bytes, 0 blocks (100 -> 700 bytes), 0 new groups"), std::string::npos) << out;
  EXPECT_NE(out.find("camx::Pipeline::Process() (/system/lib64/libx.so)"), std::string::npos) << out;
  EXPECT_EQ(tool({"--compare", "--report", "1", "--report", "3", tmp.file("a.log"), tmp.file("b.log")}, &out, &err), 1);
  EXPECT_NE(err.find("there is no report 3 in FILE2: 2 found"), std::string::npos) << err;
}

// The bottom-up flame graph is rooted at the allocation sites: two stacks
// from one site whose outer frames differ (cut at 15 frames at different
// depths) are two boxes top-down under the root, one bottom-up.
TEST(LeakReportHtml, BottomUpViewJoinsTheStacksOfOneSite) {
  REQUIRE_CHROMIUM();
  // A module path far wider than the window: the page wraps it.
  const std::string wide = "/vendor/lib64/" + std::string(400, 'w') + "/libx.so";
  std::string text = logcat(10, 10, first_line(300)) + logcat(10, 10, block(1, 100, 300));
  for (int i = 0; i < 15; ++i)
    text += logcat(10, 10, frame(i, 0x100 + static_cast<unsigned>(i), "deep", i == 14 ? wide.c_str() : "/system/lib64/libx.so"));
  text += logcat(10, 10, block(2, 200, 300));
  for (int i = 0; i < 15; ++i) text += logcat(10, 10, frame(i, i == 0 ? 0x100u : 0x200u + static_cast<unsigned>(i)));
  const lr::Log log = leak_report_test::parse(text);
  ASSERT_EQ(log.reports.size(), 1u);
  lr::View v;
  v.log = &log;
  v.reports = {0};
  const std::string page = lr::format_html(v);
  const char kProbe[] = R"JS(<script>
(function(){
  var out=[];
  function level(tag){
    var boxes=[].slice.call(document.querySelectorAll('.flame .box')).filter(function(b){return b.dataset.depth==='1';});
    out.push(tag+'\t'+document.querySelector('.flame').dataset.order+'\t'+
             boxes.map(function(b){return b.dataset.label+'='+b.dataset.value;}).sort().join(' '));
  }
  level('before');
  document.querySelector('button.order').dispatchEvent(new MouseEvent('click',{bubbles:true}));
  level('after');
  document.querySelector('button.order').dispatchEvent(new MouseEvent('click',{bubbles:true}));
  level('again');
  var box=document.querySelector('.flame .box');
  out.push('layout\t'+(document.documentElement.scrollWidth<=window.innerWidth?'fits':'scrolls')+'\t'+
           getComputedStyle(box).textOverflow);
  var pre=document.createElement('pre');pre.id='probe';pre.textContent='\n'+out.join('\n')+'\n';
  document.body.appendChild(pre);
})();
</script>
)JS";
  std::string why;
  const std::string shown = html::render(page, kProbe, &why);
  ASSERT_FALSE(shown.empty()) << why;
  EXPECT_NE(shown.find("before\ttop-down\tdeep [libx.so+0x10e]=100 f [libx.so+0x20e]=200\n"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("after\tbottom-up\tdeep [libx.so+0x100]=300\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("again\ttop-down\tdeep [libx.so+0x10e]=100 f [libx.so+0x20e]=200\n"), std::string::npos)
      << shown;
  // No sideways scrolling for a long path; labels cut with an ellipsis.
  EXPECT_NE(shown.find("layout\tfits\tellipsis\n"), std::string::npos) << shown;
}

// The growth plot: one line for the total and one per group, its points
// the values in each report; the group that grows in every report is marked.
TEST(LeakReportHtml, GrowthPlotDrawsTheSeries) {
  REQUIRE_CHROMIUM();
  ScopedDataDir tmp;
  write_file(tmp.file("x.log"), growing_log());
  std::string page, err;
  ASSERT_EQ(tool({"--no-symbols", "--format", "html", tmp.file("x.log")}, &page, &err), 0) << err;
  const char kProbe[] = R"JS(<script>
(function(){
  var out=[];
  document.querySelectorAll('section.growth polyline').forEach(function(l){
    var ys=l.getAttribute('points').split(' ').map(function(p){return parseFloat(p.split(',')[1]);});
    var rising=ys.every(function(y,i){return i===0||y<ys[i-1];});
    out.push(l.dataset.label+'\t'+l.dataset.values+'\t'+(l.classList.contains('grows')?'grows':'-')+'\t'+
             (rising?'rising':'flat')+'\t'+Math.round(l.getBoundingClientRect().width));
  });
  document.querySelectorAll('section.growth li.grows').forEach(function(li){out.push('legend\t'+li.textContent);});
  var pre=document.createElement('pre');pre.id='probe';pre.textContent='\n'+out.join('\n')+'\n';
  document.body.appendChild(pre);
})();
</script>
)JS";
  std::string why;
  const std::string shown = html::render(page, kProbe, &why);
  ASSERT_FALSE(shown.empty()) << why;
  std::vector<std::string> l = lines_of(shown);
  l.erase(std::remove(l.begin(), l.end(), std::string()), l.end());
  ASSERT_EQ(l.size(), 4u) << shown;
  EXPECT_EQ(l[0].rfind("total\t600,700,800,900\t-\trising\t", 0), 0u) << l[0];
  EXPECT_EQ(l[1].rfind("grower [libx.so+0x10]\t100,200,300,400\tgrows\trising\t", 0), 0u) << l[1];
  EXPECT_EQ(l[2].rfind("steady [libx.so+0x30]\t500,500,500,500\t-\tflat\t", 0), 0u) << l[2];
  EXPECT_EQ(l[3], "legend\t#1 grower [libx.so+0x10] (grows in every report)");
  // Drawn across the plot, not collapsed to a point.
  EXPECT_GT(std::stoi(l[0].substr(l[0].rfind('\t') + 1)), 500) << l[0];
}
