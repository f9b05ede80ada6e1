// A memstore that cannot be had. This program defines malloc itself, which
// the library's calls to the system allocator reach through the dynamic
// linker; while g_fail_memstore is set, it refuses requests of exactly one
// memstore and passes every other request on.
#include <gtest/gtest.h>
#include <stddef.h>

#include <ovracamera_dbg/camscope.h>

#include "tests/camscope/camscope_test_util.h"
#include "tests/support/support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" void *__interceptor_malloc(size_t size);
#define OVRA_NEXT_MALLOC __interceptor_malloc
#else
extern "C" void *__libc_malloc(size_t size);
#define OVRA_NEXT_MALLOC __libc_malloc
#endif

// Set and read by the test's own thread only. malloc runs before the
// sanitizer runtimes are ready, so it is kept free of their instrumentation
// and reads the flag as a plain volatile word.
namespace {
volatile int g_fail_memstore = 0;
volatile int g_refused = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined)) void *malloc(
    size_t size) {
  if (size == CAMSCOPE_MEMSTORE_SIZE && g_fail_memstore != 0) {
    g_refused = g_refused + 1;
    return nullptr;
  }
  return OVRA_NEXT_MALLOC(size);
}

namespace {

using namespace camscope_test;

TEST(CamscopeNoMemstore, SectionOpensButDropsRecordsAndSaysSo) {
  ovra::test::ScopedDataDir dir;
  const std::string path = dir.file(file_name(CAMSCOPE_SECTION_JPEG));
  ovra::test::Logcat logcat;
  open_gate();

  g_fail_memstore = 1;
  camscope_init(CAMSCOPE_SECTION_JPEG);
  g_fail_memstore = 0;
  ASSERT_EQ(g_refused, 1) << "the library did not ask for a memstore through malloc";

  // The file is opened (and created) all the same.
  EXPECT_EQ(file_size(path), 0);
  camscope_mutex_lock(CAMSCOPE_SECTION_JPEG);
  EXPECT_EQ(camscope_reserve(CAMSCOPE_SECTION_JPEG, 40), 40u);
  const char data[40] = {1};
  camscope_store_data(CAMSCOPE_SECTION_JPEG, data, sizeof data);
  camscope_mutex_unlock(CAMSCOPE_SECTION_JPEG);
  const timeval t = {1, 2};
  camscope_base_log(CAMSCOPE_SECTION_JPEG, 1, 1);
  camscope_sw_base_log(CAMSCOPE_SECTION_JPEG, 1, 1, 1);
  camscope_timing_log(CAMSCOPE_SECTION_JPEG, 1, 1, 1, 1);
  camscope_in_out_timing_log(CAMSCOPE_SECTION_JPEG, 1, 1, 1, t, t, 1);
  // A second init of the open section asks for nothing.
  g_fail_memstore = 1;
  camscope_init(CAMSCOPE_SECTION_JPEG);
  g_fail_memstore = 0;
  EXPECT_EQ(g_refused, 1);
  camscope_destroy(CAMSCOPE_SECTION_JPEG);
  EXPECT_EQ(file_size(path), 0);

  // One message, exactly as documented, and only one.
  int found = 0;
  for (const auto &line : logcat.lines()) {
    if (line.message.find("camscope") == std::string::npos) continue;
    ++found;
    EXPECT_EQ(line.priority, 'E') << line.raw;
    EXPECT_NE(line.message.find("699: camscope_init: Failed to allocate camscope memstorewith size 1048576"),
              std::string::npos)
        << line.raw;
  }
  if (!ovra::test::Logcat::path().empty()) EXPECT_EQ(found, 1);

  // The next open gets a memstore and records again.
  camscope_init(CAMSCOPE_SECTION_JPEG);
  camscope_base_log(CAMSCOPE_SECTION_JPEG, 1, 9);
  camscope_destroy(CAMSCOPE_SECTION_JPEG);
  EXPECT_EQ(ovra::test::read_file(path), std::string("\x09\0\0\0\x08\0\0\0", 8));
  close_gate();
}

}  // namespace
