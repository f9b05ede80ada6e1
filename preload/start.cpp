// The preload's start-up: the properties that trace a process from its
// start without its cooperation, and the reports it makes on a signal.
//
// A signal handler may not print (the report allocates, takes locks and
// logs): it writes the signal's number into a pipe, which an async-signal
// safe write may, and a thread of the preload's reads it and reports.
#include "preload/start.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_fdleak.h>
#include <ovracamera_dbg/cam_memleak.h>

extern "C" char **environ;

namespace ovra::preload {
namespace {

int property_int(const char *key, const char *fallback) {
  char value[92];
  cam_setting_get(key, value, fallback);
  return atoi(value);
}

// ---- reports on a signal ---------------------------------------------------------

// The pipe's ends; -1 without a report thread (also in a forked child,
// which has no such thread: the parent's would read its requests).
constinit int g_request_read = -1;
constinit int g_request_write = -1;
constinit int g_memory_signal = 0;
constinit int g_descriptor_signal = 0;

void on_report_signal(int signo) {
  const int saved = errno;
  const int fd = __atomic_load_n(&g_request_write, __ATOMIC_RELAXED);
  const unsigned char request = static_cast<unsigned char>(signo);
  // Non-blocking: a full pipe already holds a request.
  if (fd >= 0) syscall(SYS_write, fd, &request, 1);
  errno = saved;
}

void *report_loop(void *) {
  for (;;) {
    unsigned char request;
    const long n = syscall(SYS_read, g_request_read, &request, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    if (request == g_memory_signal) print_allocated_memory();
    if (request == g_descriptor_signal) fdleak_dump_list();
  }
}

void forget_requests_in_child() {
  if (g_request_read < 0) return;
  syscall(SYS_close, g_request_read);
  syscall(SYS_close, g_request_write);
  __atomic_store_n(&g_request_write, -1, __ATOMIC_RELAXED);
  g_request_read = -1;
}

bool valid_signal(int signo) { return signo > 0 && signo < NSIG && signo != SIGKILL && signo != SIGSTOP; }

// The pipe is made with raw system calls: the preload's own pipe2 is the
// traced one. Close-on-exec, so that a program the process executes does
// not inherit it.
void start_report_thread() {
  int fds[2];
  if (syscall(SYS_pipe2, fds, O_CLOEXEC) != 0) return;
  syscall(SYS_fcntl, fds[1], F_SETFL, O_NONBLOCK);
  g_request_read = fds[0];
  g_request_write = fds[1];
  // The thread takes no signal of the host's.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  const bool started = pthread_create(&thread, nullptr, report_loop, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) {
    forget_requests_in_child();
    return;
  }
  pthread_setname_np(thread, "ovra-report");
  pthread_detach(thread);
  pthread_atfork(nullptr, nullptr, forget_requests_in_child);
  struct sigaction action {};
  action.sa_handler = on_report_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (valid_signal(g_memory_signal)) sigaction(g_memory_signal, &action, nullptr);
  if (valid_signal(g_descriptor_signal) && g_descriptor_signal != g_memory_signal)
    sigaction(g_descriptor_signal, &action, nullptr);
}

// ---- programs the process executes ------------------------------------------------

// Whether the entry (len bytes) names this preload: its path, or its file
// name alone.
bool names_this_preload(const char *entry, size_t len, const char *self) {
  const char *base = strrchr(self, '/');
  base = base != nullptr ? base + 1 : self;
  const size_t self_len = strlen(self), base_len = strlen(base);
  if (len == self_len && memcmp(entry, self, len) == 0) return true;
  if (len < base_len || memcmp(entry + len - base_len, base, base_len) != 0) return false;
  return len == base_len || entry[len - base_len - 1] == '/';
}

// Takes this preload out of LD_PRELOAD, in place (the value only shrinks),
// so that programs the process executes start untraced.
void leave_children_untraced() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void *>(&leave_children_untraced), &self) == 0 || self.dli_fname == nullptr) return;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0) continue;
    char *value = *e + 11;
    char *out = value;
    for (char *at = value; *at != '\0';) {
      const size_t sep = strspn(at, ": ");
      at += sep;
      const size_t len = strcspn(at, ": ");
      if (len == 0) break;
      if (!names_this_preload(at, len, self.dli_fname)) {
        if (out != value) *out++ = ' ';
        memmove(out, at, len);
        out += len;
      }
      at += len;
    }
    *out = '\0';
  }
}

}  // namespace

void start_from_properties() {
  if (property_int("persist.vendor.camera.preload.children", "1") == 0) leave_children_untraced();
  g_memory_signal = property_int("persist.vendor.camera.memleak.report_signal", "0");
  g_descriptor_signal = property_int("persist.vendor.camera.fdleak.report_signal", "0");
  if (!valid_signal(g_memory_signal)) g_memory_signal = 0;
  if (!valid_signal(g_descriptor_signal)) g_descriptor_signal = 0;
  // Before tracing starts: what the thread's start allocates is nobody's leak.
  if (g_memory_signal != 0 || g_descriptor_signal != 0) start_report_thread();
  if (property_int("persist.vendor.camera.memleak.start", "0") != 0) enable_memleak_trace();
  if (property_int("persist.vendor.camera.fdleak.start", "0") != 0) mct_degug_enable_fdleak_trace();
}

}  // namespace ovra::preload
