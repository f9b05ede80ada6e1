// ovra-trace: the program's output and exit status are its own, its exit
// reports are summarised, and programs from the distribution run under it
// as they run plain.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

using namespace ovra::test;

namespace {

// The runner executes the program it is given: under an emulator that does
// not follow exec, the program runs as the build machine's.
#ifdef OVRA_TEST_EMULATED
#define OVRA_SKIP_WHERE_NOT_RUN() GTEST_SKIP() << "the emulator does not run the programs the runner executes"
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's runtime must be the first library of a process, before any
// preload; the preload is built with it here.
#define OVRA_SKIP_WHERE_NOT_RUN() GTEST_SKIP() << "a sanitizer's runtime cannot follow the preload"
#else
#define OVRA_SKIP_WHERE_NOT_RUN() (void)0
#endif

struct TracedRun {
  ChildResult result;
  std::string summary;
};

// The program's output alone: the runner's summary goes to a file.
TracedRun traced(const ScopedDataDir &dir, std::vector<std::string> args, std::vector<std::string> options = {}) {
  std::vector<std::string> all = {"--log", dir.file("log.%p"), "--summary", dir.file("summary")};
  all.insert(all.end(), options.begin(), options.end());
  all.push_back("--");
  all.insert(all.end(), args.begin(), args.end());
  TracedRun r;
  r.result = run_program(OVRA_TRACE, all, {}, 300);
  r.summary = file_exists(dir.file("summary")) ? read_file(dir.file("summary")) : "";
  return r;
}

int status_of(const ChildResult &r) { return r.exited ? r.exit_code : 128 + r.signal; }

// The status and the output pass through: an exit status, and the status
// the shell gives a program that a signal ended (128 + N).
TEST(Runner, PassesTheProgramsOutputAndExitStatusThrough) {
  OVRA_SKIP_WHERE_NOT_RUN();
  struct Case {
    const char *how;
    int n;
    int status;
  };
  for (const Case c : {Case{"exit", 0, 0}, Case{"exit", 3, 3}, Case{"raise", SIGTERM, 128 + SIGTERM},
                       Case{"raise", SIGABRT, 128 + SIGABRT}}) {
    SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.n));
    ScopedDataDir dir;
    const ChildResult plain = run_program(PRELOAD_HOST, {c.how, std::to_string(c.n)}, {}, 60);
    const TracedRun run = traced(dir, {PRELOAD_HOST, c.how, std::to_string(c.n)});
    ASSERT_FALSE(run.result.timed_out);
    EXPECT_TRUE(run.result.exited) << "the runner itself ends normally";
    EXPECT_EQ(run.result.exit_code, c.status) << run.summary;
    EXPECT_EQ(status_of(plain), c.status);
    // The leaked block's pointer differs from run to run: compare the rest.
    auto without_leak_line = [](std::string s) { return s.substr(s.find('\n') + 1); };
    EXPECT_EQ(without_leak_line(run.result.output), without_leak_line(plain.output));
    if (c.how == std::string("exit")) {
      EXPECT_NE(run.summary.find("memory, unload"), std::string::npos) << run.summary;
      EXPECT_NE(run.summary.find("leak_with_malloc"), std::string::npos) << run.summary;
      const size_t page = run.summary.find("HTML page: ");
      ASSERT_NE(page, std::string::npos) << run.summary;
      std::string path = run.summary.substr(page + 11);
      path = path.substr(0, path.find('\n'));
      EXPECT_NE(read_file(path).find("<html"), std::string::npos) << path;
    }
  }
}

// The summary groups the exit dump's descriptors too (exact records: each
// line says what its record stands for).
TEST(Runner, SummarisesTheDescriptorsLeftOpen) {
  OVRA_SKIP_WHERE_NOT_RUN();
  ScopedDataDir dir;
  const TracedRun run = traced(dir, {PRELOAD_HOST, "descriptors"});
  ASSERT_TRUE(run.result.exited && run.result.exit_code == 0) << run.result.output;
  EXPECT_NE(run.summary.find("7 descriptors, 7 groups"), std::string::npos) << run.summary;
  EXPECT_EQ(run.summary.find("cannot be read"), std::string::npos) << run.summary;
}

TEST(Runner, RefusesWhatItCannotRun) {
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {}, {"--"}, {"--min"}, {"--report-signal", "KILL", "--", "true"}, {"--bogus", "--", "true"}}) {
    const ChildResult r = run_program(OVRA_TRACE, args, {}, 60);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 2) << r.output;
  }
#ifndef OVRA_TEST_EMULATED
  ScopedDataDir dir;
  const TracedRun missing = traced(dir, {dir.file("no-such-program")});
  EXPECT_EQ(missing.result.exit_code, 127) << missing.result.output;
#endif
}

// Programs of the distribution, unchanged: a multi-threaded compressor on
// a real file, the sqlite3 shell on a real database, a C++ program and
// one that loads its modules with dlopen. Each gives the output and the
// status of its plain run, and leaves an exit report.
TEST(Runner, ProgramsOfTheDistributionRunAsTheyRunPlain) {
  OVRA_SKIP_WHERE_NOT_RUN();
  ScopedDataDir dir;
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of the input\n";
  write_file(dir.file("input.txt"), text);
  const std::string db = dir.file("test.db");
  const std::string sql =
      "create table t(a integer primary key, b text); "
      "with recursive c(x) as (select 1 union all select x + 1 from c where x < 20000) "
      "insert into t(b) select printf('%08x-%d', (x * 2654435761) % 4294967296, x) from c; "
      "create index tb on t(b); select count(*), sum(length(b)) from t where b like '%7%';";
  struct Program {
    const char *path;
    std::vector<std::string> args;
  };
  const std::vector<Program> programs = {
      {"/usr/bin/xz", {"-T4", "-6", "-c", dir.file("input.txt")}},
      {"/usr/bin/zstd", {"-T4", "-c", dir.file("input.txt")}},
      {"/usr/bin/sqlite3", {db, sql}},
      {"/usr/bin/cmake", {"-E", "sha256sum", dir.file("input.txt")}},
      {"/usr/bin/python3", {"-c", "import _ctypes, _json, json; print(json.dumps(sorted(set(range(0, 5000, 7)))))"}},
  };
  for (const Program &p : programs) {
    SCOPED_TRACE(p.path);
    if (access(p.path, X_OK) != 0) {
      printf("[ skipped ] %s is not installed (Debian: quickstart.sh test installs it)\n", p.path);
      continue;
    }
    unlink(db.c_str());
    const ChildResult plain = run_program(p.path, p.args, {}, 300);
    unlink(db.c_str());
    ScopedDataDir run_dir;
    std::vector<std::string> args = {p.path};
    args.insert(args.end(), p.args.begin(), p.args.end());
    const TracedRun run = traced(run_dir, args);
    ASSERT_FALSE(run.result.timed_out);
    EXPECT_EQ(status_of(run.result), status_of(plain));
    EXPECT_EQ(run.result.output, plain.output);
    EXPECT_NE(run.summary.find("memory, unload"), std::string::npos) << run.summary;
  }
}

}  // namespace
