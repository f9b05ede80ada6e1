// Wall time of programs of the distribution traced whole, beside the same
// programs plain, in the same run: under ovra-trace (tracing on from the
// start, every request traced, the exit reports printed; with and without
// its summary), under LeakSanitizer's preloadable runtime (liblsan.so.0;
// with its default stacks, and with stacks from the unwind tables) and
// under the heaptrack preload profiler.
//
// Each iteration runs the program plain and then under the tool, on the
// same input, and checks that the tool's run made the same output file
// with the same status (a run that ended early would look fast). The
// iteration's time is the tool's run; the counters give the plain run's
// time and the ratio of the two. Programs or tools that are not installed
// are skipped, saying so.
//
//   build/default/bench/whole_process_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

std::string g_dir;  // inputs and outputs of the run

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

std::string read_file(const std::string &path) {
  std::string text;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  return text;
}

void write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// Runs args with env added, its output to /dev/null; its wait status.
int run(const std::vector<std::string> &args, const std::vector<std::string> &env) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A program and the file it writes; {out} in its arguments is that file.
struct Program {
  const char *name;
  std::string path;
  std::vector<std::string> args;
};

// The command line with which the C++ compiler's driver starts the
// compiler proper for args (from "g++ -###"), the path first; empty when
// there is no g++. heaptrack's preload takes itself out of LD_PRELOAD, so
// that under it a program's children run untraced: started through the
// driver, the compiler proper (where nearly all the allocations are) would
// be traced by the other tools and not by heaptrack.
std::vector<std::string> compiler_proper(const std::vector<std::string> &args) {
  std::string cmd = "/usr/bin/g++ -###";
  for (const std::string &a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (pclose(p) != 0) return {};
  // The line that starts it: words apart by spaces, some of them quoted.
  size_t at = text.find("cc1plus ");
  if (at == std::string::npos) return {};
  at = text.rfind('\n', at);
  at = at == std::string::npos ? 0 : at + 1;
  const size_t end = text.find('\n', at);
  const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

Program compiler_program() {
  std::vector<std::string> words =
      compiler_proper({"-std=c++20", "-fsyntax-only", "-I" OVRA_SOURCE_DIR, OVRA_CXX_SOURCE});
  if (words.empty()) return {"cc1plus_syntax", "the C++ compiler proper (g++)", {}};
  Program p{"cc1plus_syntax", words.front(), {}};
  p.args.assign(words.begin() + 1, words.end());
  return p;
}

const std::vector<Program> &programs() {
  static const std::vector<Program> list = {
      // Multi-threaded C: four compression threads on a 24 MiB text file.
      {"xz_T4", "/usr/bin/xz", {"-T4", "-2", "-c", "{in}"}},
      {"zstd_T4", "/usr/bin/zstd", {"-T4", "-12", "-c", "{in}"}},
      // The sqlite3 shell: 300,000 rows inserted, indexed and queried in a
      // database file.
      {"sqlite3",
       "/usr/bin/sqlite3",
       {"{db}",
        "create table t(a integer primary key, b text, c integer); "
        "with recursive n(x) as (select 1 union all select x + 1 from n where x < 300000) "
        "insert into t(b, c) select printf('%08x-%d', (x * 2654435761) % 4294967296, x), x % 977 from n; "
        "create index tb on t(b); create index tc on t(c); "
        "select c, count(*), max(b) from t group by c order by 2 desc, 1 limit 5;"}},
      // C++: the C++ compiler proper, started as g++ starts it, on a source
      // of this project.
      compiler_program(),
      // Modules loaded with dlopen: python3 importing extension modules.
      {"python3_dlopen",
       "/usr/bin/python3",
       {"-c",
        "import json, decimal, _ctypes, _sqlite3, unicodedata\n"
        "d = [{'k': i, 'v': str(decimal.Decimal(i) / 7), 'n': unicodedata.name(chr(65 + i % 26))} for i in range(60000)]\n"
        "print(len(json.dumps(d)))"}},
  };
  return list;
}

std::vector<std::string> expand(const Program &p, const std::string &tag) {
  std::vector<std::string> args = {p.path};
  for (std::string a : p.args) {
    if (a == "{in}") a = g_dir + "/input.txt";
    if (a == "{db}") a = g_dir + "/" + tag + ".db";
    args.push_back(a);
  }
  return args;
}

enum class Tool { kOvraTrace, kOvraTraceSummary, kLeakSanitizer, kLeakSanitizerTables, kHeaptrack };

// The tool's command line around the program's, and its environment.
bool wrap(Tool tool, const std::vector<std::string> &program, std::vector<std::string> *args,
          std::vector<std::string> *env, std::string *why) {
  switch (tool) {
    case Tool::kOvraTrace:
    case Tool::kOvraTraceSummary:
      *args = {OVRA_TRACE, "--log", g_dir + "/trace.%p.log", "--summary", g_dir + "/summary.txt"};
      if (tool == Tool::kOvraTrace) args->push_back("--no-exit-summary");
      args->push_back("--");
      break;
    case Tool::kLeakSanitizer:
    case Tool::kLeakSanitizerTables:
      if (access(OVRA_LSAN_RUNTIME, R_OK) != 0) {
        *why = "LeakSanitizer's runtime " OVRA_LSAN_RUNTIME " is not installed (Debian: liblsan0)";
        return false;
      }
      // By default its stacks of allocations follow frame pointers, which
      // code built without them (the distribution's) does not keep: in the
      // C++ compiler they end after about 2 frames. The second form unwinds
      // through the unwind tables, as ovra-trace does.
      *env = {"LD_PRELOAD=" OVRA_LSAN_RUNTIME,
              tool == Tool::kLeakSanitizer ? "LSAN_OPTIONS=exitcode=0:malloc_context_size=15"
                                           : "LSAN_OPTIONS=exitcode=0:malloc_context_size=15:fast_unwind_on_malloc=0"};
      break;
    case Tool::kHeaptrack:
      if (!executable("/usr/bin/heaptrack")) {
        *why = "heaptrack is not installed (Debian: heaptrack)";
        return false;
      }
      *args = {"/usr/bin/heaptrack", "-o", g_dir + "/heaptrack.%p"};
      break;
  }
  args->insert(args->end(), program.begin(), program.end());
  return true;
}

// Plain and under the tool in turn; the output of the two runs must agree.
void BM_Program(benchmark::State &state, const Program *p, Tool tool) {
  if (!executable(p->path)) {
    state.SkipWithError((std::string(p->path) + " is not installed").c_str());
    return;
  }
  double plain_total = 0, traced_total = 0;
  for (auto _ : state) {
    const std::string db_plain = g_dir + "/plain.db", db_tool = g_dir + "/tool.db";
    unlink(db_plain.c_str());
    unlink(db_tool.c_str());
    std::vector<std::string> plain_args = expand(*p, "plain");
    // The output goes to a file of the run's own: the tools add lines of
    // their own to the terminal (heaptrack's on standard output).
    const std::string plain_out = g_dir + "/plain.out", tool_out = g_dir + "/tool.out";
    std::vector<std::string> sh = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > " + plain_out};
    sh.insert(sh.end(), plain_args.begin(), plain_args.end());
    double t0 = now();
    const int plain_status = run(sh, {});
    const double plain_s = now() - t0;

    std::vector<std::string> program = expand(*p, "tool");
    std::vector<std::string> args, env;
    std::string why;
    if (!wrap(tool, program, &args, &env, &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    std::vector<std::string> tool_sh = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > " + tool_out};
    tool_sh.insert(tool_sh.end(), args.begin(), args.end());
    t0 = now();
    const int tool_status = run(tool_sh, env);
    const double tool_s = now() - t0;
    state.SetIterationTime(tool_s);
    std::string out = read_file(tool_out);
    const std::string expected = read_file(plain_out);
    if (tool == Tool::kHeaptrack) {
      // heaptrack's own lines come before and after the program's output.
      const size_t at = out.find(expected);
      out = at == std::string::npos ? out : expected;
    }
    if (tool_status != plain_status || out != expected) {
      state.SkipWithError(("did not run as it runs plain: status " + std::to_string(tool_status) + ", plain " +
                           std::to_string(plain_status))
                              .c_str());
      return;
    }
    plain_total += plain_s;
    traced_total += tool_s;
  }
  state.counters["plain_s"] = benchmark::Counter(plain_total / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(plain_total > 0 ? traced_total / plain_total : 0);
}

}  // namespace

int main(int argc, char **argv) {
  char dir[] = "/tmp/ovra-whole-process-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  g_dir = dir;
  // Text of words and numbers, as a log would hold: it compresses as real
  // text does, not as random bytes.
  std::string text;
  unsigned long x = 12345;
  static const char *const kWords[] = {"frame", "sensor", "exposure", "gain", "isp", "buffer", "queue", "late",
                                       "stats", "awb", "af", "jpeg", "request", "result", "stream", "pipeline"};
  while (text.size() < 24u << 20) {
    x = x * 6364136223846793005ul + 1442695040888963407ul;
    text += kWords[(x >> 33) % 16];
    text += ' ';
    text += std::to_string((x >> 40) % 100000);
    text += (x >> 20) % 7 == 0 ? '\n' : ' ';
  }
  write_file(g_dir + "/input.txt", text);

  static const struct {
    const char *name;
    Tool tool;
  } kTools[] = {{"ovra_trace", Tool::kOvraTrace},
                {"ovra_trace_summary", Tool::kOvraTraceSummary},
                {"lsan", Tool::kLeakSanitizer},
                {"lsan_table_unwind", Tool::kLeakSanitizerTables},
                {"heaptrack", Tool::kHeaptrack}};
  for (const Program &p : programs())
    for (const auto &t : kTools)
      benchmark::RegisterBenchmark((std::string("BM_Program/") + p.name + "/" + t.name).c_str(), BM_Program, &p,
                                   t.tool)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string rm = "rm -rf " + g_dir;
  return system(rm.c_str()) == 0 ? 0 : 1;
}
