// State of the debug log file, shared by emission and by open/flush/close.
// Guarded by dbg_log_mutex, except where noted.
#pragma once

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

// Hands one file line (len bytes) to the write-back buffer or the stream.
// Called with dbg_log_mutex held and dbg_log_fp non-null.
void write_back(FILE *fp, const char *line, int32_t len);

}  // namespace ovra::debug
