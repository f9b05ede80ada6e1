// The log stream and its write-back buffer: how they are installed, replaced,
// detached and closed, and the flush of pending text at exit.
#include "debug/log_file.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <ovracamera_dbg/cam_debug.h>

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
// Process that installed the current stream. A child made by fork inherits
// the parent's pending text; only the owner writes it out at exit, so the
// lines do not reach the file twice.
constinit std::atomic<pid_t> dbg_log_owner{0};

// Writes the pending text to fp and empties the buffer.
void write_pending(FILE *fp) {
  if (dbg_log_buf != nullptr && dbg_log_buf_used >= 1) {
    fwrite(dbg_log_buf, 1, static_cast<size_t>(dbg_log_buf_used), fp);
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
    fwrite(line, 1, static_cast<size_t>(len), fp);
    return;
  }
  // A line fits when the line, its newline and the terminator a flush puts
  // after the pending text all lie inside the buffer.
  const int64_t size = dbg_log_buf_size;
  if (dbg_log_buf_used >= 1 && dbg_log_buf_used + int64_t{len} + 2 > size) {
    dbg_log_buf[dbg_log_buf_used] = '\0';
    fwrite(dbg_log_buf, 1, static_cast<size_t>(dbg_log_buf_used), fp);
    dbg_log_buf_used = 0;
  }
  if (dbg_log_buf_used + int64_t{len} + 2 > size) {
    fwrite(line, 1, static_cast<size_t>(len), fp);
    return;
  }
  memcpy(dbg_log_buf + dbg_log_buf_used, line, static_cast<size_t>(len));
  dbg_log_buf[dbg_log_buf_used + len] = '\n';
  dbg_log_buf_used += len + 1;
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

// Runs after the tracers' destructors (103, 102) so that their unload
// reports are in the buffer: writes the pending text, flushes the stream and
// drops the buffer, so that anything logged later goes straight to the
// stream, which stdio flushes when the process ends. The stream stays open
// for those late lines.
__attribute__((destructor(101))) void flush_log_at_exit() {
  if (dbg_log_owner.load(std::memory_order_relaxed) != ovra::platform::process_id()) return;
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

}  // namespace ovra::debug
