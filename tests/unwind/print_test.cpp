// print_backtrace keeps a sorted index per map and a cache of dladdr
// results; the printed text must stay that of a plain walk of the list with
// one dladdr per frame, call after call, also when maps are replaced and
// modules come and go.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <ovracamera_dbg/cam_backtrace.h>
#include <ovracamera_dbg/cam_debug.h>

#include "tests/support/frame_line.h"
#include "tests/support/support.h"

namespace {

// The lines as the plain algorithm gives them.
std::vector<std::string> expected_lines(const lib_map_t *map, const std::vector<uint64_t> &frames) {
  std::vector<std::string> out;
  for (size_t i = 0; i < frames.size(); ++i)
    out.push_back(ovra::test::plain_frame_line(map, static_cast<int>(i), frames[i]));
  return out;
}

// What print_backtrace logged, the text after the function name.
std::vector<std::string> printed_lines(lib_map_t *map, const std::vector<uint64_t> &frames) {
  ovra::test::Logcat log;
  std::vector<uint64_t> copy = frames;
  print_backtrace(map, copy.data(), static_cast<int>(copy.size()));
  std::vector<std::string> out;
  for (const std::string &m : log.messages()) {
    const std::string key = "print_backtrace: ";
    const size_t at = m.find(key);
    if (at == std::string::npos) continue;
    std::string text = m.substr(at + key.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    out.push_back(text);
  }
  return out;
}

lib_map_t *record(lib_map_t *next, uint64_t start, uint64_t end, const char *path) {
  auto *r = static_cast<lib_map_t *>(calloc(1, sizeof(lib_map_t)));
  r->path = path ? strdup(path) : nullptr;
  r->start = start;
  r->end = end;
  r->next = next;
  return r;
}

__attribute__((noinline)) int grab(uint64_t *frames, int max) {
  const int n = ovracamera_stacktrace(frames, max);
  asm volatile("" ::: "memory");
  return n;
}

class Print : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_INFO];
    g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_INFO] = 1;
    uint64_t f[CAM_BT_MAX_FRAMES];
    const int n = grab(f, CAM_BT_MAX_FRAMES);
    stack_.assign(f, f + n);
  }
  void TearDown() override { g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_INFO] = saved_; }

  // Frames of every kind: captured ones, code of this program and of the C
  // library, addresses no module holds (also above 4 GiB), zero.
  std::vector<uint64_t> mixed_frames() const {
    std::vector<uint64_t> f = stack_;
    f.push_back(reinterpret_cast<uint64_t>(&grab) + 1);
    f.push_back(reinterpret_cast<uint64_t>(&strlen));
    f.push_back(0);
    f.push_back(1);
    f.push_back(0x7ffffffff000ull - 64);
    f.push_back(stack_.empty() ? 0 : stack_[0]);  // a repeat
    return f;
  }

  std::vector<uint64_t> stack_;
  uint32_t saved_ = 0;
};

TEST_F(Print, ProcessMapRepeatedCallsPrintTheSame) {
  lib_map_t *map = lib_map_create(getpid());
  ASSERT_NE(map, nullptr);
  const std::vector<uint64_t> frames = mixed_frames();
  const auto want = expected_lines(map, frames);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(printed_lines(map, frames), want);
  }
  EXPECT_EQ(printed_lines(nullptr, frames), expected_lines(nullptr, frames));
  lib_map_destroy(map);
}

TEST_F(Print, HandBuiltMaps) {
  const uint64_t code = reinterpret_cast<uint64_t>(&grab);
  const std::vector<uint64_t> frames = {code, code + 8, reinterpret_cast<uint64_t>(&strlen), 0};
  struct MapCase {
    const char *name;
    lib_map_t *map;
  };
  MapCase cases[] = {
      // Overlapping ranges: the first record in list order that holds the
      // address is taken, not the one with the nearest start.
      {"overlap, wide first", record(record(nullptr, code - 16, code + 64, "/inner"), code - 4096, code + 4096, "/outer")},
      {"overlap, narrow first", record(record(nullptr, code - 4096, code + 4096, "/outer"), code - 16, code + 64, "/inner")},
      {"null and empty paths", record(record(nullptr, code + 4, code + 4096, nullptr), code - 64, code + 4, "")},
      {"empty range before", record(record(nullptr, code - 64, code + 64, "/real"), code, code, "/empty")},
      {"no match", record(nullptr, 0x1000, 0x2000, "/low")},
  };
  for (MapCase &c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = expected_lines(c.map, frames);
    EXPECT_EQ(printed_lines(c.map, frames), want);
    EXPECT_EQ(printed_lines(c.map, frames), want);
  }
  for (MapCase &c : cases) lib_map_destroy(c.map);
}

// A new map in the memory of a destroyed one, and a head record edited in
// place, are indexed again.
TEST_F(Print, ReplacedAndEditedMaps) {
  const uint64_t code = reinterpret_cast<uint64_t>(&grab);
  const std::vector<uint64_t> frames = {code};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    lib_map_t *map = record(nullptr, code - 32 * (i + 1), code + 32, i % 2 ? "/odd" : "/even");
    EXPECT_EQ(printed_lines(map, frames), expected_lines(map, frames));
    lib_map_destroy(map);
  }
  lib_map_t *map = record(nullptr, code - 100, code + 100, "/before");
  EXPECT_EQ(printed_lines(map, frames), expected_lines(map, frames));
  map->start = code - 50;
  EXPECT_EQ(printed_lines(map, frames), expected_lines(map, frames));
  map->end = code;  // no longer holds it
  EXPECT_EQ(printed_lines(map, frames), expected_lines(map, frames));
  lib_map_destroy(map);
}

// Symbols of an unloaded module are not printed from the cache.
TEST_F(Print, ModuleUnloadedBetweenReports) {
  void *h = dlopen(HOP_A, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  const auto fn = reinterpret_cast<uint64_t>(dlsym(h, "unwind_hop"));
  ASSERT_NE(fn, 0u);
  const std::vector<uint64_t> frames = {fn + 4};
  const auto loaded = expected_lines(nullptr, frames);
  ASSERT_NE(loaded[0].find("unwind_hop"), std::string::npos) << loaded[0];
  EXPECT_EQ(printed_lines(nullptr, frames), loaded);
  ASSERT_EQ(dlclose(h), 0);
  const auto unloaded = expected_lines(nullptr, frames);
  EXPECT_EQ(unloaded[0].find("unwind_hop"), std::string::npos) << "module stayed loaded";
  EXPECT_EQ(printed_lines(nullptr, frames), unloaded);
}

TEST_F(Print, NothingForCountBelowOne) {
  const std::vector<uint64_t> none;
  EXPECT_TRUE(printed_lines(nullptr, none).empty());
  ovra::test::Logcat log;
  uint64_t f[1] = {reinterpret_cast<uint64_t>(&grab)};
  print_backtrace(nullptr, f, -3);
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
