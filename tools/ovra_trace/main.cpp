// ovra-trace: runs a program, unchanged, with the preload, so that every
// module's allocations and descriptors are traced, and summarises what it
// left when it ends.
//
//   ovra-trace [options] -- PROGRAM ARGS...
//
// The program's own output and exit status are its own: the runner's
// summary goes to standard error (or --summary FILE), the library's log to
// a file of its own, and the status the runner exits with is the
// program's (128 + the signal for a program a signal ended, as the shell
// gives it).
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/tool_cli.h"

extern char **environ;

namespace {

constexpr const char *kTool = "ovra-trace";

void usage() {
  printf(
      "usage: ovra-trace [options] -- PROGRAM ARGS...\n"
      "\n"
      "Runs PROGRAM with the library's preload: the allocations and descriptors of\n"
      "every module of the process (and of the programs it executes) are traced\n"
      "from its start. When it ends, prints the grouped summary of its exit reports\n"
      "(leak_report) and the path of their HTML page, and exits with its status.\n"
      "\n"
      "options:\n"
      "  --no-memory          do not trace allocations\n"
      "  --no-descriptors     do not trace descriptors\n"
      "  --min BYTES          smallest request traced (default 0: every one)\n"
      "  --caller-frames      frame #00 in the caller of the function that allocated\n"
      "                       (default: the allocation's own call site)\n"
      "  --report-signal SIG  a memory report and a descriptor dump whenever the\n"
      "                       program gets signal SIG (a number or a name: USR2)\n"
      "  --no-exit-summary    leave the reports in the log: no summary, no page\n"
      "  --no-children        programs it executes run untraced\n"
      "  --log PATH           the library's log; %%p stands for the process id\n"
      "                       (default: ./ovra-trace.NAME.%%p.log, one per process)\n"
      "  --summary PATH       write the summary to PATH (default: standard error)\n"
      "  --top N              groups per report in the summary (default 10)\n"
      "  --preload PATH       the preload library (default: found beside the tool)\n"
      "  -h, --help           show this text\n"
      "\n"
      "Properties already in OVRACAMERA_PROPERTIES are kept; the options' come after\n"
      "them. The exit status is the program's, 128 + N when signal N ended it.\n");
}

struct Options {
  bool memory = true;
  bool descriptors = true;
  long min = 0;
  bool call_site = true;
  int report_signal = 0;
  bool summary = true;
  bool children = true;
  std::string log;
  std::string summary_path;
  long top = 10;
  std::string preload;
};

int signal_number(const char *text) {
  long n;
  if (ovra_tool::parse_number(text, 1, NSIG - 1, &n)) return static_cast<int>(n);
  const char *name = strncmp(text, "SIG", 3) == 0 ? text + 3 : text;
  static const struct {
    const char *name;
    int signo;
  } kNames[] = {{"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
                {"TERM", SIGTERM}, {"PWR", SIGPWR}, {"WINCH", SIGWINCH}, {"URG", SIGURG}};
  for (const auto &k : kNames)
    if (strcmp(name, k.name) == 0) return k.signo;
  return 0;
}

std::string self_dir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string p(path);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool is_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first of the candidates that exists, or "".
std::string first_file(const std::vector<std::string> &candidates) {
  for (const std::string &c : candidates)
    if (!c.empty() && is_file(c)) return c;
  return "";
}

// Beside the tool when installed (bin/ and lib/), or where the build left it.
std::string find_preload() {
  const std::string dir = self_dir();
  return first_file({dir + "/../lib/libovracamera_dbg_preload.so", dir + "/../lib64/libovracamera_dbg_preload.so",
                     dir + "/libovracamera_dbg_preload.so", OVRA_TRACE_BUILD_PRELOAD});
}

std::string find_leak_report() {
  const std::string dir = self_dir();
  return first_file({dir + "/leak_report", dir + "/../leak_report/leak_report", OVRA_TRACE_BUILD_LEAK_REPORT});
}

std::string replace_pid(const std::string &pattern, pid_t pid) {
  std::string out = pattern;
  const size_t at = out.find("%p");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(pid));
  return out;
}

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The properties file of the run: the ones the environment already names,
// then the options'.
bool write_properties(const std::string &path, const Options &o) {
  std::string text;
  if (const char *old = getenv("OVRACAMERA_PROPERTIES"); old != nullptr && *old != '\0') {
    if (FILE *f = fopen(old, "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      fclose(f);
      if (!text.empty() && text.back() != '\n') text += '\n';
    }
  }
  text += "# ovra-trace\n";
  if (o.memory) {
    text += "persist.vendor.camera.memleak.enable=1\n";
    text += "persist.vendor.camera.memleak.start=1\n";
    text += "persist.vendor.camera.memleak.min=" + std::to_string(o.min) + "\n";
    text += std::string("persist.vendor.camera.memleak.callsite=") + (o.call_site ? "1" : "0") + "\n";
    if (o.report_signal != 0)
      text += "persist.vendor.camera.memleak.report_signal=" + std::to_string(o.report_signal) + "\n";
  } else {
    text += "persist.vendor.camera.memleak.enable=0\n";
  }
  if (o.descriptors) {
    text += "persist.vendor.camera.fdleak.start=1\n";
    text += "persist.vendor.camera.fdleak.exact=1\n";
    if (o.report_signal != 0)
      text += "persist.vendor.camera.fdleak.report_signal=" + std::to_string(o.report_signal) + "\n";
  }
  if (!o.children) text += "persist.vendor.camera.preload.children=0\n";
  return ovra_tool::write_output(kTool, path.c_str(), text);
}

// Starts a helper (leak_report) with its output to out; its process id, or
// -1.
pid_t start_helper(const std::vector<std::string> &args, FILE *out) {
  fflush(out);
  const pid_t pid = fork();
  if (pid == 0) {
    // Its messages too: the program's own standard error is not the
    // runner's to add to.
    if (fileno(out) != STDOUT_FILENO) dup2(fileno(out), STDOUT_FILENO);
    if (fileno(out) != STDERR_FILENO) dup2(fileno(out), STDERR_FILENO);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    unsetenv("LD_PRELOAD");
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The exit status of a helper started by start_helper; -1 when it did not
// exit.
int wait_helper(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Copies what the file f holds to out.
void copy_file(FILE *f, FILE *out) {
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, out);
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  int first = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char *what) -> const char * {
      if (i + 1 >= argc) return nullptr;
      (void)what;
      return argv[++i];
    };
    if (a == "--") {
      first = i + 1;
      break;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (a == "--no-memory") {
      o.memory = false;
    } else if (a == "--no-descriptors") {
      o.descriptors = false;
    } else if (a == "--caller-frames") {
      o.call_site = false;
    } else if (a == "--no-exit-summary") {
      o.summary = false;
    } else if (a == "--no-children") {
      o.children = false;
    } else if (a == "--min") {
      if (!ovra_tool::parse_number(value("--min"), 0, INT_MAX, &o.min))
        return ovra_tool::usage_error(kTool, "--min needs a number of bytes from 0");
    } else if (a == "--top") {
      if (!ovra_tool::parse_number(value("--top"), 1, 1000000, &o.top))
        return ovra_tool::usage_error(kTool, "--top needs a number from 1");
    } else if (a == "--report-signal") {
      const char *v = value("--report-signal");
      o.report_signal = v != nullptr ? signal_number(v) : 0;
      if (o.report_signal == 0 || o.report_signal == SIGKILL || o.report_signal == SIGSTOP)
        return ovra_tool::usage_error(kTool, "--report-signal needs a signal that can be caught (USR2, 12, ...)");
    } else if (a == "--log" || a == "--summary" || a == "--preload") {
      const char *v = value(a.c_str());
      if (v == nullptr || *v == '\0') return ovra_tool::usage_error(kTool, "%s needs a path", a.c_str());
      (a == "--log" ? o.log : a == "--summary" ? o.summary_path : o.preload) = v;
    } else if (a[0] != '-') {
      first = i;
      break;
    } else {
      return ovra_tool::usage_error(kTool, "unknown option %s", a.c_str());
    }
  }
  if (first < 0 || first >= argc) return ovra_tool::usage_error(kTool, "no program to run");
  const std::string program = argv[first];
  if (o.preload.empty()) o.preload = find_preload();
  if (o.preload.empty() || !is_file(o.preload)) {
    ovra_tool::error(kTool, "cannot find the preload library libovracamera_dbg_preload.so (give --preload PATH)");
    return 2;
  }
  if (o.preload[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) o.preload = std::string(cwd) + "/" + o.preload;
  }
  if (o.log.empty()) o.log = "ovra-trace." + base_name(program) + ".%p.log";
  if (o.log[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) o.log = std::string(cwd) + "/" + o.log;
  }
  if (o.log.find("%p") == std::string::npos && o.children)
    ovra_tool::error(kTool, "note: --log without %%p: every process of the run appends to %s", o.log.c_str());
  const std::string properties = replace_pid(o.log, getpid()) + ".properties";
  if (!write_properties(properties, o)) return 2;

  FILE *summary = stderr;
  if (!o.summary_path.empty() && (summary = fopen(o.summary_path.c_str(), "w")) == nullptr) {
    ovra_tool::error(kTool, "cannot write %s: %s", o.summary_path.c_str(), strerror(errno));
    return 2;
  }

  // The terminal's interrupt reaches the program too; the runner waits for
  // it to end and still summarises.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  const pid_t pid = fork();
  if (pid < 0) {
    ovra_tool::error(kTool, "cannot start %s: %s", program.c_str(), strerror(errno));
    return 2;
  }
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    const char *old = getenv("LD_PRELOAD");
    const std::string preload = o.preload + (old != nullptr && *old != '\0' ? std::string(" ") + old : "");
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("OVRACAMERA_PROPERTIES", properties.c_str(), 1);
    setenv("OVRACAMERA_LOGCAT", o.log.c_str(), 1);
    execvp(program.c_str(), argv + first);
    fprintf(stderr, "%s: cannot run %s: %s\n", kTool, program.c_str(), strerror(errno));
    _exit(errno == ENOENT ? 127 : 126);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ovra_tool::error(kTool, "cannot wait for %s: %s", program.c_str(), strerror(errno));
      return 2;
    }
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;

  const std::string log = replace_pid(o.log, pid);
  if (o.summary && is_file(log)) {
    const std::string leak_report = find_leak_report();
    fprintf(summary, "%s: %s ended with status %d; log %s\n", kTool, program.c_str(), code, log.c_str());
    if (leak_report.empty()) {
      fprintf(summary, "%s: leak_report not found beside the tool: the reports are in the log\n", kTool);
    } else {
      // The summary and the page are made at once; what the page's run
      // says goes after the summary, not into it.
      const std::string page = log + ".html";
      FILE *page_messages = tmpfile();
      const pid_t text_run =
          start_helper({leak_report, "--pid", std::to_string(pid), "--top", std::to_string(o.top), log}, summary);
      const pid_t page_run =
          start_helper({leak_report, "--pid", std::to_string(pid), "--format", "html", "--output", page, log},
                       page_messages != nullptr ? page_messages : summary);
      wait_helper(text_run);
      const int page_status = wait_helper(page_run);
      if (page_messages != nullptr) {
        copy_file(page_messages, summary);
        fclose(page_messages);
      }
      if (page_status >= 0 && page_status <= 1 && is_file(page))
        fprintf(summary, "%s: HTML page: %s\n", kTool, page.c_str());
    }
  } else if (o.summary) {
    fprintf(summary, "%s: %s ended with status %d; it wrote no log (%s)\n", kTool, program.c_str(), code,
            log.c_str());
  }
  if (summary != stderr) fclose(summary);
  return code;
}
