// Camscope records: the four fill operations and the four gated loggers.
#include <stddef.h>
#include <sys/time.h>

#include "camscope/state.h"
#include "platform/platform.h"

// The layouts are part of the file format: native byte order, 64-bit
// fields on 8-byte boundaries, every size a multiple of 8.
static_assert(sizeof(struct timeval) == 16 && offsetof(struct timeval, tv_usec) == 8);
static_assert(sizeof(camscope_base_t) == 8);
static_assert(offsetof(camscope_base_t, id) == 0 && offsetof(camscope_base_t, size) == 4);
static_assert(sizeof(camscope_sw_base_t) == 32);
static_assert(offsetof(camscope_sw_base_t, id) == 0 && offsetof(camscope_sw_base_t, size) == 4 &&
              offsetof(camscope_sw_base_t, timestamp) == 8 && offsetof(camscope_sw_base_t, thread_id) == 24 &&
              offsetof(camscope_sw_base_t, event) == 28);
static_assert(sizeof(camscope_timing_t) == 40);
static_assert(offsetof(camscope_timing_t, id) == 0 && offsetof(camscope_timing_t, size) == 4 &&
              offsetof(camscope_timing_t, timestamp) == 8 && offsetof(camscope_timing_t, thread_id) == 24 &&
              offsetof(camscope_timing_t, event) == 28 && offsetof(camscope_timing_t, value) == 32);
static_assert(sizeof(camscope_in_out_timing_t) == 72);
static_assert(offsetof(camscope_in_out_timing_t, id) == 0 && offsetof(camscope_in_out_timing_t, size) == 4 &&
              offsetof(camscope_in_out_timing_t, timestamp) == 8 &&
              offsetof(camscope_in_out_timing_t, thread_id) == 24 && offsetof(camscope_in_out_timing_t, event) == 28 &&
              offsetof(camscope_in_out_timing_t, in_timestamp) == 32 &&
              offsetof(camscope_in_out_timing_t, out_timestamp) == 48 &&
              offsetof(camscope_in_out_timing_t, value) == 64);

extern "C" {
// The gate. Written by the host at any time, read once per call without a
// lock: one aligned word each.
constinit uint32_t kpi_camscope_flags = 0;
constinit uint32_t kpi_camscope_frame_count = 0;
}

namespace {

using namespace ovra::camscope;

// Closed gate: two loads and a bit test, nothing else.
inline bool gate_open(uint32_t mask) {
  return __atomic_load_n(&kpi_camscope_frame_count, __ATOMIC_RELAXED) != 0 &&
         (__atomic_load_n(&kpi_camscope_flags, __ATOMIC_RELAXED) & mask) != 0;
}

// The time of the call, taken before the lock; 0.0 when the clock fails.
inline struct timeval now() {
  struct timeval tv = {0, 0};
  if (gettimeofday(&tv, nullptr) != 0) tv = {0, 0};
  return tv;
}

// Stores rec (prepared but for its thread id, which is the caller's own):
// into the caller's own chunk of the section with no lock, or else under
// the section lock into a new chunk.
template <typename Record>
inline void store_record(camscope_section_t section, Record *rec) {
  if constexpr (sizeof(Record) > sizeof(camscope_base_t))
    rec->thread_id = static_cast<uint32_t>(ovra::platform::thread_id());
  if (!append_to_own_chunk(section, rec, sizeof(Record))) store_record_slowly(section, rec, sizeof(Record));
}

}  // namespace

extern "C" {

void fill_camscope_base(camscope_base_t *rec, uint32_t id, uint32_t size) {
  rec->id = id;
  rec->size = size;
}

void fill_camscope_sw_base(camscope_sw_base_t *rec, uint32_t id, uint32_t size, struct timeval timestamp,
                           uint32_t thread_id, uint32_t event) {
  rec->id = id;
  rec->size = size;
  rec->timestamp = timestamp;
  rec->thread_id = thread_id;
  rec->event = event;
}

// Bytes 36-39 (alignment fill) are not written.
void fill_camscope_timing(camscope_timing_t *rec, uint32_t id, uint32_t size, struct timeval timestamp,
                          uint32_t thread_id, uint32_t event, uint32_t value) {
  rec->id = id;
  rec->size = size;
  rec->timestamp = timestamp;
  rec->thread_id = thread_id;
  rec->event = event;
  rec->value = value;
}

// Bytes 68-71 (alignment fill) are not written.
void fill_camscope_in_out_timing(camscope_in_out_timing_t *rec, uint32_t id, uint32_t size,
                                 struct timeval timestamp, uint32_t thread_id, uint32_t event,
                                 struct timeval in_timestamp, struct timeval out_timestamp, uint32_t value) {
  rec->id = id;
  rec->size = size;
  rec->timestamp = timestamp;
  rec->thread_id = thread_id;
  rec->event = event;
  rec->in_timestamp = in_timestamp;
  rec->out_timestamp = out_timestamp;
  rec->value = value;
}

void camscope_base_log(camscope_section_t section, uint32_t mask, uint32_t id) {
  if (!gate_open(mask) || !valid_section(section)) return;
  camscope_base_t rec;
  fill_camscope_base(&rec, id, sizeof rec);
  store_record(section, &rec);
}

void camscope_sw_base_log(camscope_section_t section, uint32_t mask, uint32_t id, uint32_t event) {
  if (!gate_open(mask) || !valid_section(section)) return;
  camscope_sw_base_t rec;
  fill_camscope_sw_base(&rec, id, sizeof rec, now(), 0, event);
  store_record(section, &rec);
}

void camscope_timing_log(camscope_section_t section, uint32_t mask, uint32_t id, uint32_t event,
                         uint32_t value) {
  if (!gate_open(mask) || !valid_section(section)) return;
  camscope_timing_t rec;
  memset(&rec, 0, sizeof rec);  // the alignment fill goes to the file as zero
  fill_camscope_timing(&rec, id, sizeof rec, now(), 0, event, value);
  store_record(section, &rec);
}

void camscope_in_out_timing_log(camscope_section_t section, uint32_t mask, uint32_t id, uint32_t event,
                                struct timeval in_timestamp, struct timeval out_timestamp, uint32_t value) {
  if (!gate_open(mask) || !valid_section(section)) return;
  camscope_in_out_timing_t rec;
  memset(&rec, 0, sizeof rec);  // the alignment fill goes to the file as zero
  fill_camscope_in_out_timing(&rec, id, sizeof rec, now(), 0, event, in_timestamp, out_timestamp, value);
  store_record(section, &rec);
}

}  // extern "C"
