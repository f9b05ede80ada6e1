// The log stream and its write-back buffer: how they are installed, replaced,
// detached and closed, and the flush of pending text at exit.
#include "debug/log_file.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <ovracamera_dbg/cam_debug.h>

#include "debug/log.h"
#include "platform/platform.h"

namespace ovra::debug {

constinit std::atomic<FILE *> dbg_log_fp{nullptr};
constinit char *dbg_log_buf = nullptr;
constinit int32_t dbg_log_buf_size = 0;
constinit int32_t dbg_log_buf_used = 0;
constinit std::atomic<int32_t> dbg_assert_enable{0};

namespace {

// Length of the block behind dbg_log_buf. dbg_log_buf_size may be smaller
// (a later open configured 0 or less and kept the block), never larger.
constinit int32_t dbg_log_buf_cap = 0;
// The stream that cam_debug_flush detached, kept only to be closed when the
// next stream is installed, or written to at exit if pending text was meant
// for it. Without this every flush/open cycle would leak a descriptor.
constinit FILE *dbg_log_detached_fp = nullptr;
// Process whose pending text the buffer holds. The fork handlers make a
// child the owner of what it logs itself; a child made without them (a raw
// clone) still inherits the parent's text, and must not write it at exit.
constinit std::atomic<pid_t> dbg_log_owner{0};

// Set when the stream was open at a fork, in the parent and in the child:
// both processes then append to the same file, each through its own stdio
// buffer, which writes at its own boundaries, not at line ends. A line
// could then be split by the other process's lines; so from then on every
// piece handed to the stream goes to the file in one write of its own.
constinit bool dbg_log_shared = false;

// Hands len bytes to the stream: to stdio, or, while the file is shared
// with another process, straight to the file in one append.
void put(FILE *fp, const char *data, size_t len) {
  if (!dbg_log_shared) {
    fwrite(data, 1, len, fp);
    return;
  }
  fflush(fp);  // nothing normally: all went out before the fork
  const int fd = fileno(fp);
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // as a failing stream: the text counts as written
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// Writes the pending text to fp and empties the buffer.
void write_pending(FILE *fp) {
  if (dbg_log_buf != nullptr && dbg_log_buf_used >= 1) {
    put(fp, dbg_log_buf, static_cast<size_t>(dbg_log_buf_used));
    dbg_log_buf_used = 0;
  }
}

void release_buffer() {
  free(dbg_log_buf);
  dbg_log_buf = nullptr;
  dbg_log_buf_cap = 0;
  dbg_log_buf_used = 0;
}

}  // namespace

void write_back(FILE *fp, const char *line, int32_t len) {
  if (dbg_log_buf == nullptr) {
    put(fp, line, static_cast<size_t>(len));
    return;
  }
  // A line fits when the line, its newline and the terminator a flush puts
  // after the pending text all lie inside the buffer.
  const int64_t size = dbg_log_buf_size;
  if (dbg_log_buf_used >= 1 && dbg_log_buf_used + int64_t{len} + 2 > size) {
    dbg_log_buf[dbg_log_buf_used] = '\0';
    put(fp, dbg_log_buf, static_cast<size_t>(dbg_log_buf_used));
    dbg_log_buf_used = 0;
  }
  if (dbg_log_buf_used + int64_t{len} + 2 > size) {
    put(fp, line, static_cast<size_t>(len));
    return;
  }
  memcpy(dbg_log_buf + dbg_log_buf_used, line, static_cast<size_t>(len));
  dbg_log_buf[dbg_log_buf_used + len] = '\n';
  dbg_log_buf_used += len + 1;
}

void end_printed_text(FILE *fp) {
  if (dbg_log_shared) fflush(fp);
}

void flush_for_trap(FILE *fp) {
  write_pending(fp);
  fflush(fp);
}

void install_stream(FILE *fp) {
  if (dbg_log_detached_fp != nullptr) {
    fclose(dbg_log_detached_fp);
    dbg_log_detached_fp = nullptr;
  }
  dbg_log_owner.store(ovra::platform::process_id(), std::memory_order_relaxed);
  dbg_log_shared = false;
  dbg_log_fp.store(fp, std::memory_order_release);
}

void detach_stream() {
  FILE *fp = dbg_log_fp.load(std::memory_order_relaxed);
  if (fp == nullptr) return;
  fflush(fp);
  dbg_log_fp.store(nullptr, std::memory_order_release);
  if (dbg_log_detached_fp != nullptr) fclose(dbg_log_detached_fp);
  dbg_log_detached_fp = fp;
}

void close_stream() {
  FILE *fp = dbg_log_fp.load(std::memory_order_relaxed);
  if (fp == nullptr) return;
  if (dbg_log_buf != nullptr) {
    if (dbg_log_buf_used >= 1) {
      write_pending(fp);
      fflush(fp);
    }
    release_buffer();
  }
  dbg_log_fp.store(nullptr, std::memory_order_release);
  fclose(fp);
}

bool configure_buffer(int32_t size) {
  dbg_log_buf_size = size;
  if (size <= 0) return true;  // a kept buffer stays, with its pending text
  char *block = static_cast<char *>(malloc(static_cast<size_t>(size)));
  if (dbg_log_buf != nullptr && dbg_log_buf_used >= 1) {
    // Pending text from before a flush: it goes to the new stream first.
    FILE *fp = dbg_log_fp.load(std::memory_order_relaxed);
    if (fp != nullptr) {
      write_pending(fp);
    } else if (block != nullptr && dbg_log_buf_used < size) {
      // No stream yet: the text moves into the new block.
      memcpy(block, dbg_log_buf, static_cast<size_t>(dbg_log_buf_used));
      const int32_t used = dbg_log_buf_used;
      release_buffer();
      dbg_log_buf = block;
      dbg_log_buf_cap = size;
      dbg_log_buf_used = used;
      return true;
    } else {
      // Nowhere to put the text: keep the old block with it. The size must
      // not exceed the block; the next line writes the text out if it does
      // not fit.
      const bool allocated = block != nullptr;
      free(block);
      if (dbg_log_buf_size > dbg_log_buf_cap) dbg_log_buf_size = dbg_log_buf_cap;
      return allocated;
    }
  }
  release_buffer();
  if (block == nullptr) return false;
  dbg_log_buf = block;
  dbg_log_buf_cap = size;
  return true;
}

namespace {

// Around fork dbg_log_mutex is held, so that the child never inherits it
// taken by a thread that does not exist there, nor the stream or the buffer
// in the middle of a write. Before the fork every pending line, of the
// write-back buffer and of stdio's buffer, is written to the file: both
// buffers are copied into the child, and a child that flushed its copy
// (by logging enough, closing the log or exiting) would write the parent's
// lines a second time. The child starts with nothing pending, and its own
// lines go on into the inherited stream.
//
// Lock order at fork: the tracers log while they hold their list locks, so
// their prepare handlers must take those locks before this one takes
// dbg_log_mutex, and prepare handlers run in the reverse order of their
// registration. These handlers are therefore registered before any
// tracer's: from the memory tracer's constructor, the first code of the
// library that runs, ahead of its own pthread_atfork, and from every
// logging entry point, so that no later registration can come first. The
// platform layer's handlers (its locks are taken under dbg_log_mutex) are
// registered before these.
void before_fork() {
  pthread_mutex_lock(&dbg_log_mutex);
  FILE *fp = dbg_log_fp.load(std::memory_order_relaxed);
  if (fp != nullptr) {
    write_pending(fp);
    fflush(fp);
  }
}

void after_fork_in_parent() {
  if (dbg_log_fp.load(std::memory_order_relaxed) != nullptr) dbg_log_shared = true;
  pthread_mutex_unlock(&dbg_log_mutex);
}

void after_fork_in_child() {
  if (dbg_log_fp.load(std::memory_order_relaxed) != nullptr) dbg_log_shared = true;
  // What is still pending had no stream to go to (a detached log): it is
  // the parent's, which writes it to its next stream.
  dbg_log_buf_used = 0;
  dbg_log_owner.store(static_cast<pid_t>(syscall(SYS_getpid)), std::memory_order_relaxed);
  pthread_mutex_unlock(&dbg_log_mutex);
}

constinit ovra::platform::ForkHandlers log_fork_handlers{before_fork, after_fork_in_parent, after_fork_in_child};

// Runs after the tracers' destructors (103, 102) so that their unload
// reports are in the buffer: writes the pending text, flushes the stream and
// drops the buffer, so that anything logged later goes straight to the
// stream, which stdio flushes when the process ends. The stream stays open
// for those late lines.
__attribute__((destructor(101))) void flush_log_at_exit() {
  if (dbg_log_owner.load(std::memory_order_relaxed) != ovra::platform::process_id()) return;
  ovra::platform::NoCancel no_cancel;
  pthread_mutex_lock(&dbg_log_mutex);
  FILE *fp = dbg_log_fp.load(std::memory_order_relaxed);
  if (fp == nullptr) fp = dbg_log_detached_fp;
  if (fp != nullptr) {
    write_pending(fp);
    if (dbg_log_buf != nullptr) release_buffer();
    fflush(fp);
  }
  pthread_mutex_unlock(&dbg_log_mutex);
}

}  // namespace

// The platform's first: its locks are taken under dbg_log_mutex.
void register_fork_handlers() {
  ovra::platform::register_fork_handlers();
  ovra::platform::register_fork_handlers_once<log_fork_handlers>();
}

}  // namespace ovra::debug
