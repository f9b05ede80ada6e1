// read_small_file: the whole file, whatever the reads return at a time, also
// for a thread whose cancellation is pending.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/small_file.h"
#include "tests/support/support.h"

namespace {

using ovra::platform::read_small_file;
using ovra::test::ScopedDataDir;

TEST(SmallFile, ReadsTheWholeFileOrWhatTheBufferHolds) {
  ScopedDataDir dir;
  std::string text;
  for (int i = 0; i < 600; ++i) text += "line " + std::to_string(i) + "\n";
  ovra::test::write_file(dir.file("f"), text);
  char buf[8192];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(read_small_file(dir.file("f").c_str(), buf, sizeof buf), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(std::string(buf), text);
  char small[16];
  memset(small, 'x', sizeof small);
  EXPECT_EQ(read_small_file(dir.file("f").c_str(), small, sizeof small), 15);
  EXPECT_EQ(std::string(small), text.substr(0, 15));
  EXPECT_EQ(read_small_file(dir.file("missing").c_str(), buf, sizeof buf), -1);

  // Made by a thread whose cancellation is pending: read whole, the
  // descriptor closed.
  ssize_t n = 0;
  EXPECT_TRUE(ovra::test::returns_despite_pending_cancel(
      [&] { n = read_small_file(dir.file("f").c_str(), buf, sizeof buf); }));
  EXPECT_EQ(n, static_cast<ssize_t>(text.size()));

  // A pipe gives what has been written so far at each read.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    for (const char *piece : {"first ", "second ", "third"}) {
      EXPECT_EQ(write(fd, piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
      usleep(2000);
    }
    close(fd);
  });
  EXPECT_EQ(read_small_file(fifo.c_str(), buf, sizeof buf), 18);
  writer.join();
  EXPECT_STREQ(buf, "first second third");
}

}  // namespace
