#include "platform/platform.h"

namespace ovra::platform {

// The Android property service and log keep no lock inside this library.
void register_service_fork_handlers() {}

// Each line is one entry of the log service: nothing to gather.
LogBatch::LogBatch() {}
LogBatch::~LogBatch() {}

void android_log_text(int prio, const char *tag, const char *text, size_t) { __android_log_write(prio, tag, text); }

}  // namespace ovra::platform
