#include "tests/support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

extern char **environ;

namespace ovra::test {
namespace {

// The table is built at first use, so register_scenario works during static initialisation
// whichever source file is initialised first.
std::map<std::string, Scenario> &scenarios() {
  static std::map<std::string, Scenario> table;
  return table;
}

// Splits the configured command at semicolons and drops empty parts: "a;-b;;c" gives a, -b, c.
// Without the macro the result is empty and programs start directly.
std::vector<std::string> emulator_prefix() {
  std::vector<std::string> out;
#ifdef OVRA_TEST_EMULATOR
  std::string all = OVRA_TEST_EMULATOR;
  std::stringstream ss(all);
  std::string item;
  while (std::getline(ss, item, ';'))
    if (!item.empty()) out.push_back(item);
#endif
  return out;
}


// One deadline covers both reading the output and waiting for the end. If the pipe or fork fails,
// the result is returned with no pid set.
ChildResult spawn(const std::vector<std::string> &argv, const Env &env, int timeout_s) {
  ChildResult result;
  int pipefd[2];
  if (pipe(pipefd) != 0) return result;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return result;
  }
  if (pid == 0) {
    dup2(pipefd[1], STDOUT_FILENO);
    dup2(pipefd[1], STDERR_FILENO);
    close(pipefd[0]);
    close(pipefd[1]);
    // Set after the fork, so the test's own environment stays unchanged.
    for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit keeps the child from running the test program's exit
    // handlers or flushing its copied stdio buffers.
    _exit(127);
  }
  // While the parent held this write end open, read would never report end of file.
  close(pipefd[1]);
  result.pid = pid;
  const double deadline = now_seconds() + timeout_s;
  char buf[4096];
  for (;;) {
    const double left = deadline - now_seconds();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p = {pipefd[0], POLLIN, 0};
    // The added 1 rounds up: with 0.4 ms left the cast gives 0, and poll would spin instead of
    // waiting. An interrupted or expired poll goes back to the deadline check.
    int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0) continue;
    if (r == 0) continue;
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  // The output pipe may close before the child ends (or be kept open by a
  // grandchild): wait with the same deadline.
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (now_seconds() > deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

namespace {

struct PendingCancel {
  const std::function<void()> *fn;
  std::atomic<bool> requested{false};
  std::atomic<bool> returned{false};
};

void *run_with_cancel_pending(void *arg) {
  auto *p = static_cast<PendingCancel *>(arg);
  int old = 0;
  // Held off until the request is made, so that it is pending when fn starts.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
  while (!p->requested.load()) sched_yield();
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
  (*p->fn)();
  p->returned = true;
  pthread_testcancel();
  return nullptr;
}

}  // namespace

bool returns_despite_pending_cancel(const std::function<void()> &fn) {
  PendingCancel p;
  p.fn = &fn;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, run_with_cancel_pending, &p) != 0) return false;
  pthread_cancel(thread);
  p.requested = true;
  void *result = nullptr;
  pthread_join(thread, &result);
  return p.returned && result == PTHREAD_CANCELED;
}

// The monotonic clock keeps deadlines right when the system time is changed.
double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void ForkTally::count(int code) {
  if (code == 0)
    ++ended;
  else if (code == kChildHung)
    ++hung;
  else if (code == kGrandchildHung)
    ++grandchild_hung;
  else
    ++failed;
}

void ForkTally::print() const {
  printf("%d children ended well, %d hung, %d with a hung child, %d failed\n", ended, hung, grandchild_hung, failed);
}

// Returns the exit code, 100 plus the signal number (a child ended by signal 11 gives 111), 99 if
// waitpid fails, or kChildHung after killing it at the deadline.
int wait_or_kill(pid_t pid, double deadline) {
  for (;;) {
    int status = 0;
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    if (w < 0) return 99;
    if (now_seconds() > deadline) {
      kill(-pid, SIGKILL);  // its process group, when it leads one
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kChildHung;
    }
    usleep(200);
  }
}

bool waits_in_image(pid_t pid, pid_t tid, const std::string &image) {
  // The blocking call: "number arg0 ... sp pc", "running", or "-1 sp pc"
  // when blocked outside a system call.
  const std::string call = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  unsigned long arg0 = 0;
  if (sscanf(call.c_str(), "%ld %lx", &number, &arg0) != 2 || number < 0) return false;
  // The image's mappings, and the one without a file right behind them
  // (its zero-initialised data).
  std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
  std::string line;
  unsigned long image_end = 0;  // end of the line before, when it maps the image
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    int path_at = 0;
    if (sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &from, &to, &path_at) < 2 || path_at == 0) continue;
    const std::string path = line.substr(static_cast<size_t>(path_at));
    const bool in_image = path == image || (path.empty() && from == image_end);
    if (in_image && arg0 >= from && arg0 < to) return true;
    image_end = path == image ? to : 0;
  }
  return false;
}

bool stalled_in_emulator(pid_t pid) {
  char exe[4096];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  // Natively the child runs this program; under an emulator it runs the
  // emulator, and this program's own view of itself is the guest's.
  if (self_path() == exe) return false;
  return waits_in_image(pid, pid, exe);
}

// A later registration under the same name replaces the earlier one. The constant result lets a
// static variable's initialiser make the call.
bool register_scenario(const char *name, Scenario fn) {
  scenarios()[name] = fn;
  return true;
}

Env preload_env(const std::string &path) {
#ifdef OVRA_TEST_EMULATOR
  return {{"QEMU_SET_ENV", "LD_PRELOAD=" + path}};
#else
  return {{"LD_PRELOAD", path}};
#endif
}

std::string self_path() {
  char buf[4096];
  // readlink writes no terminating NUL, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

ChildResult run_program(const std::string &path, const std::vector<std::string> &args, const Env &env,
                        int timeout_s) {
  std::vector<std::string> argv = emulator_prefix();
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv, env, timeout_s);
}

pid_t spawn_scenario(const std::string &scenario, const Env &env) {
  std::vector<std::string> argv = emulator_prefix();
  argv.push_back(self_path());
  // The first of two equal names is the one getenv finds.
  std::vector<std::string> vars = {"OVRA_SCENARIO=" + scenario};
  for (const auto &[k, v] : env) vars.push_back(k + "=" + v);
  for (char **e = environ; *e != nullptr; ++e) vars.push_back(*e);
  std::vector<char *> args, envp;
  for (std::string &a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string &v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) == 0 ? pid : -1;
}

ChildResult run_scenario(const std::string &scenario, const Env &env, int timeout_s) {
  Env all = env;
  // Added last, so it overrides an entry of the same name in env, as spawn sets them in order.
  all.emplace_back("OVRA_SCENARIO", scenario);
  return run_program(self_path(), {}, all, timeout_s);
}

// Runs the scenario named by OVRA_SCENARIO, if any. Returns -1 otherwise.
int run_requested_scenario() {
  const char *name = getenv("OVRA_SCENARIO");
  if (name == nullptr || name[0] == '\0') return -1;
  auto it = scenarios().find(name);
  if (it == scenarios().end()) {
    fprintf(stderr, "unknown scenario %s\n", name);
    return 99;
  }
  // Removed before the scenario runs, so that programs it starts do not take up the same scenario.
  unsetenv("OVRA_SCENARIO");
  return it->second();
}

// ---- logcat ----------------------------------------------------------------

bool parse_log_line(const std::string &line, LogLine *out) {
  // MM-DD HH:MM:SS.mmm PPPPP TTTTT L tag: message
  int mon, day, h, m, s, ms, pid, tid, consumed = 0;
  char prio;
  // %n is not counted among the nine conversions; it gives the offset where the tag starts.
  if (sscanf(line.c_str(), "%2d-%2d %2d:%2d:%2d.%3d %d %d %c %n", &mon, &day, &h, &m, &s, &ms, &pid, &tid, &prio,
             &consumed) != 9 ||
      consumed == 0)
    return false;
  const std::string rest = line.substr(static_cast<size_t>(consumed));
  // Cuts at the first separator: "Cam: a: b" gives tag "Cam" and message "a: b".
  const size_t colon = rest.find(": ");
  if (colon == std::string::npos) return false;
  out->pid = pid;
  out->tid = tid;
  out->priority = prio;
  out->tag = rest.substr(0, colon);
  out->message = rest.substr(colon + 2);
  out->raw = line;
  return true;
}

std::string Logcat::path() {
  const char *p = getenv("OVRACAMERA_LOGCAT");
  return p ? p : "";
}

Logcat::Logcat(std::string file) : file_(std::move(file)) { mark(); }

void Logcat::mark() {
  struct stat st;
  offset_ = (stat(file().c_str(), &st) == 0) ? static_cast<long>(st.st_size) : 0;
}

std::vector<LogLine> Logcat::lines(pid_t pid) const {
  if (pid == 0) pid = getpid();
  std::vector<LogLine> out;
  std::ifstream in(file());
  if (!in) return out;
  in.seekg(offset_);
  std::string line;
  while (std::getline(in, line)) {
    LogLine parsed;
    if (parse_log_line(line, &parsed) && parsed.pid == pid) out.push_back(parsed);
  }
  return out;
}

std::vector<std::string> Logcat::messages(pid_t pid) const {
  std::vector<std::string> out;
  for (const auto &l : lines(pid)) out.push_back(l.message);
  return out;
}

// ---- files -----------------------------------------------------------------

namespace {
void remove_tree(const std::string &path) {
  DIR *d = opendir(path.c_str());
  if (d != nullptr) {
    while (dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      const std::string child = path + "/" + e->d_name;
      struct stat st;
      // lstat does not follow links, so a link to a directory is unlinked and its target's
      // contents are left alone.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        remove_tree(child);
      else
        unlink(child.c_str());
    }
    closedir(d);
  }
  rmdir(path.c_str());
}
}  // namespace

ScopedDataDir::ScopedDataDir() {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovra-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp rewrites the X's in place, hence the writable copy. On failure path_ stays empty and
  // the destructor removes nothing.
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  if (const char *prev = getenv("OVRACAMERA_DATA_DIR")) {
    had_previous_ = true;
    previous_ = prev;
  }
  setenv("OVRACAMERA_DATA_DIR", path_.c_str(), 1);
}

// Puts back the earlier value, or unsets the variable if there was none; nested objects must
// therefore end in reverse order.
ScopedDataDir::~ScopedDataDir() {
  if (had_previous_)
    setenv("OVRACAMERA_DATA_DIR", previous_.c_str(), 1);
  else
    unsetenv("OVRACAMERA_DATA_DIR");
  if (!path_.empty()) remove_tree(path_);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace ovra::test
