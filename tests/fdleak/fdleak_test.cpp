// The descriptor-leak tracer seen from a host linked with
//   --wrap=open,--wrap=pipe,--wrap=socket,--wrap=mmap,--wrap=close
// (and the alias names): this program's calls to those functions land in
// the library's wrappers, __real_* reach the platform directly.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_fdleak.h>

#include "tests/fdleak/records.h"
#include "tests/support/support.h"

// Makes wrapped calls with tracing switched on or off, then compares the tracer's records and log
// lines with what those calls are expected to leave. mct_degug_enable_fdleak_trace starts a round,
// mct_degug_dump_fdleak_trace ends it with a report, and the list comes back as Record values from
// fdtest::dump_records or from parsed log lines. The switch, the list and g_cam_log belong to the
// whole process, so the fixture resets the first two and CellGuard restores the cells it sets.
// Checks that free descriptor 0, fill the descriptor table or watch the unload run as scenarios in
// separate processes.
extern "C" int __real_open(const char *path, int flags, ...);
extern "C" int __real_close(int fd);

// Host call sites. Exported (the test program links with -rdynamic) so
// that dladdr names them; noipa keeps each a function of its own with the
// wrapped call inside it, and the asm keeps that call out of tail position.
extern "C" {

// The mode goes along whatever the flags are; open uses it only when O_CREAT or O_TMPFILE is set.
// Tests look for this function's name as the second symbol of a record, after __wrap_open.
__attribute__((noipa)) int site_open(const char *path, int flags, int mode) {
  int fd = open(path, flags, mode);
  asm volatile("" : "+r"(fd));
  return fd;
}

// Same body as site_open under a second exported name, so that two records for one reused
// descriptor number can be told apart by their second frame.
__attribute__((noipa)) int site_open_again(const char *path, int flags, int mode) {
  int fd = open(path, flags, mode);
  asm volatile("" : "+r"(fd));
  return fd;
}

// One successful call leaves two records, and both stacks begin with this function's name.
__attribute__((noipa)) int site_pipe(int *fds) {
  int r = pipe(fds);
  asm volatile("" : "+r"(r));
  return r;
}

__attribute__((noipa)) int site_socket() {
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  asm volatile("" : "+r"(fd));
  return fd;
}

// Returns MAP_FAILED, not null, on failure, so callers must compare with that before they read or
// unmap.
__attribute__((noipa)) void *site_mmap(int fd, size_t length, int flags) {
  void *p = mmap(nullptr, length, PROT_READ, flags, fd, 0);
  asm volatile("" : "+r"(p));
  return p;
}

// Calls the tracking variant by its own name instead of the wrapper, so its two records appear
// even while tracing is off.
__attribute__((noipa)) int site_direct_pipe(int *fds) {
  int r = __pipe(fds);
  asm volatile("" : "+r"(r));
  return r;
}

}  // extern "C"

namespace {

using fdtest::Record;
using ovra::test::Logcat;

// An unset or empty TMPDIR falls back to /tmp. The process id keeps parallel runs apart, while the
// same tag gives the same path throughout one process, for example /tmp/ovra-fdleak-file-4242 in
// process 4242.
std::string temp_file(const std::string &tag) {
  std::string path = (getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  path += "/ovra-fdleak-" + tag + "-" + std::to_string(getpid());
  return path;
}

// Messages of the tracer's own functions among msgs.
// The tracer's own lines, without the module history the library prints
// after a report.
std::vector<std::string> tracer_lines(const std::vector<std::string> &msgs) {
  std::vector<std::string> out;
  for (const auto &m : msgs)
    if (m.find("fdleak_dump_list: module ") != std::string::npos) continue;
    else if (m.find("mct_degug_dump_fdleak_trace: ") != std::string::npos ||
        m.find("fdleak_dump_list: ") != std::string::npos || m.find("print_backtrace: ") != std::string::npos ||
        m.find(" finish: fdleak") != std::string::npos)
      out.push_back(m);
  return out;
}

// Sets one cell of the global row for the life of the object.
class CellGuard {
 public:
  // The initialiser list runs before the body, so saved_ takes the old value before the new one is
  // stored. Guards for different cells may be nested freely; they restore in reverse order.
  CellGuard(cam_log_level_t level, uint32_t value) : level_(level), saved_(g_cam_log[CAM_LOG_GLOBAL][level]) {
    __atomic_store_n(&g_cam_log[CAM_LOG_GLOBAL][level], value, __ATOMIC_RELAXED);
  }
  ~CellGuard() { __atomic_store_n(&g_cam_log[CAM_LOG_GLOBAL][level_], saved_, __ATOMIC_RELAXED); }

 private:
  cam_log_level_t level_;
  uint32_t saved_;
};

// Each test starts with tracing off and an empty list, and closes what it
// kept open through the platform, so nothing carries over.
class FdTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Descriptor 0 is never recorded; keep it taken so the tests' own
    // descriptors are all recordable.
    if (fcntl(0, F_GETFD) < 0) __real_open("/dev/null", O_RDONLY);
    // Switching off comes before clearing because a report leaves its records in the list; the
    // clear then empties it for the test.
    mct_degug_dump_fdleak_trace();
    fdtest::clear_records();
    file_ = temp_file("file");
    // Created through the platform so that preparing the file leaves no record. The ten bytes
    // written below are what the mapping cases map and compare.
    int fd = __real_open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    __real_close(fd);
  }
  // Also runs after a failed ASSERT in the test body, so descriptors handed to keep_fd are closed
  // on that path too. The platform close takes no records out, hence the separate clear.
  void TearDown() override {
    mct_degug_dump_fdleak_trace();
    for (int fd : keep_) __real_close(fd);
    fdtest::clear_records();
    unlink(file_.c_str());
  }

 public:
  // Closes fd through the platform at the end of the test.
  int keep_fd(int fd) {
    // Negative results pass through unkept, so a call can be wrapped in keep_fd before its result
    // is checked. A test that closes a kept descriptor itself must also take it out of keep_, or
    // TearDown would close the number again, perhaps after it was reused.
    if (fd >= 0) keep_.push_back(fd);
    return fd;
  }

 protected:
  std::string file_;
  std::vector<int> keep_;
};

// ---- records per call ----------------------------------------------------------------

struct CallCase {
  const char *name;
  // Makes the call; returns the records it must leave, newest first.
  std::function<std::vector<int>(FdTrace &, const std::string &file)> call;
};

// The table runs twice: with tracing off every case must leave an empty list, with tracing on the
// list must match in content and in order.
TEST_F(FdTrace, EachCallRecordsWhatItCreates) {
  const std::vector<CallCase> cases = {
      {"open of a file",
       [](FdTrace &t, const std::string &file) {
         const int fd = t.keep_fd(open(file.c_str(), O_RDONLY));
         EXPECT_GE(fd, 1);
         return std::vector<int>{fd};
       }},
      {"failed open",
       [](FdTrace &, const std::string &) {
         // A call that yields no descriptor leaves no record, and the caller still sees the
         // platform's errno after the tracer has run.
         EXPECT_EQ(open("/nonexistent-dir/x", O_RDONLY), -1);
         EXPECT_EQ(errno, ENOENT);
         return std::vector<int>{};
       }},
      {"socket",
       [](FdTrace &t, const std::string &) {
         const int fd = t.keep_fd(socket(AF_UNIX, SOCK_DGRAM, 0));
         EXPECT_GE(fd, 1);
         return std::vector<int>{fd};
       }},
      {"failed socket",
       [](FdTrace &, const std::string &) {
         EXPECT_EQ(socket(-1, SOCK_DGRAM, 0), -1);
         EXPECT_EQ(errno, EAFNOSUPPORT);
         return std::vector<int>{};
       }},
      {"pipe: write end newest",
       [](FdTrace &t, const std::string &) {
         // Start values that pipe never hands out. If the wrapper failed to fill the array,
         // keep_fd would skip them and the comparison would show -7.
         int p[2] = {-7, -7};
         EXPECT_EQ(pipe(p), 0);
         t.keep_fd(p[0]);
         t.keep_fd(p[1]);
         // The read end is recorded first and the write end second; since the list runs newest
         // first, p[1] leads.
         return std::vector<int>{p[1], p[0]};
       }},
      {"anonymous mapping",
       [](FdTrace &, const std::string &) {
         // An anonymous mapping passes -1 as its descriptor, so there is nothing to record.
         void *m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         EXPECT_NE(m, MAP_FAILED);
         if (m != MAP_FAILED) munmap(m, 4096);
         return std::vector<int>{};
       }},
      {"mapping of a file",
       [](FdTrace &t, const std::string &file) {
         // Opened through the platform so that the one record expected can only come from mmap.
         // The munmap below does not take that record away.
         const int fd = t.keep_fd(__real_open(file.c_str(), O_RDONLY));
         void *m = mmap(nullptr, 10, PROT_READ, MAP_PRIVATE, fd, 0);
         EXPECT_NE(m, MAP_FAILED);
         if (m != MAP_FAILED) {
           EXPECT_EQ(memcmp(m, "0123456789", 10), 0);
           munmap(m, 10);
         }
         return std::vector<int>{fd};
       }},
      {"failed mapping of an open descriptor",
       [](FdTrace &t, const std::string &file) {
         const int fd = t.keep_fd(__real_open(file.c_str(), O_RDONLY));
         // A zero length makes the platform refuse with EINVAL, yet the record stays: the mapping
         // wrapper records the descriptor it was given, whatever the outcome.
         EXPECT_EQ(mmap(nullptr, 0, PROT_READ, MAP_PRIVATE, fd, 0), MAP_FAILED);
         EXPECT_EQ(errno, EINVAL);
         return std::vector<int>{fd};
       }},
      {"calls beyond the base set: not wrapped here, not tracked",
       [](FdTrace &, const std::string &file) {
         FILE *f = fopen(file.c_str(), "r");
         EXPECT_NE(f, nullptr);
         const int d = dup(fileno(f));
         EXPECT_GE(d, 1);
         const int at = openat(AT_FDCWD, file.c_str(), O_RDONLY);
         EXPECT_GE(at, 1);
         fclose(f);
         __real_close(d);
         __real_close(at);
         return std::vector<int>{};
       }},
      {"failed mapping of a closed number",
       [](FdTrace &, const std::string &) {
         // Relies on number 1000 not being open in the test process. The number is recorded
         // although nothing was created, the same rule as for the failed mapping above.
         EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, 1000, 0), MAP_FAILED);
         EXPECT_EQ(errno, EBADF);
         return std::vector<int>{1000};
       }},
  };
  for (bool tracing : {false, true}) {
    for (const CallCase &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tracing ? ", tracing on" : ", tracing off"));
      // Needed in each round, because the switch-off at the end of the previous case has turned
      // tracing off again.
      if (tracing) mct_degug_enable_fdleak_trace();
      // A failure left in errno by an earlier call must not be taken for
      // a full descriptor table: a successful call goes on normally.
      errno = EMFILE;
      const std::vector<int> expected = c.call(*this, file_);
      mct_degug_dump_fdleak_trace();
      EXPECT_EQ(fdtest::fds_of(fdtest::dump_records()), tracing ? expected : std::vector<int>{});
      // Kept descriptors stay open until TearDown, so without this their records would show up in
      // the next case's list.
      fdtest::clear_records();
    }
  }
}

// ---- frames ------------------------------------------------------------------------------

struct FrameCase {
  const char *name;
  std::function<void(FdTrace &, const std::string &)> call;
  std::vector<std::vector<std::string>> leading;  // first symbols of each record, newest first
};

// Only the leading symbols are compared, since the deeper frames belong to the test framework. The
// wrappers for pipe, socket and mmap jump without a frame, so the host function comes first there,
// while open's wrapper shows up ahead of it.
TEST_F(FdTrace, RecordedStacksStartAtTheHostCallSite) {
  const std::vector<FrameCase> cases = {
      {"pipe",
       [](FdTrace &t, const std::string &) {
         int p[2];
         // A failed ASSERT in a lambda leaves only the lambda. The loop then goes on to its record
         // count, which fails the test if the records are missing.
         ASSERT_EQ(site_pipe(p), 0);
         t.keep_fd(p[0]);
         t.keep_fd(p[1]);
       },
       {{"site_pipe"}, {"site_pipe"}}},
      {"socket", [](FdTrace &t, const std::string &) { ASSERT_GE(t.keep_fd(site_socket()), 1); }, {{"site_socket"}}},
      {"mmap",
       [](FdTrace &t, const std::string &file) {
         const int fd = t.keep_fd(__real_open(file.c_str(), O_RDONLY));
         void *m = site_mmap(fd, 10, MAP_PRIVATE);
         ASSERT_NE(m, MAP_FAILED);
         munmap(m, 10);
       },
       {{"site_mmap"}}},
      {"open: its wrapper, then the host",
       [](FdTrace &t, const std::string &file) { ASSERT_GE(t.keep_fd(site_open(file.c_str(), O_RDONLY, 0)), 1); },
       {{"__wrap_open", "site_open"}}},
      {"tracking variant called directly",
       [](FdTrace &t, const std::string &) {
         // Undoes the enable made by the loop, so the two records can only come from calling
         // __pipe directly.
         mct_degug_dump_fdleak_trace();  // the variant tracks whatever the slots hold
         int p[2];
         ASSERT_EQ(site_direct_pipe(p), 0);
         t.keep_fd(p[0]);
         t.keep_fd(p[1]);
       },
       {{"site_direct_pipe"}, {"site_direct_pipe"}}},
  };
  for (const FrameCase &c : cases) {
    SCOPED_TRACE(c.name);
    mct_degug_enable_fdleak_trace();
    c.call(*this, file_);
    mct_degug_dump_fdleak_trace();
    const std::vector<Record> records = fdtest::dump_records();
    // Must hold before the loop below indexes c.leading with a record's position; on a mismatch
    // the test ends here.
    ASSERT_EQ(records.size(), c.leading.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const auto &want = c.leading[i];
      // Keeps begin() + want.size() within the symbols when a stack came back shorter than
      // expected.
      ASSERT_GE(records[i].symbols.size(), want.size());
      EXPECT_EQ(std::vector<std::string>(records[i].symbols.begin(), records[i].symbols.begin() + want.size()), want);
    }
    fdtest::clear_records();
  }
}

// The wrappers of pipe, socket, mmap and close must be bare jumps through
// their slots at every optimisation level: no frame, no stack adjustment.
// Read from the library's own code.
TEST(FdWrappers, FramelessWrappersAreOneLoadAndJump) {
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so the bytes examined are
  // those this process runs. It still adds a reference, which the dlclose at the end gives back.
  void *lib = dlopen("libovracamera_dbg.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char *name : {"__wrap_pipe", "__wrap_socket", "__wrap_mmap", "__wrap_mmap64", "__wrap_close"}) {
    SCOPED_TRACE(name);
    // Looked up through the library's handle, so the address is that of the library's own
    // definition and not of a linkage stub in the test program.
    const auto *code = static_cast<const uint8_t *>(dlsym(lib, name));
    ASSERT_NE(code, nullptr);
#if defined(__x86_64__)
    // The landing mark is optional and four bytes long; stepping over it makes code[0] the first
    // byte of the jump in both kinds of build.
    if (code[0] == 0xf3 && code[1] == 0x0f && code[2] == 0x1e && code[3] == 0xfa) code += 4;  // endbr64
    // ff 25 loads the target from memory and jumps in one instruction. A pushed register or a
    // stack adjustment ahead of it would change these first two bytes.
    EXPECT_EQ(code[0], 0xff);                                                               // jmp *disp32(%rip)
    EXPECT_EQ(code[1], 0x25);
#elif defined(__aarch64__)
    uint32_t insn[4];
    // Four words are enough: with the landing mark i is 1 and the last word read is insn[3],
    // without it insn[2].
    memcpy(insn, code, sizeof insn);
    int i = insn[0] == 0xd503245fu ? 1 : 0;                // bti c
    // The mask drops the page offset, which depends on where the slot ends up, and keeps the
    // opcode and the destination register.
    EXPECT_EQ(insn[i] & 0x9f00001fu, 0x90000010u);         // adrp x16, slot
    // Here the masked-out bits are the 12-bit offset within the page; both registers must still be
    // x16.
    EXPECT_EQ(insn[i + 1] & 0xffc003ffu, 0xf9400210u);     // ldr x16, [x16, #:lo12:slot]
    EXPECT_EQ(insn[i + 2], 0xd61f0200u);                   // br x16
#else
    GTEST_SKIP() << "no check for this architecture";
#endif
  }
  dlclose(lib);
}

// ---- removal -------------------------------------------------------------------------------

TEST_F(FdTrace, OpenThenMmapThenCloseLeavesTheOpen) {
  // Open and mmap each add a record for the same number. The single close takes the newer one,
  // from mmap, so the record that remains must carry site_open as its second frame.
  mct_degug_enable_fdleak_trace();
  const int fd = keep_fd(site_open(file_.c_str(), O_RDONLY, 0));
  ASSERT_GE(fd, 1);
  void *m = site_mmap(fd, 10, MAP_PRIVATE);
  ASSERT_NE(m, MAP_FAILED);
  munmap(m, 10);
  ASSERT_EQ(close(fd), 0);
  // The descriptor is already closed, and leaving it here would have TearDown close the number a
  // second time.
  keep_.clear();
  mct_degug_dump_fdleak_trace();
  const std::vector<Record> records = fdtest::dump_records();
  ASSERT_EQ(fdtest::fds_of(records), std::vector<int>{fd});
  ASSERT_GE(records[0].symbols.size(), 2u);
  EXPECT_EQ(records[0].symbols[1], "site_open");
}

// Builds a list with two records for one number on top of two unrelated pipe records, then takes
// it apart step by step.
TEST_F(FdTrace, ClosesRemoveNewestRecordOfTheirNumberFirst) {
  int p[2];
  mct_degug_enable_fdleak_trace();
  ASSERT_EQ(site_pipe(p), 0);  // unrelated records that must survive
  keep_fd(p[0]);
  keep_fd(p[1]);
  const int first = site_open(file_.c_str(), O_RDONLY, 0);
  ASSERT_GE(first, 1);
  __real_close(first);  // a close the tracker does not see
  // The platform hands out the lowest free number, so the one just released comes back. The record
  // of the first open is still listed, because its close bypassed the tracer.
  const int second = site_open_again(file_.c_str(), O_RDONLY, 0);
  ASSERT_EQ(second, first) << "the number is expected to be reused";

  struct Step {
    const char *name;
    std::function<void()> act;
    std::vector<int> fds;
    const char *site;  // second frame of the record for `first`, if any
  };
  // The steps share one list and depend on their order. With the pipe at 4 and 5 and the file at
  // 6, the list goes from {6, 6, 5, 4} to {6, 5, 4} after the first close and to {5, 4} after the
  // second.
  const std::vector<Step> steps = {
      {"two records for one number", [] {}, {second, first, p[1], p[0]}, "site_open_again"},
      {"delete_node of a number with no record",
       [] {
         // delete_node is called with the list's mutex held by the caller, as at its other direct
         // calls here.
         pthread_mutex_lock(&mct_debug_fdleak_mut);
         delete_node(999);
         pthread_mutex_unlock(&mct_debug_fdleak_mut);
       },
       {second, first, p[1], p[0]},
       "site_open_again"},
      {"close of a number never seen",
       [] {
         errno = 0;
         // A close that finds no record still reaches the platform and returns its error; the four
         // listed records are untouched.
         EXPECT_EQ(close(998), -1);
         EXPECT_EQ(errno, EBADF);
       },
       {second, first, p[1], p[0]},
       "site_open_again"},
      {"first close removes the newer", [&] { EXPECT_EQ(close(second), 0); }, {first, p[1], p[0]}, "site_open"},
      {"second close removes the older; the platform's failure comes back",
       [&] {
         errno = 0;
         // The number was closed by the step before, so the platform refuses it, but the older
         // record is removed all the same: removal does not wait for the close to succeed.
         EXPECT_EQ(close(first), -1);
         EXPECT_EQ(errno, EBADF);
       },
       {p[1], p[0]},
       nullptr},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    // Reading the list through a report leaves it as it was.
    const std::vector<Record> records = fdtest::dump_records();
    EXPECT_EQ(fdtest::fds_of(records), s.fds);
    // In the last step the newest record is the pipe's, which has no second frame worth naming, so
    // the frame check is skipped.
    if (s.site != nullptr) {
      ASSERT_FALSE(records.empty());
      ASSERT_GE(records[0].symbols.size(), 2u);
      EXPECT_EQ(records[0].symbols[1], s.site);
    }
  }
}

// ---- flags and mode -----------------------------------------------------------------------

TEST_F(FdTrace, FlagsAndModeReachThePlatformOpen) {
  const std::string dir = temp_file("dir");
  const std::string link = temp_file("link");
  const std::string fresh = temp_file("fresh");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(symlink(file_.c_str(), link.c_str()), 0);
  // With the umask cleared, the permission bits on disk equal the mode passed in: 0640 must come
  // back as 0640. The umask belongs to the process, so the old one is put back at the end.
  const mode_t old_umask = umask(0);

  enum Target { kFile, kFresh, kLink, kDir };
  struct FlagCase {
    const char *name;
    Target target;
    int flags;
    int mode;          // passed as the third argument in every case
    int error;         // expected errno, 0 for success
    // A mask is needed because F_GETFL does not return creation flags such as O_CREAT and may show
    // bits the caller never passed.
    int getfl_bits;    // bits that F_GETFL must show as in flags
    int access_mode;   // expected st_mode & 0777, -1 not checked
    bool cloexec;
  };
  const FlagCase cases[] = {
      {"O_CREAT takes the mode", kFresh, O_WRONLY | O_CREAT | O_EXCL, 0640, 0, O_ACCMODE, 0640, false},
      {"O_CREAT|O_EXCL on an existing file", kFile, O_WRONLY | O_CREAT | O_EXCL, 0600, EEXIST, 0, -1, false},
      {"no O_CREAT, extra argument ignored", kFile, O_RDONLY, 0777, 0, O_ACCMODE, 0644, false},
      {"append and non-blocking", kFile, O_WRONLY | O_APPEND | O_NONBLOCK, 0, 0,
       O_ACCMODE | O_APPEND | O_NONBLOCK, -1, false},
      {"close-on-exec", kFile, O_RDONLY | O_CLOEXEC, 0, 0, O_ACCMODE, -1, true},
      {"O_DIRECTORY on a file", kFile, O_RDONLY | O_DIRECTORY, 0, ENOTDIR, 0, -1, false},
      {"O_NOFOLLOW on a link", kLink, O_RDONLY | O_NOFOLLOW, 0, ELOOP, 0, -1, false},
      {"O_TMPFILE takes the mode", kDir, O_TMPFILE | O_RDWR, 0600, 0, O_ACCMODE, 0600, false},
  };
  struct Route {
    const char *name;
    bool tracing;
    // All routes share open's variadic signature, so one call expression with the same three
    // arguments serves the wrapper and the tracking variant alike.
    int (*open_fn)(const char *, int, ...);
  };
  const Route routes[] = {
      {"wrapper, tracing off", false, &open},
      {"wrapper, tracing on", true, &open},
      {"tracking variant", false, &__open},
  };
  for (const Route &r : routes) {
    for (const FlagCase &c : cases) {
      SCOPED_TRACE(std::string(r.name) + ": " + c.name);
      // The O_EXCL case succeeds only if the file is absent, and the route before has created it.
      // A failure when there is nothing to remove does not matter, as errno is reset before the
      // call.
      unlink(fresh.c_str());
      const char *path = c.target == kFile ? file_.c_str()
                         : c.target == kFresh ? fresh.c_str()
                         : c.target == kLink  ? link.c_str()
                                              : dir.c_str();
      if (r.tracing)
        mct_degug_enable_fdleak_trace();
      else
        mct_degug_dump_fdleak_trace();
      errno = 0;
      const int fd = r.open_fn(path, c.flags, c.mode);
      // Saved at once, because the switch-off that follows may log and change errno.
      const int err = errno;
      mct_degug_dump_fdleak_trace();
      // Not each kernel or filesystem offers O_TMPFILE. The flag includes O_DIRECTORY, so a kernel
      // that does not know it sees an attempt to write to a directory and answers EISDIR.
      if (c.target == kDir && fd < 0 && (err == EOPNOTSUPP || err == EISDIR || err == EINVAL)) {
        printf("O_TMPFILE not supported here (%s)\n", strerror(err));
        continue;
      }
      if (c.error != 0) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(err, c.error) << strerror(err);
        continue;
      }
      ASSERT_GE(fd, 1) << strerror(err);
      // O_ACCMODE covers the access mode as one field, so O_WRONLY must match exactly; in the
      // append case the O_APPEND and O_NONBLOCK bits are compared as well.
      EXPECT_EQ(fcntl(fd, F_GETFL) & c.getfl_bits, c.flags & c.getfl_bits);
      // Close-on-exec is a property of the descriptor, not of the open file, so it is read with
      // F_GETFD and has its own column.
      EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, c.cloexec);
      struct stat st;
      ASSERT_EQ(fstat(fd, &st), 0);
      // The case without O_CREAT passes 0777 but expects 0644, the mode the file got in SetUp,
      // which shows that the extra argument had no effect.
      if (c.access_mode >= 0) EXPECT_EQ(static_cast<int>(st.st_mode & 0777), c.access_mode);
      __real_close(fd);
    }
    fdtest::clear_records();
  }
  umask(old_umask);
  unlink(fresh.c_str());
  unlink(link.c_str());
  rmdir(dir.c_str());
}

// ---- reports ---------------------------------------------------------------------------------

TEST_F(FdTrace, SwitchOffReportsNewestFirstAndKeepsRecords) {
  mct_degug_enable_fdleak_trace();
  mct_degug_enable_fdleak_trace();  // twice is the same as once
  const int file = keep_fd(site_open(file_.c_str(), O_RDONLY, 0));
  int p[2];
  ASSERT_EQ(site_pipe(p), 0);
  keep_fd(p[0]);
  keep_fd(p[1]);
  const int sock = keep_fd(site_socket());
  ASSERT_GE(file, 1);
  ASSERT_GE(sock, 1);

  Logcat log;
  mct_degug_dump_fdleak_trace();
  const std::vector<std::string> first = tracer_lines(log.messages());
  ASSERT_FALSE(first.empty());
  // One file, two pipe ends and one socket make 1 + 2 + 1 = 4 records since the list was cleared.
  EXPECT_EQ(fdtest::text_of(first[0], "mct_degug_dump_fdleak_trace", 274), "FATAL fdleak found in camera daemon 4");
  const std::vector<Record> records = fdtest::parse_report(first);
  EXPECT_EQ(fdtest::fds_of(records), (std::vector<int>{sock, p[1], p[0], file}));
  ASSERT_EQ(records.size(), 4u);
  const std::vector<std::vector<std::string>> leading = {
      {"site_socket"}, {"site_pipe"}, {"site_pipe"}, {"__wrap_open", "site_open"}};
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_GE(records[i].symbols.size(), leading[i].size());
    for (size_t k = 0; k < leading[i].size(); ++k) EXPECT_EQ(records[i].symbols[k], leading[i][k]);
  }

  // Closed after the switch-off: the close goes straight to the platform.
  ASSERT_EQ(close(sock), 0);
  keep_.erase(std::find(keep_.begin(), keep_.end(), sock));

  // mark() starts a new window, so the messages compared next leave out the report printed above.
  log.mark();
  mct_degug_dump_fdleak_trace();
  EXPECT_EQ(tracer_lines(log.messages()), std::vector<std::string>{}) << "second switch-off prints nothing";

  EXPECT_EQ(fdtest::fds_of(fdtest::dump_records()), (std::vector<int>{sock, p[1], p[0], file}))
      << "records stay listed after a report";

  mct_degug_enable_fdleak_trace();
  // May get the number sock had, since that one is free again; the list can then hold the same
  // number twice, once for each record.
  const int again = keep_fd(site_open(file_.c_str(), O_RDONLY, 0));
  log.mark();
  mct_degug_dump_fdleak_trace();
  const std::vector<std::string> third = tracer_lines(log.messages());
  ASSERT_FALSE(third.empty());
  // The headline counts just the one record added since the last report, while the list printed
  // under it still holds all five.
  EXPECT_EQ(fdtest::text_of(third[0], "mct_degug_dump_fdleak_trace", 274), "FATAL fdleak found in camera daemon 1");
  EXPECT_EQ(fdtest::fds_of(fdtest::parse_report(third)), (std::vector<int>{again, sock, p[1], p[0], file}));
}

// Guards the counter against going negative. Two records are reported, which brings the count to
// 0, and then both are removed.
TEST_F(FdTrace, CountStaysAtZeroWhenReportedRecordsAreRemoved) {
  mct_degug_enable_fdleak_trace();
  const int a = site_open(file_.c_str(), O_RDONLY, 0);
  const int b = site_open(file_.c_str(), O_RDONLY, 0);
  ASSERT_GE(a, 1);
  ASSERT_GE(b, 1);
  Logcat log;
  mct_degug_dump_fdleak_trace();  // reports 2, count now 0
  ASSERT_FALSE(tracer_lines(log.messages()).empty());

  mct_degug_enable_fdleak_trace();
  ASSERT_EQ(close(a), 0);  // removes a reported record
  pthread_mutex_lock(&mct_debug_fdleak_mut);
  delete_node(b);  // and another, without closing it
  pthread_mutex_unlock(&mct_debug_fdleak_mut);
  __real_close(b);
  log.mark();
  mct_degug_dump_fdleak_trace();
  EXPECT_EQ(tracer_lines(log.messages()), std::vector<std::string>{}) << "no report for a count below zero";

  mct_degug_enable_fdleak_trace();
  // If the two removals had lowered the count, it would stand at -2 and this open would only bring
  // it to -1, with no report. Held at 0, it rises to 1 and the leak is announced.
  const int c = keep_fd(site_open(file_.c_str(), O_RDONLY, 0));
  log.mark();
  mct_degug_dump_fdleak_trace();
  const std::vector<std::string> lines = tracer_lines(log.messages());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(fdtest::text_of(lines[0], "mct_degug_dump_fdleak_trace", 274), "FATAL fdleak found in camera daemon 1");
  EXPECT_EQ(fdtest::fds_of(fdtest::parse_report(lines)), std::vector<int>{c});
}

// The count is the number of records added since the last report and not
// removed since. Removing a record that a report already counted out
// leaves it alone, so a new leak made meanwhile is still reported.
TEST_F(FdTrace, CountIsRecordsAddedSinceTheLastReport) {
  struct RemoveCase {
    const char *name;
    std::function<void(int fd)> remove;  // takes a reported record out
  };
  const RemoveCase cases[] = {
      {"tracked close", [](int fd) { ASSERT_EQ(close(fd), 0); }},
      {"delete_node",
       [](int fd) {
         pthread_mutex_lock(&mct_debug_fdleak_mut);
         delete_node(fd);
         pthread_mutex_unlock(&mct_debug_fdleak_mut);
         __real_close(fd);
       }},
  };
  for (const RemoveCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves its new leak in the list, and the exact comparisons below need an
    // empty start.
    fdtest::clear_records();
    mct_degug_enable_fdleak_trace();
    const int reported = site_open(file_.c_str(), O_RDONLY, 0);
    ASSERT_GE(reported, 1);
    Logcat log;
    mct_degug_dump_fdleak_trace();
    ASSERT_EQ(fdtest::fds_of(fdtest::parse_report(tracer_lines(log.messages()))), std::vector<int>{reported});

    mct_degug_enable_fdleak_trace();
    // The count goes 1 for the first open, 0 after its report, 1 here, 2 with the passing
    // descriptor and 1 once that is closed. Removing the reported record must leave it at 1.
    const int fresh = keep_fd(site_open(file_.c_str(), O_RDONLY, 0));  // the new leak
    ASSERT_GE(fresh, 1);
    const int passing = site_open(file_.c_str(), O_RDONLY, 0);  // added and removed again
    ASSERT_GE(passing, 1);
    ASSERT_EQ(close(passing), 0);
    c.remove(reported);
    // ASSERT_EQ inside the lambda returns from the lambda alone, so its failure has to be looked
    // for here to stop the test.
    if (HasFatalFailure()) return;

    log.mark();
    mct_degug_dump_fdleak_trace();
    const std::vector<std::string> lines = tracer_lines(log.messages());
    ASSERT_FALSE(lines.empty()) << "the new leak is not reported";
    EXPECT_EQ(fdtest::text_of(lines[0], "mct_degug_dump_fdleak_trace", 274), "FATAL fdleak found in camera daemon 1");
    EXPECT_EQ(fdtest::fds_of(fdtest::parse_report(lines)), std::vector<int>{fresh});
  }
}

// The record is reported once first; fdleak_dump_list then prints it again on demand, since the
// list does not depend on the count. The error cell gates the line naming the descriptor, the info
// cell the frame lines.
TEST_F(FdTrace, ReportLevels) {
  mct_degug_enable_fdleak_trace();
  keep_fd(site_socket());
  mct_degug_dump_fdleak_trace();
  struct LevelCase {
    const char *name;
    uint32_t error, info;
    bool leaked_line, frame_lines;
  };
  const LevelCase cases[] = {
      {"error and info", 1, 1, true, true},
      {"frames without the error cell", 0, 1, false, true},
      {"no frame lines without the info cell", 1, 0, true, false},
  };
  for (const LevelCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    {
      // The scope ends both guards before the checks run, so the cells are back to normal by then;
      // lines is declared outside it to survive.
      CellGuard error(CAM_LVL_ERROR, c.error);
      CellGuard info(CAM_LVL_INFO, c.info);
      Logcat log;
      fdleak_dump_list();
      lines = tracer_lines(log.messages());
    }
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    const bool leaked = std::any_of(lines.begin(), lines.end(), [](const std::string &m) {
      return fdtest::text_of(m, "fdleak_dump_list", 98).rfind("leaked fd ", 0) == 0;
    });
    const bool frames = std::any_of(lines.begin(), lines.end(), [](const std::string &m) {
      return fdtest::text_of(m, "print_backtrace", 109).rfind("#00  pc ", 0) == 0;
    });
    EXPECT_EQ(leaked, c.leaked_line);
    EXPECT_EQ(frames, c.frame_lines);
  }
}

// Covers both ways to a report, the direct list dump and the switch-off, with the list as SetUp
// left it and tracing already off.
TEST_F(FdTrace, EmptyListReportPrintsNothing) {
  Logcat log;
  fdleak_dump_list();
  mct_degug_dump_fdleak_trace();
  EXPECT_EQ(tracer_lines(log.messages()), std::vector<std::string>{});
}

// ---- concurrency -----------------------------------------------------------------------------

// Threads create and close descriptors of every kind while another thread
// keeps switching tracing on and off; then, with tracing held on, they
// churn again and leave some open: the list must hold exactly those.
TEST_F(FdTrace, ConcurrentChurnLeavesExactlyTheOpenDescriptors) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 150;
  const std::string path = file_;

  // A mapping adds a second record for its descriptor, which one close does
  // not balance; it is left out of the phase whose list is checked exactly.
  auto churn = [&path](int rounds, bool leave_some, bool map, std::vector<int> *left, std::set<int> *seen) {
    for (int i = 0; i < rounds; ++i) {
      const bool keep_this = leave_some && i % 25 == 7;
      const int f = open(path.c_str(), O_RDONLY);
      int p[2] = {-1, -1};
      pipe(p);
      const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
      void *m = map && f >= 0 ? mmap(nullptr, 10, PROT_READ, MAP_PRIVATE, f, 0) : MAP_FAILED;
      if (m != MAP_FAILED) munmap(m, 10);
      for (int fd : {f, p[0], p[1], s}) {
        if (fd < 0) continue;
        seen->insert(fd);
        if (keep_this) {
          left->push_back(fd);
          continue;
        }
        close(fd);
      }
    }
  };

  // Phase 1: switching while the workers run. The reports are silenced:
  // every switch-off prints the whole list.
  std::set<int> all;
  {
    std::vector<std::set<int>> seen(kWorkers);
    std::vector<std::vector<int>> unused(kWorkers);
    CellGuard error(CAM_LVL_ERROR, 0);
    CellGuard info(CAM_LVL_INFO, 0);
    std::barrier start(kWorkers + 1);
    std::atomic<int> running{kWorkers};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w)
      threads.emplace_back([&, w] {
        start.arrive_and_wait();
        churn(kRounds, false, true, &unused[w], &seen[w]);
        running.fetch_sub(1);
      });
    std::thread toggler([&] {
      start.arrive_and_wait();
      while (running.load() > 0) {
        mct_degug_enable_fdleak_trace();
        sched_yield();
        mct_degug_dump_fdleak_trace();
        sched_yield();
      }
    });
    for (auto &t : threads) t.join();
    toggler.join();
    for (const auto &s : seen) all.insert(s.begin(), s.end());
  }
  // Records made while on and closed while off stay; each names a
  // descriptor the workers really had.
  for (const Record &r : fdtest::dump_records()) EXPECT_TRUE(all.count(r.fd)) << "record for unknown fd " << r.fd;
  fdtest::clear_records();
  ASSERT_EQ(fdtest::dump_records().size(), 0u);

  // Phase 2: tracing held on.
  mct_degug_enable_fdleak_trace();
  std::barrier start(kWorkers);
  std::vector<std::vector<int>> left(kWorkers);
  std::vector<std::set<int>> seen(kWorkers);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w)
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      churn(kRounds, true, false, &left[w], &seen[w]);
    });
  for (auto &t : threads) t.join();

  std::vector<int> expected;
  for (const auto &l : left) expected.insert(expected.end(), l.begin(), l.end());
  for (int fd : expected) keep_fd(fd);
  std::sort(expected.begin(), expected.end());
  ASSERT_FALSE(expected.empty());

  Logcat log;
  mct_degug_dump_fdleak_trace();
  const std::vector<std::string> lines = tracer_lines(log.messages());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(fdtest::text_of(lines[0], "mct_degug_dump_fdleak_trace", 274),
            "FATAL fdleak found in camera daemon " + std::to_string(expected.size()));
  std::vector<int> listed = fdtest::fds_of(fdtest::parse_report(lines));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
}

// ---- cancellation ------------------------------------------------------------------------------

// Descriptors this process has open.
int open_count() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) >= 0;
  return n;
}

struct CancelRun {
  std::function<void()> body;
  bool returned = false;
};

// Asks for its own cancellation, then enters the tracer: the request is
// pending there, and acts at the first cancellation point it meets.
void *cancelled_thread(void *arg) {
  auto *run = static_cast<CancelRun *>(arg);
  pthread_cancel(pthread_self());
  run->body();
  run->returned = true;
  pthread_testcancel();
  return nullptr;
}

// A thread cancelled inside the tracer. A report (which reads the maps file
// and logs) runs to its end, and the cancellation acts after it returns;
// a tracked close acts on it where the platform close would, before
// anything is closed, so the descriptor keeps its record. Either way the
// list lock is free afterwards, the record is listed and the thread left
// no descriptor of the tracer's open.
TEST_F(FdTrace, CancelledThreadLeavesTheListWhole) {
  mct_degug_enable_fdleak_trace();
  const int fd = keep_fd(site_open(file_.c_str(), O_RDONLY, 0));
  ASSERT_GE(fd, 1);
  struct CancelCase {
    const char *name;
    std::function<void()> body;
    bool returns;
  };
  const CancelCase cases[] = {
      {"report", [] { fdleak_dump_list(); }, true},
      {"close", [fd] { close(fd); }, false},
  };
  for (const CancelCase &c : cases) {
    SCOPED_TRACE(c.name);
    const int before = open_count();
    Logcat log;
    CancelRun run{c.body};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, cancelled_thread, &run), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(run.returned, c.returns);
    ASSERT_EQ(pthread_mutex_trylock(&mct_debug_fdleak_mut), 0) << "the list lock was left held";
    pthread_mutex_unlock(&mct_debug_fdleak_mut);
    EXPECT_EQ(open_count(), before);
    EXPECT_GE(fcntl(fd, F_GETFD), 0) << "descriptor closed";
    if (c.returns) EXPECT_EQ(fdtest::fds_of(fdtest::parse_report(log.messages())), std::vector<int>{fd});
    EXPECT_EQ(fdtest::fds_of(fdtest::dump_records()), std::vector<int>{fd});
  }
}

// ---- per-process behaviour ----------------------------------------------------------------

#define SCENARIO_CHECK(cond)                                          \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      return 1;                                                       \
    }                                                                 \
  } while (0)

// With descriptor 0 free, open and socket return 0 unrecorded; a pipe whose
// read end is 0 records both ends.
OVRA_SCENARIO(fdleak_descriptor_zero) {
  // Closed before tracing starts, which makes 0 the lowest free number and therefore the result of
  // the next open.
  close(0);
  mct_degug_enable_fdleak_trace();
  const int f = open("/dev/null", O_RDONLY);
  SCENARIO_CHECK(f == 0);
  SCENARIO_CHECK(fdtest::dump_records().empty());
  SCENARIO_CHECK(close(0) == 0);
  const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  SCENARIO_CHECK(s == 0);
  SCENARIO_CHECK(fdtest::dump_records().empty());
  SCENARIO_CHECK(close(0) == 0);
  int p[2] = {-1, -1};
  // The read end takes 0 and the write end the next free number. Success of the call decides
  // whether the pair is recorded, not the numbers.
  SCENARIO_CHECK(pipe(p) == 0);
  SCENARIO_CHECK(p[0] == 0);
  SCENARIO_CHECK(fdtest::fds_of(fdtest::dump_records()) == (std::vector<int>{p[1], 0}));
  // Zero gets no special treatment on removal: closing it takes out its record and leaves the
  // write end's.
  SCENARIO_CHECK(close(0) == 0);
  SCENARIO_CHECK(fdtest::fds_of(fdtest::dump_records()) == (std::vector<int>{p[1]}));
  return 0;
}

// Runs apart from the other tests because the scenario gives up the process's standard input.
TEST(FdTraceProcess, DescriptorZero) {
  const auto r = ovra::test::run_scenario("fdleak_descriptor_zero");
  EXPECT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// Fills the descriptor table under a lowered limit, then makes one tracked
// call that must stop the process.
OVRA_SCENARIO(fdleak_exhaustion) {
  const std::string call = getenv("FDTEST_CALL") ? getenv("FDTEST_CALL") : "";
  const rlimit no_core = {0, 0};
  // The process is meant to die by a signal, and a zero limit keeps it from leaving a core file
  // behind.
  setrlimit(RLIMIT_CORE, &no_core);
  if (getenv("FDTEST_IGNORE_ABRT")) signal(SIGABRT, SIG_IGN);
  if (getenv("FDTEST_QUIET")) g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_ERROR] = 0;
  // The log output is opened at the first line; open it before the table fills.
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_HIGH, "scenario", 1, "filling the descriptor table");
  rlimit lim;
  SCENARIO_CHECK(getrlimit(RLIMIT_NOFILE, &lim) == 0);
  // Just the soft limit is lowered, and 64 keeps the filling loop short whatever the usual limit
  // is.
  lim.rlim_cur = 64;
  SCENARIO_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);
  // Uses the platform's open, since a tracked open would end the process at the first failure,
  // before the call under test. The descriptors are left open on purpose.
  while (__real_open("/dev/null", O_RDONLY) >= 0) {
  }
  // Confirms that the loop ended because this process's table is full and not for another reason.
  SCENARIO_CHECK(errno == EMFILE);
  mct_degug_enable_fdleak_trace();
  int p[2];
  // FDTEST_CALL selects one of the three calls; with any other value none is made and the scenario
  // falls through to return 3.
  if (call == "open") open("/dev/null", O_RDONLY);
  if (call == "pipe") pipe(p);
  if (call == "socket") socket(AF_UNIX, SOCK_DGRAM, 0);
  fprintf(stderr, "survived a full descriptor table\n");
  return 3;
}

// The signal is SIGABRT normally and SIGKILL when SIGABRT is ignored, so ignoring the first does
// not let the process go on.
TEST(FdTraceProcess, FullDescriptorTableStopsTheProcess) {
  struct StopCase {
    const char *call;
    bool ignore_abort;
    bool quiet;
    int signal;
    const char *func;
    int line;
    const char *message;
  };
  const StopCase cases[] = {
      {"open", false, false, SIGABRT, "__open", 120, "FATAL during open Too many open files Restart camera daemon !!!"},
      {"pipe", false, false, SIGABRT, "__pipe", 137,
       "FATAL during pipe creation Too many open files Restart camera daemon !!!"},
      {"socket", false, false, SIGABRT, "__socket", 155,
       "FATAL during socket create Too many open files Restart camera daemon !!!"},
      {"open", true, false, SIGKILL, "__open", 120, "FATAL during open Too many open files Restart camera daemon !!!"},
      {"pipe", true, false, SIGKILL, "__pipe", 137,
       "FATAL during pipe creation Too many open files Restart camera daemon !!!"},
      {"socket", false, true, SIGABRT, "__socket", 155, nullptr},
  };
  for (const StopCase &c : cases) {
    SCOPED_TRACE(std::string(c.call) + (c.ignore_abort ? ", SIGABRT ignored" : "") + (c.quiet ? ", error cell clear" : ""));
    Logcat log;
    ovra::test::Env env = {{"FDTEST_CALL", c.call}};
    if (c.ignore_abort) env.emplace_back("FDTEST_IGNORE_ABRT", "1");
    if (c.quiet) env.emplace_back("FDTEST_QUIET", "1");
    const auto r = ovra::test::run_scenario("fdleak_exhaustion", env);
    EXPECT_FALSE(r.exited) << r.output;
    EXPECT_EQ(r.signal, c.signal) << r.output;
    std::vector<std::string> fatal;
    for (const auto &l : log.lines(r.pid))
      if (l.message.find("FATAL during") != std::string::npos) fatal.push_back(fdtest::text_of(l.message, c.func, c.line));
    // With the error cell clear no message is expected, but the signal checked above must still
    // arrive: stopping does not depend on logging.
    if (c.message != nullptr)
      EXPECT_EQ(fatal, std::vector<std::string>{c.message});
    else
      EXPECT_EQ(fatal, std::vector<std::string>{});
  }
}

// Tracing is left on with records outstanding (or already reported) when
// the process ends; the unload hook speaks once.
OVRA_SCENARIO(fdleak_unload) {
  // Set explicitly in both directions, so the outcome does not rest on the cell's default.
  __atomic_store_n(&g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_HIGH], getenv("FDTEST_HIGH") ? 1u : 0u, __ATOMIC_RELAXED);
  mct_degug_enable_fdleak_trace();
  int leaked = -1;
  if (getenv("FDTEST_LEAK")) SCENARIO_CHECK((leaked = site_open("/dev/null", O_RDONLY, 0)) >= 1);
  // The report brings the count to 0 while the record stays listed, so the unload hook is expected
  // to list nothing.
  if (getenv("FDTEST_REPORTED")) mct_degug_dump_fdleak_trace();
  if (getenv("FDTEST_NEW_LEAK")) {
    // After the report: a new leak, then the reported descriptor closed.
    mct_degug_enable_fdleak_trace();
    // Opened while the first descriptor is still held, so the two numbers differ. This path needs
    // FDTEST_LEAK as well: without it leaked is -1 and the close below fails the scenario.
    SCENARIO_CHECK(site_open("/dev/null", O_RDONLY, 0) >= 1);
    SCENARIO_CHECK(close(leaked) == 0);
  }
  return 0;
}

// Each case selects through the environment what the scenario does before a normal exit, then
// checks just the lines printed at unload.
TEST(FdTraceProcess, UnloadHook) {
  struct UnloadCase {
    const char *name;
    bool high, leak, reported, new_leak;
    bool deinit_line;
    int leaked_lines;  // printed at unload
  };
  const UnloadCase cases[] = {
      {"leak outstanding", true, true, false, false, true, 1},
      {"nothing recorded", true, false, false, false, true, 0},
      {"leak already reported", true, true, true, false, true, 0},
      {"new leak after the reported one is closed", true, true, true, true, true, 1},
      {"high cell clear", false, true, false, false, false, 1},
  };
  for (const UnloadCase &c : cases) {
    SCOPED_TRACE(c.name);
    Logcat log;
    ovra::test::Env env;
    if (c.high) env.emplace_back("FDTEST_HIGH", "1");
    if (c.leak) env.emplace_back("FDTEST_LEAK", "1");
    if (c.reported) env.emplace_back("FDTEST_REPORTED", "1");
    if (c.new_leak) env.emplace_back("FDTEST_NEW_LEAK", "1");
    const auto r = ovra::test::run_scenario("fdleak_unload", env);
    ASSERT_TRUE(r.exited) << r.output;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::string> msgs = tracer_lines(log.messages(r.pid));
    // What the process printed before it ended stays out of the picture.
    if (c.new_leak) {
      // The earlier report ends where the unload hook begins.
      auto deinit = std::find_if(msgs.begin(), msgs.end(), [](const std::string &m) {
        return m.find("fdleak lib deinit.") != std::string::npos;
      });
      ASSERT_NE(deinit, msgs.end());
      // Leaves the deinit line as msgs[0], where the checks below expect it.
      msgs.erase(msgs.begin(), deinit);
    } else if (c.reported) {
      auto last_frame = std::find_if(msgs.rbegin(), msgs.rend(), [](const std::string &m) {
        return m.find("print_backtrace: ") != std::string::npos;
      });
      ASSERT_NE(last_frame, msgs.rend());
      // base() points one past the line found, so that line goes too: if the last frame is at
      // index 5, elements 0 to 5 are erased. This works because nothing is listed at unload in
      // this case.
      msgs.erase(msgs.begin(), last_frame.base());
    }
    // Index of the first line of the list proper: 1 when the deinit line comes first, 0 when the
    // high cell is clear.
    size_t at = 0;
    if (c.deinit_line) {
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(fdtest::text_of(msgs[0], "finish", 280), "fdleak lib deinit.");
      EXPECT_NE(msgs[0].find("< HIGH>"), std::string::npos) << msgs[0];
      at = 1;
    } else {
      for (const auto &m : msgs) EXPECT_EQ(m.find("fdleak lib deinit."), std::string::npos) << m;
    }
    // The unload hook lists records without the headline that a switch-off prints, so its presence
    // would mean an ordinary report had slipped in.
    for (const auto &m : msgs) EXPECT_EQ(m.find("FATAL fdleak found"), std::string::npos) << m;
    const std::vector<Record> records = fdtest::parse_report(std::vector<std::string>(msgs.begin() + at, msgs.end()));
    ASSERT_EQ(records.size(), static_cast<size_t>(c.leaked_lines));
    if (c.leaked_lines > 0) {
      EXPECT_EQ(fdtest::text_of(msgs[at], "fdleak_dump_list", 98), "leaked fd " + std::to_string(records[0].fd));
      ASSERT_GE(records[0].symbols.size(), 2u);
      EXPECT_EQ(records[0].symbols[0], "__wrap_open");
      EXPECT_EQ(records[0].symbols[1], "site_open");
    }
  }
}

}  // namespace
