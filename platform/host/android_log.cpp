// Host emulation of the Android log: each call becomes one line in logcat's
// "threadtime" layout (one per line of a multi-line message, each with the
// header, as logcat prints them), appended with a single write to the file
// named by OVRACAMERA_LOGCAT (or to stderr), so lines of concurrent threads
// and processes never interleave.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/host/fork_handlers.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace {

// ---- the output descriptor ---------------------------------------------------
//
// The file is opened once and its descriptor cached. A host may close the
// descriptors it inherited, this one among them, and open files of its own
// that get the same number. Whether the cached descriptor is still the file
// that was opened (fstat: device and inode) costs as much as the write
// itself, so it is checked
// - before each of the first kStartChecks writes after the file was opened,
//   and in a child after its fork: the time when a host closes what it
//   inherited, at its own start or in a new child;
// - after that, before one write in kCheckPeriod of each thread: a number
//   the host takes over later gets at most kCheckPeriod - 1 lines of a
//   thread (and the cached number is a high one, which a host's own file
//   takes only once hundreds are open, see high_number());
// - and whenever a write fails with EBADF (the number closed, or open for
//   reading only).
// If it is not the file, the number belongs to the host now: it is left
// alone, and the file is opened again.

constexpr int kUnopened = -2;
constexpr int kOpening = -3;  // one thread is opening it
constexpr int kStartChecks = 1024;
constexpr uint32_t kCheckPeriod = 64;
constinit std::atomic<int> log_fd{kUnopened};
// The file behind log_fd, written once before log_fd first holds it. Not
// checked for stderr, which is the host's own.
constinit bool log_checked = false;
constinit dev_t log_dev = 0;
constinit ino_t log_ino = 0;
// Checked writes left of the start of the current descriptor; may go below
// 0 when threads race for the last ones.
constinit std::atomic<int> start_checks{kStartChecks};
constinit thread_local uint32_t unchecked_writes __attribute__((tls_model("initial-exec"))) = 0;

// "%p" in the path stands for the process id, so that every process of a
// program that starts others writes a file of its own. Expanded into the
// caller's buffer at each open (opens are rare): no state shared between
// threads, a forked child or a vfork child.
constexpr size_t kPathMax = 4096;

const char *log_path(char (&buf)[kPathMax]) {
  const char *path = getenv("OVRACAMERA_LOGCAT");
  if (path == nullptr || path[0] == '\0') return nullptr;
  const char *mark = strstr(path, "%p");
  if (mark == nullptr) return path;
  snprintf(buf, sizeof buf, "%.*s%d%s", static_cast<int>(mark - path), path,
           static_cast<int>(ovra::platform::process_id()), mark + 2);
  return buf;
}

int open_log(const char *path) { return ovra::sys::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); }

// The cached descriptor lives on a high number, out of the way of the
// numbers a host's own files get (the lowest free one): a host that closes
// it between two checks would have to open hundreds of files before one
// of them took its number, so the checks can be spread out.
int high_number(int fd) {
  if (fd < 0) return fd;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return fd;
  rlim_t floor = limit.rlim_cur / 2;
  if (floor > 512) floor = 512;
  if (floor <= static_cast<rlim_t>(fd)) return fd;
  const int high = ovra::sys::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<long>(floor));
  if (high < 0) return fd;
  ovra::sys::close(fd);
  return high;
}

int open_cached_log(const char *path) { return high_number(open_log(path)); }

bool is_log_file(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == log_dev && st.st_ino == log_ino;
}

// Opens the file again in place of the cached descriptor stale, which is no
// longer the file: closed by the host, perhaps reused for a file of its own.
// The number is left alone.
int reopen(int stale, bool *owned) {
  char buf[kPathMax];
  const char *path = log_path(buf);
  const int fresh = path != nullptr ? open_cached_log(path) : -1;
  if (fresh < 0) return -1;
  if (is_log_file(fresh) && log_fd.compare_exchange_strong(stale, fresh, std::memory_order_acq_rel)) {
    // The host is closing descriptors: check the next writes again.
    start_checks.store(kStartChecks, std::memory_order_relaxed);
    return fresh;
  }
  *owned = true;  // another thread cached its own, or the file was replaced
  return fresh;
}

bool check_due() {
  if (start_checks.load(std::memory_order_relaxed) > 0) {
    start_checks.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  if (++unchecked_writes < kCheckPeriod) return false;
  unchecked_writes = 0;
  return true;
}

// The descriptor for one message. *owned: opened for this message alone, to
// be closed after it. -1: nowhere to write.
int output_fd(bool *owned) {
  *owned = false;
  int fd = log_fd.load(std::memory_order_acquire);
  if (fd == kUnopened) {
    if (log_fd.compare_exchange_strong(fd, kOpening, std::memory_order_acq_rel)) {
      char buf[kPathMax];
      const char *path = log_path(buf);
      int opened = STDERR_FILENO;
      if (path != nullptr) {
        const int o = open_cached_log(path);
        struct stat st;
        if (o >= 0 && fstat(o, &st) == 0) {
          log_dev = st.st_dev;
          log_ino = st.st_ino;
          log_checked = true;
          opened = o;
        } else if (o >= 0) {
          ovra::sys::close(o);
        }
      }
      log_fd.store(opened, std::memory_order_release);
      return opened;
    }
  }
  if (fd == kOpening) {
    // Another thread is opening the file, or the code that this signal
    // handler interrupted is: no waiting, this message opens its own.
    char buf[kPathMax];
    const char *path = log_path(buf);
    const int o = path != nullptr ? open_log(path) : -1;
    if (o < 0) return STDERR_FILENO;
    *owned = true;
    return o;
  }
  if (!log_checked || !check_due() || is_log_file(fd)) return fd;
  return reopen(fd, owned);
}

// ---- the header --------------------------------------------------------------

// localtime_r takes the C library's time zone lock, which a fork does not
// reset: a child forked while a parent thread converts would hang in its
// own first conversion. The conversions are made under this lock, held
// across fork.
constinit pthread_mutex_t clock_mutex = PTHREAD_MUTEX_INITIALIZER;

bool local_time(time_t t, struct tm *out) {
  pthread_mutex_lock(&clock_mutex);
  const bool ok = ovra::sys::localtime_r(&t, out) != nullptr;
  pthread_mutex_unlock(&clock_mutex);
  return ok;
}

void before_fork() { pthread_mutex_lock(&clock_mutex); }
void after_fork_in_parent() { pthread_mutex_unlock(&clock_mutex); }
void after_fork_in_child() {
  // The thread that was opening the file is gone: the child opens it anew.
  int opening = kOpening;
  log_fd.compare_exchange_strong(opening, kUnopened, std::memory_order_relaxed);
  // A new child may close what it inherited, the cached descriptor too.
  start_checks.store(kStartChecks, std::memory_order_relaxed);
  pthread_mutex_unlock(&clock_mutex);
}

char priority_letter(int prio) {
  static constexpr char kLetters[] = "??VDIWEF";
  return (prio >= 0 && prio < 8) ? kLetters[prio] : '?';
}

// "MM-DD HH:MM:SS." of the current second in local time, per thread, so
// that localtime_r runs once a second rather than on every line.
struct LocalStamp {
  time_t second;
  bool valid;
  char text[15];
};
constinit thread_local LocalStamp local_stamp __attribute__((tls_model("initial-exec"))) = {-1, false, {}};

void put2(char *out, int v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// "%5d": value right-aligned in five columns, wider when it needs to be.
size_t put_id(char *out, int value) {
  char digits[12];
  size_t n = 0;
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) digits[n++] = '-';
  size_t len = 0;
  while (len + n < 5) out[len++] = ' ';
  while (n > 0) out[len++] = digits[--n];
  return len;
}

// "%5d %5d " of the calling thread's pid and tid, rebuilt when either
// changes (a new thread, or the child after fork).
struct IdsText {
  pid_t pid;
  pid_t tid;
  size_t len;
  char text[32];
};
constinit thread_local IdsText ids_text __attribute__((tls_model("initial-exec"))) = {0, 0, 0, {}};

size_t put_ids(char *out) {
  IdsText &c = ids_text;
  const pid_t pid = ovra::platform::process_id();
  const pid_t tid = ovra::platform::thread_id();
  if (c.len == 0 || c.pid != pid || c.tid != tid) {
    size_t n = put_id(c.text, static_cast<int>(pid));
    c.text[n++] = ' ';
    n += put_id(c.text + n, static_cast<int>(tid));
    c.text[n++] = ' ';
    c.pid = pid;
    c.tid = tid;
    c.len = n;
  }
  memcpy(out, c.text, c.len);
  return c.len;
}

// Writes "MM-DD HH:MM:SS.mmm " for now into out; false when the local time
// cannot be had.
bool put_stamp(char *out, const struct timespec &now) {
  LocalStamp &c = local_stamp;
  if (now.tv_sec != c.second || !c.valid) {
    struct tm local;
    c.second = now.tv_sec;
    c.valid = local_time(now.tv_sec, &local) && local.tm_mon >= 0 && local.tm_mon <= 11 &&
              local.tm_mday >= 1 && local.tm_mday <= 31 && local.tm_hour >= 0 && local.tm_hour <= 23 &&
              local.tm_min >= 0 && local.tm_min <= 59 && local.tm_sec >= 0 && local.tm_sec <= 60;
    if (!c.valid) return false;
    put2(c.text, local.tm_mon + 1);
    c.text[2] = '-';
    put2(c.text + 3, local.tm_mday);
    c.text[5] = ' ';
    put2(c.text + 6, local.tm_hour);
    c.text[8] = ':';
    put2(c.text + 9, local.tm_min);
    c.text[11] = ':';
    put2(c.text + 12, local.tm_sec);
    c.text[14] = '.';
  }
  memcpy(out, c.text, sizeof c.text);
  const long ms = now.tv_nsec / 1000000;
  out[15] = static_cast<char>('0' + ms / 100);
  out[16] = static_cast<char>('0' + ms / 10 % 10);
  out[17] = static_cast<char>('0' + ms % 10);
  out[18] = ' ';
  return true;
}

// Writes iov[0, n) to its end: a signal that interrupts the write (a reader
// that keeps a pipe full), or a write that takes only part, does not lose
// the rest. Returns the bytes written; -1 when the first write failed.
ssize_t write_all(int fd, struct iovec *iov, int n) {
  ssize_t total = 0;
  while (n > 0) {
    ssize_t w = n == 1 ? write(fd, iov->iov_base, iov->iov_len) : writev(fd, iov, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return total == 0 ? -1 : total;
    total += w;
    for (; n > 0 && static_cast<size_t>(w) >= iov->iov_len; ++iov, --n) w -= static_cast<ssize_t>(iov->iov_len);
    if (n > 0) {
      iov->iov_base = static_cast<char *>(iov->iov_base) + w;
      iov->iov_len -= static_cast<size_t>(w);
    }
  }
  return total;
}

// Writes the message at line + head (len - head bytes, ending in its
// newline) under the header line[0, head): one header per line of the
// message. Up to kLinesPerWrite lines go out in one writev, so that a message
// of that many lines stays whole between the lines of other writers.
constexpr int kLinesPerWrite = 64;

ssize_t write_message(int fd, const char *line, size_t head, size_t len) {
  const char *p = line + head;
  const char *const end = line + len;
  struct iovec iov[2 * kLinesPerWrite];
  if (memchr(p, '\n', static_cast<size_t>(end - p)) == end - 1) {
    iov[0] = {const_cast<char *>(line), len};
    return write_all(fd, iov, 1);
  }
  int n = 0;
  ssize_t total = 0;
  while (p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    iov[n].iov_base = const_cast<char *>(line);
    iov[n++].iov_len = head;
    iov[n].iov_base = const_cast<char *>(p);
    iov[n++].iov_len = static_cast<size_t>(nl + 1 - p);
    p = nl + 1;
    if (n == 2 * kLinesPerWrite || p == end) {
      const ssize_t w = write_all(fd, iov, n);
      if (w < 0) return total == 0 ? -1 : total;
      total += w;
      n = 0;
    }
  }
  return total;
}

constinit ovra::platform::ForkHandlers log_fork_handlers{before_fork, after_fork_in_parent, after_fork_in_child};

}  // namespace

namespace ovra::platform {
namespace host {
void register_log_fork_handlers() { register_fork_handlers_once<log_fork_handlers>(); }
}  // namespace host

void register_service_fork_handlers() {
  host::register_property_fork_handlers();
  host::register_log_fork_handlers();
}
}  // namespace ovra::platform

namespace {

// One Android log line of prio and tag: the message is text (len bytes) or,
// when text is null, fmt formatted with *ap. The caller holds off its
// cancellation: a line goes out whole, or not at all (nor is the thread
// cancelled while it holds the clock's lock, or opens the file).
int log_line(int prio, const char *tag, const char *text, size_t text_len, const char *fmt, va_list *ap) {
  ovra::platform::host::register_log_fork_handlers();
  // Logcat keeps about 4 KiB of payload per entry.
  char line[4096 + 128];
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (tag == nullptr) tag = "";
  const size_t tag_len = strnlen(tag, 256);
  int len;
  if (tag_len < 256 && put_stamp(line, now)) {
    size_t n = 19;
    n += put_ids(line + n);
    line[n++] = priority_letter(prio);
    line[n++] = ' ';
    memcpy(line + n, tag, tag_len);
    n += tag_len;
    line[n++] = ':';
    line[n++] = ' ';
    len = static_cast<int>(n);
  } else {
    struct tm local;
    memset(&local, 0, sizeof local);
    local_time(now.tv_sec, &local);
    len = snprintf(line, sizeof line, "%02d-%02d %02d:%02d:%02d.%03ld %5d %5d %c %s: ", local.tm_mon + 1,
                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000,
                   static_cast<int>(ovra::platform::process_id()),
                   static_cast<int>(ovra::platform::thread_id()), priority_letter(prio), tag);
    if (len < 0) return -1;
    if (static_cast<size_t>(len) > sizeof line - 2) len = static_cast<int>(sizeof line - 2);
  }
  const size_t head = static_cast<size_t>(len);
  const size_t room = sizeof line - 1 - static_cast<size_t>(len);
  size_t msg = 0;
  if (text != nullptr) {
    msg = text_len < room - 1 ? text_len : room - 1;
    memcpy(line + len, text, msg);
  } else if (fmt != nullptr) {
    // A directive that fails (a character the locale cannot encode) ends
    // the message; what was formatted before it stays, as in logcat.
    line[len] = '\0';
    const int n = ovra::sys::vsnprintf(line + len, room, fmt, *ap);
    msg = n >= 0 ? static_cast<size_t>(n) : strnlen(line + len, room - 1);
    if (msg > room - 1) msg = room - 1;
  }
  len += static_cast<int>(msg);
  while (static_cast<size_t>(len) > head && line[len - 1] == '\n') --len;
  line[len++] = '\n';
  bool owned = false;
  const int fd = output_fd(&owned);
  if (fd < 0) return -1;
  ssize_t written = write_message(fd, line, head, static_cast<size_t>(len));
  if (written < 0 && errno == EBADF && !owned && log_checked) {
    // Closed, or the host's own descriptor of some file opened for reading
    // only: taken over since it was last checked.
    const int fresh = reopen(fd, &owned);
    if (fresh >= 0) {
      written = write_message(fresh, line, head, static_cast<size_t>(len));
      if (owned) ovra::sys::close(fresh);
    }
    return written < 0 ? -1 : static_cast<int>(written);
  }
  if (owned) ovra::sys::close(fd);
  return written < 0 ? -1 : static_cast<int>(written);
}

}  // namespace

void ovra::platform::android_log_text(int prio, const char *tag, const char *text, size_t len) {
  log_line(prio, tag, text, len, nullptr, nullptr);
}

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
  ovra::platform::NoCancel no_cancel;
  va_list ap;
  va_start(ap, fmt);
  const int r = log_line(prio, tag, nullptr, 0, fmt, &ap);
  va_end(ap);
  return r;
}
