// The vfork wrapper, seen from a host linked with the base set of the
// descriptor calls, which wraps vfork too: the parent gets its registers
// and its stack back whatever the child did on that stack, from any number
// of threads at once and when the call fails; while no vfork is in flight
// a tracked call asks the kernel nothing; and a vfork child leaves none of
// its ids in the memory it shares with its parent.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_fdleak.h>

#include "tests/support/support.h"

namespace {

// Exit code of the child, or 200 + the signal that ended it.
int reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

}  // namespace

extern "C" {

// vfork_registers.S. mode says what the child does once it has checked
// its registers: kExit, kExec, or kNested + n: it vforks again the same
// way, n + 1 levels deep.
int vfork_keeping_registers(int mode, int *parent_mismatch);

enum { kExit = 0, kExec = 1, kNested = 2 };

// The child's part, on the stack it shares with its parent: it overwrites
// a good stretch of that stack below its own frame, where the wrapper's
// frame was, then ends. Exit code 0, or 1 + the lowest bit of the
// registers' mismatch; 100 when the exec failed, 101 to 103 when its own
// vfork went wrong.
__attribute__((noinline, noreturn)) void vfork_child_goes_on(int mismatch, int mode) {
  volatile unsigned char scribble[16384];
  for (size_t i = 0; i < sizeof scribble; ++i) scribble[i] = 0xa5;
  if (mismatch != 0) _exit(1 + __builtin_ctz(static_cast<unsigned>(mismatch)));
  if (mode == kExec) {
    execl("/bin/true", "true", static_cast<char *>(nullptr));
    _exit(100);
  }
  if (mode >= kNested) {
    int nested_mismatch = -1;
    const pid_t pid = vfork_keeping_registers(mode == kNested ? kExit : mode - 1, &nested_mismatch);
    if (pid <= 0) _exit(101);
    if (nested_mismatch != 0) _exit(102);
    _exit(reap(pid) == 0 ? 0 : 103);
  }
  _exit(0);
}

}  // extern "C"

namespace {

struct VforkCase {
  const char *name;
  int mode;
};
// Six levels go past the wrapper's saves of a thread: the deepest calls
// are passed straight to the platform's vfork. AddressSanitizer's own vfork
// does not take deep nesting (a chain of four vforks crashes under it, and
// without the wrapper a chain of two does): there the deep case is left
// out.
const VforkCase kCases[] = {
    {"the child exits", kExit},
    {"the child execs", kExec},
    {"the child vforks again", kNested},
#if !defined(__SANITIZE_ADDRESS__)
    {"six levels deep", kNested + 5},
#endif
};

TEST(Vfork, ParentGetsItsRegistersAndStackBack) {
  for (const VforkCase &c : kCases) {
    SCOPED_TRACE(c.name);
    int mismatch = -1;
    const pid_t pid = vfork_keeping_registers(c.mode, &mismatch);
    ASSERT_GT(pid, 0) << strerror(errno);
    EXPECT_EQ(mismatch, 0) << "registers that came back changed, a bit each";
    EXPECT_EQ(reap(pid), 0) << "0: the child found its registers too";
  }
}

// Threads vfork at once from a barrier, each checking its registers every
// time; every child ends well.
TEST(Vfork, SeveralThreadsAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::barrier start(kThreads);
  std::atomic<int> failed_calls{0}, bad_registers{0}, bad_children{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        int mismatch = -1;
        const pid_t pid = vfork_keeping_registers((i + t) % 8 == 0 ? kExec : kExit, &mismatch);
        if (pid <= 0) {
          failed_calls.fetch_add(1);
          continue;
        }
        if (mismatch != 0) bad_registers.fetch_add(1);
        if (reap(pid) != 0) bad_children.fetch_add(1);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failed_calls.load(), 0);
  EXPECT_EQ(bad_registers.load(), 0);
  EXPECT_EQ(bad_children.load(), 0);
}

// ---- what the tracer asks the kernel -------------------------------------------------------
//
// A seccomp filter traps every getpid of the process; the handler counts
// it and answers it itself, from /proc/self, so that each process still
// learns its own pid.

std::atomic<int> g_getpid_calls{0};

void answer_getpid(int, siginfo_t *info, void *context) {
  if (info->si_syscall != SYS_getpid) return;
  g_getpid_calls.fetch_add(1);
  const int saved = errno;
  char link[32] = {};
  const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
  const long pid = n > 0 ? strtol(link, nullptr, 10) : -1;
  auto *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
  uc->uc_mcontext.gregs[REG_RAX] = pid;
#elif defined(__aarch64__)
  uc->uc_mcontext.regs[0] = static_cast<unsigned long>(pid);
#endif
  errno = saved;
}

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif

bool install(std::vector<sock_filter> code) {
  sock_fprog prog = {static_cast<unsigned short>(code.size()), code.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

#define OVRA_LOAD(field) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, field))
#define OVRA_ALLOW BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)

bool trap_getpid() {
  return install({
      OVRA_LOAD(arch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 3),
      OVRA_LOAD(nr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getpid, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      OVRA_ALLOW,
  });
}

// The vfork system call, where there is one (elsewhere vfork is a clone).
#if defined(SYS_vfork)
constexpr uint32_t kVforkCall = SYS_vfork;
#else
constexpr uint32_t kVforkCall = 0xffffffffu;
#endif

// Every vfork, and every fork (ThreadSanitizer makes a vfork a fork), fails
// with EAGAIN. Threads and other clones that share the memory (the leak
// checker's at exit) are still made; clone3 fails with ENOSYS, and the C
// library falls back to clone.
bool fail_new_processes() {
  return install({
      /* 0 */ OVRA_LOAD(arch),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 9),
      /* 2 */ OVRA_LOAD(nr),
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kVforkCall, 5, 0),
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 5, 0),
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 5),
      /* 6 */ OVRA_LOAD(args[0]),
      /* 7 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VFORK, 1, 0),
      /* 8 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD | CLONE_VM, 2, 0),
      /* 9 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      /* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      /* 11 */ OVRA_ALLOW,
  });
}

// getpid calls made by rounds of tracked open and close while tracing is on.
int getpid_calls_of_tracked_calls(int rounds) {
  const int before = g_getpid_calls.load();
  for (int i = 0; i < rounds; ++i) {
    const int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
  }
  return g_getpid_calls.load() - before;
}

// Exit codes: 4 no seccomp filter; 10 + n the phase that went wrong.
OVRA_SCENARIO(vfork_in_flight_asks_the_kernel) {
  __atomic_store_n(&g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_INFO], 0, __ATOMIC_RELAXED);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = answer_getpid;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSYS, &sa, nullptr);
  mct_degug_enable_fdleak_trace();
  getpid_calls_of_tracked_calls(1);  // whatever a first call sets up once
  if (!trap_getpid()) {
    printf("no seccomp filter: %s\n", strerror(errno));
    return 4;
  }
  if (getpid() != static_cast<pid_t>(syscall(SYS_gettid)) || g_getpid_calls.load() != 1) {
    printf("the filter does not answer getpid\n");
    return 5;
  }

  // No vfork in flight: nothing asked.
  const int idle = getpid_calls_of_tracked_calls(100);
  printf("getpid calls of 100 tracked opens and closes: %d\n", idle);
  if (idle != 0) return 10;

  // In the child the tracer asks; it is not the list's process.
  const pid_t child = vfork();
  if (child == 0) _exit(getpid_calls_of_tracked_calls(10) > 0 ? 0 : 1);
  const int child_code = child > 0 ? reap(child) : -1;
  printf("child: exit %d (0: it asked)\n", child_code);
  if (child_code != 0) return 11;
  if (getpid_calls_of_tracked_calls(100) != 0) return 12;

  // Threads that vfork at once: once all are back nothing is asked.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) {
        const pid_t pid = vfork();
        if (pid == 0) _exit(0);
        if (pid > 0) reap(pid);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  const int after_threads = getpid_calls_of_tracked_calls(100);
  printf("after the threads' vforks: %d\n", after_threads);
  if (after_threads != 0) return 13;

  // A process forked while another thread's vfork is in flight: none of
  // its own is, so it asks nothing. The vfork child holds on until the
  // forked process is done.
  int ready[2], done[2];
  if (pipe(ready) != 0 || pipe(done) != 0) return 2;
  std::thread holder([&] {
    const pid_t pid = vfork();
    if (pid == 0) {
      char c = 0;
      _exit(write(ready[1], "r", 1) == 1 && read(done[0], &c, 1) == 1 ? 0 : 1);
    }
    if (pid > 0) reap(pid);
  });
  char c = 0;
  if (read(ready[0], &c, 1) != 1) return 2;
  const pid_t forked = fork();
  if (forked == 0) _exit(getpid_calls_of_tracked_calls(100) == 0 ? 0 : 1);
  const int forked_code = forked > 0 ? reap(forked) : -1;
  if (write(done[1], "d", 1) != 1) return 2;
  holder.join();
  printf("forked during another thread's vfork: exit %d (0: asked nothing)\n", forked_code);
  if (forked_code != 0) return 16;
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);

  // A vfork that fails: -1 and the platform's errno, the registers as they
  // were, and nothing in flight afterwards.
  if (!fail_new_processes()) return 4;
  int mismatch = -1;
  errno = 0;
  const pid_t failed = vfork_keeping_registers(kExit, &mismatch);
  const int failed_errno = errno;
  const int after_failure = getpid_calls_of_tracked_calls(100);
  printf("failed vfork: %d, %s, mismatch %d; afterwards %d\n", failed, strerror(failed_errno), mismatch,
         after_failure);
  if (failed != -1 || failed_errno != EAGAIN || mismatch != 0) return 14;
  if (after_failure != 0) return 15;
  mct_degug_dump_fdleak_trace();
  return 0;
}

TEST(Vfork, TrackedCallsAskTheKernelOnlyWhileOneIsInFlight) {
  const auto r = ovra::test::run_scenario("vfork_in_flight_asks_the_kernel");
  if (r.exited && r.exit_code == 4) GTEST_SKIP() << r.output;
  EXPECT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// ---- the ids the platform layer keeps ------------------------------------------------------

// A freshly forked process has noted neither its pid nor its thread's tid
// yet. Its vfork child logs a line, which needs both, then exits; the
// parent's own line afterwards carries the parent's ids, and the child's
// line the child's. Exit codes: 0, or the step that went wrong.
OVRA_SCENARIO(vfork_child_leaves_no_ids) {
  __atomic_store_n(&g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_ERROR], 1, __ATOMIC_RELAXED);
  fflush(stdout);
  const pid_t forked = fork();
  if (forked < 0) return 2;
  if (forked > 0) return reap(forked);
  ovra::test::Logcat logcat;
  const pid_t child = vfork();
  if (child == 0) {
    cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "vfork_child", 1, "from the child");
    _exit(0);
  }
  if (child < 0 || reap(child) != 0) _exit(3);
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "vfork_parent", 2, "from the parent");
  const pid_t self = getpid();
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  bool parent_ok = false, child_ok = false;
  for (const ovra::test::LogLine &l : logcat.lines(self)) {
    if (l.message.find("from the parent") != std::string::npos) parent_ok = l.tid == tid;
    printf("%s\n", l.raw.c_str());
  }
  for (const ovra::test::LogLine &l : logcat.lines(child)) {
    if (l.message.find("from the child") != std::string::npos) child_ok = l.tid == child;
    printf("%s\n", l.raw.c_str());
  }
  printf("parent %d/%d, child %d\n", self, tid, child);
  fflush(stdout);
  _exit(parent_ok ? (child_ok ? 0 : 5) : 4);
}

TEST(Vfork, ChildLeavesNoIdsInItsParentsMemory) {
  const auto r = ovra::test::run_scenario("vfork_child_leaves_no_ids");
  EXPECT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
