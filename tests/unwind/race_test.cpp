// The capture where a real process is hardest on it: signal handlers that
// capture while the thread they interrupted is inside a capture, a module
// unloaded and another loaded at its address while the unload count cannot
// be read, and forks (and forks of the children) taken while other threads
// capture and a thread loads and unloads modules. Every capture is held to
// the platform unwinder with the capture callback; every child must end.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>


#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ovracamera_dbg/cam_backtrace.h>

#include "backtrace/capture.h"
#include "backtrace/loader.h"
#include "tests/support/support.h"
#include "tests/unwind/frames.h"

namespace cap = ovra::backtrace;

namespace {

using ovra::test::kChildHung;
using ovra::test::now_seconds;
using ovra::test::wait_or_kill;

// Sanitizers and the emulator run these loops tens of times slower.
#if OVRA_TEST_SLOW
constexpr int kScale = 20;
#else
constexpr int kScale = 1;
#endif

struct Shape {
  uint32_t max;
  uint32_t skip;
};

// Keeps a loop from being unrolled, so that each of its calls is made from
// one call site.
#define OPAQUE(v) asm volatile("" : "+r"(v))

constexpr uint32_t kSlots = 16;

struct Frames {
  uint32_t n = 0;
  uint64_t f[kSlots + 1] = {};
  bool operator==(const Frames &o) const { return n == o.n && std::equal(f, f + kSlots + 1, o.f); }
};

// Both captures side by side, for a failure message.
std::string describe(const Frames &fast, const Frames &ref) {
  std::string out = "fast " + std::to_string(fast.n) + ", platform " + std::to_string(ref.n);
  for (uint32_t i = 0; i < kSlots; ++i) {
    Dl_info a{}, b{};
    dladdr(reinterpret_cast<void *>(fast.f[i]), &a);
    dladdr(reinterpret_cast<void *>(ref.f[i]), &b);
    char buf[160];
    snprintf(buf, sizeof buf, "\n  #%02u %#llx %.40s | %#llx %.40s", i, static_cast<unsigned long long>(fast.f[i]),
             a.dli_sname ? a.dli_sname : "?", static_cast<unsigned long long>(ref.f[i]), b.dli_sname ? b.dli_sname : "?");
    out += buf;
  }
  return out;
}

// One capture through a helper frame of its own, so that the fast and the
// platform capture start from the same frame; the helper is passed over.
__attribute__((noinline)) void take(bool fast, Frames *out, Shape sh) {
  *out = Frames{};
  out->n = fast ? cap::capture(out->f, sh.max, sh.skip + 1) : cap::capture_platform(out->f, sh.max, sh.skip + 1);
  asm volatile("" ::: "memory");
}

}  // namespace

// Two callers with the same frame, called from one place: a capture below
// them starts from the same registers either way, and only words further up
// the stack tell the two stacks apart. Not in the anonymous namespace, so
// that their names show in the frames.
extern "C" __attribute__((noinline)) void race_caller_a(Probe p, void *a) {
  static volatile int calls;
  calls = calls + 1;
  p(a);
  asm volatile("" ::: "memory");
}
extern "C" __attribute__((noinline)) void race_caller_b(Probe p, void *a) {
  static volatile int calls;
  calls = calls + 1;
  p(a);
  asm volatile("" ::: "memory");
}

namespace {

using Caller = void (*)(Probe, void *);
Caller volatile g_callers[2] = {race_caller_a, race_caller_b};

// ---- captures nested by signal handlers -------------------------------------

struct Role {
  const char *name;
  Shape thread;        // what the thread captures in its loop
  Shape handler;       // what the signal handler captures
  bool handler_fixed;  // the handler's frames do not depend on where the signal lands
  double gap_us;       // between two signals
};

// A short capture stays inside the handler's own frames (the signal frame
// above them is one the fast walk leaves to the platform unwinder); 15
// frames pass through the signal frame.
constexpr Role kRoles[] = {
    {"thread 15 frames, handler short", {15, 1}, {2, 1}, true, 1},
    {"thread short, handler 15 frames", {3, 1}, {15, 1}, false, 12},
};

struct ProbeArg {
  bool fast;
  Shape sh;
  Frames *out;
};

__attribute__((noinline)) void capture_probe(void *arg) {
  auto *p = static_cast<ProbeArg *>(arg);
  take(p->fast, p->out, p->sh);
  asm volatile("" ::: "memory");
}

// Both captures from the same frame, so both give the same frames.
struct Pair {
  Shape sh;
  Frames fast, ref;
  bool both = true;  // else only the fast capture
};
__attribute__((noinline)) void pair_probe(void *arg) {
  auto *p = static_cast<Pair *>(arg);
  take(true, &p->fast, p->sh);
  if (p->both) take(false, &p->ref, p->sh);
  asm volatile("" ::: "memory");
}

// Recursion deep enough that the thread's captures end inside it, then the
// caller w, then the probe.
__attribute__((noinline)) void deep_call(int w, ProbeArg *p) {
  struct Args {
    int w;
    ProbeArg *p;
  } args{w, p};
  o2_nofp::recurse(
      16, [](void *a) { g_callers[static_cast<Args *>(a)->w](capture_probe, static_cast<Args *>(a)->p); }, &args);
  asm volatile("" ::: "memory");
}

// The handler's state: set before the signals start, read after they stop.
Shape g_handler_shape;
bool g_handler_fixed;
Frames g_handler_ref[2];  // when fixed: by the platform unwinder, once per caller
volatile sig_atomic_t g_handler_runs;
volatile sig_atomic_t g_handler_wrong;
volatile sig_atomic_t g_handler_turn;

void on_signal(int) {
  const int saved = errno;
  Pair p;
  p.sh = g_handler_shape;
  const int which = g_handler_turn & 1;
  g_handler_turn = g_handler_turn + 1;
  p.both = !g_handler_fixed || g_handler_ref[which].n == 0;
  g_callers[which](pair_probe, &p);
  if (g_handler_fixed && p.both) g_handler_ref[which] = p.ref;
  if (!(p.fast == (p.both ? p.ref : g_handler_ref[which]))) g_handler_wrong = g_handler_wrong + 1;
  g_handler_runs = g_handler_runs + 1;
  errno = saved;
}

constexpr int kEnoughSignals = 100;

TEST(Race, CapturesNestedBySignalHandlersMatchPlatformUnwinder) {
  const long cap = 50'000'000 / kScale;
  const double budget = 2.5;
  struct sigaction sa {}, old{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  for (const Role &role : kRoles) {
    SCOPED_TRACE(role.name);
    g_handler_shape = role.handler;
    g_handler_fixed = role.handler_fixed;
    g_handler_ref[0] = g_handler_ref[1] = Frames{};
    g_handler_runs = 0;
    g_handler_wrong = 0;
    Frames ref[2];
    std::atomic<bool> stop{false};
    const pthread_t target = pthread_self();
    std::thread sender([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        pthread_kill(target, SIGUSR2);
        const double until = now_seconds() + role.gap_us * 1e-6 * kScale;
        while (now_seconds() < until) {
        }
      }
    });
    long captures = 0, wrong = 0;
    Frames got, first_wrong[2];
    ProbeArg p{true, role.thread, &got};
    const double deadline = now_seconds() + budget;
    // On a loaded machine the budget may pass before enough signals have
    // come: the run then goes on for them, up to a limit of its own.
    const double last_deadline = deadline + 60;
    const auto enough = [&](long i) {
      if (g_handler_runs <= kEnoughSignals) return now_seconds() > last_deadline;
      return i >= cap + 2 || ((i & 1023) == 0 && now_seconds() > deadline);
    };
    // The first two runs take the thread's two stacks by the platform
    // unwinder, from the same call site as the fast captures after them.
    for (long i = 0; !enough(i); ++i) {
      OPAQUE(i);
      const bool reference = i < 2;
      const int w = reference ? static_cast<int>(i) : static_cast<int>((i ^ (i >> 3)) & 1);
      p.fast = !reference;
      deep_call(w, &p);
      if (reference) {
        ref[w] = got;
        continue;
      }
      if (!(got == ref[w]) && wrong++ == 0) {
        first_wrong[0] = got;
        first_wrong[1] = ref[w];
      }
      ++captures;
    }
    stop = true;
    sender.join();
    printf("%s: %ld captures on the thread, %d in the handler\n", role.name, captures,
           static_cast<int>(g_handler_runs));
    EXPECT_EQ(ref[0].n, role.thread.max);
    EXPECT_FALSE(ref[0] == ref[1]) << "the two callers should give two stacks";
    EXPECT_EQ(wrong, 0) << "of " << captures << " captures on the thread; the first:\n"
                        << describe(first_wrong[0], first_wrong[1]);
    EXPECT_EQ(g_handler_wrong, 0) << "of " << g_handler_runs << " captures in the handler";
    EXPECT_GT(g_handler_runs, kEnoughSignals) << "too few signals to tell";
  }
  sigaction(SIGUSR2, &old, nullptr);
}

// ---- a module swapped while the unload count cannot be used ----------------

using Hop = void (*)(void (*)(void *), void *);

struct HopProbe {
  Hop hop;
  Pair pair;
  bool same() const { return pair.fast == pair.ref; }
};

// Fast, then platform, both through hop from the same place.
__attribute__((noinline)) void through_hop(HopProbe *h) {
  // Eight frames, all below the recursion's top even when a wrong rule
  // passes over some: a walk with a stale rule then meets only return
  // addresses it has met before, and goes through.
  h->pair.sh = {8, 1};
  // The frame-pointer frame right below the module's keeps the frame
  // pointer the capture starts with the same whichever module is in place.
  o2_fp::recurse(
      6,
      [](void *a) {
        static_cast<HopProbe *>(a)->hop([](void *p) { o2_fp::leaf(pair_probe, p); }, &static_cast<HopProbe *>(a)->pair);
      },
      h);
}

struct Loaded {
  void *handle = nullptr;
  Hop hop = nullptr;
  uintptr_t base = 0;
};

Loaded load(const char *path) {
  Loaded l;
  l.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (l.handle == nullptr) return l;
  l.hop = reinterpret_cast<Hop>(dlsym(l.handle, "unwind_hop"));
  Dl_info info{};
  if (l.hop != nullptr && dladdr(reinterpret_cast<void *>(l.hop), &info) != 0)
    l.base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  return l;
}

const char *const kHops[2] = {TWIN_A, TWIN_B};

// Two threads capture through the module, again and again, always from one
// call site, so that each capture starts from the registers of the thread's
// last one; between rounds the module is unloaded and the other one loaded.
// The first capture of a round finds the unload count changed, and one
// thread drops the shared cache while the other one is capturing (both are
// let go at once, spinning).
TEST(Race, ModuleSwappedWhileAnotherThreadDropsTheCache) {
  const int rounds = 2000 / kScale;
  std::atomic<Hop> hop{nullptr};
  std::atomic<int> wrong{0}, captures{0}, round{0}, finished{0};
  auto worker = [&] {
    auto h = std::make_unique<HopProbe>();
    for (int seen = 0;;) {
      int r;
      while ((r = round.load(std::memory_order_acquire)) == seen) {
      }
      if (r < 0) return;
      seen = r;
      h->hop = hop.load();
      for (int k = 0; k < 2; ++k) {  // the second hits the caches
        OPAQUE(k);
        through_hop(h.get());
        if (!h->same()) wrong.fetch_add(1);
        captures.fetch_add(1);
      }
      finished.fetch_add(1, std::memory_order_release);
    }
  };
  std::thread t1(worker), t2(worker);
  int same_place = 0;
  uintptr_t last_base = 0;
  for (int r = 0; r < rounds; ++r) {
    Loaded l = load(kHops[r & 1]);
    if (l.hop == nullptr) {
      ADD_FAILURE() << dlerror();
      break;
    }
    if (l.base == last_base) ++same_place;
    last_base = l.base;
    hop = l.hop;
    finished = 0;
    round = r + 1;
    while (finished.load(std::memory_order_acquire) < 2) sched_yield();
    dlclose(l.handle);
  }
  round = -1;
  t1.join();
  t2.join();
  printf("%d captures, %d rounds with the module where the other one was\n", captures.load(), same_place);
  EXPECT_EQ(wrong.load(), 0) << "of " << captures.load();
  // Under an emulator the loader may never put them at one address.
  if (same_place == 0) GTEST_SKIP() << "the modules never met at one address: no stale rule was offered";
}

// A fork held pending: the loader's prepare handler has run (it is
// registered after this one, so it runs first) and this one waits.
std::atomic<bool> g_hold_fork{false};
std::atomic<bool> g_fork_held{false};
void hold_fork() {
  if (!g_hold_fork.load()) return;
  g_fork_held = true;
  while (g_hold_fork.load()) sched_yield();
}

// While another thread's fork is pending, the capture through a module put
// where the previous one was gives the new module's frames.
OVRA_SCENARIO(swap_while_fork_pending) {
  pthread_atfork(hold_fork, nullptr, nullptr);
  cap::loader::unload_count();  // the loader's fork handlers, after hold_fork
  const int rounds = 60 / (kScale > 1 ? 4 : 1);
  auto h = std::make_unique<HopProbe>();
  int wrong = 0, same_place = 0, lost = 0;
  uintptr_t last_base = 0;
  Loaded prev = load(kHops[1]);
  if (prev.hop == nullptr) return 3;
  for (int r = 0; r < rounds; ++r) {
    // Every capture from one call site, so that each starts from the
    // registers of the one before: two through the module in place, which
    // the thread's caches learn, then two through the other one, which may
    // come to the same address, while a fork is pending.
    Loaded l;
    pid_t child = -1;
    std::thread forker;
    for (int step = 0; step < 4; ++step) {
      OPAQUE(step);
      if (step == 2) {
        last_base = prev.base;
        dlclose(prev.handle);
        l = load(kHops[r & 1]);
        if (l.hop == nullptr) return 3;
        if (l.base == last_base) ++same_place;
        h->hop = l.hop;
        g_fork_held = false;
        g_hold_fork = true;
        forker = std::thread([&] {
          child = fork();
          if (child == 0) _exit(0);
        });
        const double until = now_seconds() + 10;
        while (!g_fork_held && now_seconds() < until) sched_yield();
        if (!g_fork_held) ++lost;
      } else if (step == 0) {
        h->hop = prev.hop;
      }
      through_hop(h.get());
      if (step >= 2 && !h->same()) ++wrong;
    }
    g_hold_fork = false;
    forker.join();
    if (child > 0) waitpid(child, nullptr, 0);
    prev = l;
  }
  dlclose(prev.handle);
  printf("%d wrong of %d, %d rounds with the module where the other one was, %d forks not held\n", wrong,
         2 * rounds, same_place, lost);
  if (wrong != 0 || lost != 0) return 1;
  return same_place > 0 ? 0 : 4;
}

TEST(Race, ModuleSwappedWhileForkPending) {
  const auto r = ovra::test::run_scenario("swap_while_fork_pending", {}, 120);
  EXPECT_FALSE(r.timed_out);
  printf("%s", r.output.c_str());
  if (r.exited && r.exit_code == 4) GTEST_SKIP() << "the modules never met at one address: no stale rule was offered";
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.output;
}

// ---- fork storm ---------------------------------------------------------------

struct Lib {
  int n = 0;
  int ref_n = 0;
  uint64_t f[CAM_BT_MAX_FRAMES + 1] = {};
  uint64_t ref[CAM_BT_MAX_FRAMES + 1] = {};
};

// The shared library's own capture beside the reference, as library_test.
__attribute__((noinline)) void library_probe(void *arg) {
  auto *r = static_cast<Lib *>(arg);
  r->n = ovracamera_stacktrace(r->f, CAM_BT_MAX_FRAMES);
  r->ref_n = static_cast<int>(cap::capture_platform(r->ref, CAM_BT_MAX_FRAMES, 1));
  asm volatile("" ::: "memory");
}

int count_modules(dl_phdr_info *, size_t, void *data) {
  ++*static_cast<int *>(data);
  return 0;
}

// What a child does: captures through the module loaded at run time and
// through resident code, with the test's copy of the capture and the shared
// library's, and walks the module list. Returns the number of wrong results.
int use_capture(Hop hop) {
  int bad = 0;
  HopProbe h;
  h.hop = hop;
  for (int k = 0; k < 3; ++k) {
    through_hop(&h);
    if (!h.same()) ++bad;
    Lib lib;
    o2_nofp::recurse(3, library_probe, &lib);
    if (lib.n != lib.ref_n || !std::equal(lib.f, lib.f + CAM_BT_MAX_FRAMES, lib.ref)) ++bad;
    hop(library_probe, &lib);
    if (lib.n != lib.ref_n || !std::equal(lib.f, lib.f + CAM_BT_MAX_FRAMES, lib.ref)) ++bad;
  }
  int modules = 0;
  if (cap::loader::iterate(count_modules, &modules) && modules == 0) ++bad;
  if (cap::loader::residence(reinterpret_cast<uint64_t>(&use_capture)) == cap::loader::Residence::transient) ++bad;
  return bad;
}

// Exit codes of a child: 0 fine, 2 wrong frames, 3 its child hung, 4 its
// child failed (wrong frames, or ended by a signal).
[[noreturn]] void child_main(Hop hop, double wait_s) {
  setpgid(0, 0);
  int code = use_capture(hop) != 0 ? 2 : 0;
  const pid_t grandchild = fork();
  if (grandchild == 0) _exit(use_capture(hop) != 0 ? 2 : 0);
  if (grandchild < 0) _exit(5);
  const int r = wait_or_kill(grandchild, now_seconds() + wait_s);
  if (code == 0 && r == kChildHung) code = ovra::test::kGrandchildHung;
  if (code == 0 && r != 0) code = 4;
  _exit(code);
}

TEST(Race, ForkStormWhileThreadsCaptureAndModulesComeAndGo) {
  const int forks = 300 / (kScale > 1 ? 8 : 1);
  const double child_s = kScale > 1 ? 30 : 10;  // a hang is for ever; a loaded machine is slow
  const double budget = kScale > 1 ? 120 : 40;
  // The test's own copy of the capture is made ready as the library's
  // constructor makes the library's: otherwise the first forks race with
  // the threads' first walks, which put the copy's fork handlers in place.
  cap::loader::prepare();
  Loaded kept = load(HOP_A);
  ASSERT_NE(kept.hop, nullptr) << dlerror();
  std::atomic<bool> stop{false};
  std::atomic<int> thread_bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        HopProbe h;
        h.hop = kept.hop;
        if ((t & 1) == 0) {
          through_hop(&h);
          if (!h.same()) thread_bad.fetch_add(1);
        } else {
          Lib lib;
          kept.hop(library_probe, &lib);
          if (lib.n != lib.ref_n) thread_bad.fetch_add(1);
        }
      }
    });
  }
  threads.emplace_back([&] {
    // ThreadSanitizer's memory grows with every dlopen until fork fails:
    // under it the loader thread stays idle.
#if defined(__SANITIZE_THREAD__)
    return;
#endif
    while (!stop.load(std::memory_order_relaxed)) {
      void *m = dlopen(TWIN_A, RTLD_NOW | RTLD_LOCAL);
      if (m != nullptr) dlclose(m);
    }
  });
  // A host thread walking the module list itself.
  threads.emplace_back([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      int modules = 0;
      dl_iterate_phdr(count_modules, &modules);
    }
  });
  ovra::test::ForkTally tally;
  const double deadline = now_seconds() + budget;
  for (int i = 0; i < forks && now_seconds() < deadline; ++i) {
    const pid_t pid = fork();
    if (pid == 0) child_main(kept.hop, child_s / 2);
    ASSERT_GT(pid, 0);
    setpgid(pid, pid);
    tally.count(wait_or_kill(pid, now_seconds() + child_s));
  }
  stop = true;
  for (auto &t : threads) t.join();
  dlclose(kept.handle);
  tally.print();
  EXPECT_EQ(tally.hung, 0);
  EXPECT_EQ(tally.grandchild_hung, 0);
  EXPECT_EQ(tally.failed, 0) << "children with wrong frames or a hung or failed child of their own";
  EXPECT_EQ(thread_bad.load(), 0);
  EXPECT_GE(tally.all(), forks / 2) << "the storm was cut short by its deadline";
}

}  // namespace
