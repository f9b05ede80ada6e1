// State of the debug log file, shared by emission, by open/flush/close and by
// the configuration file. Guarded by dbg_log_mutex, except where noted.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

namespace ovra::debug {

// The open log stream or null. Emission reads it once without the lock as a
// quick exit, so it is atomic; the decision to write is made under the lock.
extern std::atomic<FILE *> dbg_log_fp;
extern char *dbg_log_buf;        // write-back buffer or null
extern int32_t dbg_log_buf_size; // configured size; may be 0 or negative
extern int32_t dbg_log_buf_used; // pending bytes at the start of the buffer
// Assert switch, read by cam_assert_log without the lock.
extern std::atomic<int32_t> dbg_assert_enable;

// Hands one file line (len bytes, no zero byte inside) to the write-back
// buffer or the stream. Called with dbg_log_mutex held and fp the open stream.
void write_back(FILE *fp, const char *line, int32_t len);

// Hands text to the stream past the write-back buffer (the assertion
// report, in pieces), and ends it: while the file is shared with a forked
// process, the text goes out at its end, whole, before another process can
// append. Lock held.
void print_to_stream(FILE *fp, const char *text, size_t len);
void end_printed_text(FILE *fp);

// Writes the pending text to fp and flushes it, before a trap that may end
// the process. Lock held.
void flush_for_trap(FILE *fp);

// Makes fp the log stream. A stream left detached by cam_debug_flush is
// closed now: nothing can reach it any more. Lock held.
void install_stream(FILE *fp);

// cam_debug_flush: flushes the stream and detaches it; the write-back buffer
// keeps its pending text. Lock held.
void detach_stream();

// cam_debug_close: writes the pending text, releases the buffer and closes
// the stream. Lock held.
void close_stream();

// Applies a configured write-back size (the buffer step of cam_debug_open).
// Returns false when a buffer of that size could not be allocated. Lock held.
bool configure_buffer(int32_t size);

}  // namespace ovra::debug
