/* Camscope: binary timing-event records stored per section in a 1 MiB
 * memstore and appended to one file per section. */
#ifndef OVRACAMERA_DBG_CAMSCOPE_H
#define OVRACAMERA_DBG_CAMSCOPE_H

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A section (a 32-bit unsigned value). */
typedef uint32_t camscope_section_t;
enum {
  CAMSCOPE_SECTION_OVRACAMERA = 0,
  CAMSCOPE_SECTION_HAL = 1,
  CAMSCOPE_SECTION_JPEG = 2,
  CAMSCOPE_SECTION_COUNT = 3
};

#define CAMSCOPE_MEMSTORE_SIZE 0x100000u

/* Number of entries of camscope_atrace_names. */
#define CAMSCOPE_ATRACE_NAME_COUNT 159

/* Record layouts, native byte order. Every record starts with id and size. */
typedef struct {
  uint32_t id;
  uint32_t size;
} camscope_base_t;

typedef struct {
  uint32_t id;
  uint32_t size;
  struct timeval timestamp;
  uint32_t thread_id;
  uint32_t event;
} camscope_sw_base_t;

typedef struct {
  uint32_t id;
  uint32_t size;
  struct timeval timestamp;
  uint32_t thread_id;
  uint32_t event;
  uint32_t value;
} camscope_timing_t;

typedef struct {
  uint32_t id;
  uint32_t size;
  struct timeval timestamp;
  uint32_t thread_id;
  uint32_t event;
  struct timeval in_timestamp;
  struct timeval out_timestamp;
  uint32_t value;
} camscope_in_out_timing_t;

/* Gate of the loggers: nothing is recorded while kpi_camscope_frame_count is
 * 0, and a logger records only if its mask shares a bit with kpi_camscope_flags. */
extern uint32_t kpi_camscope_flags;
extern uint32_t kpi_camscope_frame_count;

/* Event names for hosts; the library does not read them. */
extern const char *camscope_atrace_names[CAMSCOPE_ATRACE_NAME_COUNT];

/* Sections and memstore. To store a record it filled itself, a host calls
 * camscope_mutex_lock, camscope_reserve, camscope_store_data only if the
 * reservation returned the size, then camscope_mutex_unlock. */
void camscope_init(camscope_section_t section);
void camscope_destroy(camscope_section_t section);
uint32_t camscope_reserve(camscope_section_t section, uint32_t size);
void camscope_store_data(camscope_section_t section, const void *data,
                         uint32_t size);
void camscope_mutex_lock(camscope_section_t section);
void camscope_mutex_unlock(camscope_section_t section);

/* Fill operations: store exactly the values given, nothing else. */
void fill_camscope_base(camscope_base_t *rec, uint32_t id, uint32_t size);
void fill_camscope_sw_base(camscope_sw_base_t *rec, uint32_t id, uint32_t size,
                           struct timeval timestamp, uint32_t thread_id,
                           uint32_t event);
void fill_camscope_timing(camscope_timing_t *rec, uint32_t id, uint32_t size,
                          struct timeval timestamp, uint32_t thread_id,
                          uint32_t event, uint32_t value);
void fill_camscope_in_out_timing(camscope_in_out_timing_t *rec, uint32_t id,
                                 uint32_t size, struct timeval timestamp,
                                 uint32_t thread_id, uint32_t event,
                                 struct timeval in_timestamp,
                                 struct timeval out_timestamp, uint32_t value);

/* Loggers: gate, time stamp, store under the section lock. */
void camscope_base_log(camscope_section_t section, uint32_t mask, uint32_t id);
void camscope_sw_base_log(camscope_section_t section, uint32_t mask,
                          uint32_t id, uint32_t event);
void camscope_timing_log(camscope_section_t section, uint32_t mask,
                         uint32_t id, uint32_t event, uint32_t value);
void camscope_in_out_timing_log(camscope_section_t section, uint32_t mask,
                                uint32_t id, uint32_t event,
                                struct timeval in_timestamp,
                                struct timeval out_timestamp, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
