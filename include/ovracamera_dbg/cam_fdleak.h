/* Descriptor-leak tracer. A host links its objects with
 *   -Wl,--wrap=open,--wrap=pipe,--wrap=socket,--wrap=mmap,--wrap=close
 * (and open64, __open_2, __open64_2, mmap64 for fortified or 64-bit-offset
 * builds), then switches tracing on and off at run time. */
#ifndef OVRACAMERA_DBG_CAM_FDLEAK_H
#define OVRACAMERA_DBG_CAM_FDLEAK_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <ovracamera_dbg/cam_backtrace.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Guards the descriptor record list; callers of delete_node hold it. */
extern pthread_mutex_t mct_debug_fdleak_mut;
/* Left to the host; the library never touches them. */
extern pthread_cond_t mct_debug_fdleak_con;
extern uint8_t mct_debug_fdleak_event;

/* Link-time wrappers of the host's descriptor calls. */
int __wrap_open(const char *path, int flags, ...);
int __wrap_open64(const char *path, int flags, ...);
int __wrap___open_2(const char *path, int flags);
int __wrap___open64_2(const char *path, int flags);
int __wrap_pipe(int *fds);
int __wrap_socket(int domain, int type, int protocol);
void *__wrap_mmap(void *addr, size_t length, int prot, int flags, int fd, long offset);
void *__wrap_mmap64(void *addr, size_t length, int prot, int flags, int fd, long offset);
int __wrap_close(int fd);

/* Switches tracing on. */
void mct_degug_enable_fdleak_trace(void);
/* Switches tracing off, then reports the outstanding records if any. */
void mct_degug_dump_fdleak_trace(void);
/* Reports every record with its stack and resets the count; keeps the records. */
void fdleak_dump_list(void);

#ifdef __cplusplus
}

/* Tracking variants and removal exported with C++ linkage. */
int __open(char const *path, int flags, ...);
int __pipe(int *fds);
int __socket(int domain, int type, int protocol);
void *__mmap(void *addr, unsigned long length, int prot, int flags, int fd, long offset);
/* Removes the newest record for fd; the caller holds mct_debug_fdleak_mut. */
void delete_node(int fd);
#endif

#endif
