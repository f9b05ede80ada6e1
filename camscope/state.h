// Section state shared by the section operations and the loggers. The
// loggers run the storing protocol through these inline helpers, so a
// logger call costs no extra calls between lock, reserve, store and unlock.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include <ovracamera_dbg/camscope.h>

#include "platform/platform.h"

namespace ovra::camscope {

// An entry on a cache line of its own: the lock and the used count are
// written on every store, and threads logging into different sections must
// not contend for one line.
template <typename T>
struct alignas(64) OwnLine {
  T value;
};

// The section lock guards file, memstore and used count. The file pointer
// is atomic only because camscope_destroy makes its first test without the
// lock; every other access holds the lock, so relaxed order is enough.
extern OwnLine<pthread_mutex_t> camscope_mutex[CAMSCOPE_SECTION_COUNT];
extern std::atomic<FILE *> camscope_file[CAMSCOPE_SECTION_COUNT];
extern uint8_t *camscope_memstore[CAMSCOPE_SECTION_COUNT];
extern OwnLine<uint32_t> camscope_memstore_used[CAMSCOPE_SECTION_COUNT];

inline bool valid_section(camscope_section_t section) { return section < CAMSCOPE_SECTION_COUNT; }

// Caller holds the lock of a valid section.
inline uint32_t reserve_locked(camscope_section_t section, uint32_t size) {
  if (size > CAMSCOPE_MEMSTORE_SIZE) return 0;
  FILE *file = camscope_file[section].load(std::memory_order_relaxed);
  if (file == nullptr) return 0;
  // Both terms are at most CAMSCOPE_MEMSTORE_SIZE: the sum cannot wrap.
  if (camscope_memstore_used[section].value + size <= CAMSCOPE_MEMSTORE_SIZE) return size;
  if (camscope_memstore[section] != nullptr) {
    // One write of the whole used part; a failed or short write is not
    // retried, the bytes are given up. The write is a cancellation point:
    // a thread cancelled there would leave the lock held and the memstore
    // half written, so its cancellation waits until the call returns.
    ovra::platform::NoCancel no_cancel;
    fwrite(camscope_memstore[section], 1, camscope_memstore_used[section].value, file);
    camscope_memstore_used[section].value = 0;
  }
  return size;
}

// Caller holds the lock of a valid section. Data that would run past the
// memstore (a caller that skipped the reservation) is dropped.
inline void store_locked(camscope_section_t section, const void *data, uint32_t size) {
  uint8_t *store = camscope_memstore[section];
  if (store == nullptr) return;
  const uint32_t used = camscope_memstore_used[section].value;
  if (size > CAMSCOPE_MEMSTORE_SIZE - used) return;
  if (size == 0 || data == nullptr) return;
  memcpy(store + used, data, size);
  camscope_memstore_used[section].value = used + size;
}

}  // namespace ovra::camscope
