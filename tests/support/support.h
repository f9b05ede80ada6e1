// Helpers shared by the test programs: child processes, the emulated
// logcat, temporary data directories and files.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ovra::test {

// ---- child processes -------------------------------------------------------

// A scenario is a piece of a test that must run in a fresh process (what
// happens at load, at exit, on a signal). The test program re-runs itself
// with OVRA_SCENARIO=<name> and runs only that scenario; its return value is
// the exit code.
using Scenario = int (*)();
bool register_scenario(const char *name, Scenario fn);

#define OVRA_SCENARIO(name)                                                        \
  static int ovra_scenario_##name();                                               \
  static const bool ovra_scenario_registered_##name =                              \
      ::ovra::test::register_scenario(#name, ovra_scenario_##name);                \
  static int ovra_scenario_##name()

using Env = std::vector<std::pair<std::string, std::string>>;

struct ChildResult {
  bool exited = false;   // ended through exit
  int exit_code = -1;    // when exited
  int signal = 0;        // terminating signal, 0 when exited
  bool timed_out = false;
  pid_t pid = 0;
  std::string output;    // stdout and stderr together
};

// Runs scenario in a new process of this test program, with env added to
// the environment. Kills it after timeout_s seconds.
ChildResult run_scenario(const std::string &scenario, const Env &env = {}, int timeout_s = 30);

// Starts scenario in a new process of this program with posix_spawn, as a
// host spawns a program from one of its threads: no fork handler runs, and
// the new program inherits every descriptor not marked close-on-exec. Its
// environment is this process's with env added; its output is this
// process's. Returns its pid, or -1.
pid_t spawn_scenario(const std::string &scenario, const Env &env = {});

// Runs another program (through the cross-emulator when there is one).
ChildResult run_program(const std::string &path, const std::vector<std::string> &args,
                        const Env &env = {}, int timeout_s = 30);

// The environment that starts a program with the preload at path: through
// the emulator's own variable where the tests run under one, so that the
// emulator itself does not try to preload a library of the other
// architecture.
Env preload_env(const std::string &path);

// Path of this test program.
std::string self_path();

// Seconds on the monotonic clock.
double now_seconds();

// What wait_or_kill returns for a child still running at its deadline.
constexpr int kChildHung = -1;

// Waits for the child pid until deadline (on the now_seconds() clock), then
// kills it and its process group. Its exit code, 100 + the signal that
// ended it, 99 when it cannot be waited for, or kChildHung.
int wait_or_kill(pid_t pid, double deadline);

// Whether the thread tid of process pid (a descendant of this process)
// is blocked in a system call whose first argument is an address in the
// data of the program file image (its mappings of the file, and the
// zero-initialised data right behind them): a lock word of that program's
// own. False when it runs, is blocked elsewhere, or its state cannot be
// read.
bool waits_in_image(pid_t pid, pid_t tid, const std::string &image);

// Whether the child pid, forked by a thread of this process, is stuck in
// the emulator that runs the tests rather than in anything of its own: its
// one thread (the forking thread's copy) waits on a lock of the emulator's
// own. An emulator that keeps a lock of its own around a guest's system
// call, and forks while another guest thread is inside one, leaves that
// lock held for good in the child. Always false where no emulator runs the
// child (it runs this program itself).
bool stalled_in_emulator(pid_t pid);

// The children of a fork storm by what wait_or_kill said of each: 0 ended
// well, kChildHung hung, kGrandchildHung (the child's own word) its child
// hung, anything else failed.
constexpr int kGrandchildHung = 3;
struct ForkTally {
  int ended = 0, hung = 0, grandchild_hung = 0, failed = 0;
  void count(int code);
  int all() const { return ended + hung + grandchild_hung + failed; }
  void print() const;  // one line on standard output
};

// ---- thread cancellation ---------------------------------------------------

// Runs fn on a new thread whose cancellation was requested before fn began
// (deferred cancellation, so it acts at the first cancellation point the
// thread reaches). True when fn returned before the thread was cancelled;
// the thread always ends cancelled, at the latest at the cancellation
// point right after fn.
bool returns_despite_pending_cancel(const std::function<void()> &fn);

// ---- emulated logcat -------------------------------------------------------

struct LogLine {
  int pid = 0;
  int tid = 0;
  char priority = '?';
  std::string tag;
  std::string message;
  std::string raw;
};

// Parses one threadtime line; false when it is not one.
bool parse_log_line(const std::string &line, LogLine *out);

// Reads what the processes under test wrote to the file named by
// OVRACAMERA_LOGCAT. Several test processes may share that file, so lines
// are filtered by process id.
class Logcat {
 public:
  // The file OVRACAMERA_LOGCAT names, or file: a test whose children end
  // while they log (a line cut short by the end of a process glues itself
  // to the next writer's) gives them a file of their own.
  explicit Logcat(std::string file = "");  // marks the current end of the file
  void mark();                            // moves the mark to the current end
  std::vector<LogLine> lines(pid_t pid = 0) const;  // since the mark; pid 0: this process
  std::vector<std::string> messages(pid_t pid = 0) const;
  static std::string path();

 private:
  std::string file() const { return file_.empty() ? path() : file_; }
  std::string file_;
  long offset_ = 0;
};

// ---- files -----------------------------------------------------------------

// A fresh temporary directory, made the data directory
// (OVRACAMERA_DATA_DIR) while this object lives. Removed at the end.
class ScopedDataDir {
 public:
  ScopedDataDir();
  ~ScopedDataDir();
  ScopedDataDir(const ScopedDataDir &) = delete;
  ScopedDataDir &operator=(const ScopedDataDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
  bool had_previous_ = false;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents);
bool file_exists(const std::string &path);

}  // namespace ovra::test
