// The library's one seam to the platform: the Android system property
// service, the Android log, the data directory and the thread and process
// ids. No other code of the library names an Android header or reads the
// environment.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#if defined(__ANDROID__) && !defined(OVRA_PLATFORM_HOST)
#include <android/log.h>
#include <cutils/properties.h>
#else
// Host emulation of the Android services (platform/host). Hidden inside the
// library; tests and hosts reach properties through cam_setting_get/set.
extern "C" {
enum {
  ANDROID_LOG_VERBOSE = 2,
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
  ANDROID_LOG_FATAL = 7,
};
#define PROPERTY_VALUE_MAX 92
// Copies the value of key (or default_value when it is unset or empty) into
// value, which holds PROPERTY_VALUE_MAX bytes. Returns the length copied.
int property_get(const char *key, char *value, const char *default_value);
// Sets key in the in-process table. Returns 0.
int property_set(const char *key, const char *value);
// Writes one log line for priority, tag and the formatted message.
int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
}
#endif

namespace ovra::platform {

// Writes "<data directory>/<name>" into out (size bytes, always terminated).
// The data directory is "/data/vendor/camera" unless the host platform
// replaces it. Returns the length the full path needs, like snprintf.
int data_path(char *out, size_t size, const char *name);

// Process and kernel thread ids of the caller, cached, and correct in the
// child after fork.
pid_t process_id();
pid_t thread_id();

// Registers, once, the fork handlers of the platform layer's own locks (on a
// workstation: the property table and the emulated log's clock). Those locks
// are the innermost of the library: they are taken while dbg_log_mutex and
// the tracers' list locks are held. Prepare handlers run in the reverse order
// of their registration, so these must be registered before the handlers of
// any lock taken outside them; every user of such a lock calls this before
// it registers its own. Each platform function that takes one of these locks
// calls it too.
void register_fork_handlers();

// The platform services' part of register_fork_handlers.
void register_service_fork_handlers();

}  // namespace ovra::platform
