// The shared library's own capture (ovracamera_stacktrace): the same frames
// as the platform unwinder, and the platform unwinder is not called at all
// unless a frame needs it. This program puts a counting _Unwind_Backtrace in
// front of the platform's (interpose.S): the library's calls reach it
// through the dynamic linker like any host symbol would.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unwind.h>

#include <algorithm>
#include <functional>
#include <string>

#include <ovracamera_dbg/cam_backtrace.h>

#include "backtrace/capture.h"
#include "tests/unwind/frames.h"

// interpose.S: counts, then jumps to the platform's function.
extern "C" {
int unwind_platform_calls;
void *unwind_real_backtrace;
}

__attribute__((constructor(101))) static void find_platform_unwinder() {
  unwind_real_backtrace = dlsym(RTLD_NEXT, "_Unwind_Backtrace");
}

static int platform_calls() { return __atomic_load_n(&unwind_platform_calls, __ATOMIC_SEQ_CST); }

namespace {

constexpr uint64_t kFill = 0x5A5A5A5A5A5A5A5Aull;

struct Result {
  int lib_n = 0;
  uint32_t ref_n = 0;
  int lib_platform_calls = 0;
  uint64_t lib[CAM_BT_MAX_FRAMES + 1];
  uint64_t ref[CAM_BT_MAX_FRAMES + 1];
};

// ovracamera_stacktrace passes over itself and this frame; the reference
// passes over this frame: both begin at this function's caller.
__attribute__((noinline)) void probe(void *arg) {
  auto *r = static_cast<Result *>(arg);
  std::fill(std::begin(r->lib), std::end(r->lib), kFill);
  std::fill(std::begin(r->ref), std::end(r->ref), kFill);
  const int calls = platform_calls();
  r->lib_n = ovracamera_stacktrace(r->lib, CAM_BT_MAX_FRAMES);
  r->lib_platform_calls = platform_calls() - calls;
  r->ref_n = ovra::backtrace::capture_platform(r->ref, CAM_BT_MAX_FRAMES, 1);
  asm volatile("" ::: "memory");
}

std::string describe(const Result &r) {
  std::string out;
  for (int i = 0; i <= CAM_BT_MAX_FRAMES; ++i) {
    Dl_info a{}, b{};
    dladdr(reinterpret_cast<void *>(r.lib[i]), &a);
    dladdr(reinterpret_cast<void *>(r.ref[i]), &b);
    char buf[512];
    snprintf(buf, sizeof buf, "\n  #%02d %#llx %s | %#llx %s", i, static_cast<unsigned long long>(r.lib[i]),
             a.dli_sname ? a.dli_sname : "?", static_cast<unsigned long long>(r.ref[i]), b.dli_sname ? b.dli_sname : "?");
    out += buf;
  }
  return out;
}

TEST(LibraryCapture, SameFramesWithoutPlatformUnwinder) {
  struct Case {
    const char *name;
    std::function<void(Result *)> run;
    bool needs_platform;
  };
  const Case cases[] = {
      {"recursion -O2", [](Result *r) { o2_nofp::recurse(30, probe, r); }, false},
      {"recursion -O0", [](Result *r) { o0_fp::recurse(3, probe, r); }, false},
      {"vla", [](Result *r) { o2_fp::with_vla(300, probe, r); }, false},
      {"alloca -O0", [](Result *r) { o0_nofp::with_alloca(300, probe, r); }, false},
      {"peer library", [](Result *r) { o2_nofp::through_peer(4, probe, r); }, false},
      {"qsort", [](Result *r) { o0_fp::through_qsort(probe, r); }, false},
      {"shallow", [](Result *r) { o2_nofp::leaf(probe, r); }, false},
      {"expression CFA", [](Result *r) { o2_nofp::recurse(1, [](void *a) { unwind_expr_frame(probe, a); }, r); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    c.run(&r);
    ASSERT_GE(r.lib_n, 1);
    EXPECT_EQ(static_cast<uint32_t>(r.lib_n), r.ref_n);
    EXPECT_TRUE(std::equal(std::begin(r.lib), std::end(r.lib), std::begin(r.ref))) << describe(r);
    EXPECT_EQ(r.lib[CAM_BT_MAX_FRAMES], kFill);
    EXPECT_EQ(r.lib_platform_calls, c.needs_platform ? 1 : 0);
  }
}

}  // namespace
