/* Call-stack capture and symbolisation, shared by both leak tracers. */
#ifndef OVRACAMERA_DBG_CAM_BACKTRACE_H
#define OVRACAMERA_DBG_CAM_BACKTRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Slots of a backtrace frame array. */
#define CAM_BT_MAX_FRAMES 15

/* Marker word of a live tracked memory block and of a descriptor record. */
#define TRACE_MAGIC_LIVE 0x7ABC0FB5u

/* One mapped range of a process, from its maps file. */
typedef struct lib_map {
  char *path;           /* copy of the path column; null if it could not be allocated */
  struct lib_map *next; /* next record, null at the end */
  uint64_t start;       /* first address of the mapping */
  uint64_t end;         /* first address past the mapping */
} lib_map_t;

/* Stores up to max (at least 1) call sites of the calling thread, innermost
 * first, starting with the caller of the function that called this one.
 * Returns the number of slots filled. */
int ovracamera_stacktrace(uint64_t *frames, uint64_t max);

/* Reads /proc/<pid>/maps. Returns the list (last line first) or null.
 * The caller releases it with lib_map_destroy. */
lib_map_t *lib_map_create(int pid);
void lib_map_destroy(lib_map_t *map);

/* Logs one info line of the global module per frame: index, offset in its
 * mapping, nearest symbol and module path. map may be null. */
void print_backtrace(lib_map_t *map, uint64_t *frames, int count);

#ifdef __cplusplus
}
#endif

#endif
