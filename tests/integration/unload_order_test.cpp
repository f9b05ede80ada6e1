// At exit the descriptor tracer reports first, then the memory tracer, and
// only then is the log file's pending write-back text written: both reports
// must reach the file, in that order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_fdleak.h>
#include <ovracamera_dbg/cam_memleak.h>

#include "tests/support/support.h"

using namespace ovra::test;

extern "C" __attribute__((noinline)) void *unload_order_leak_block() {
  void *block = malloc(300);
  asm volatile("" ::: "memory");  // not a tail call: this frame stays
  return block;
}

// The leaked block's first frame is the call site in here, the caller of
// the function that called malloc; exported so that dladdr names it.
extern "C" __attribute__((noinline)) void *unload_order_leak() {
  void *block = unload_order_leak_block();
  asm volatile("" ::: "memory");
  return block;
}

OVRA_SCENARIO(leak_and_exit) {
  cam_debug_open();
  enable_memleak_trace();
  mct_degug_enable_fdleak_trace();
  void *block = unload_order_leak();
  int fd = open("/dev/null", O_RDONLY);
  if (block == nullptr || fd < 0) return 2;
  printf("block %p fd %d\n", block, fd);
  fflush(stdout);
  return 0;  // normal exit: the destructors run
}

TEST(UnloadOrder, BothReportsReachTheLogFileInOrder) {
  ScopedDataDir dir;
  write_file(dir.file("props.txt"),
             "persist.vendor.camera.memleak.enable=1\n"
             "persist.vendor.camera.global.debug=3\n"
             "persist.vendor.camera.debug.logfile=1\n"
             "persist.vendor.camera.debug.buffersize=65536\n");
  ChildResult r = run_scenario("leak_and_exit", {{"OVRACAMERA_PROPERTIES", dir.file("props.txt")}});
  ASSERT_TRUE(r.exited) << r.output;
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string log = read_file(dir.file("cam_dbg_log.txt_" + std::to_string(r.pid)));
  const size_t fd_deinit = log.find("fdleak lib deinit.");
  const size_t leaked_fd = log.find("leaked fd ");
  const size_t mem_deinit = log.find("memleak lib deinit.");
  const size_t report = log.find("ALLOCATED MEMORY AT");
  ASSERT_NE(fd_deinit, std::string::npos) << log;
  ASSERT_NE(leaked_fd, std::string::npos) << log;
  ASSERT_NE(mem_deinit, std::string::npos) << log;
  ASSERT_NE(report, std::string::npos) << log;
  EXPECT_LT(fd_deinit, leaked_fd);
  EXPECT_LT(leaked_fd, mem_deinit);
  EXPECT_LT(mem_deinit, report);
  EXPECT_NE(log.find("#00  pc ", report), std::string::npos) << log;
  EXPECT_NE(log.find("unload_order_leak ", report), std::string::npos) << log;
}
