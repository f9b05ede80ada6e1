// The fast capture against the platform unwinder, frame by frame, on stacks
// built here: recursion, variable-length arrays and alloca, leaf frames,
// a second shared library, the C library's qsort, -O0 and -O2 code with and
// without frame pointers, threads, signal handlers, a CFA given by an
// expression, a module swapped at the same address, and captures repeated
// from one place (the thread's last walk used again) on changed stacks.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <string.h>

#include <array>
#include <barrier>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backtrace/capture.h"
#include "backtrace/loader.h"
#include "tests/unwind/frames.h"

namespace cap = ovra::backtrace;

namespace {

constexpr uint64_t kFill = 0xABABABABABABABABull;
constexpr uint32_t kWide = 256;

struct Shape {
  uint32_t max;
  uint32_t skip;
};
// Counts cut short by max, the skip passing over many frames, and the whole
// stack down to its outermost frame.
constexpr Shape kShapes[] = {{1, 1}, {2, 1}, {15, 1}, {15, 2}, {15, 7}, {kWide, 1}, {3, 60}};

struct Sample {
  uint32_t fast_n, ref_n;
  uint64_t fast[kWide + 1];
  uint64_t ref[kWide + 1];
};

// Filled by probe(): one sample per shape. Allocated before the probe runs,
// so the probe itself allocates nothing (it also runs in signal handlers).
struct Probed {
  Sample samples[std::size(kShapes)];
  int runs = 0;
};

// Both captures from the same frame, each passing over this one, so both
// begin at the same call site.
__attribute__((noinline)) void probe(void *arg) {
  auto *p = static_cast<Probed *>(arg);
  for (size_t i = 0; i < std::size(kShapes); ++i) {
    Sample &s = p->samples[i];
    std::fill(std::begin(s.fast), std::end(s.fast), kFill);
    std::fill(std::begin(s.ref), std::end(s.ref), kFill);
    s.fast_n = cap::capture(s.fast, kShapes[i].max, kShapes[i].skip);
    s.ref_n = cap::capture_platform(s.ref, kShapes[i].max, kShapes[i].skip);
  }
  ++p->runs;
  asm volatile("" ::: "memory");
}

// One capture through a helper frame of its own, so that the fast and the
// platform capture start from the same frame; the helper is passed over.
__attribute__((noinline)) uint32_t take(bool fast, uint64_t *out, Shape sh) {
  const uint32_t n =
      fast ? cap::capture(out, sh.max, sh.skip + 1) : cap::capture_platform(out, sh.max, sh.skip + 1);
  asm volatile("" ::: "memory");
  return n;
}

// Like probe, into two Probed: each shape is captured fast twice in a row
// from one call site (the second time from the same registers, over the same
// stack), then by the platform unwinder.
__attribute__((noinline)) void probe_twice(void *arg) {
  auto *pair = static_cast<Probed *>(arg);
  for (size_t i = 0; i < std::size(kShapes); ++i) {
    for (volatile int k = 0; k < 2; k += 1) {
      Sample &s = pair[k].samples[i];
      std::fill(std::begin(s.fast), std::end(s.fast), kFill);
      s.fast_n = take(true, s.fast, kShapes[i]);
    }
    for (int k = 0; k < 2; ++k) {
      Sample &s = pair[k].samples[i];
      std::fill(std::begin(s.ref), std::end(s.ref), kFill);
      s.ref_n = take(false, s.ref, kShapes[i]);
    }
  }
  ++pair[0].runs;
  ++pair[1].runs;
  asm volatile("" ::: "memory");
}

// One fast and one platform capture of 15 frames, as the tracers take them.
__attribute__((noinline)) void probe_15(void *arg) {
  auto *s = static_cast<Sample *>(arg);
  std::fill(std::begin(s->fast), std::end(s->fast), kFill);
  std::fill(std::begin(s->ref), std::end(s->ref), kFill);
  s->fast_n = take(true, s->fast, {15, 1});
  s->ref_n = take(false, s->ref, {15, 1});
  asm volatile("" ::: "memory");
}

std::string symbol_of(uint64_t addr) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(addr), &info) == 0 || info.dli_sname == nullptr) return "?";
  return info.dli_sname;
}

std::string describe(const uint64_t *f, uint32_t n) {
  std::string out;
  for (uint32_t i = 0; i < n; ++i) {
    char buf[32];
    snprintf(buf, sizeof buf, "\n  #%02u %#llx ", i, static_cast<unsigned long long>(f[i]));
    out += buf + symbol_of(f[i]);
  }
  return out;
}

// Identical counts and slots, and nothing written past the count.
::testing::AssertionResult same_frames(const Probed &p) {
  if (p.runs != 1) return ::testing::AssertionFailure() << "probe ran " << p.runs << " times";
  for (size_t i = 0; i < std::size(kShapes); ++i) {
    const Sample &s = p.samples[i];
    const Shape sh = kShapes[i];
    if (s.fast_n != s.ref_n || !std::equal(s.fast, s.fast + kWide + 1, s.ref))
      return ::testing::AssertionFailure()
             << "max " << sh.max << " skip " << sh.skip << ": fast " << s.fast_n << describe(s.fast, s.fast_n)
             << "\nplatform " << s.ref_n << describe(s.ref, s.ref_n);
    if (s.ref_n > sh.max) return ::testing::AssertionFailure() << "count above max";
    for (uint32_t k = s.ref_n; k <= kWide; ++k)
      if (s.fast[k] != kFill) return ::testing::AssertionFailure() << "slot " << k << " written";
  }
  return ::testing::AssertionSuccess();
}

// How often fn's name shows in the whole-stack sample: proves the shape
// really was on the stack.
int occurrences(const Probed &p, const char *fn) {
  const Sample &s = p.samples[5];
  int n = 0;
  for (uint32_t i = 0; i < s.ref_n; ++i)
    if (symbol_of(s.ref[i]).find(fn) != std::string::npos) ++n;
  return n;
}

struct Case {
  std::string name;
  std::function<void(Probe, void *)> run;
  const char *marker;  // a function name the stack must show
  int min_marks;
};

#define VARIANT_CASES(ns)                                                                          \
  Case{#ns "/recurse 0", [](Probe p, void *a) { ns::recurse(0, p, a); }, #ns "7recurse", 1},        \
      Case{#ns "/recurse 40", [](Probe p, void *a) { ns::recurse(40, p, a); }, #ns "7recurse", 41}, \
      Case{#ns "/vla small", [](Probe p, void *a) { ns::with_vla(24, p, a); }, "with_vla", 1},      \
      Case{#ns "/vla 20k", [](Probe p, void *a) { ns::with_vla(20000, p, a); }, "with_vla", 1},     \
      Case{#ns "/alloca", [](Probe p, void *a) { ns::with_alloca(4000, p, a); }, "with_alloca", 1}, \
      Case{#ns "/leaf", [](Probe p, void *a) { ns::leaf(p, a); }, "4leaf", 1},                      \
      Case{#ns "/peer library", [](Probe p, void *a) { ns::through_peer(6, p, a); }, "unwind_peer_call", 7}, \
      Case{#ns "/qsort", [](Probe p, void *a) { ns::through_qsort(p, a); }, "through_qsort", 1}

std::vector<Case> fast_cases() {
  std::vector<Case> cases = {VARIANT_CASES(o0_fp), VARIANT_CASES(o0_nofp), VARIANT_CASES(o2_fp),
                             VARIANT_CASES(o2_nofp)};
  // Variants calling one another.
  cases.push_back({"mixed", [](Probe p, void *a) {
                     struct Chain {
                       Probe p;
                       void *a;
                     } c{p, a};
                     o0_nofp::with_alloca(
                         100,
                         [](void *x) {
                           auto *c = static_cast<Chain *>(x);
                           o2_fp::through_peer(2, c->p, c->a);
                         },
                         &c);
                   },
                   "through_peer", 1});
  return cases;
}

class Capture : public ::testing::Test {
 protected:
  static cap::CaptureCounts counts() { return cap::capture_counts(); }
};

TEST_F(Capture, FastWalkMatchesPlatformUnwinder) {
  auto p = std::make_unique<Probed>();
  for (const Case &c : fast_cases()) {
    SCOPED_TRACE(c.name);
    *p = Probed{};
    const auto before = counts();
    c.run(probe, p.get());
    const auto after = counts();
    EXPECT_TRUE(same_frames(*p));
    EXPECT_GE(occurrences(*p, c.marker), c.min_marks);
    // Every capture of these stacks was finished by the fast walk.
    EXPECT_EQ(after.fast - before.fast, std::size(kShapes));
    EXPECT_EQ(after.fallback - before.fallback, 0u);
  }
}

// The second of two captures from one place repeats the thread's last walk:
// same frames, on every stack shape.
TEST_F(Capture, RepeatedCaptureMatchesPlatformUnwinder) {
  auto pair = std::make_unique<Probed[]>(2);
  for (const Case &c : fast_cases()) {
    SCOPED_TRACE(c.name);
    pair[0] = pair[1] = Probed{};
    const auto before = counts();
    c.run(probe_twice, pair.get());
    const auto after = counts();
    EXPECT_TRUE(same_frames(pair[0])) << "first capture";
    EXPECT_TRUE(same_frames(pair[1])) << "repeated capture";
    EXPECT_EQ(after.fast - before.fast, 2 * std::size(kShapes));
    // At least the shapes of up to 15 frames passing over at most 2 (those
    // the tracers capture) are repeated; a deeper walk may read more stack
    // words than are kept.
    EXPECT_GE(after.replayed - before.replayed, 4u);
  }
}

// Two call sites with frames of their own sizes (so that they are not
// folded into one function), each capturing 15 frames as the tracers do.
__attribute__((noinline)) uint32_t site_a(bool fast, uint64_t *out) {
  volatile int pad = 1;
  const uint32_t n = take(fast, out, {15, 1});
  asm volatile("" ::"r"(&pad) : "memory");
  return n;
}
__attribute__((noinline)) uint32_t site_b(bool fast, uint64_t *out) {
  volatile char pad[40] = {};
  const uint32_t n = take(fast, out, {15, 1});
  asm volatile("" ::"r"(pad) : "memory");
  return n;
}
__attribute__((noinline)) uint32_t at_site(int site, bool fast, uint64_t *out) {
  const uint32_t n = site == 0 ? site_a(fast, out) : site_b(fast, out);
  asm volatile("" ::: "memory");
  return n;
}

// A host that allocates from two places in turn: after the first walk from
// each, the captures repeat those walks, with the platform unwinder's frames.
TEST_F(Capture, CapturesFromTwoPlacesInTurnRepeatBothWalks) {
  struct Op {
    int site;
    bool fast;
  };
  std::vector<Op> ops = {{0, false}, {1, false}};
  for (int i = 0; i < 20; ++i) {
    ops.push_back({0, true});
    ops.push_back({1, true});
  }
  uint64_t ref[2][kWide + 1] = {};
  uint32_t ref_n[2] = {};
  const auto before = counts();
  bool same = true;
  for (const Op &op : ops) {  // every capture from this one call
    uint64_t f[kWide + 1] = {};
    const uint32_t n = at_site(op.site, op.fast, op.fast ? f : ref[op.site]);
    if (!op.fast) {
      ref_n[op.site] = n;
    } else {
      same = same && n == ref_n[op.site] && std::equal(f, f + n, ref[op.site]);
    }
  }
  const auto after = counts();
  EXPECT_TRUE(same) << "site a:" << describe(ref[0], ref_n[0]) << "\nsite b:" << describe(ref[1], ref_n[1]);
  EXPECT_NE(std::vector<uint64_t>(ref[0], ref[0] + ref_n[0]), std::vector<uint64_t>(ref[1], ref[1] + ref_n[1]));
  EXPECT_EQ(after.fast - before.fast, 40u);
  EXPECT_EQ(after.fallback - before.fallback, 0u);
  EXPECT_GE(after.replayed - before.replayed, 38u);
}

TEST_F(Capture, WholeStackEndsAtOutermostFrame) {
  auto p = std::make_unique<Probed>();
  o2_nofp::recurse(3, probe, p.get());
  ASSERT_TRUE(same_frames(*p));
  const Sample &s = p->samples[5];
  ASSERT_LT(s.ref_n, kWide);
  // The outermost frame leaves the return address undefined; the unwinder
  // reports one more frame with a zero pc.
  EXPECT_EQ(s.ref[s.ref_n - 1], 0u) << describe(s.ref, s.ref_n);
}

// The frame above the probe is one the fast walk does not model; the whole
// capture goes to the platform unwinder and gives its frames.
Probed *g_signal_probe;
void on_signal(int) { probe(g_signal_probe); }

TEST_F(Capture, UnmodelledFramesFallBackWithSameFrames) {
  struct Fallback {
    const char *name;
    std::function<void(Probed *)> run;
  };
  const Fallback cases[] = {
      {"expression CFA", [](Probed *p) { o2_nofp::recurse(2, [](void *a) { unwind_expr_frame(probe, a); }, p); }},
      {"signal frame", [](Probed *p) {
         g_signal_probe = p;
         o0_nofp::recurse(3, [](void *) { raise(SIGUSR1); }, nullptr);
       }},
  };
  struct sigaction sa {}, old{};
  sa.sa_handler = on_signal;
  sigaction(SIGUSR1, &sa, &old);
  auto p = std::make_unique<Probed>();
  for (const Fallback &c : cases) {
    SCOPED_TRACE(c.name);
    *p = Probed{};
    const auto before = counts();
    c.run(p.get());
    const auto after = counts();
    EXPECT_TRUE(same_frames(*p));
    // The captures that reach the unmodelled frame fall back; one cut short
    // before it (max 1 or 2) may finish in the fast walk.
    EXPECT_GE(after.fallback - before.fallback, 3u);
    EXPECT_EQ((after.fast - before.fast) + (after.fallback - before.fallback), std::size(kShapes));
    EXPECT_GE(occurrences(*p, "recurse"), 3);
  }
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(Capture, ThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  const std::vector<Case> cases = fast_cases();
  // One capture first: after a module unload (an earlier test) the first
  // capture drops the cache, and captures racing with that fall back.
  {
    auto warm = std::make_unique<Probed>();
    probe(warm.get());
  }
  std::barrier start(kThreads);
  std::vector<std::string> failures[kThreads];
  const auto before = counts();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto p = std::make_unique<Probed>();
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        // Each thread goes through the cases in its own order.
        for (size_t i = 0; i < cases.size(); ++i) {
          const Case &c = cases[(i + t * 5) % cases.size()];
          *p = Probed{};
          c.run(probe, p.get());
          auto res = same_frames(*p);
          if (!res) failures[t].push_back(c.name + ": " + res.message());
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  const auto after = counts();
  for (int t = 0; t < kThreads; ++t)
    for (const auto &f : failures[t]) ADD_FAILURE() << "thread " << t << ": " << f;
  EXPECT_EQ(after.fast - before.fast, kThreads * kRounds * cases.size() * std::size(kShapes));
  EXPECT_EQ(after.fallback - before.fallback, 0u);
}

}  // namespace

// Two callers with the same frame, called from one place: a capture below
// them starts from the same registers either way, and only a word further up
// the stack (the caller's return address) tells them apart. Not in the
// anonymous namespace, so that their names show in the frames.
extern "C" __attribute__((noinline)) void unwind_caller_a(Probe p, void *a) {
  static volatile int calls;
  calls = calls + 1;
  p(a);
  asm volatile("" ::: "memory");
}
extern "C" __attribute__((noinline)) void unwind_caller_b(Probe p, void *a) {
  static volatile int calls;
  calls = calls + 1;
  p(a);
  asm volatile("" ::: "memory");
}

namespace {

TEST_F(Capture, SameStartOnAnotherStackIsWalkedAgain) {
  using Caller = void (*)(Probe, void *);
  Caller volatile callers[2] = {unwind_caller_a, unwind_caller_b};
  const char *names[2] = {"unwind_caller_a", "unwind_caller_b"};
  auto pair = std::make_unique<Probed[]>(2);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(names[round % 2]);
    pair[0] = pair[1] = Probed{};
    callers[round % 2](probe_twice, pair.get());
    EXPECT_TRUE(same_frames(pair[0]));
    EXPECT_TRUE(same_frames(pair[1]));
    EXPECT_EQ(occurrences(pair[0], names[round % 2]), 1);
    EXPECT_EQ(occurrences(pair[0], names[(round + 1) % 2]), 0);
  }
}

// A module unloaded and another loaded in its place: rules kept for the first
// must not be used for the second.
uint64_t loader_subs() {
  uint64_t subs = 0;
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *d) {
        *static_cast<uint64_t *>(d) = info->dlpi_subs;
        return 1;
      },
      &subs);
  return subs;
}

TEST_F(Capture, ModuleSwappedAtSameAddress) {
  using Hop = void (*)(void (*)(void *), void *);
  auto pair = std::make_unique<Probed[]>(2);
  uintptr_t bases[4] = {};
  const char *paths[4] = {HOP_A, HOP_B, HOP_A, HOP_B};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(paths[round]);
    const uint64_t subs = loader_subs();
    void *h = dlopen(paths[round], RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto hop = reinterpret_cast<Hop>(dlsym(h, "unwind_hop"));
    ASSERT_NE(hop, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(hop), &info), 0);
    bases[round] = reinterpret_cast<uintptr_t>(info.dli_fbase);
    for (int again = 0; again < 2; ++again) {  // the second run hits the caches
      // Each shape twice in a row: the thread's last walk, kept through the
      // previous module, is offered the same registers and stack words.
      pair[0] = pair[1] = Probed{};
      const auto before = counts();
      o2_fp::recurse(
          2, [](void *a) { reinterpret_cast<Hop>(static_cast<void **>(a)[0])(probe_twice, static_cast<void **>(a)[1]); },
          std::array<void *, 2>{reinterpret_cast<void *>(hop), pair.get()}.data());
      EXPECT_TRUE(same_frames(pair[0]));
      EXPECT_TRUE(same_frames(pair[1]));
      EXPECT_EQ(counts().fast - before.fast, 2 * std::size(kShapes));
      EXPECT_GE(occurrences(pair[0], "unwind_hop"), 1);
    }
    ASSERT_EQ(dlclose(h), 0);
    EXPECT_GT(loader_subs(), subs) << "module was not unloaded";
  }
  if (bases[0] != bases[1]) {
    // Not an error, but then the stale-rule case was not reached.
    std::printf("note: the two modules were loaded at different addresses\n");
  }
}

// The thread's last walk went through a module that was then unloaded and
// loaded again: it is not repeated until walked afresh under the new unload
// count, even when registers and stack words are the same again.
TEST_F(Capture, WalkThroughReloadedModuleIsNotRepeated) {
  using Hop = void (*)(void (*)(void *), void *);
  auto sample = std::make_unique<Sample>();
  auto run = [&](Hop hop) {
    const auto before = counts();
    o2_fp::recurse(
        2, [](void *a) { reinterpret_cast<Hop>(static_cast<void **>(a)[0])(probe_15, static_cast<void **>(a)[1]); },
        std::array<void *, 2>{reinterpret_cast<void *>(hop), sample.get()}.data());
    EXPECT_EQ(sample->fast_n, sample->ref_n);
    EXPECT_TRUE(std::equal(sample->fast, sample->fast + kWide + 1, sample->ref))
        << describe(sample->fast, sample->fast_n) << "\nplatform" << describe(sample->ref, sample->ref_n);
    return counts().replayed - before.replayed;
  };
  // Every run from one call site, so that the stack is the same each time
  // as long as the module comes back at the same address.
  uint64_t repeated[2][2] = {};
  uintptr_t bases[2] = {};
  void *h = nullptr;
  for (volatile int phase = 0; phase < 2; phase += 1) {
    if (h != nullptr) ASSERT_EQ(dlclose(h), 0);
    h = dlopen(HOP_A, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto hop = reinterpret_cast<Hop>(dlsym(h, "unwind_hop"));
    ASSERT_NE(hop, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(hop), &info), 0);
    bases[phase] = reinterpret_cast<uintptr_t>(info.dli_fbase);
    for (volatile int i = 0; i < 2; i += 1) repeated[phase][i] = run(hop);
  }
  ASSERT_EQ(dlclose(h), 0);
  EXPECT_EQ(repeated[0][0], 0u);
  EXPECT_EQ(repeated[0][1], 1u) << "a repeated walk through a loaded module is used again";
  EXPECT_EQ(repeated[1][0], 0u) << "a walk kept from before the unload was used";
  EXPECT_EQ(repeated[1][1], 1u);
  if (bases[0] != bases[1]) std::printf("note: the module came back at another address\n");
}

// Rules learnt for the program and the libraries it needs are kept across
// unloads; those of a module loaded at run time are not.
TEST(Loader, ResidenceOfModules) {
  namespace ld = ovra::backtrace::loader;
  const auto at = [](const void *p) { return ld::residence(reinterpret_cast<uint64_t>(p)); };
  void *h = dlopen(HOP_A, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  const void *hop = dlsym(h, "unwind_hop");
  ASSERT_NE(hop, nullptr);
  int on_stack = 0;
  const struct {
    const char *what;
    const void *pc;
    ld::Residence want;
  } cases[] = {
      {"the program", reinterpret_cast<const void *>(&probe), ld::Residence::resident},
      {"a library it needs", reinterpret_cast<const void *>(&unwind_peer_call), ld::Residence::resident},
      {"the C library (needed through others)", reinterpret_cast<const void *>(&qsort), ld::Residence::resident},
      {"a module loaded at run time", hop, ld::Residence::transient},
      {"the stack", &on_stack, ld::Residence::transient},
  };
  for (const auto &c : cases) EXPECT_EQ(at(c.pc), c.want) << c.what;
  ASSERT_EQ(dlclose(h), 0);
}

}  // namespace
