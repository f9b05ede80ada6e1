// A host built the way many camera components are: with _FORTIFY_SOURCE
// (a two-argument open with flags that are not a constant reaches
// __open_2) and/or with 64-bit file offsets (open and mmap become open64
// and mmap64; openat, fopen and fcntl become openat64, fopen64 and fcntl64,
// and openat __openat_2). Linked with the wrapping of every listed
// descriptor name, its descriptors must be tracked like those of a plain
// host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <ovracamera_dbg/cam_fdleak.h>

#include "tests/fdleak/records.h"

#if defined(OVRA_EXPECT_FORTIFY) && !(defined(__USE_FORTIFY_LEVEL) && __USE_FORTIFY_LEVEL > 0)
#error "this host must be built with _FORTIFY_SOURCE in effect"
#endif
#if defined(OVRA_EXPECT_LFS) && !(defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64)
#error "this host must be built with 64-bit file offsets"
#endif

// Where each kind of open enters the library in this build.
#if defined(OVRA_EXPECT_LFS)
#define OPEN3_WRAPPER "__wrap_open64"
#else
#define OPEN3_WRAPPER "__wrap_open"
#endif
#if defined(OVRA_EXPECT_FORTIFY) && defined(OVRA_EXPECT_LFS)
#define OPEN2_WRAPPER "__wrap___open64_2"
#elif defined(OVRA_EXPECT_FORTIFY)
#define OPEN2_WRAPPER "__wrap___open_2"
#else
#define OPEN2_WRAPPER OPEN3_WRAPPER
#endif

#if defined(OVRA_EXPECT_LFS)
#define OPENAT3_WRAPPER "__wrap_openat64"
#else
#define OPENAT3_WRAPPER "__wrap_openat"
#endif
#if defined(OVRA_EXPECT_FORTIFY) && defined(OVRA_EXPECT_LFS)
#define OPENAT2_WRAPPER "__wrap___openat64_2"
#elif defined(OVRA_EXPECT_FORTIFY)
#define OPENAT2_WRAPPER "__wrap___openat_2"
#else
#define OPENAT2_WRAPPER OPENAT3_WRAPPER
#endif

#if defined(OVRA_EXPECT_LFS)
#define FCNTL_SUFFIX "64"
#else
#define FCNTL_SUFFIX ""
#endif

// Flags the compiler cannot see through, so the fortified two-argument
// open is not resolved at compile time.
volatile int g_read_only = O_RDONLY;

extern "C" {

__attribute__((noipa)) int alias_open2(const char *path) {
  int fd = open(path, g_read_only);
  asm volatile("" : "+r"(fd));
  return fd;
}

__attribute__((noipa)) int alias_open3(const char *path, int mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  asm volatile("" : "+r"(fd));
  return fd;
}

__attribute__((noipa)) int alias_openat2(const char *path) {
  int fd = openat(AT_FDCWD, path, g_read_only);
  asm volatile("" : "+r"(fd));
  return fd;
}

__attribute__((noipa)) int alias_openat3(const char *path, int mode) {
  int fd = openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  asm volatile("" : "+r"(fd));
  return fd;
}

__attribute__((noipa)) FILE *alias_fopen(const char *path) {
  FILE *f = fopen(path, "r");
  asm volatile("" : "+r"(f));
  return f;
}

__attribute__((noipa)) int alias_dupfd(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  asm volatile("" : "+r"(copy));
  return copy;
}

__attribute__((noipa)) void *alias_mmap(int fd) {
  void *p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  asm volatile("" : "+r"(p));
  return p;
}

}  // extern "C"

namespace {

// One suite name per build, so that the three programs' tests stay apart.
#define ALIAS_TEST(suite, name) TEST(suite, name)

ALIAS_TEST(OVRA_ALIAS_SUITE, DescriptorsOfThisBuildAreTracked) {
  std::string path = (getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  path += "/ovra-fdleak-alias-" + std::to_string(getpid());
  mct_degug_dump_fdleak_trace();
  fdtest::clear_records();
  const mode_t old_umask = umask(0);

  mct_degug_enable_fdleak_trace();
  const int created = alias_open3(path.c_str(), 0640);
  ASSERT_GE(created, 1);
  const int opened = alias_open2(path.c_str());
  ASSERT_GE(opened, 1);
  void *m = alias_mmap(opened);
  ASSERT_NE(m, MAP_FAILED);
  munmap(m, 4096);
  const int at_created = alias_openat3(path.c_str(), 0600);
  ASSERT_GE(at_created, 1);
  const int at_opened = alias_openat2(path.c_str());
  ASSERT_GE(at_opened, 1);
  FILE *stream = alias_fopen(path.c_str());
  ASSERT_NE(stream, nullptr);
  const int copy = alias_dupfd(at_opened);
  ASSERT_GE(copy, 1);
  mct_degug_dump_fdleak_trace();

  struct stat st;
  ASSERT_EQ(fstat(created, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the mode reaches the platform open";

  struct Expect {
    const char *what;
    int fd;
    std::vector<std::string> leading;
  };
  const Expect expected[] = {
      {"fcntl duplicate", copy, {"__wrap_fcntl" FCNTL_SUFFIX, "alias_dupfd"}},
      {"stream", fileno(stream), {"alias_fopen"}},
      {"two-argument openat", at_opened, {OPENAT2_WRAPPER, "alias_openat2"}},
      {"three-argument openat", at_created, {OPENAT3_WRAPPER, "alias_openat3"}},
      {"mapping", opened, {"alias_mmap"}},
      {"two-argument open", opened, {OPEN2_WRAPPER, "alias_open2"}},
      {"three-argument open", created, {OPEN3_WRAPPER, "alias_open3"}},
  };
  const std::vector<fdtest::Record> records = fdtest::dump_records();
  ASSERT_EQ(records.size(), std::size(expected));
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(expected[i].what);
    EXPECT_EQ(records[i].fd, expected[i].fd);
    ASSERT_GE(records[i].symbols.size(), expected[i].leading.size());
    for (size_t k = 0; k < expected[i].leading.size(); ++k) EXPECT_EQ(records[i].symbols[k], expected[i].leading[k]);
  }

  close(created);
  close(opened);
  close(at_created);
  close(at_opened);
  close(copy);
  fclose(stream);
  fdtest::clear_records();
  umask(old_umask);
  unlink(path.c_str());
}

}  // namespace
