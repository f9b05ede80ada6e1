#include "tests/memleak/memleak_support.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <ovracamera_dbg/cam_memleak.h>

namespace ovra::test::memleak {
namespace {

struct ChildCase {
  std::string suite, name, file;
  void (*fn)();
  int line;
};

// The function-local static is built on first use, so a static initializer in another source file
// can add a case before this file's own initializers have run.
std::vector<ChildCase> &child_cases() {
  static std::vector<ChildCase> cases;
  return cases;
}

class ChildCaseTest : public ::testing::Test {
 public:
  explicit ChildCaseTest(void (*fn)()) : fn_(fn) {}
  void TestBody() override { fn_(); }

 private:
  void (*fn_)();
};

// Cases are registered with gtest only here, so the parent's run does not list them. An unknown
// suite gives 97 and a missing name 98, where gtest alone would pass with zero tests run.
int run_child_suite(const char *suite) {
  if (suite == nullptr) return 98;
  int registered = 0;
  for (const ChildCase &c : child_cases()) {
    if (c.suite != suite) continue;
    ++registered;
    void (*fn)() = c.fn;
    ::testing::RegisterTest(c.suite.c_str(), c.name.c_str(), nullptr, nullptr, c.file.c_str(), c.line,
                            [fn]() -> ::testing::Test * { return new ChildCaseTest(fn); });
  }
  if (registered == 0) {
    fprintf(stderr, "no child cases in suite %s\n", suite);
    return 97;
  }
  // The filter keeps out tests registered statically in the same program, among them the ones that
  // call run_child.
  std::string filter = std::string("--gtest_filter=") + suite + ".*";
  std::string prog = "memleak-child";
  char *argv[] = {prog.data(), filter.data(), nullptr};
  int argc = 2;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace

void add_child_case(const char *suite, const char *name, void (*fn)(), const char *file, int line) {
  child_cases().push_back({suite, name, file, fn, line});
}

OVRA_SCENARIO(memleak_child_suite) { return run_child_suite(getenv("OVRA_CHILD_SUITE")); }

// The text ends in a newline so that callers can append further property lines.
std::string attached(const std::string &min) {
  return "persist.vendor.camera.memleak.enable=1\npersist.vendor.camera.memleak.min=" + min + "\n";
}

ChildResult run_child(const std::string &suite, const std::string &properties, int timeout_s, const Env &extra) {
  ScopedDataDir dir;
  const std::string props = dir.file("properties.txt");
  write_file(props, properties);
  Env env = {{"OVRACAMERA_PROPERTIES", props}, {"OVRA_CHILD_SUITE", suite}};
  if (Logcat::path().empty()) env.emplace_back("OVRACAMERA_LOGCAT", dir.file("logcat.txt"));
  // Some cases ask for sizes the system cannot give and expect null back.
  for (const char *var : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char *old = getenv(var);
    env.emplace_back(var, std::string(old ? old : "") + (old && *old ? ":" : "") + "allocator_may_return_null=1");
  }
  env.insert(env.end(), extra.begin(), extra.end());
  ChildResult r = run_scenario("memleak_child_suite", env, timeout_s);
  // The child's gtest report is shown inside the parent's failure message;
  // its skip marker must not make CTest take the parent's failure for a skip.
  for (size_t at; (at = r.output.find("[  SKIPPED ]")) != std::string::npos;)
    r.output.replace(at, 12, "[  skipped ]");
  return r;
}

bool parse_msg(const std::string &message, Msg *out) {
  // "<tags> <line>: <func>: <text>"; the global module has no module tag.
  const size_t tag_end = message.find("> ");
  if (tag_end == std::string::npos) return false;
  const char *p = message.c_str() + tag_end + 2;
  char *end = nullptr;
  const long line = strtol(p, &end, 10);
  if (end == p || strncmp(end, ": ", 2) != 0) return false;
  const char *func = end + 2;
  const char *sep = strstr(func, ": ");
  if (sep == nullptr) return false;
  out->line = static_cast<int>(line);
  out->func.assign(func, static_cast<size_t>(sep - func));
  out->text = sep + 2;
  return true;
}

std::vector<Msg> messages_since(const Logcat &mark, pid_t pid) {
  std::vector<Msg> out;
  for (const std::string &m : mark.messages(pid)) {
    Msg msg;
    if (parse_msg(m, &msg)) out.push_back(msg);
  }
  return out;
}

// Finds the first report at or after from by function name and source line number, so the numbers
// here must follow the tracer's. next receives the index of the first message not consumed, or
// msgs.size() when no report is found.
Report parse_report(const std::vector<Msg> &msgs, size_t from, size_t *next) {
  Report r;
  size_t i = from;
  for (; i < msgs.size(); ++i)
    if (msgs[i].func == "print_allocated_memory" && msgs[i].line == 245) break;
  if (i == msgs.size()) {
    if (next) *next = i;
    return r;
  }
  r.found = true;
  sscanf(msgs[i].text.c_str(), "%d bytes non freed memory.", &r.total);
  for (++i; i < msgs.size(); ++i) {
    const Msg &m = msgs[i];
    if (m.func == "print_allocated_memory" && m.line == 254) {
      Block b;
      void *ptr = nullptr;
      if (sscanf(m.text.c_str(), "%d ALLOCATED MEMORY AT %p %d bytes (%d bytes REMAINING)", &b.number, &ptr, &b.size,
                 &b.remaining) != 4)
        break;
      b.ptr = reinterpret_cast<uintptr_t>(ptr);
      r.blocks.push_back(b);
    } else if (m.func == "print_backtrace" && m.line == 109 && !r.blocks.empty()) {
      // A frame line belongs to the block listed last.
      r.blocks.back().frames.push_back(m.text);
    } else {
      break;
    }
  }
  if (next) *next = i;
  return r;
}

Report take_report() {
  // The mark must precede the print, so that earlier reports are not read.
  Logcat mark;
  print_allocated_memory();
  return parse_report(messages_since(mark));
}

// The result points into r, so r must outlive it.
const Block *find_block(const Report &r, const void *p) {
  for (const Block &b : r.blocks)
    if (b.ptr == reinterpret_cast<uintptr_t>(p)) return &b;
  return nullptr;
}

// The predicate is tested before the clock, so it runs at least once even with a zero timeout.
bool wait_until(const std::function<bool()> &pred, int timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void set_trace(int value) { __atomic_store_n(&mem_trace_en, value, __ATOMIC_SEQ_CST); }
int get_trace() { return __atomic_load_n(&mem_trace_en, __ATOMIC_SEQ_CST); }

// dladdr sees only dynamic symbols, so a static function yields an empty string or a neighbour's
// name.
std::string symbol_at(uint64_t addr) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(addr), &info) == 0 || info.dli_sname == nullptr) return "";
  return info.dli_sname;
}

}  // namespace ovra::test::memleak
