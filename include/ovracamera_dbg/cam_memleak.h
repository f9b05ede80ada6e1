/* Memory-leak tracer. A host links its objects with
 *   -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free
 * (the base set; the helpers of the package wrap the whole family, C++
 * operator new and delete included) and attaches the tracer with persist.vendor.camera.memleak.enable=1. */
#ifndef OVRACAMERA_DBG_CAM_MEMLEAK_H
#define OVRACAMERA_DBG_CAM_MEMLEAK_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <ovracamera_dbg/cam_backtrace.h>

/* Marker written over a tracked block's magic when it goes back to the system. */
#define TRACE_MAGIC_FREED 0x087CBC8Au

/* Requests to the report thread, stored in server_memleak_event. */
#define MEMLEAK_EVENT_PRINT 1
#define MEMLEAK_EVENT_EXIT 2

#ifdef __cplusplus
extern "C" {
#endif

/* Tracing switch: blocks made while it is non-zero are listed with their stack. */
extern int mem_trace_en;

/* The report thread's control: store a request in server_memleak_event and
 * signal server_memleak_con, both while holding server_memleak_mut. */
extern pthread_mutex_t server_memleak_mut;
extern pthread_cond_t server_memleak_con;
extern uint8_t server_memleak_event;

/* Link-time wrappers of the host's allocation calls. */
void *__wrap_malloc(size_t size);
void *__wrap_calloc(size_t count, size_t size);
void *__wrap_realloc(void *ptr, size_t size);
void __wrap_free(void *ptr);

void enable_memleak_trace(void);
/* Logs every traced block still outstanding, with its stack. */
void print_allocated_memory(void);

/* Start routine for a host thread that prints the report on request. */
void *server_memleak_thread(void *unused);

#ifdef __cplusplus
}

/* Tracking functions and switches exported with C++ linkage. */
void *__malloc(unsigned long size);
void *__calloc(unsigned long count, unsigned long size);
void *__realloc(void *ptr, unsigned long size);
void __free(void *ptr);
void disable_memleak_trace(int unused);
void print_mem(int unused);
#endif

#endif
