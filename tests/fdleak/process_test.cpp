// The descriptor tracer in a process that forks while its threads use the
// tracer, and that calls the tracked functions from signal handlers. This
// program is a host of the tracer: its own objects are linked with the
// wrapping of the full set of descriptor calls.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_fdleak.h>

#include "tests/fdleak/records.h"
#include "tests/support/support.h"

extern "C" int __real_pipe(int *fds);
extern "C" int __real_close(int fd);

namespace {

// Sanitizers and the emulator run these a few times slower: fewer rounds,
// longer deadlines.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(OVRA_FDTEST_EMULATED)
constexpr bool kSlow = true;
#else
constexpr bool kSlow = false;
#endif

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_ms(long ms) {
  const timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

enum class Ended { kExited, kSignalled, kHung, kStalled };

// Waits for pid until the deadline; a process still running then is
// killed and counted as hung. One found stuck in the emulator twice in a
// row, a second apart, is killed at once and counted as stalled: nothing
// it could do would free it. *code is the exit code or the signal.
Ended wait_with_deadline(pid_t pid, double timeout_s, int *code) {
  const double start = now_s();
  const double deadline = start + timeout_s;
  double next_look = start + 1;
  bool stalled_before = false;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFEXITED(status)) {
        *code = WEXITSTATUS(status);
        return Ended::kExited;
      }
      *code = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      return Ended::kSignalled;
    }
    if (got < 0 && errno != EINTR) {
      *code = -1;
      return Ended::kSignalled;
    }
    if (now_s() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      *code = -1;
      return Ended::kHung;
    }
    if (now_s() > next_look) {
      next_look += 1;
      const bool stalled = ovra::test::stalled_in_emulator(pid);
      if (stalled && stalled_before) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        *code = -1;
        return Ended::kStalled;
      }
      stalled_before = stalled;
    }
    sleep_ms(1);
  }
}

void set_cell(cam_log_level_t level, uint32_t value) {
  __atomic_store_n(&g_cam_log[CAM_LOG_GLOBAL][level], value, __ATOMIC_RELAXED);
}

// ---- fork storm ------------------------------------------------------------------------

constexpr int kWorkers = 8;
const int kForks = kSlow ? 120 : 300;
const double kChildTimeout = kSlow ? 30.0 : 5.0;
const double kStormDeadline = kSlow ? 150.0 : 60.0;
constexpr int kEnoughHangs = 3;  // the storm stops early once it has failed

std::atomic<bool> g_stop{false};
int g_results = -1;  // write end of the pipe the children report on

void *churn(void *) {
  while (!g_stop.load(std::memory_order_relaxed)) {
    const int f = open("/dev/null", O_RDONLY);
    int p[2] = {-1, -1};
    pipe(p);
    const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    const int d = f >= 0 ? dup(f) : -1;
    int q[2] = {-1, -1};
    socketpair(AF_UNIX, SOCK_STREAM, 0, q);
    for (int fd : {f, p[0], p[1], s, d, q[0], q[1]})
      if (fd >= 0) close(fd);
  }
  return nullptr;
}

// Forks fall anywhere, also inside the loader thread's dlopen and dlclose:
// the child's first tracked call captures a stack, and the capture must not
// need the loader's list lock there. AddressSanitizer's allocator has no
// fork handlers of its own, and this toolchain's ThreadSanitizer keeps the
// lock of its block-metadata slab across fork (a child forked while another
// thread allocates spins on it for ever in its first calloc, library or
// not), so under them the forks are kept out of the threads that allocate
// (the loader's and the reporter's; the tracer's own calls take nothing
// from the allocator).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorForkSafe = false;
#else
constexpr bool kAllocatorForkSafe = true;
#endif
pthread_mutex_t g_fork_gate = PTHREAD_MUTEX_INITIALIZER;
bool g_gate_loader = true;
// ThreadSanitizer's memory grows with every dlopen until fork fails with
// ENOMEM: under it the loader thread stays idle.
#if defined(__SANITIZE_THREAD__)
constexpr bool kLoaderThread = false;
#else
constexpr bool kLoaderThread = true;
#endif

void *load_unload(void *) {
  while (kLoaderThread && !g_stop.load(std::memory_order_relaxed)) {
    if (g_gate_loader) pthread_mutex_lock(&g_fork_gate);
    void *h = dlopen(OVRA_FDTEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (g_gate_loader) pthread_mutex_unlock(&g_fork_gate);
    if (h == nullptr) continue;
    if (g_gate_loader) pthread_mutex_lock(&g_fork_gate);
    dlclose(h);
    if (g_gate_loader) pthread_mutex_unlock(&g_fork_gate);
  }
  return nullptr;
}

void *report_now_and_then(void *) {
  while (!g_stop.load(std::memory_order_relaxed)) {
    if (!kAllocatorForkSafe) pthread_mutex_lock(&g_fork_gate);
    fdleak_dump_list();
    if (!kAllocatorForkSafe) pthread_mutex_unlock(&g_fork_gate);
    sleep_ms(2);
  }
  return nullptr;
}

// What a forked process does with the tracer at once: opens and closes,
// leaks one descriptor and reports it, forks again (the first generation),
// leaks another, switches tracing off (which reports both) and ends. It
// tells the storm's process which descriptors it leaked. It ends with
// _exit: exit would wait on the C library's exit-handler lock, which a fork
// taken while another thread is inside dlclose leaves taken in the child
// for good, whatever this library does (the unload hook has tests of its
// own). The reports print no frame lines (info cell clear): symbolising
// frames needs the dynamic loader, which a fork taken during dlopen leaves
// locked; that is the symboliser's concern, not the list's. Each process
// notes how far it got in a page shared by the whole storm, so that a hang
// says where it happened.
std::atomic<int> *g_stages = nullptr;  // two per fork: child, grandchild
int g_fork_index = 0;

int forked_process(int generation) {
  std::atomic<int> &stage = g_stages[2 * g_fork_index + generation - 1];
  stage = 1;
  set_cell(CAM_LVL_ERROR, 1);
  set_cell(CAM_LVL_INFO, 0);
  const int first = open("/dev/null", O_RDONLY);
  stage = 2;
  if (first < 1 || close(first) != 0) return 10;
  stage = 3;
  int p[2];
  if (pipe(p) != 0 || close(p[0]) != 0 || close(p[1]) != 0) return 11;
  stage = 4;
  const int reported = open("/dev/null", O_RDONLY);
  if (reported < 1) return 12;
  stage = 5;
  fdleak_dump_list();
  stage = 6;
  if (generation == 1) {
    const pid_t child = fork();
    if (child < 0) return 13;
    if (child == 0) _exit(forked_process(2));
    stage = 7;
    int code = 0;
    const Ended how = wait_with_deadline(child, kChildTimeout / 2, &code);
    if (how == Ended::kHung) return 20;
    if (how == Ended::kStalled) return 22;
    if (how != Ended::kExited || code != 0) return 21;
  }
  stage = 8;
  const int later = open("/dev/null", O_RDONLY);
  if (later < 1) return 14;
  char line[64];
  const int n = snprintf(line, sizeof line, "%d %d %d\n", static_cast<int>(getpid()), reported, later);
  if (write(g_results, line, static_cast<size_t>(n)) != n) return 15;
  stage = 9;
  mct_degug_dump_fdleak_trace();
  stage = 10;
  return 0;
}

OVRA_SCENARIO(fdleak_fork_storm) {
  int results[2];
  if (__real_pipe(results) != 0) return 2;
  fcntl(results[0], F_SETFL, O_NONBLOCK);
  g_results = results[1];
  void *page = mmap(nullptr, 2 * sizeof(std::atomic<int>) * static_cast<size_t>(kForks), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 2;
  g_stages = static_cast<std::atomic<int> *>(page);
  // The parent's own reports print nothing; its threads keep the list busy.
  set_cell(CAM_LVL_ERROR, 0);
  set_cell(CAM_LVL_INFO, 0);
  mct_degug_enable_fdleak_trace();
  g_gate_loader = !kAllocatorForkSafe;

  std::vector<pthread_t> threads(kWorkers + 2);
  for (int t = 0; t < kWorkers; ++t) pthread_create(&threads[t], nullptr, churn, nullptr);
  pthread_create(&threads[kWorkers], nullptr, load_unload, nullptr);
  pthread_create(&threads[kWorkers + 1], nullptr, report_now_and_then, nullptr);
  sleep_ms(50);

  // Children (or their children) stuck in the emulator: they and what
  // they would have reported are left out, and shown. qemu-user holds a
  // lock of its own while it looks up the path of a guest's call that
  // names a file; a fork taken while another thread is inside such a call
  // (the workers' opens, the loader's) leaves that lock held for good in
  // the child, whose first open then waits for ever, library or not.
  int forks = 0, hung = 0, failed = 0, stalled = 0;
  std::map<int, int> failures;  // exit code -> how many
  const double deadline = now_s() + kStormDeadline;
  fflush(nullptr);
  for (; forks < kForks && hung < kEnoughHangs && now_s() < deadline; ++forks) {
    g_fork_index = forks;
    pthread_mutex_lock(&g_fork_gate);
    const pid_t child = fork();
    if (child < 0) return 3;
    if (child == 0) _exit(forked_process(1));
    pthread_mutex_unlock(&g_fork_gate);
    int code = 0;
    const Ended how = wait_with_deadline(child, kChildTimeout, &code);
    if (how == Ended::kHung || (how == Ended::kExited && code == 20)) {
      ++hung;
      printf("hang: fork %d, child at stage %d, grandchild at stage %d\n", forks, g_stages[2 * forks].load(),
             g_stages[2 * forks + 1].load());
    } else if (how == Ended::kStalled || (how == Ended::kExited && code == 22)) {
      ++stalled;
      printf("stalled in the emulator: fork %d, child at stage %d, grandchild at stage %d\n", forks,
             g_stages[2 * forks].load(), g_stages[2 * forks + 1].load());
    } else if (how != Ended::kExited || code != 0) {
      ++failed;
      ++failures[how == Ended::kExited ? code : 1000 + code];
    }
  }
  g_stop.store(true);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  mct_degug_dump_fdleak_trace();

  std::string reported;
  char buf[4096];
  ssize_t got;
  while ((got = read(results[0], buf, sizeof buf)) > 0) reported.append(buf, static_cast<size_t>(got));
  printf("forks=%d hung=%d failed=%d stalled=%d\n", forks, hung, failed, stalled);
  for (const auto &[code, n] : failures) printf("failure %d: %d\n", code, n);
  printf("%s", reported.c_str());
  return 0;
}

// How the storm tells a child stuck in the emulator from one stuck in
// itself: a child that waits for ever on a word of its program's own data
// (as an emulator's child waits on the emulator's lock) is seen waiting in
// that image; one that waits on its stack (as on a lock in any memory of
// the guest's) is not; and neither is stalled in an emulator, as neither
// waits on a word of the emulator's.
std::atomic<uint32_t> g_data_word{1};  // in the program's initialised data
// In its zero-initialised data, pages past the end of the file's: the
// last word of 16 KiB.
alignas(4096) std::atomic<uint32_t> g_bss_words[4096];

TEST(FdTraceFork, AStallInTheEmulatorIsToldFromAWaitOfTheProcess) {
  struct Case {
    const char *name;
    std::atomic<uint32_t> *word;  // of the program's data; null: on the child's stack
  };
  for (const Case &c : {Case{"initialised data", &g_data_word}, Case{"zero-initialised data", &g_bss_words[4095]},
                        Case{"stack", nullptr}}) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<uint32_t> local{7};
      std::atomic<uint32_t> *word = c.word != nullptr ? c.word : &local;
      const uint32_t value = word->load();
      for (;;) syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT, value, nullptr, nullptr, 0);
    }
    // Until the child sleeps in its call.
    const double deadline = now_s() + (kSlow ? 60 : 10);
    bool asleep = false;
    while (!asleep && now_s() < deadline) {
      const std::string stat = ovra::test::read_file("/proc/" + std::to_string(child) + "/stat");
      const size_t end = stat.rfind(')');
      const std::string call =
          ovra::test::read_file("/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/syscall");
      asleep = end != std::string::npos && stat.compare(end, 3, ") S") == 0 && !call.empty() && call[0] != '-' &&
               call.compare(0, 7, "running") != 0;
      if (!asleep) sleep_ms(10);
    }
    EXPECT_TRUE(asleep);
    EXPECT_EQ(ovra::test::waits_in_image(child, child, ovra::test::self_path()), c.word != nullptr);
    EXPECT_FALSE(ovra::test::stalled_in_emulator(child));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
  }
}

void forked_processes_use_the_tracer_at_once(const ovra::test::Env &env) {
  const size_t log_start = ovra::test::read_file(ovra::test::Logcat::path()).size();
  const auto r = ovra::test::run_scenario("fdleak_fork_storm", env, static_cast<int>(kStormDeadline) + 120);
  ASSERT_TRUE(r.exited) << r.output.substr(0, 4000);
  ASSERT_EQ(r.exit_code, 0) << r.output.substr(0, 4000);
  int forks = -1, hung = -1, failed = -1, stalled = -1;
  const size_t at = r.output.find("forks=");
  ASSERT_NE(at, std::string::npos) << r.output.substr(0, 4000);
  ASSERT_EQ(sscanf(r.output.c_str() + at, "forks=%d hung=%d failed=%d stalled=%d", &forks, &hung, &failed, &stalled),
            4);
  if (stalled != 0) printf("%d of %d forks stalled in the emulator\n", stalled, forks);
  EXPECT_EQ(hung, 0) << "processes hung in the tracer, of " << forks << " forked\n"
                     << r.output.substr(at > 2000 ? at - 2000 : 0, at > 2000 ? 2000 : at);
  EXPECT_EQ(failed, 0) << r.output.substr(at, 2000);
  EXPECT_GE(forks - stalled, kForks / 2) << "the storm ran out of time";

  // Every process that finished reported what it leaked: the descriptor
  // it reported by hand, and at the switch-off both that one and the later
  // one.
  std::map<int, std::pair<int, int>> leaks;  // pid -> (reported, later)
  std::istringstream in(r.output.substr(at));
  std::string row;
  while (std::getline(in, row)) {
    int pid = 0, a = 0, b = 0;
    if (sscanf(row.c_str(), "%d %d %d", &pid, &a, &b) == 3) leaks[pid] = {a, b};
  }
  EXPECT_GE(static_cast<int>(leaks.size()), 2 * (forks - stalled - hung) - failed) << "children and grandchildren";
  std::map<int, std::multiset<int>> listed;  // pid -> "leaked fd" lines
  const std::string logged = ovra::test::read_file(ovra::test::Logcat::path());
  std::istringstream file(logged.size() > log_start ? logged.substr(log_start) : std::string());
  std::string text;
  while (std::getline(file, text)) {
    ovra::test::LogLine line;
    if (!ovra::test::parse_log_line(text, &line) || leaks.count(line.pid) == 0) continue;
    const std::string leaked = fdtest::text_of(line.message, "fdleak_dump_list", 98);
    if (leaked.rfind("leaked fd ", 0) == 0) listed[line.pid].insert(atoi(leaked.c_str() + 10));
  }
  int wrong = 0;
  for (const auto &[pid, fds] : leaks) {
    const std::multiset<int> &got_fds = listed[pid];
    const bool ok = got_fds.count(fds.first) >= 2 && got_fds.count(fds.second) >= 1;
    if (!ok && ++wrong <= 5) ADD_FAILURE() << "process " << pid << " did not report its leaks";
  }
  EXPECT_EQ(wrong, 0);
}

TEST(FdTraceFork, ForkedProcessesUseTheTracerAtOnce) { forked_processes_use_the_tracer_at_once({}); }

// The same storm started with the preload as well: the calls the C library
// and the loader make inside the process reach the tracer too.
TEST(FdTraceFork, ForkedProcessesUseTheTracerAtOnceWithThePreload) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime must be the first library of the process, before any preload";
#endif
  forked_processes_use_the_tracer_at_once(ovra::test::preload_env(OVRA_PRELOAD_LIBRARY));
}

// ---- signal handlers ---------------------------------------------------------------------

// A record for a descriptor number nobody has: an mmap of it fails, and the
// tracer records the descriptor argument all the same.
constexpr int kNoSuchFd = 987654;
const int kLongList = kSlow ? 2000 : 5000;
// The run ends once this many signals came while the thread was inside
// the tracer, or at the deadline.
const long kNestedEnough = kSlow ? 300 : 3000;
const double kSignalSeconds = kSlow ? 20.0 : 8.0;
const double kSignalGrace = 60.0;  // more time while too few signals have landed

std::atomic<bool> g_signals_done{false};
std::atomic<long> g_handled{0};
std::atomic<long> g_nested{0};  // handlers that found the list lock taken by their own thread
std::atomic<long> g_wrong{0};   // tracked calls in a handler with a wrong result

void on_signal(int) {
  const int saved = errno;
  // Only the interrupted thread uses the tracer: a lock held now is its.
  if (pthread_mutex_trylock(&mct_debug_fdleak_mut) == 0)
    pthread_mutex_unlock(&mct_debug_fdleak_mut);
  else
    g_nested.fetch_add(1, std::memory_order_relaxed);
  errno = 0;
  if (close(-1) != -1 || errno != EBADF) g_wrong.fetch_add(1, std::memory_order_relaxed);
  const int fd = open("/dev/null", O_RDONLY);
  const int copy = fd >= 0 ? dup(fd) : -1;
  if (fd < 0 || close(fd) != 0) g_wrong.fetch_add(1, std::memory_order_relaxed);
  if (copy < 0 || close(copy) != 0) g_wrong.fetch_add(1, std::memory_order_relaxed);
  g_handled.fetch_add(1, std::memory_order_relaxed);
  errno = saved;
}

// One thread keeps the tracer busy with closes that search a long list,
// while another sends it signals whose handler closes and opens through the
// tracer. The list ends as it began: the handlers' own descriptors were
// closed again, tracked or not.
OVRA_SCENARIO(fdleak_signal_nesting) {
  set_cell(CAM_LVL_ERROR, 0);
  set_cell(CAM_LVL_INFO, 0);
  mct_degug_enable_fdleak_trace();
  for (int i = 0; i < kLongList; ++i)
    if (mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, kNoSuchFd, 0) != MAP_FAILED) return 2;

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);

  const pthread_t target = pthread_self();
  std::thread sender([target] {
    while (!g_signals_done.load(std::memory_order_relaxed)) {
      pthread_kill(target, SIGUSR1);
      for (int spin = 0; spin < 2000; ++spin) asm volatile("");
    }
  });
  long rounds = 0;
  const double deadline = now_s() + kSignalSeconds;
  // A loaded machine may pass the deadline before enough signals landed
  // inside the tracer: the run then goes on for them, up to a limit.
  const double last_deadline = deadline + kSignalGrace;
  const auto more = [&] {
    const long nested = g_nested.load(std::memory_order_relaxed);
    if (nested >= kNestedEnough) return false;
    const double now = now_s();
    return now < deadline || (nested < kNestedEnough / 10 && now < last_deadline);
  };
  while (more()) {
    for (int i = 0; i < 16; ++i) {
      errno = 0;
      if (close(-1) != -1 || errno != EBADF) g_wrong.fetch_add(1);
    }
    const int fd = open("/dev/null", O_RDONLY);
    const int copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0 || close(fd) != 0) g_wrong.fetch_add(1);
    if (copy < 0 || close(copy) != 0) g_wrong.fetch_add(1);
    ++rounds;
  }
  g_signals_done.store(true);
  sender.join();
  signal(SIGUSR1, SIG_IGN);
  mct_degug_dump_fdleak_trace();

  set_cell(CAM_LVL_ERROR, 1);
  set_cell(CAM_LVL_INFO, 0);
  const std::vector<fdtest::Record> left = fdtest::dump_records();
  long others = 0;
  for (const auto &rec : left) others += rec.fd != kNoSuchFd;
  printf("rounds=%ld handled=%ld nested=%ld wrong=%ld records=%zu others=%ld\n", rounds, g_handled.load(),
         g_nested.load(), g_wrong.load(), left.size(), others);
  return 0;
}

TEST(FdTraceSignals, HandlerNestedInTheTracerNeverDeadlocks) {
  const int timeout = static_cast<int>(kSignalSeconds + kSignalGrace) + (kSlow ? 100 : 20);
  const auto r = ovra::test::run_scenario("fdleak_signal_nesting", {}, timeout);
  ASSERT_FALSE(r.timed_out) << "deadlocked: killed after " << timeout << " s";
  ASSERT_TRUE(r.exited) << r.output;
  ASSERT_EQ(r.exit_code, 0) << r.output;
  long rounds = 0, handled = 0, nested = 0, wrong = 0, others = 0;
  size_t records = 0;
  const size_t at = r.output.find("rounds=");
  ASSERT_NE(at, std::string::npos) << r.output;
  ASSERT_EQ(sscanf(r.output.c_str() + at, "rounds=%ld handled=%ld nested=%ld wrong=%ld records=%zu others=%ld",
                   &rounds, &handled, &nested, &wrong, &records, &others),
            6)
      << r.output;
  printf("%s", r.output.c_str() + at);
  EXPECT_EQ(wrong, 0) << "tracked calls in or beside the handler gave wrong results";
  EXPECT_GE(nested, kNestedEnough / 10) << "too few signals landed inside the tracer to show anything";
  EXPECT_EQ(records, static_cast<size_t>(kLongList));
  EXPECT_EQ(others, 0);
}

// ---- cancellation in a nested handler -------------------------------------------------------

// A munmap of this length traps (SIGSYS) instead of reaching the kernel:
// with exact records the tracked munmap holds the list lock across its
// system call, so the handler runs, without fail, inside the list section.
constexpr size_t kTrappedLength = 0x5a5a5;
std::atomic<int> g_trapped{0};

void on_trap(int) {
  const int saved = errno;
  // A cancellation point, and a tracked call nested in the list section.
  close(-1);
  g_trapped.fetch_add(1);
  errno = saved;
}

void *cancelled_in_list_section(void *) {
  pthread_cancel(pthread_self());
  munmap(reinterpret_cast<void *>(0x10000), kTrappedLength);
  pthread_testcancel();
  return nullptr;
}

// A thread whose cancellation is pending is interrupted inside the list
// section by a handler that calls a tracked close: the cancellation acts
// only once the thread has left the section, so the list lock is free
// afterwards. Exits with 4 where no seccomp filter can be set.
OVRA_SCENARIO(fdleak_cancel_in_nested_handler) {
  cam_setting_set("persist.vendor.camera.fdleak.exact", "1");
  set_cell(CAM_LVL_ERROR, 0);
  mct_degug_enable_fdleak_trace();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_trap;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSYS, &sa, nullptr);
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_munmap, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(kTrappedLength), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    printf("no seccomp filter: %s\n", strerror(errno));
    return 4;
  }
  pthread_t thread;
  if (pthread_create(&thread, nullptr, cancelled_in_list_section, nullptr) != 0) return 2;
  void *result = nullptr;
  if (pthread_join(thread, &result) != 0) return 2;
  const bool lock_free = pthread_mutex_trylock(&mct_debug_fdleak_mut) == 0;
  if (lock_free) pthread_mutex_unlock(&mct_debug_fdleak_mut);
  printf("trapped=%d cancelled=%d lock_free=%d\n", g_trapped.load(), result == PTHREAD_CANCELED, lock_free);
  return g_trapped.load() == 1 && result == PTHREAD_CANCELED && lock_free ? 0 : 1;
}

TEST(FdTraceSignals, CancellationInAHandlerNestedInTheListSection) {
  const auto r = ovra::test::run_scenario("fdleak_cancel_in_nested_handler");
  if (r.exited && r.exit_code == 4) GTEST_SKIP() << r.output;
  EXPECT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// ---- vfork ---------------------------------------------------------------------------------

// The child of a vfork runs in its parent's memory until it execs: its
// redirection of a pipe end onto its output and its closes of both ends
// (which it makes through the wrappers, as any host code does) leave the
// parent's records as they were. What the program it execs prints arrives
// through the pipe, so the child's calls did reach the platform.
OVRA_SCENARIO(fdleak_vfork_child) {
  set_cell(CAM_LVL_ERROR, 1);
  set_cell(CAM_LVL_INFO, 0);
  mct_degug_enable_fdleak_trace();
  int p[2] = {-1, -1};
  if (pipe(p) != 0 || p[0] <= 2 || p[1] <= 2) return 2;
  const std::vector<int> before = fdtest::fds_of(fdtest::dump_records());
  if (before != std::vector<int>{p[1], p[0]}) return 3;
  const pid_t child = vfork();
  if (child == 0) {
    if (dup2(p[1], 1) != 1 || close(p[0]) != 0 || close(p[1]) != 0) _exit(10);
    execl("/bin/echo", "echo", "from the child", static_cast<char *>(nullptr));
    _exit(11);
  }
  if (child < 0) return 4;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    printf("child status %d\n", status);
    return 5;
  }
  char out[64] = {};
  const ssize_t got = read(p[0], out, sizeof out - 1);
  const std::vector<int> after = fdtest::fds_of(fdtest::dump_records());
  printf("child wrote \"%.*s\"; records before", static_cast<int>(got > 0 ? got : 0), out);
  for (int fd : before) printf(" %d", fd);
  printf(", after");
  for (int fd : after) printf(" %d", fd);
  printf("\n");
  if (std::string(out) != "from the child\n") return 6;
  if (after != before) return 7;
  close(p[0]);
  close(p[1]);
  return fdtest::dump_records().empty() ? 0 : 8;
}

TEST(FdTraceFork, VforkChildLeavesTheParentsRecords) {
  const auto r = ovra::test::run_scenario("fdleak_vfork_child");
  EXPECT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
