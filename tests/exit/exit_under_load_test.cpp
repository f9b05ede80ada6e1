// A process that ends while 16 threads allocate, free, open, close and log
// through the library: it ends promptly, the leak reports are printed once,
// and no thread crashes in the library after its destructors ran.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_fdleak.h>
#include <ovracamera_dbg/cam_memleak.h>
#include <ovracamera_dbg/camscope.h>

#include "tests/support/support.h"

namespace {

constexpr int kThreads = 16;
constexpr long kWarmUp = 200;  // iterations every thread makes before the exit
// Runs of each way to end; fewer under ThreadSanitizer, where a run takes
// a few seconds.
#if defined(__SANITIZE_THREAD__)
constexpr int kRuns = 8;
#else
constexpr int kRuns = 20;
#endif

std::atomic<bool> g_go{false};
std::atomic<long> g_iterations[kThreads];
std::atomic<bool> g_destructed{false};  // the library's destructors have run

// A call into the library that no longer works after its destructors ran.
[[noreturn]] void broken(const char *what) {
  fprintf(stderr, "after the destructors: %s\n", what);
  _exit(5);
}

constexpr uint32_t kTimingId = 7;

struct Record {
  uint32_t id;
  uint32_t size;
  uint32_t thread;
  uint32_t seq;
};

// One thread of the host: everything it makes it also releases, so that
// what the reports list is what the main thread leaked on purpose.
void *worker(void *arg) {
  const int t = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  while (!g_go.load(std::memory_order_acquire)) {
  }
  for (uint32_t seq = 0;; ++seq) {
    const bool after = g_destructed.load(std::memory_order_acquire);
    void *a = malloc(64 + (seq % 7) * 40);
    void *b = calloc(3, 50);
    a = realloc(a, 300);
    if (a == nullptr || b == nullptr) broken("an allocation failed");
    memset(a, t, 300);
    int fds[2] = {-1, -1};
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (pipe(fds) == 0) {
      if (write(fds[1], "x", 1) != 1) broken("a pipe does not work");
      close(fds[0]);
      close(fds[1]);
    } else if (after) {
      broken("pipe failed");
    }
    if (fd >= 0)
      close(fd);
    else if (after)
      broken("open failed");
    free(b);
    free(a);
    const Record rec = {1000u + static_cast<uint32_t>(t), sizeof(Record), static_cast<uint32_t>(t), seq};
    camscope_mutex_lock(CAMSCOPE_SECTION_HAL);
    if (camscope_reserve(CAMSCOPE_SECTION_HAL, sizeof rec) == sizeof rec)
      camscope_store_data(CAMSCOPE_SECTION_HAL, &rec, sizeof rec);
    camscope_mutex_unlock(CAMSCOPE_SECTION_HAL);
    camscope_timing_log(CAMSCOPE_SECTION_JPEG, 1, kTimingId, static_cast<uint32_t>(t), seq);
    cam_debug_log(CAM_LOG_HAL, CAM_LVL_ERROR, "worker", __LINE__, "thread %d at %u", t, seq);
    g_iterations[t].fetch_add(1, std::memory_order_release);
  }
  return nullptr;
}

void wait_for_warm_up() {
  for (int t = 0; t < kThreads; ++t)
    while (g_iterations[t].load(std::memory_order_acquire) < kWarmUp) sched_yield();
}

// Finds the library's destructor array. (Called under the loader's lock:
// the destructors themselves run after it is released, as at exit.)
struct FiniArray {
  void (**fns)() = nullptr;
  size_t count = 0;
};
int find_destructors(dl_phdr_info *info, size_t, void *out) {
  if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "libovracamera_dbg.so") == nullptr) return 0;
  const ElfW(Dyn) *dyn = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
      dyn = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  uintptr_t array = 0;
  size_t bytes = 0;
  for (; dyn != nullptr && dyn->d_tag != DT_NULL; ++dyn) {
    if (dyn->d_tag == DT_FINI_ARRAY) array = dyn->d_un.d_ptr;
    if (dyn->d_tag == DT_FINI_ARRAYSZ) bytes = dyn->d_un.d_val;
  }
  if (array != 0 && array < info->dlpi_addr) array += info->dlpi_addr;
  *static_cast<FiniArray *>(out) = {reinterpret_cast<void (**)()>(array), bytes / sizeof(void *)};
  return 1;
}

// Runs the library's destructors the way the dynamic loader does at exit:
// the entries of its destructor array from the last to the first.
void run_library_destructors() {
  FiniArray fini;
  dl_iterate_phdr(find_destructors, &fini);
  if (fini.count == 0) broken("the library has no destructors");
  for (size_t i = fini.count; i-- > 0;) fini.fns[i]();
}

void *exiting_thread(void *) {
  wait_for_warm_up();
  exit(0);
}

// Sets up the host, leaks one block and one descriptor, starts the
// workers, and ends the process the way OVRA_EXIT_HOW says:
//   main        exit(0) from the main thread
//   thread      exit(0) from a thread of its own while main waits on it
//   destroy     camscope_destroy and cam_debug_close first, then exit(0)
//   destructors the library's destructors, run by hand on the main thread
//               while the workers go on, then _exit(0) once every worker
//               made kWarmUp more rounds through the library
OVRA_SCENARIO(exit_under_load) {
  const std::string how = getenv("OVRA_EXIT_HOW") ? getenv("OVRA_EXIT_HOW") : "main";
  cam_debug_open();
  camscope_init(CAMSCOPE_SECTION_HAL);
  camscope_init(CAMSCOPE_SECTION_JPEG);
  kpi_camscope_flags = 1;
  kpi_camscope_frame_count = 1;
  mct_degug_enable_fdleak_trace();
  enable_memleak_trace();

  void *leaked = malloc(4000);
  const int leaked_fd = open("/dev/null", O_RDONLY);
  printf("leaked block %p fd %d\n", leaked, leaked_fd);
  fflush(stdout);

  pthread_t threads[kThreads];
  for (int t = 0; t < kThreads; ++t)
    pthread_create(&threads[t], nullptr, worker, reinterpret_cast<void *>(static_cast<intptr_t>(t)));
  g_go.store(true, std::memory_order_release);

  if (how == "thread") {
    pthread_t ender;
    pthread_create(&ender, nullptr, exiting_thread, nullptr);
    pthread_join(ender, nullptr);
    return 3;  // never reached: the process ends inside the join
  }
  wait_for_warm_up();
  if (how == "destructors") {
    // The destructors run while the workers go on; then every worker makes
    // more rounds through the library, whose calls must all still work.
    run_library_destructors();
    g_destructed.store(true, std::memory_order_release);
    long after[kThreads];
    for (int t = 0; t < kThreads; ++t) after[t] = g_iterations[t].load();
    for (int t = 0; t < kThreads; ++t)
      while (g_iterations[t].load(std::memory_order_acquire) < after[t] + kWarmUp) sched_yield();
    fflush(stdout);
    _exit(0);  // the destructors have run already
  }
  if (how == "destroy") {
    camscope_destroy(CAMSCOPE_SECTION_HAL);
    camscope_destroy(CAMSCOPE_SECTION_JPEG);
    cam_debug_close();
    // The workers go on storing and logging into the closed section and
    // the closed log for a while.
    long before = g_iterations[0].load();
    while (g_iterations[0].load() < before + kWarmUp) sched_yield();
  }
  exit(0);
}

int count_of(const std::vector<std::string> &messages, const std::string &text) {
  int n = 0;
  for (const auto &m : messages) n += m.find(text) != std::string::npos;
  return n;
}

int count_ending(const std::vector<std::string> &messages, const std::string &text) {
  int n = 0;
  for (const auto &m : messages) n += m.size() >= text.size() && m.compare(m.size() - text.size(), text.size(), text) == 0;
  return n;
}

void ends_promptly_with_one_report(const ovra::test::Env &extra) {
  for (const char *how : {"main", "thread", "destroy", "destructors"}) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(std::string(how) + " run " + std::to_string(run));
      ovra::test::ScopedDataDir dir;
      const std::string props = dir.file("properties.txt");
      ovra::test::write_file(props,
                             "persist.vendor.camera.memleak.enable=1\n"
                             "persist.vendor.camera.memleak.min=32\n"
                             "persist.vendor.camera.debug.logfile=1\n"
                             "persist.vendor.camera.debug.buffersize=8192\n");
      // The Android log of this child alone: other test programs' children
      // that end while they log may cut a line short in a shared one.
      const std::string logcat_file = dir.file("logcat.txt");
      ovra::test::Logcat logcat(logcat_file);
      ovra::test::Env env = {{"OVRACAMERA_PROPERTIES", props},
                             {"OVRACAMERA_LOGCAT", logcat_file},
                             {"OVRA_EXIT_HOW", how},
                             // The workers' blocks in flight at the exit are not leaks of the
                             // library; the leak checker would only report those.
                             {"ASAN_OPTIONS", "detect_leaks=0:halt_on_error=1"}};
      env.insert(env.end(), extra.begin(), extra.end());
      const auto child = ovra::test::run_scenario("exit_under_load", env, 60);
      ASSERT_FALSE(child.timed_out) << child.output;
      ASSERT_TRUE(child.exited && child.exit_code == 0)
          << "signal " << child.signal << " exit " << child.exit_code << "\n" << child.output;

      void *leaked = nullptr;
      int leaked_fd = -1;
      ASSERT_EQ(sscanf(child.output.c_str(), "leaked block %p fd %d", &leaked, &leaked_fd), 2) << child.output;
      char block[64];
      snprintf(block, sizeof block, "ALLOCATED MEMORY AT %p ", leaked);
      const auto messages = logcat.messages(child.pid);
      EXPECT_EQ(count_of(messages, "memleak lib deinit."), 1);
      EXPECT_EQ(count_of(messages, " bytes non freed memory."), 1);
      EXPECT_EQ(count_of(messages, block), 1) << block;
      EXPECT_EQ(count_ending(messages, ": leaked fd " + std::to_string(leaked_fd)), 1);
      // The log file takes the report once too, through the write-back
      // buffer that the last destructor writes out; after cam_debug_close
      // it takes none.
      const std::string log = ovra::test::read_file(dir.file("cam_dbg_log.txt_" + std::to_string(child.pid)));
      size_t in_file = 0;
      for (size_t at = log.find("memleak lib deinit."); at != std::string::npos;
           at = log.find("memleak lib deinit.", at + 1))
        ++in_file;
      EXPECT_EQ(in_file, std::string(how) == "destroy" ? 0u : 1u);
      EXPECT_EQ(log.find(block) == std::string::npos, std::string(how) == "destroy");

      // Whatever reached the section file is whole records.
      const std::string bin = ovra::test::read_file(dir.file("camscope_hal.bin"));
      EXPECT_EQ(bin.size() % sizeof(Record), 0u);
      for (size_t at = 0; at + sizeof(Record) <= bin.size(); at += sizeof(Record)) {
        Record r;
        memcpy(&r, bin.data() + at, sizeof r);
        ASSERT_TRUE(r.size == sizeof(Record) && r.id == 1000 + r.thread && r.thread < kThreads) << "at " << at;
      }
      // The logger's timing records too.
      const std::string jpeg = ovra::test::read_file(dir.file("camscope_jpeg.bin"));
      EXPECT_EQ(jpeg.size() % sizeof(camscope_timing_t), 0u);
      for (size_t at = 0; at + sizeof(camscope_timing_t) <= jpeg.size(); at += sizeof(camscope_timing_t)) {
        camscope_timing_t r;
        memcpy(&r, jpeg.data() + at, sizeof r);
        ASSERT_TRUE(r.id == kTimingId && r.size == sizeof(camscope_timing_t) && r.event < kThreads)
            << "at " << at;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(ExitUnderLoad, EndsPromptlyWithOneReportAndNoCrash) { ends_promptly_with_one_report({}); }

// The same host started with the preload as well, which traces the C
// library's own allocations and descriptors beside the host's.
TEST(ExitUnderLoad, EndsPromptlyWithOneReportAndNoCrashWithThePreload) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime must be the first library of the process, before any preload";
#endif
  ends_promptly_with_one_report(ovra::test::preload_env(OVRA_PRELOAD_LIBRARY));
}

}  // namespace
