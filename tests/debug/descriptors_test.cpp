// The library's own descriptors and the emulated logcat: every descriptor
// the library opens is close-on-exec; a host that closes the logcat
// descriptor and opens a file of its own gets no library line in its file;
// every line of a multi-line message carries the logcat header.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <ovracamera_dbg/cam_backtrace.h>
#include <ovracamera_dbg/camscope.h>

#include "tests/debug/debug_test.h"

namespace ovra::test::debug {
namespace {

struct OpenFd {
  int fd;
  std::string path;
};

std::vector<OpenFd> open_fds() {
  std::vector<OpenFd> out;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = dirfd(d);
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = atoi(e->d_name);
    if (fd == own) continue;
    char target[4096];
    const ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    out.push_back({fd, target});
  }
  closedir(d);
  return out;
}

std::string real_path(const std::string &path) {
  char buf[4096];
  return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Prints every descriptor onto the data directory or the logcat file with
// its close-on-exec flag.
void print_own_descriptors() {
  const std::string dir = real_path(getenv("OVRACAMERA_DATA_DIR"));
  const std::string logcat = real_path(getenv("OVRACAMERA_LOGCAT"));
  for (const OpenFd &f : open_fds()) {
    if (!starts_with(f.path, dir + "/") && f.path != logcat) continue;
    const int flags = fcntl(f.fd, F_GETFD);
    printf("fd %s cloexec=%d\n", f.path.substr(f.path.rfind('/') + 1).c_str(), (flags & FD_CLOEXEC) ? 1 : 0);
  }
}

// Opens the log file named by the configuration file (a directory in the
// way of the per-process file makes that one fail), then, once that is
// closed, the per-process file, and a camscope section; the library logs
// and reads the configuration file meanwhile.
OVRA_SCENARIO(own_descriptors) {
  const std::string blocker =
      std::string(getenv("OVRACAMERA_DATA_DIR")) + "/cam_dbg_log.txt_" + std::to_string(getpid());
  if (mkdir(blocker.c_str(), 0700) != 0) return 10;
  cam_debug_open();
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 1, "named file");
  print_own_descriptors();
  cam_debug_close();
  rmdir(blocker.c_str());
  cam_debug_open();
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 1, "per-process file");
  camscope_init(CAMSCOPE_SECTION_HAL);
  print_own_descriptors();
  camscope_destroy(CAMSCOPE_SECTION_HAL);
  cam_debug_close();
  return 0;
}

TEST(OwnDescriptors, AreCloseOnExec) {
  ScopedDataDir dir;
  const std::string props = dir.file("props.txt");
  write_file(props, "persist.vendor.camera.debug.logfile=1\n");
  write_file(dir.file("camera_dbg.txt"), "logfile = " + dir.file("named.log") + "\n");
  const ChildResult r = run_scenario(
      "own_descriptors", {{"OVRACAMERA_PROPERTIES", props}, {"OVRACAMERA_LOGCAT", dir.file("logcat.txt")}});
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.output;
  for (const char *name : {"cam_dbg_log.txt_", "camscope_hal.bin", "logcat.txt", "named.log"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(r.output.find(std::string("fd ") + name), std::string::npos) << r.output;
  }
  EXPECT_EQ(r.output.find("cloexec=0"), std::string::npos) << r.output;
}

#if defined(__SANITIZE_THREAD__) || defined(__aarch64__)  // a spawn costs much more there
constexpr int kSpawns = 40;
#else
constexpr int kSpawns = 200;
#endif

// A program spawned by a thread of the host: the descriptors it inherits
// from the library (in the data directory, or a maps file). Its exit code
// is their number.
OVRA_SCENARIO(inherited_descriptors) {
  const std::string dir = real_path(getenv("OVRACAMERA_DATA_DIR"));
  int inherited = 0;
  for (const OpenFd &f : open_fds()) {
    if (f.fd <= 2 || (!starts_with(f.path, dir + "/") && f.path.find("/maps") == std::string::npos)) continue;
    printf("inherited descriptor %d: %s\n", f.fd, f.path.c_str());
    ++inherited;
  }
  return inherited;
}

// One thread spawns programs while another makes the library open its
// descriptors over and over: the log file, the configuration file, the
// maps file. None is ever inherited, also not in the moment after it was
// opened.
OVRA_SCENARIO(spawn_race) {
  // An emulator may serve the maps file from a descriptor of its own that
  // ignores close-on-exec (qemu-user does): the maps file is then left out.
  FILE *probe = fopen("/proc/self/maps", "re");
  const bool maps_honour_cloexec = probe != nullptr && (fcntl(fileno(probe), F_GETFD) & FD_CLOEXEC) != 0;
  if (probe != nullptr) fclose(probe);
  if (!maps_honour_cloexec) printf("the maps file is opened without close-on-exec here: left out\n");
  std::atomic<bool> done{false};
  std::atomic<int> inherited{0}, failed{0};
  std::thread spawner([&] {
    for (int i = 0; i < kSpawns; ++i) {
      const pid_t pid = spawn_scenario("inherited_descriptors");
      int status = 0;
      if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        ++failed;
      else if (WEXITSTATUS(status) != 0)
        ++inherited;
    }
    done = true;
  });
  while (!done) {
    cam_debug_open();
    cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 1, "x");
    cam_debug_close();
    if (maps_honour_cloexec) lib_map_destroy(lib_map_create(getpid()));
  }
  spawner.join();
  printf("%d of %d spawned programs inherited a descriptor, %d failed\n", inherited.load(), kSpawns, failed.load());
  return inherited == 0 && failed == 0 ? 0 : 20;
}

TEST(OwnDescriptors, NeverInheritedByAProgramSpawnedMeanwhile) {
  ScopedDataDir dir;
  const std::string props = dir.file("props.txt");
  write_file(props, "persist.vendor.camera.debug.logfile=1\n");
  write_file(dir.file("camera_dbg.txt"), "cam_dbglevel = high\n");
  const ChildResult r = run_scenario("spawn_race", {{"OVRACAMERA_PROPERTIES", props}}, 240);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.output;
}

// The logcat descriptor is found by its path, then taken from the library
// the way OVRA_HOW says:
//   reused      the host opens a file of its own on the same number
//   closed      the host closes it and opens nothing
//   read_only   the host opens the logcat file itself, for reading, on the
//               same number
//   closed_all  the host closes every descriptor above 2 and opens a file,
//               which gets the lowest free number
// Then the library logs, and the host writes its own line to its file.
OVRA_SCENARIO(reused_logcat) {
  const std::string how = getenv("OVRA_HOW");
  const std::string logcat = real_path(getenv("OVRACAMERA_LOGCAT"));
  const std::string host_file = std::string(getenv("OVRACAMERA_DATA_DIR")) + "/host.txt";
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 1, "before %s", how.c_str());
  int logcat_fd = -1;
  for (const OpenFd &f : open_fds())
    if (f.path == logcat) logcat_fd = f.fd;
  if (logcat_fd < 0) return 10;
  int host_fd = -1;
  if (how == "reused") {
    const int fd = open(host_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    host_fd = dup2(fd, logcat_fd);
    close(fd);
  } else if (how == "closed") {
    close(logcat_fd);
  } else if (how == "read_only") {
    const int fd = open(logcat.c_str(), O_RDONLY);
    dup2(fd, logcat_fd);
    close(fd);
  } else {
    for (const OpenFd &f : open_fds())
      if (f.fd > 2) close(f.fd);
    // The host opens files until one gets the logcat's number.
    while (host_fd != logcat_fd) {
      host_fd = open(host_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (host_fd < 0 || host_fd > logcat_fd) return 11;
    }
  }
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 2, "after %s", how.c_str());
  cam_set_dbg_log_properties();  // a line made through the printf path
  if (host_fd >= 0 && write(host_fd, "host line\n", 10) != 10) return 12;
  return 0;
}

TEST(EmulatedLogcat, ClosedOrReusedDescriptorIsNeverWrittenTo) {
  for (const char *how : {"reused", "closed", "read_only", "closed_all"}) {
    SCOPED_TRACE(how);
    ScopedDataDir dir;
    const std::string logcat = dir.file("logcat.txt");
    const ChildResult r = run_scenario("reused_logcat", {{"OVRA_HOW", how}, {"OVRACAMERA_LOGCAT", logcat}});
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.exit_code << " " << r.signal << "\n" << r.output;
    if (std::string(how) == "reused" || std::string(how) == "closed_all")
      EXPECT_EQ(read_file(dir.file("host.txt")), "host line\n");
    std::vector<std::string> messages;
    for (const std::string &line : split_lines(read_file(logcat))) {
      LogLine parsed;
      if (parse_log_line(line, &parsed) && parsed.pid == r.pid) messages.push_back(parsed.message);
    }
    const auto has = [&](const std::string &m) {
      return std::find(messages.begin(), messages.end(), m) != messages.end();
    };
    EXPECT_TRUE(has(std::string("<ERROR> 1: f: before ") + how));
    EXPECT_TRUE(has(std::string("<ERROR> 2: f: after ") + how));
    EXPECT_TRUE(has("client_name 0 all_log_disable 0"));
  }
}

// Past the start of the process, the descriptor is checked before one
// write in 64 of a thread: a host that puts a file of its own on the number
// later gets fewer than 64 library lines in it, and the library goes on in
// the logcat file; in a child after its fork every write is checked again
// for a while, and a child that takes the number over gets no line. The
// scenario logs 2000 lines; then (OVRA_WHERE "late") it, or ("child") a
// child it forks, takes the number over with a file of its own, logs 200
// more and writes its own line.
OVRA_SCENARIO(late_takeover) {
  const std::string logcat = real_path(getenv("OVRACAMERA_LOGCAT"));
  const std::string host_file = std::string(getenv("OVRACAMERA_DATA_DIR")) + "/host.txt";
  for (int i = 0; i < 2000; ++i) cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 1, "early %d", i);
  if (std::string(getenv("OVRA_WHERE")) == "child") {
    const pid_t child = fork();
    if (child > 0) {
      int status = 0;
      return waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : 13;
    }
  }
  int logcat_fd = -1;
  for (const OpenFd &f : open_fds())
    if (f.path == logcat) logcat_fd = f.fd;
  if (logcat_fd < 0) return 10;
  const int fd = open(host_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int host_fd = dup2(fd, logcat_fd);
  close(fd);
  for (int i = 0; i < 200; ++i) cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 2, "late %d", i);
  return write(host_fd, "host line\n", 10) == 10 ? 0 : 12;
}

TEST(EmulatedLogcat, LaterTakeOverGetsFewerThan64LinesAChildNone) {
  struct Case {
    const char *where;
    size_t most_in_host;
  };
  for (const Case &c : {Case{"late", 63}, Case{"child", 0}}) {
    SCOPED_TRACE(c.where);
    ScopedDataDir dir;
    const std::string logcat = dir.file("logcat.txt");
    const ChildResult r = run_scenario("late_takeover", {{"OVRACAMERA_LOGCAT", logcat}, {"OVRA_WHERE", c.where}});
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.exit_code << "\n" << r.output;
    // The late lines: a first run of them in the host's file, the rest in
    // the logcat file, each once.
    std::vector<std::string> in_host = split_lines(read_file(dir.file("host.txt")));
    ASSERT_FALSE(in_host.empty());
    EXPECT_EQ(in_host.back(), "host line");
    in_host.pop_back();
    EXPECT_LE(in_host.size(), c.most_in_host);
    std::vector<int> late;
    for (const std::string &line : in_host) {
      LogLine parsed;
      ASSERT_TRUE(parse_log_line(line, &parsed)) << line;
      late.push_back(atoi(parsed.message.c_str() + parsed.message.rfind(' ')));
    }
    size_t early = 0;
    for (const std::string &line : split_lines(read_file(logcat))) {
      LogLine parsed;
      if (!parse_log_line(line, &parsed)) continue;
      if (parsed.pid == r.pid && parsed.message.find("f: early ") != std::string::npos) ++early;
      if (parsed.message.find("f: late ") != std::string::npos)
        late.push_back(atoi(parsed.message.c_str() + parsed.message.rfind(' ')));
    }
    EXPECT_EQ(early, 2000u);
    std::vector<int> all(200);
    for (int i = 0; i < 200; ++i) all[static_cast<size_t>(i)] = i;
    EXPECT_EQ(late, all);
  }
}

OVRA_SCENARIO(multi_line_messages) {
  std::string many;
  for (int i = 0; i < 100; ++i) many += "line " + std::to_string(i) + (i < 99 ? "\n" : "");
  for (const std::string &msg : {std::string("first\nsecond"), std::string("a\n\nb\n\n"), many, std::string()})
    cam_debug_log(CAM_LOG_MCT, CAM_LVL_WARN, "f", 3, "%s", msg.c_str());
  return 0;
}

TEST(EmulatedLogcat, EveryLineOfAMultiLineMessageHasTheHeader) {
  ScopedDataDir dir;
  const std::string logcat = dir.file("logcat.txt");
  const ChildResult r = run_scenario("multi_line_messages", {{"OVRACAMERA_LOGCAT", logcat}});
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.output;
  std::vector<std::string> expected = {"<MCT   >< WARN> 3: f: first", "second",
                                       "<MCT   >< WARN> 3: f: a",     "",
                                       "b",                           "<MCT   >< WARN> 3: f: line 0"};
  for (int i = 1; i < 100; ++i) expected.push_back("line " + std::to_string(i));
  expected.push_back("<MCT   >< WARN> 3: f: ");
  // Lines of the process before the messages (the tracer's load line) are
  // skipped; every line of the file must be a logcat line.
  std::vector<LogLine> lines;
  int headless = 0;
  for (const std::string &line : split_lines(read_file(logcat))) {
    LogLine parsed;
    if (!parse_log_line(line, &parsed)) {
      if (++headless <= 5) ADD_FAILURE() << "no header: " << line;
      continue;
    }
    EXPECT_EQ(parsed.pid, r.pid);
    EXPECT_EQ(parsed.tag, "ovra-camera");
    if (!lines.empty() || parsed.message.find(" 3: f: ") != std::string::npos) lines.push_back(parsed);
  }
  EXPECT_EQ(headless, 0);
  // The tracer's unload lines come last.
  ASSERT_GE(lines.size(), expected.size());
  lines.resize(expected.size());
  std::vector<std::string> messages;
  for (const LogLine &l : lines) {
    messages.push_back(l.message);
    EXPECT_EQ(l.priority, 'W') << l.raw;
  }
  EXPECT_EQ(messages, expected);
}

}  // namespace
}  // namespace ovra::test::debug
