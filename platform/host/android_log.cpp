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
#include <limits.h>
#include <sys/mman.h>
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

// Writes through write(fd) to the output descriptor; a descriptor found
// closed, or taken over by the host for a file it reads, since it was last
// checked is replaced by the file opened again.
template <class Write>
ssize_t deliver(Write write) {
  bool owned = false;
  const int fd = output_fd(&owned);
  if (fd < 0) return -1;
  ssize_t written = write(fd);
  if (written < 0 && errno == EBADF && !owned && log_checked) {
    const int fresh = reopen(fd, &owned);
    if (fresh < 0) return -1;
    written = write(fresh);
    if (owned) ovra::sys::close(fresh);
    return written;
  }
  if (owned) ovra::sys::close(fd);
  return written;
}

// ---- batches -----------------------------------------------------------------
//
// While a thread has a batch open, its lines are copied into a buffer of
// the batch's (mapped when the outermost batch opens, so that no allocator
// is reached) and written when the next one does not fit and when the
// outermost batch ends. The code that copies into the buffer or writes it
// (the owner, marked busy) may be interrupted by a signal handler of the
// same thread that logs: the handler cannot wait for it, so it copies its
// line into a side buffer, and the owner moves what the side buffer holds
// after its own line before it lets go. The thread's lines, the handlers'
// among them, keep the order of their calls. The child of a fork or vfork
// made meanwhile writes its own lines at once and never writes the ones
// held: they are its parent's.
// 128 KiB: the compiler's exit report (50 MB) took 0.085 s in 32 KiB
// writes, 0.072 s in these (a file system's cost per write), and larger
// writes gain little more.
constexpr size_t kBatchBytes = 128 * 1024;
constexpr size_t kSideBytes = 8 * 1024;  // after the held lines, in the same mapping

struct Batch {
  char *buf;
  size_t len;                     // of buf[0, kBatchBytes): written only by the owner
  std::atomic<size_t> side_len;   // of buf[kBatchBytes, +kSideBytes): reserved by handlers
  int depth;
  bool busy;  // an owner is inside
  pid_t pid;  // the process whose lines buf holds
};
constinit thread_local Batch batch __attribute__((tls_model("initial-exec"))) = {nullptr, 0, {0}, 0, false, 0};

// The bytes the message at line + head (as write_message has it) takes
// with its header before each of its lines, and the copy.
size_t message_size(const char *line, size_t head, size_t len) {
  const char *const end = line + len;
  size_t need = 0;
  for (const char *p = line + head; p < end;) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    need += head + static_cast<size_t>(nl + 1 - p);
    p = nl + 1;
  }
  return need;
}

void copy_message(char *out, const char *line, size_t head, size_t len) {
  const char *const end = line + len;
  for (const char *p = line + head; p < end;) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    memcpy(out, line, head);
    out += head;
    memcpy(out, p, static_cast<size_t>(nl + 1 - p));
    out += nl + 1 - p;
    p = nl + 1;
  }
}

// Writes text[0, len) one line per write, as without a batch: a line whose
// write fails is the only one lost.
ssize_t write_lines(int fd, char *text, size_t len) {
  ssize_t total = 0;
  for (size_t at = 0; at < len;) {
    const char *nl = static_cast<const char *>(memchr(text + at, '\n', len - at));
    const size_t line = nl != nullptr ? static_cast<size_t>(nl + 1 - (text + at)) : len - at;
    struct iovec iov = {text + at, line};
    const ssize_t w = write_all(fd, &iov, 1);
    if (w > 0) total += w;
    at += line;
  }
  return total;
}

// Writes buf[0, len), whole lines: in one write to a regular file, whose
// appends never interleave with another writer's; elsewhere (a pipe, a
// terminal) in pieces of whole lines of at most PIPE_BUF bytes, the most a
// pipe keeps whole. A line longer than that goes out alone, as it would
// without a batch. A piece whose write fails (the disk full for a moment, a
// signal) is written again line by line, so that a failing write loses no
// more lines than it would have without the batch.
void write_held(char *buf, size_t len) {
  deliver([&](int fd) -> ssize_t {
    struct stat st;
    const bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ssize_t total = 0;
    size_t at = 0;
    while (at < len) {
      size_t piece = len - at;
      if (!whole && piece > PIPE_BUF) {
        const char *from = buf + at;
        const char *cut = static_cast<const char *>(memrchr(from, '\n', PIPE_BUF));
        if (cut == nullptr) cut = static_cast<const char *>(memchr(from + PIPE_BUF, '\n', piece - PIPE_BUF));
        piece = cut != nullptr ? static_cast<size_t>(cut + 1 - from) : piece;
      }
      struct iovec iov = {buf + at, piece};
      const ssize_t w = write_all(fd, &iov, 1);
      // Nothing written yet to a closed descriptor: the caller opens the
      // file again and starts over.
      if (w < 0 && total == 0 && errno == EBADF) return -1;
      if (w == static_cast<ssize_t>(piece)) {
        total += w;
      } else {
        const size_t done = w > 0 ? static_cast<size_t>(w) : 0;
        total += static_cast<ssize_t>(done) + write_lines(fd, buf + at + done, piece - done);
      }
      at += piece;
    }
    return total;
  });
}

// Writes the held lines, if they are this process's. The caller owns b.
void flush_batch(Batch &b) {
  if (b.len != 0 && b.pid == ovra::platform::process_id()) write_held(b.buf, b.len);
  b.len = 0;
}

// Adds n bytes of whole lines after the held ones, writing those first when
// they do not fit, and text itself when it is larger than the buffer. The
// caller owns b.
void hold(Batch &b, char *text, size_t n) {
  if (n > kBatchBytes - b.len) flush_batch(b);
  if (n <= kBatchBytes - b.len) {
    memcpy(b.buf + b.len, text, n);
    b.len += n;
  } else if (b.pid == ovra::platform::process_id()) {
    write_held(text, n);
  }
}

// Moves the handlers' lines after the held ones. The caller owns b; a
// handler that adds more meanwhile has them moved too.
void drain_side(Batch &b) {
  char *const side = b.buf + kBatchBytes;
  size_t moved = 0;
  for (;;) {
    size_t now = b.side_len.load(std::memory_order_relaxed);
    if (now != moved) {
      hold(b, side + moved, now - moved);
      moved = now;
    } else if (now == 0 || b.side_len.compare_exchange_strong(now, 0, std::memory_order_relaxed)) {
      return;
    }
  }
}

void own(Batch &b) {
  b.busy = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Lets b go, once the side buffer is empty: a handler that came after the
// last move but before the release left lines there.
void release(Batch &b) {
  for (;;) {
    drain_side(b);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    b.busy = false;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (b.side_len.load(std::memory_order_relaxed) == 0) return;
    own(b);
  }
}

// Takes the message at line + head (as write_message has it) into the
// calling thread's batch. False when there is no batch to take it (none
// open, or another process's): the caller writes it itself.
bool batch_append(const char *line, size_t head, size_t len) {
  Batch &b = batch;
  if (b.buf == nullptr || b.pid != ovra::platform::process_id()) return false;
  // Nearly every message is one line: line is then the copy, whole.
  const bool one_line = memchr(line + head, '\n', len - head) == line + len - 1;
  const size_t need = one_line ? len : message_size(line, head, len);
  auto copy = [&](char *out) {
    if (one_line)
      memcpy(out, line, len);
    else
      copy_message(out, line, head, len);
  };
  if (b.busy) {
    // A handler that interrupted the owner: into the side buffer. When that
    // is full too, the line is written at once, ahead of those held.
    size_t start = b.side_len.load(std::memory_order_relaxed);
    do {
      if (need > kSideBytes - start) return false;
    } while (!b.side_len.compare_exchange_weak(start, start + need, std::memory_order_relaxed));
    copy(b.buf + kBatchBytes + start);
    return true;
  }
  own(b);
  if (need > kBatchBytes - b.len) flush_batch(b);
  if (need <= kBatchBytes - b.len) {
    copy(b.buf + b.len);
    b.len += need;
  } else {
    deliver([&](int fd) { return write_message(fd, line, head, len); });
  }
  release(b);
  return true;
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
  if (batch_append(line, head, static_cast<size_t>(len))) return len;
  const ssize_t written =
      deliver([&](int fd) { return write_message(fd, line, head, static_cast<size_t>(len)); });
  return written < 0 ? -1 : static_cast<int>(written);
}

}  // namespace

ovra::platform::LogBatch::LogBatch() {
  Batch &b = batch;
  // A handler that interrupted the end of the outermost batch (its depth
  // already 0) adds its lines to it.
  if (b.depth++ > 0 || b.buf != nullptr) return;
  void *mem =
      ovra::sys::mmap(nullptr, kBatchBytes + kSideBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;  // lines are written one by one
  b.len = 0;
  b.side_len.store(0, std::memory_order_relaxed);
  b.pid = process_id();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  b.buf = static_cast<char *>(mem);
}

ovra::platform::LogBatch::~LogBatch() {
  Batch &b = batch;
  if (--b.depth > 0) return;
  // A handler's batch ending inside the end of the outermost one leaves the
  // rest to it.
  if (b.busy) return;
  own(b);
  if (b.buf == nullptr) {  // none was mapped, or a handler ended it
    b.busy = false;
    return;
  }
  NoCancel no_cancel;
  do {
    drain_side(b);
    flush_batch(b);
  } while (b.side_len.load(std::memory_order_relaxed) != 0);
  char *const buf = b.buf;
  b.buf = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // From here handlers write at once; one that came after the last check
  // left its lines in the side buffer.
  const size_t rest = b.side_len.load(std::memory_order_relaxed);
  if (rest != 0 && b.pid == process_id()) write_held(buf + kBatchBytes, rest);
  b.side_len.store(0, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  b.busy = false;
  ovra::sys::munmap(buf, kBatchBytes + kSideBytes);
}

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
