// The leak-report routine that a host runs on a thread of its own.
#include <pthread.h>
#include <stdint.h>

#include <ovracamera_dbg/cam_memleak.h>

#include "debug/log.h"

extern "C" {
// The constructor initialises the pair again with default attributes; the
// static initialisers only keep them valid before it runs.
constinit pthread_mutex_t server_memleak_mut = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_cond_t server_memleak_con = PTHREAD_COND_INITIALIZER;
constinit uint8_t server_memleak_event = 0;
}

// The routine takes a request by setting the byte back to 0 and waits only
// while it is 0. A request stored while the routine is not waiting (before
// its first wait, while it prints a report) is therefore still there when it
// looks, and a wake-up with nothing stored does not repeat the last request.
extern "C" void *server_memleak_thread(void *) {
  pthread_mutex_lock(&server_memleak_mut);
  server_memleak_event = 0;
  pthread_mutex_unlock(&server_memleak_mut);
  OVRA_LOG(CAM_LVL_INFO, "server_memleak_thread", 457, "CAM_memleak thread started");
  for (;;) {
    pthread_mutex_lock(&server_memleak_mut);
    while (server_memleak_event == 0) pthread_cond_wait(&server_memleak_con, &server_memleak_mut);
    const uint8_t request = server_memleak_event;
    server_memleak_event = 0;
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
