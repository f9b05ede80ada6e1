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
#include "platform/system.h"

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

// Text handed to the stream waits here, not in stdio's buffer: the stream
// is unbuffered, so that every write to the file is the library's own. stdio
// drops what it holds when a write fails, also when a signal interrupted it
// (a log file that is a pipe or a terminal with a slow reader); the library
// writes again what a signal or a partial write left. File lines of a log
// without a write-back buffer collect here as they did in stdio's buffer;
// the write-back buffer's pending text, already a buffer-full, goes to the
// file at once.
constexpr size_t kStreamBufferSize = 4096;
constinit char stream_buffer[kStreamBufferSize];
constinit size_t stream_used = 0;

// Set when the stream was open at a fork, in the parent and in the child:
// both processes then append to the same file, each through its own
// buffer, which would write at its own boundaries, not at line ends. A line
// could then be split by the other process's lines; so from then on every
// piece handed to the stream goes to the file in one write of its own. Set
// too once the exit flush has run: lines logged after it (by later
// destructors) go straight to the file, which nothing flushes any more.
constinit bool write_through = false;

// Writes len bytes to the file through the stream, to their end: again
// after a signal interrupted the write; a partial write goes on with the
// rest. A stream that fails otherwise (a full disk) drops the text, which
// counts as written.
void write_out(FILE *fp, const char *data, size_t len) {
  while (len > 0) {
    clearerr(fp);
    const size_t n = fwrite(data, 1, len, fp);
    data += n;
    len -= n;
    if (len > 0 && !(ferror(fp) && errno == EINTR)) return;
  }
}

void write_stream_buffer(FILE *fp) {
  if (stream_used == 0) return;
  write_out(fp, stream_buffer, stream_used);
  stream_used = 0;
}

// Adds len bytes to the stream buffer; what does not fit writes the buffer
// out first, and a piece larger than the buffer goes out by itself.
void buffer_text(FILE *fp, const char *data, size_t len) {
  if (len > kStreamBufferSize - stream_used) {
    write_stream_buffer(fp);
    if (len >= kStreamBufferSize) {
      write_out(fp, data, len);
      return;
    }
  }
  memcpy(stream_buffer + stream_used, data, len);
  stream_used += len;
}

// Hands one file line (or text that ends in one) to the stream.
void put(FILE *fp, const char *data, size_t len) {
  buffer_text(fp, data, len);
  if (write_through) write_stream_buffer(fp);
}

// Writes the stream buffer and flushes the stream itself.
void flush_stream(FILE *fp) {
  write_stream_buffer(fp);
  fflush(fp);
}

// Writes the pending text to fp and empties the buffer.
void write_pending(FILE *fp) {
  if (dbg_log_buf != nullptr && dbg_log_buf_used >= 1) {
    write_stream_buffer(fp);  // lines handed to the stream before stay first
    write_out(fp, dbg_log_buf, static_cast<size_t>(dbg_log_buf_used));
    dbg_log_buf_used = 0;
  }
}

void release_buffer() {
  ovra::sys::free(dbg_log_buf);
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
    write_pending(fp);
  }
  if (dbg_log_buf_used + int64_t{len} + 2 > size) {
    put(fp, line, static_cast<size_t>(len));
    return;
  }
  memcpy(dbg_log_buf + dbg_log_buf_used, line, static_cast<size_t>(len));
  dbg_log_buf[dbg_log_buf_used + len] = '\n';
  dbg_log_buf_used += len + 1;
}

void print_to_stream(FILE *fp, const char *text, size_t len) { buffer_text(fp, text, len); }

void end_printed_text(FILE *fp) {
  if (write_through) write_stream_buffer(fp);
}

void flush_for_trap(FILE *fp) {
  write_pending(fp);
  flush_stream(fp);
}

void install_stream(FILE *fp) {
  if (dbg_log_detached_fp != nullptr) {
    ovra::sys::fclose(dbg_log_detached_fp);
    dbg_log_detached_fp = nullptr;
  }
  // Before anything is written to it: the library buffers for the stream.
  setvbuf(fp, nullptr, _IONBF, 0);
  dbg_log_owner.store(ovra::platform::process_id(), std::memory_order_relaxed);
  write_through = false;
  dbg_log_fp.store(fp, std::memory_order_release);
}

void detach_stream() {
  FILE *fp = dbg_log_fp.load(std::memory_order_relaxed);
  if (fp == nullptr) return;
  flush_stream(fp);
  dbg_log_fp.store(nullptr, std::memory_order_release);
  if (dbg_log_detached_fp != nullptr) ovra::sys::fclose(dbg_log_detached_fp);
  dbg_log_detached_fp = fp;
}

void close_stream() {
  FILE *fp = dbg_log_fp.load(std::memory_order_relaxed);
  if (fp == nullptr) return;
  if (dbg_log_buf != nullptr) {
    write_pending(fp);
    release_buffer();
  }
  flush_stream(fp);
  dbg_log_fp.store(nullptr, std::memory_order_release);
  ovra::sys::fclose(fp);
}

bool configure_buffer(int32_t size) {
  dbg_log_buf_size = size;
  if (size <= 0) return true;  // a kept buffer stays, with its pending text
  char *block = static_cast<char *>(ovra::sys::malloc(static_cast<size_t>(size)));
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
      ovra::sys::free(block);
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
    flush_stream(fp);
  }
}

void after_fork_in_parent() {
  if (dbg_log_fp.load(std::memory_order_relaxed) != nullptr) write_through = true;
  pthread_mutex_unlock(&dbg_log_mutex);
}

void after_fork_in_child() {
  if (dbg_log_fp.load(std::memory_order_relaxed) != nullptr) write_through = true;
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
// file. The stream stays open for those late lines.
__attribute__((destructor(101))) void flush_log_at_exit() {
  if (dbg_log_owner.load(std::memory_order_relaxed) != ovra::platform::process_id()) return;
  ovra::platform::NoCancel no_cancel;
  pthread_mutex_lock(&dbg_log_mutex);
  FILE *fp = dbg_log_fp.load(std::memory_order_relaxed);
  if (fp == nullptr) fp = dbg_log_detached_fp;
  if (fp != nullptr) {
    write_pending(fp);
    if (dbg_log_buf != nullptr) release_buffer();
    flush_stream(fp);
  }
  write_through = true;
  pthread_mutex_unlock(&dbg_log_mutex);
}

}  // namespace

// The platform's first: its locks are taken under dbg_log_mutex.
void register_fork_handlers() {
  ovra::platform::register_fork_handlers();
  ovra::platform::register_fork_handlers_once<log_fork_handlers>();
}

}  // namespace ovra::debug
