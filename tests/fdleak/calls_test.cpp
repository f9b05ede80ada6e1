// The descriptor tracer seen from a host linked with the wrapping of every
// descriptor call of wrap/wrapped_calls.def (the full set): each source of
// descriptors, its duplicates, its streams and its closes, against what the
// process really has open.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_fdleak.h>

#include "tests/fdleak/records.h"
#include "tests/support/support.h"

extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_close(int fd);
int __real_socket(int domain, int type, int protocol);
DIR *__real_opendir(const char *path);
int __real_closedir(DIR *dir);
FILE *__real_fopen(const char *path, const char *mode);
// The fortified entry points, declared by the C library's headers only in
// fortified builds.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dir, const char *path, int flags);
int __openat64_2(int dir, const char *path, int flags);
}

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

using fdtest::Record;
using ovra::test::Logcat;

// ---- the list of wrapped calls -------------------------------------------------------

struct Listed {
  std::string family, set, name, entry;
};

#define OVRA_CALL(family, set, name, entry, ...) {#family, #set, #name, #entry},
const Listed kListed[] = {
#include "wrap/wrapped_calls.def"
};
#undef OVRA_CALL

std::vector<Listed> descriptor_lines() {
  std::vector<Listed> out;
  for (const Listed &l : kListed)
    if (l.family == "DESCRIPTORS") out.push_back(l);
  return out;
}

const Listed *listed(const std::string &name) {
  for (const Listed &l : kListed)
    if (l.family == "DESCRIPTORS" && l.name == name) return &l;
  return nullptr;
}

// Every listed entry point exists, and a STUB one is a bare jump through its
// slot at every optimisation level: no frame, no stack adjustment. Read
// from the library's own code.
TEST(FdCallList, EveryEntryPointIsExportedAndStubsAreOneLoadAndJump) {
  void *lib = dlopen("libovracamera_dbg.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << dlerror();
  const std::vector<Listed> lines = descriptor_lines();
  ASSERT_FALSE(lines.empty());
  for (const Listed &l : lines) {
    SCOPED_TRACE(l.name);
    const auto *code = static_cast<const uint8_t *>(dlsym(lib, ("__wrap_" + l.name).c_str()));
    ASSERT_NE(code, nullptr);
    if (l.entry != "STUB") continue;
#if defined(__x86_64__)
    if (code[0] == 0xf3 && code[1] == 0x0f && code[2] == 0x1e && code[3] == 0xfa) code += 4;  // endbr64
    EXPECT_EQ(code[0], 0xff);                                                               // jmp *disp32(%rip)
    EXPECT_EQ(code[1], 0x25);
#elif defined(__aarch64__)
    uint32_t insn[4];
    memcpy(insn, code, sizeof insn);
    int i = insn[0] == 0xd503245fu ? 1 : 0;             // bti c
    EXPECT_EQ(insn[i] & 0x9f00001fu, 0x90000010u);      // adrp x16, slot
    EXPECT_EQ(insn[i + 1] & 0xffc003ffu, 0xf9400210u);  // ldr x16, [x16, #:lo12:slot]
    EXPECT_EQ(insn[i + 2], 0xd61f0200u);                // br x16
#endif
  }
  dlclose(lib);
}

// ---- what the process has open ---------------------------------------------------------

std::set<int> open_fds() {
  std::set<int> out;
  DIR *d = __real_opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = dirfd(d);
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = atoi(e->d_name);
    if (fd != own) out.insert(fd);
  }
  __real_closedir(d);
  return out;
}

std::set<int> minus(const std::set<int> &a, const std::set<int> &b) {
  std::set<int> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temp_path(const std::string &tag) {
  std::string path = (getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  return path + "/ovra-fdcalls-" + tag + "-" + std::to_string(getpid());
}

// A mode for fdopen that the descriptor's access mode allows.
const char *stream_mode(int fd) {
  const int acc = fcntl(fd, F_GETFL) & O_ACCMODE;
  return acc == O_WRONLY ? "w" : acc == O_RDWR ? "r+" : "r";
}

// ---- fixture -------------------------------------------------------------------------------

// Each test starts with tracing off and an empty list. Its helpers (a file,
// a directory, a descriptor to duplicate, a listening socket with a client
// waiting) are made through the platform, so they carry no record.
class FdCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fcntl(0, F_GETFD) < 0) __real_open("/dev/null", O_RDONLY);  // keep 0 taken: it is never recorded
    mct_degug_dump_fdleak_trace();
    fdtest::clear_records();
    file_ = temp_path("file");
    fresh_ = temp_path("fresh");
    dir_ = temp_path("dir");
    const int fd = __real_open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    __real_close(fd);
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    source_ = __real_open(file_.c_str(), O_RDONLY);
    ASSERT_GE(source_, 1);
    listener_ = __real_socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    const std::string name = "ovra-fdcalls-" + std::to_string(getpid());
    memcpy(addr_.sun_path + 1, name.data(), name.size());  // abstract: nothing on disk
    addr_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr_), addr_len_), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
  }
  void TearDown() override {
    mct_degug_dump_fdleak_trace();
    for (int fd : helpers_) __real_close(fd);
    __real_close(source_);
    __real_close(listener_);
    fdtest::clear_records();
    unlink(file_.c_str());
    unlink(fresh_.c_str());
    rmdir(dir_.c_str());
  }

 public:
  // A client connection waiting on the listener, so that accept returns at once.
  void connect_client() {
    const int c = __real_socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    helpers_.push_back(c);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&addr_), addr_len_), 0);
  }

  std::string file_, fresh_, dir_;
  int source_ = -1;
  int listener_ = -1;
  sockaddr_un addr_;
  socklen_t addr_len_ = 0;
  std::vector<int> helpers_;
};

// What a source made: its descriptors, newest record first, and the stream
// or directory behind them, if any.
struct Made {
  std::vector<int> fds;
  FILE *stream = nullptr;
  DIR *dir = nullptr;
};

struct Source {
  const char *call;  // the listed name the descriptors are made through
  std::function<Made(FdCalls &)> make;
};

Made one(int fd) { return Made{{fd}}; }
Made two(const int *fds) { return Made{{fds[1], fds[0]}}; }
Made stream(FILE *f) { return Made{{f != nullptr ? fileno(f) : -1}, f}; }

const std::vector<Source> &sources() {
  static const std::vector<Source> table = {
      {"open", [](FdCalls &t) { return one(open(t.file_.c_str(), O_RDONLY)); }},
      {"open64", [](FdCalls &t) { return one(open64(t.file_.c_str(), O_RDONLY)); }},
      {"__open_2", [](FdCalls &t) { return one(__open_2(t.file_.c_str(), O_RDONLY)); }},
      {"__open64_2", [](FdCalls &t) { return one(__open64_2(t.file_.c_str(), O_RDONLY)); }},
      {"openat",
       [](FdCalls &t) {
         const int fd = openat(AT_FDCWD, t.fresh_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
         struct stat st;
         EXPECT_EQ(fstat(fd, &st), 0);
         const mode_t mask = umask(0);
         umask(mask);
         EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask) << "the mode reaches the platform";
         return one(fd);
       }},
      {"openat64", [](FdCalls &t) { return one(openat64(AT_FDCWD, t.file_.c_str(), O_RDONLY)); }},
      {"__openat_2", [](FdCalls &t) { return one(__openat_2(AT_FDCWD, t.file_.c_str(), O_RDONLY)); }},
      {"__openat64_2", [](FdCalls &t) { return one(__openat64_2(AT_FDCWD, t.file_.c_str(), O_RDONLY)); }},
      {"creat", [](FdCalls &t) { return one(creat(t.fresh_.c_str(), 0600)); }},
      {"creat64", [](FdCalls &t) { return one(creat64(t.fresh_.c_str(), 0600)); }},
      {"pipe",
       [](FdCalls &) {
         int p[2] = {-1, -1};
         EXPECT_EQ(pipe(p), 0);
         return two(p);
       }},
      {"pipe2",
       [](FdCalls &) {
         int p[2] = {-1, -1};
         EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
         return two(p);
       }},
      {"socket", [](FdCalls &) { return one(socket(AF_UNIX, SOCK_DGRAM, 0)); }},
      {"socketpair",
       [](FdCalls &) {
         int p[2] = {-1, -1};
         EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
         return two(p);
       }},
      {"accept",
       [](FdCalls &t) {
         t.connect_client();
         return one(accept(t.listener_, nullptr, nullptr));
       }},
      {"accept4",
       [](FdCalls &t) {
         t.connect_client();
         return one(accept4(t.listener_, nullptr, nullptr, SOCK_CLOEXEC));
       }},
      {"mmap",
       [](FdCalls &t) {
         void *m = mmap(nullptr, 10, PROT_READ, MAP_PRIVATE, t.source_, 0);
         EXPECT_NE(m, MAP_FAILED);
         munmap(m, 10);
         // The record is the mapped descriptor's, which the fixture owns:
         // the case closes a duplicate made under it instead.
         return one(t.source_);
       }},
      {"mmap64",
       [](FdCalls &t) {
         void *m = mmap64(nullptr, 10, PROT_READ, MAP_PRIVATE, t.source_, 0);
         EXPECT_NE(m, MAP_FAILED);
         munmap(m, 10);
         return one(t.source_);
       }},
      {"dup", [](FdCalls &t) { return one(dup(t.source_)); }},
      {"dup2",
       [](FdCalls &t) {
         const int free_number = fcntl(t.source_, F_DUPFD, 200);  // not tracked: no record yet
         __real_close(free_number);
         return one(dup2(t.source_, free_number));
       }},
      {"dup3", [](FdCalls &t) { return one(dup3(t.source_, 300, O_CLOEXEC)); }},
      {"fcntl", [](FdCalls &t) { return one(fcntl(t.source_, F_DUPFD, 100)); }},
      {"fcntl64", [](FdCalls &t) { return one(fcntl64(t.source_, F_DUPFD_CLOEXEC, 100)); }},
      {"eventfd", [](FdCalls &) { return one(eventfd(0, EFD_CLOEXEC)); }},
      {"epoll_create", [](FdCalls &) { return one(epoll_create(1)); }},
      {"epoll_create1", [](FdCalls &) { return one(epoll_create1(EPOLL_CLOEXEC)); }},
      {"timerfd_create", [](FdCalls &) { return one(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)); }},
      {"signalfd",
       [](FdCalls &) {
         sigset_t mask;
         sigemptyset(&mask);
         sigaddset(&mask, SIGUSR2);
         const int fd = signalfd(-1, &mask, SFD_CLOEXEC);
         // A signalfd given its own descriptor changes it: no second record.
         sigaddset(&mask, SIGURG);
         EXPECT_EQ(signalfd(fd, &mask, 0), fd);
         return one(fd);
       }},
      {"inotify_init", [](FdCalls &) { return one(inotify_init()); }},
      {"inotify_init1", [](FdCalls &) { return one(inotify_init1(IN_CLOEXEC)); }},
      {"memfd_create", [](FdCalls &) { return one(memfd_create("ovra-fdcalls", MFD_CLOEXEC)); }},
      {"fopen", [](FdCalls &t) { return stream(fopen(t.file_.c_str(), "r")); }},
      {"fopen64", [](FdCalls &t) { return stream(fopen64(t.fresh_.c_str(), "w")); }},
      {"freopen",
       [](FdCalls &t) {
         FILE *f = __real_fopen(t.file_.c_str(), "r");  // no record
         return stream(freopen(t.fresh_.c_str(), "w", f));
       }},
      {"freopen64",
       [](FdCalls &t) {
         FILE *f = fopen(t.file_.c_str(), "r");  // its record goes with the reopening
         return stream(freopen64(nullptr, "r", f));
       }},
      {"tmpfile", [](FdCalls &) { return stream(tmpfile()); }},
      {"tmpfile64", [](FdCalls &) { return stream(tmpfile64()); }},
      {"opendir",
       [](FdCalls &t) {
         DIR *d = opendir(t.dir_.c_str());
         Made m;
         m.fds = {d != nullptr ? dirfd(d) : -1};
         m.dir = d;
         return m;
       }},
  };
  return table;
}

// The calls that close, each exercised by every case below.
const char *const kClosers[] = {"close", "fclose", "closedir", "close_range", "closefrom", "munmap"};
// Calls with a test of their own (mremap: the exact records; vfork:
// vfork_test.cpp).
const char *const kOwnTests[] = {"mremap", "vfork"};

TEST(FdCallList, EveryListedCallHasACase) {
  std::set<std::string> covered(std::begin(kClosers), std::end(kClosers));
  covered.insert(std::begin(kOwnTests), std::end(kOwnTests));
  for (const Source &s : sources()) {
    EXPECT_NE(listed(s.call), nullptr) << s.call << " is not a listed descriptor call";
    covered.insert(s.call);
  }
  for (const Listed &l : descriptor_lines()) EXPECT_TRUE(covered.count(l.name)) << "no case for " << l.name;
}

// Each source, with tracing on: its records are exactly the descriptors it
// made, with stacks that start at this program's call (behind the wrapper,
// for an entry point with a frame); a duplicate adds one, a stream over the
// duplicate closed with fclose takes it away again; the source's own close
// leaves nothing. At every step the records are what the process has open
// beyond what it had before.
TEST_F(FdCalls, EachSourceCreatedDuplicatedStreamedAndClosed) {
  const std::string self = base_name(ovra::test::self_path());
  for (const Source &s : sources()) {
    SCOPED_TRACE(s.call);
    const Listed *line = listed(s.call);
    ASSERT_NE(line, nullptr);
    const bool mapped = std::string(s.call).rfind("mmap", 0) == 0;
    // A mapping's record is the fixture's descriptor's.
    const std::set<int> baseline = mapped ? minus(open_fds(), {source_}) : open_fds();
    mct_degug_enable_fdleak_trace();
    errno = EMFILE;  // a stale errno is no full table
    const Made made = s.make(*this);
    if (HasFailure()) return;
    // What the case opened, beside the helpers it made through the platform.
    auto opened = [&] { return minus(minus(open_fds(), baseline), std::set<int>(helpers_.begin(), helpers_.end())); };
    for (int fd : made.fds) ASSERT_GE(fd, 1);

    // Created.
    std::vector<Record> records = fdtest::dump_records();
    ASSERT_EQ(fdtest::fds_of(records), made.fds);
    for (const Record &r : records) {
      if (line->entry == "FRAME") {
        ASSERT_GE(r.symbols.size(), 2u);
        EXPECT_EQ(r.symbols[0], "__wrap_" + std::string(s.call));
        EXPECT_EQ(base_name(r.modules[1]), self);
      } else {
        ASSERT_GE(r.modules.size(), 1u);
        EXPECT_EQ(base_name(r.modules[0]), self) << "first frame " << r.symbols[0];
      }
    }
    const std::set<int> listed_fds(made.fds.begin(), made.fds.end());
    EXPECT_EQ(listed_fds, opened());

    // Duplicated, then streamed and closed through the stream.
    const int copy = dup(made.fds[0]);
    ASSERT_GE(copy, 1);
    std::vector<int> with_copy = made.fds;
    with_copy.insert(with_copy.begin(), copy);
    EXPECT_EQ(fdtest::fds_of(fdtest::dump_records()), with_copy);
    FILE *over = fdopen(copy, stream_mode(copy));
    ASSERT_NE(over, nullptr) << strerror(errno);
    EXPECT_EQ(fdtest::fds_of(fdtest::dump_records()), with_copy) << "fdopen makes no descriptor";
    EXPECT_EQ(fclose(over), 0);
    EXPECT_EQ(fdtest::fds_of(fdtest::dump_records()), made.fds);
    EXPECT_EQ(listed_fds, opened());

    // Closed by the call that goes with the source.
    if (made.stream != nullptr) {
      EXPECT_EQ(fclose(made.stream), 0);
    } else if (made.dir != nullptr) {
      EXPECT_EQ(closedir(made.dir), 0);
    } else if (mapped) {
      // The fixture's descriptor stays open: its record goes by hand.
      pthread_mutex_lock(&mct_debug_fdleak_mut);
      delete_node(source_);
      pthread_mutex_unlock(&mct_debug_fdleak_mut);
    } else {
      for (int fd : made.fds) EXPECT_EQ(close(fd), 0);
    }
    EXPECT_EQ(fdtest::fds_of(fdtest::dump_records()), std::vector<int>{});
    EXPECT_EQ(opened(), mapped ? std::set<int>{source_} : std::set<int>{});
    mct_degug_dump_fdleak_trace();
    fdtest::clear_records();
    unlink(fresh_.c_str());
  }
}

// A duplicate onto a recorded number replaces that number's record (the old
// descriptor was closed by the call); onto itself, or failing, it changes
// nothing.
TEST_F(FdCalls, DupOntoARecordedNumberReplacesItsRecord) {
  mct_degug_enable_fdleak_trace();
  const int a = open(file_.c_str(), O_RDONLY);
  const int b = open(file_.c_str(), O_RDONLY);
  ASSERT_GE(a, 1);
  ASSERT_GE(b, 1);
  const std::set<int> baseline = minus(open_fds(), {a, b});
  struct Step {
    const char *name;
    std::function<void()> act;
    bool b_from_dup;  // the record of b is a duplicate's (first frame here, not in __wrap_open)
  };
  const Step steps[] = {
      {"dup2 onto b", [&] { EXPECT_EQ(dup2(a, b), b); }, true},
      {"dup2 onto itself", [&] { EXPECT_EQ(dup2(a, a), a); }, true},
      {"failed dup2", [&] { EXPECT_EQ(dup2(-1, b), -1); }, true},
      {"close b, reopen it",
       [&] {
         EXPECT_EQ(close(b), 0);
         EXPECT_EQ(open(file_.c_str(), O_RDONLY), b);
       },
       false},
      {"dup3 onto b", [&] { EXPECT_EQ(dup3(a, b, O_CLOEXEC), b); }, true},
      {"failed dup3 onto itself", [&] { EXPECT_EQ(dup3(a, a, 0), -1); }, true},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    const std::vector<Record> records = fdtest::dump_records();
    ASSERT_EQ(records.size(), 2u);
    std::set<int> fds = {records[0].fd, records[1].fd};
    EXPECT_EQ(fds, (std::set<int>{a, b}));
    EXPECT_EQ(fds, minus(open_fds(), baseline));
    for (const Record &r : records) {
      ASSERT_FALSE(r.symbols.empty());
      if (r.fd == b) EXPECT_EQ(r.symbols[0] != "__wrap_open", s.b_from_dup) << r.symbols[0];
    }
  }
  close(a);
  close(b);
  EXPECT_EQ(fdtest::dump_records().size(), 0u);
}

// close_range drops the records of the numbers it closes; one that only
// marks descriptors close-on-exec, or that fails, keeps them where they
// were in the list (a newer record outside the range stays the newest).
// closefrom drops the records from its number on.
TEST_F(FdCalls, RangeClosesDropTheRecordsOfTheirRange) {
  mct_degug_enable_fdleak_trace();
  // Four numbers in a row, above anything else open (the emulated logcat
  // keeps its descriptor at 512), and a newer one past them.
  const int first = fcntl(source_, F_DUPFD, 700);
  ASSERT_EQ(first, 700);
  for (int n = 701; n <= 703; ++n) ASSERT_EQ(fcntl(source_, F_DUPFD, n), n);
  ASSERT_EQ(fcntl(source_, F_DUPFD, 710), 710);
  const std::set<int> baseline = minus(open_fds(), {700, 701, 702, 703, 710});
  ASSERT_LT(*baseline.rbegin(), 700) << "closefrom would close more than this test's own";
  auto range = [](unsigned lo, unsigned hi, int flags) { return [=] { return close_range(lo, hi, flags); }; };
  auto from = [](int lowfd) {
    return [=] {
      closefrom(lowfd);
      return 0;
    };
  };
  struct Step {
    const char *name;
    std::function<int()> call;
    int result;
    std::vector<int> left;  // newest first
  };
  const Step steps[] = {
      {"close-on-exec only", range(700, 703, static_cast<int>(CLOSE_RANGE_CLOEXEC)), 0, {710, 703, 702, 701, 700}},
      {"first above last", range(703, 700, 0), -1, {710, 703, 702, 701, 700}},
      {"unknown flag", range(700, 703, 1 << 20), -1, {710, 703, 702, 701, 700}},
      {"the middle two", range(701, 702, 0), 0, {710, 703, 700}},
      {"a range with nothing open", range(800, 900, 0), 0, {710, 703, 700}},
      {"the last one", range(703, 703, 0), 0, {710, 700}},
      {"closefrom above everything", from(711), 0, {710, 700}},
      {"closefrom between", from(705), 0, {700}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    errno = 0;
    const int result = s.call();
    if (result != 0 && errno == ENOSYS) GTEST_SKIP() << "no close_range on this kernel";
    EXPECT_EQ(result, s.result);
    EXPECT_EQ(fdtest::fds_of(fdtest::dump_records()), s.left);
    EXPECT_EQ(minus(open_fds(), baseline), std::set<int>(s.left.begin(), s.left.end()));
  }
  EXPECT_NE(fcntl(700, F_GETFD) & FD_CLOEXEC, 0);
  close(700);
}

// The compressor's case: a file opened with open, wrapped in a stream with
// fdopen and closed with fclose (the C library closes the descriptor); and
// the same for a directory stream.
TEST_F(FdCalls, StreamsOverOpenedDescriptorsLeaveNoRecord) {
  mct_degug_enable_fdleak_trace();
  const int out = open(fresh_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 1);
  FILE *f = fdopen(out, "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fputs("compressed", f), 1);
  const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 1);
  DIR *d = fdopendir(dir);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(fdtest::fds_of(fdtest::dump_records()), (std::vector<int>{dir, out}));
  EXPECT_EQ(fclose(f), 0);
  EXPECT_EQ(closedir(d), 0);
  mct_degug_dump_fdleak_trace();
  EXPECT_EQ(fdtest::dump_records().size(), 0u);
  EXPECT_EQ(fcntl(out, F_GETFD), -1);
}

// ---- exact records ----------------------------------------------------------------------

#define SCENARIO_CHECK(cond)                                              \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      return 1;                                                           \
    }                                                                     \
  } while (0)

std::vector<std::string> texts() {
  std::vector<std::string> out;
  for (const Record &r : fdtest::dump_records()) out.push_back(r.text);
  return out;
}

std::string mapping_text(int fd, const void *at, size_t length) {
  char line[128];
  snprintf(line, sizeof line, "leaked fd %d: mapping at 0x%llx, %zu bytes", fd,
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(at)), length);
  return line;
}

// The property is read at the first switch-on, so each run is a process of
// its own.
OVRA_SCENARIO(fdleak_exact_records) {
  if (getenv("FDTEST_EXACT")) cam_setting_set("persist.vendor.camera.fdleak.exact", "1");
  const std::string path = temp_path("exact");
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const int made = __real_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  SCENARIO_CHECK(made >= 0 && ftruncate(made, static_cast<off_t>(3 * page)) == 0);
  __real_close(made);
  mct_degug_enable_fdleak_trace();

  // Mapped, closed, later unmapped.
  const int fd = open(path.c_str(), O_RDONLY);
  SCENARIO_CHECK(fd >= 1);
  char *m = static_cast<char *>(mmap(nullptr, 3 * page, PROT_READ, MAP_SHARED, fd, 0));
  SCENARIO_CHECK(m != MAP_FAILED);
  SCENARIO_CHECK(close(fd) == 0);
  if (!getenv("FDTEST_EXACT")) {
    // The base rule: the close took the mapping's record, the open's stays.
    SCENARIO_CHECK(texts() == std::vector<std::string>{"leaked fd " + std::to_string(fd)});
    SCENARIO_CHECK(munmap(m, 3 * page) == 0);
    SCENARIO_CHECK(texts() == std::vector<std::string>{"leaked fd " + std::to_string(fd)});
    unlink(path.c_str());
    return 0;
  }
  SCENARIO_CHECK(texts() == std::vector<std::string>{mapping_text(fd, m, 3 * page)});
  SCENARIO_CHECK(munmap(m + page, page) == 0);  // a hole in the middle
  SCENARIO_CHECK(texts() == (std::vector<std::string>{mapping_text(fd, m, page), mapping_text(fd, m + 2 * page, page)}));
  SCENARIO_CHECK(munmap(m, 3 * page) == 0);
  SCENARIO_CHECK(texts().empty());

  // Unmapped while still open: the descriptor's record is left, and says so.
  const int kept = open(path.c_str(), O_RDONLY);
  void *k = mmap(nullptr, page, PROT_READ, MAP_PRIVATE, kept, 0);
  SCENARIO_CHECK(k != MAP_FAILED && munmap(k, page) == 0);
  SCENARIO_CHECK(texts() == std::vector<std::string>{"leaked fd " + std::to_string(kept) + ": open descriptor"});
  SCENARIO_CHECK(close(kept) == 0);

  // A fixed anonymous mapping over a file's mapping unmaps it; a failed
  // mapping and an anonymous one stand for nothing.
  const int f = open(path.c_str(), O_RDONLY);
  char *fm = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE, f, 0));
  SCENARIO_CHECK(fm != MAP_FAILED && close(f) == 0);
  SCENARIO_CHECK(mmap(fm, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == fm);
  SCENARIO_CHECK(texts() == std::vector<std::string>{mapping_text(f, fm + page, page)});
  SCENARIO_CHECK(mmap(nullptr, page, PROT_READ, MAP_PRIVATE, 987654, 0) == MAP_FAILED);
  SCENARIO_CHECK(texts() == std::vector<std::string>{mapping_text(f, fm + page, page)});
  SCENARIO_CHECK(munmap(fm, 2 * page) == 0);
  SCENARIO_CHECK(texts().empty());

  // Remapped: a mapping that mremap grows, moves, shrinks or moves in part
  // keeps one record, at its new place and length; a failed mremap changes
  // nothing; one that leaves the old mapping in place gives the new one a
  // record too.
  const int r = open(path.c_str(), O_RDONLY);
  char *rm = static_cast<char *>(mmap(nullptr, page, PROT_READ, MAP_PRIVATE, r, 0));
  SCENARIO_CHECK(rm != MAP_FAILED && close(r) == 0);
  // Grown, wherever the kernel puts it: a reservation right behind it makes
  // it move.
  void *behind = mmap(rm + page, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  char *grown = static_cast<char *>(mremap(rm, page, 3 * page, MREMAP_MAYMOVE));
  SCENARIO_CHECK(grown != MAP_FAILED);
  if (behind != MAP_FAILED) munmap(behind, page);
  SCENARIO_CHECK(texts() == std::vector<std::string>{mapping_text(r, grown, 3 * page)});
  // Shrunk in place.
  SCENARIO_CHECK(mremap(grown, 3 * page, 2 * page, 0) == grown);
  SCENARIO_CHECK(texts() == std::vector<std::string>{mapping_text(r, grown, 2 * page)});
  // Failed: the old size is larger than the mapping.
  SCENARIO_CHECK(mremap(grown, 8 * page, 9 * page, 0) == MAP_FAILED);
  SCENARIO_CHECK(texts() == std::vector<std::string>{mapping_text(r, grown, 2 * page)});
  // Its second page moved onto a reservation elsewhere, which it replaces.
  char *spot = static_cast<char *>(mmap(nullptr, 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  SCENARIO_CHECK(spot != MAP_FAILED);
  SCENARIO_CHECK(mremap(grown + page, page, page, MREMAP_MAYMOVE | MREMAP_FIXED, spot) == spot);
  SCENARIO_CHECK(texts() == (std::vector<std::string>{mapping_text(r, grown, page), mapping_text(r, spot, page)}));
  SCENARIO_CHECK(munmap(spot, 2 * page) == 0);
  SCENARIO_CHECK(texts() == std::vector<std::string>{mapping_text(r, grown, page)});
  SCENARIO_CHECK(munmap(grown, page) == 0);
  SCENARIO_CHECK(texts().empty());
  // Copied (a shared mapping remapped from an old length of 0): the old
  // mapping stays, and the copy is a new one, listed first.
  const int c = open(path.c_str(), O_RDONLY);
  char *shared = static_cast<char *>(mmap(nullptr, page, PROT_READ, MAP_SHARED, c, 0));
  SCENARIO_CHECK(shared != MAP_FAILED && close(c) == 0);
  char *copy = static_cast<char *>(mremap(shared, 0, page, MREMAP_MAYMOVE));
#if defined(OVRA_FDTEST_EMULATED)
  // The emulator's mremap makes no such copy.
  if (copy == MAP_FAILED) copy = nullptr;
#endif
  if (copy != nullptr) {
    SCENARIO_CHECK(copy != MAP_FAILED && copy != shared);
    SCENARIO_CHECK(texts() == (std::vector<std::string>{mapping_text(c, copy, page), mapping_text(c, shared, page)}));
    SCENARIO_CHECK(munmap(copy, page) == 0);
  }
  SCENARIO_CHECK(munmap(shared, page) == 0);
  SCENARIO_CHECK(texts().empty());
  unlink(path.c_str());
  return 0;
}

TEST(FdExactRecords, MapCloseUnmapReportsNothing) {
  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact records" : "base rule");
    ovra::test::Env env;
    if (exact) env.emplace_back("FDTEST_EXACT", "1");
    const auto r = ovra::test::run_scenario("fdleak_exact_records", env);
    EXPECT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
}

// ---- full descriptor table --------------------------------------------------------------

OVRA_SCENARIO(fdleak_calls_exhaustion) {
  const std::string call = getenv("FDTEST_CALL") ? getenv("FDTEST_CALL") : "";
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_HIGH, "scenario", 1, "filling the descriptor table");
  rlimit lim;
  SCENARIO_CHECK(getrlimit(RLIMIT_NOFILE, &lim) == 0);
  lim.rlim_cur = 64;
  SCENARIO_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);
  while (__real_open("/dev/null", O_RDONLY) >= 0) {
  }
  SCENARIO_CHECK(errno == EMFILE);
  mct_degug_enable_fdleak_trace();
  if (call == "dup") dup(1);
  if (call == "fopen") fopen("/dev/null", "r");
  if (call == "eventfd") eventfd(0, 0);
  if (call == "inotify_init1") inotify_init1(IN_CLOEXEC);
  if (call == "fcntl") fcntl(1, F_DUPFD, 0);
  fprintf(stderr, "survived a full descriptor table\n");
  return 3;
}

// Calls whose EMFILE may mean something else than a full table stop the
// process too when the table is full.
TEST(FdCallsProcess, FullDescriptorTableStopsTheProcess) {
  for (const char *call : {"dup", "fopen", "eventfd", "inotify_init1", "fcntl"}) {
    SCOPED_TRACE(call);
    Logcat log;
    const auto r = ovra::test::run_scenario("fdleak_calls_exhaustion", {{"FDTEST_CALL", call}});
    EXPECT_FALSE(r.exited) << r.output;
    EXPECT_EQ(r.signal, SIGABRT) << r.output;
    std::vector<std::string> fatal;
    const std::string func = std::string("tracked_") + call + ": ";
    for (const auto &l : log.lines(r.pid)) {
      const size_t at = l.message.find(func);
      if (l.message.find("FATAL during") != std::string::npos && at != std::string::npos)
        fatal.push_back(l.message.substr(at + func.size()));
    }
    EXPECT_EQ(fatal, std::vector<std::string>{std::string("FATAL during ") + call +
                                              " Too many open files Restart camera daemon !!!"});
  }
}

// A few descriptors open, and a call fails with EMFILE all the same: an
// inotify instance beyond the per-user limit (lowered to 0 in a user
// namespace of the process's own), or fcntl asked for a number at or above
// the last one, which is taken. The host gets -1 and EMFILE, as without the
// tracer, and the process goes on. Exits with 4 where no user namespace
// can be made.
OVRA_SCENARIO(fdleak_calls_emfile_not_full) {
  const std::string call = getenv("FDTEST_CALL") ? getenv("FDTEST_CALL") : "";
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_HIGH, "scenario", 1, "a table with room left");
  int result = 0;
  if (call.rfind("inotify", 0) == 0) {
    if (unshare(CLONE_NEWUSER) != 0) {
      fprintf(stderr, "no user namespace: %s\n", strerror(errno));
      return 4;
    }
    const int limit = __real_open("/proc/sys/user/max_inotify_instances", O_WRONLY);
    SCENARIO_CHECK(limit >= 0 && write(limit, "0", 1) == 1);
    __real_close(limit);
    mct_degug_enable_fdleak_trace();
    errno = 0;
    result = call == "inotify_init" ? inotify_init() : inotify_init1(IN_CLOEXEC);
  } else {
    rlimit lim;
    SCENARIO_CHECK(getrlimit(RLIMIT_NOFILE, &lim) == 0);
    lim.rlim_cur = 64;
    SCENARIO_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);
    const int fd = __real_open("/dev/null", O_RDONLY);
    SCENARIO_CHECK(fd >= 0 && fd < 32 && dup2(fd, 63) == 63);
    mct_degug_enable_fdleak_trace();
    errno = 0;
    result = fcntl(fd, call == "fcntl F_DUPFD" ? F_DUPFD : F_DUPFD_CLOEXEC, 63);
  }
  SCENARIO_CHECK(result == -1 && errno == EMFILE);
  SCENARIO_CHECK(fdtest::dump_records().empty());
  return 0;
}

// Runs the scenario for call; false when it could make no user namespace.
bool emfile_returned_case(const char *call) {
  SCOPED_TRACE(call);
  Logcat log;
  const auto r = ovra::test::run_scenario("fdleak_calls_emfile_not_full", {{"FDTEST_CALL", call}});
  if (r.exited && r.exit_code == 4) return false;
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  for (const auto &l : log.lines(r.pid)) EXPECT_EQ(l.message.find("FATAL during"), std::string::npos) << l.message;
  return true;
}

TEST(FdCallsProcess, EmfileWithRoomInTheTableIsReturned) {
  for (const char *call : {"fcntl F_DUPFD", "fcntl F_DUPFD_CLOEXEC"}) EXPECT_TRUE(emfile_returned_case(call));
}

// The per-user limit is lowered in a user namespace, which only a process
// of one thread can make (not under the emulator, which runs threads of
// its own).
TEST(FdCallsProcess, EmfileAtTheInotifyLimitIsReturned) {
  for (const char *call : {"inotify_init", "inotify_init1"})
    if (!emfile_returned_case(call)) GTEST_SKIP() << "no user namespace";
}

}  // namespace
