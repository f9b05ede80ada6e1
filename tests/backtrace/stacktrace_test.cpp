#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <ovracamera_dbg/cam_backtrace.h>

// Outside an anonymous namespace and exported (test programs link with
// -rdynamic), so that dladdr names them.
uint64_t g_frames[CAM_BT_MAX_FRAMES];
int g_count;

// capture_here is the capturing function's caller; its call site in
// middle() must be the first stored frame's function.
__attribute__((noinline)) void capture_here() {
  g_count = ovracamera_stacktrace(g_frames, CAM_BT_MAX_FRAMES);
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void middle() {
  capture_here();
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void outer() {
  middle();
  asm volatile("" ::: "memory");
}

namespace {

std::string symbol_of(uint64_t addr) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(addr), &info) == 0 || info.dli_sname == nullptr) return "";
  return info.dli_sname;
}

TEST(StackTrace, FirstFrameIsCallSiteInCallersCaller) {
  outer();
  ASSERT_GE(g_count, 2);
  EXPECT_NE(symbol_of(g_frames[0]).find("middle"), std::string::npos) << symbol_of(g_frames[0]);
  EXPECT_NE(symbol_of(g_frames[1]).find("outer"), std::string::npos) << symbol_of(g_frames[1]);
}

TEST(StackTrace, CountNeverExceedsMax) {
  uint64_t frames[4];
  for (uint64_t max : {1u, 2u, 3u, 4u}) {
    int n = ovracamera_stacktrace(frames, max);
    EXPECT_GE(n, 1);
    EXPECT_LE(static_cast<uint64_t>(n), max);
  }
}

TEST(LibMap, OwnMapsHoldThisFunction) {
  lib_map_t *map = lib_map_create(getpid());
  ASSERT_NE(map, nullptr);
  const uint64_t addr = reinterpret_cast<uint64_t>(&symbol_of);
  bool found = false;
  for (lib_map_t *m = map; m; m = m->next)
    if (m->start <= addr && addr < m->end) found = true;
  EXPECT_TRUE(found);
  lib_map_destroy(map);
  EXPECT_EQ(lib_map_create(-1), nullptr);
  lib_map_destroy(nullptr);
}

}  // namespace

namespace {

// A thread's stack is a few frames deep: fewer slots than asked for, the
// count says how many, and nothing past it is written.
TEST(StackTrace, ShallowStackFillsFewerSlots) {
  struct Result {
    uint64_t frames[CAM_BT_MAX_FRAMES + 2];
    int count;
  } result;
  for (uint64_t &f : result.frames) f = 0xABABABABABABABABull;
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, nullptr,
                [](void *arg) -> void * {
                  auto *r = static_cast<Result *>(arg);
                  r->count = ovracamera_stacktrace(r->frames, CAM_BT_MAX_FRAMES);
                  asm volatile("" ::: "memory");
                  return nullptr;
                },
                &result),
            0);
  pthread_join(t, nullptr);
  EXPECT_GE(result.count, 1);
  EXPECT_LT(result.count, CAM_BT_MAX_FRAMES);
  for (int i = result.count; i < CAM_BT_MAX_FRAMES + 2; ++i)
    EXPECT_EQ(result.frames[i], 0xABABABABABABABABull) << "slot " << i;
}

}  // namespace
