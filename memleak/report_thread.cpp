// The leak-report routine that a host runs on a thread of its own.
#include <pthread.h>
#include <stdint.h>

#include <ovracamera_dbg/cam_memleak.h>

#include "debug/log.h"
#include "platform/platform.h"

extern "C" {
// The constructor initialises the pair again with default attributes; the
// static initialisers only keep them valid before it runs.
constinit pthread_mutex_t server_memleak_mut = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_cond_t server_memleak_con = PTHREAD_COND_INITIALIZER;
constinit uint8_t server_memleak_event = 0;
}

namespace {

void unlock_request_mutex(void *) { pthread_mutex_unlock(&server_memleak_mut); }

// Waits for a request and takes it; returns with server_memleak_mut held.
// The wait is where a host may end the thread by cancelling it: the wait
// takes the mutex back before the thread ends, so the handler gives it up.
//
// A request is taken by setting the byte back to 0, and the wait lasts only
// while it is 0. A request stored while the routine is not waiting (before
// its first wait, while it prints a report) is therefore still there when it
// looks, and a wake-up with nothing stored does not repeat the last request.
uint8_t take_request() {
  pthread_mutex_lock(&server_memleak_mut);
  pthread_cleanup_push(unlock_request_mutex, nullptr);
  while (server_memleak_event == 0) pthread_cond_wait(&server_memleak_con, &server_memleak_mut);
  pthread_cleanup_pop(0);
  const uint8_t request = server_memleak_event;
  server_memleak_event = 0;
  return request;
}

}  // namespace

// Cancellable only while it waits: a request, once taken, is carried out
// whole (a report is never cut short, no lock is left held), and a
// cancellation requested meanwhile ends the thread at its next wait.
extern "C" void *server_memleak_thread(void *) {
  {
    ovra::platform::NoCancel no_cancel;
    pthread_mutex_lock(&server_memleak_mut);
    server_memleak_event = 0;
    pthread_mutex_unlock(&server_memleak_mut);
    OVRA_LOG(CAM_LVL_INFO, "server_memleak_thread", 457, "CAM_memleak thread started");
  }
  for (;;) {
    const uint8_t request = take_request();
    ovra::platform::NoCancel no_cancel;
    if (request == MEMLEAK_EVENT_EXIT) {
      pthread_mutex_unlock(&server_memleak_mut);
      OVRA_LOG(CAM_LVL_INFO, "server_memleak_thread", 480, "CAM_memleak thread exit");
      pthread_exit(nullptr);
    }
    if (request == MEMLEAK_EVENT_PRINT) {
      OVRA_LOG(CAM_LVL_INFO, "server_memleak_thread", 466, "Print leaked memory.");
      disable_memleak_trace(0);
      pthread_mutex_unlock(&server_memleak_mut);
      // Without the control mutex: the list locks and it are never held together.
      print_allocated_memory();
      continue;
    }
    OVRA_LOG(CAM_LVL_INFO, "server_memleak_thread", 476, "Something bad, should never be printed");
    pthread_mutex_unlock(&server_memleak_mut);
  }
}
