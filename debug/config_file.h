// The configuration file: one "key value" per line, read in 256-byte pieces.
#pragma once

#include <stdio.h>

#include <ovracamera_dbg/cam_debug.h>

namespace ovra::debug {

// Level of a configuration word ("none", "error", ... "info"); 0 for any
// other word, with an error message naming tag and word.
cam_log_level_t cam_get_dbg_level(const char *tag, const char *word);

// Reads configuration lines from f until its end and applies them: module
// levels, the assert switch, and "logfile" when no stream is open. Takes
// dbg_log_mutex itself; call without it. Does not close f.
void read_config_stream(FILE *f);

}  // namespace ovra::debug
