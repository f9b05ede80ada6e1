// Camscope sections: per section a lock, a 1 MiB memstore and a file opened
// for appending. Records are copied into the memstore under the lock and
// reach the file only when the memstore is full or the section is closed.
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>

#include "camscope/state.h"
#include "debug/log.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace ovra::camscope {

namespace {

// Section files, in section order, inside the data directory.
constexpr const char *camscope_file_names[CAMSCOPE_SECTION_COUNT] = {
    "camscope_ovracamera.bin",
    "camscope_hal.bin",
    "camscope_jpeg.bin",
};

// Around fork every section lock is held, so that the child never inherits
// a lock taken by a thread that does not exist there, nor a memstore caught
// in the middle of a copy. The locks are taken in section order; nothing
// else ever holds two of them, so this cannot deadlock.
void before_fork() {
  for (auto &m : camscope_mutex) pthread_mutex_lock(&m.value);
}
void after_fork_in_parent() {
  for (int s = CAMSCOPE_SECTION_COUNT - 1; s >= 0; --s) pthread_mutex_unlock(&camscope_mutex[s].value);
}
// The records in the memstore belong to the parent, which writes them out
// itself; a child that wrote them too would duplicate them in the file.
void after_fork_in_child() {
  for (auto &used : camscope_memstore_used) used.value = 0;
  for (int s = CAMSCOPE_SECTION_COUNT - 1; s >= 0; --s) pthread_mutex_unlock(&camscope_mutex[s].value);
}
constinit ovra::platform::ForkHandlers fork_handlers{before_fork, after_fork_in_parent, after_fork_in_child};

// Caller holds the lock of a valid section. Writes out the memstore, frees
// it and closes the file; each step only if its object is still there, so
// that of two racing closes only one does the work.
void close_locked(camscope_section_t section) {
  FILE *file = camscope_file[section].load(std::memory_order_relaxed);
  if (camscope_memstore[section] != nullptr) {
    if (file != nullptr) fwrite(camscope_memstore[section], 1, camscope_memstore_used[section].value, file);
    camscope_memstore_used[section].value = 0;
    ovra::sys::free(camscope_memstore[section]);
    camscope_memstore[section] = nullptr;
  }
  if (file != nullptr) {
    ovra::sys::fclose(file);
    camscope_file[section].store(nullptr, std::memory_order_relaxed);
  }
}

FILE *open_section_file(camscope_section_t section) {
  char path[PATH_MAX];
  const int n = ovra::platform::data_path(path, sizeof path, camscope_file_names[section]);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
  // "e": the descriptor is close-on-exec from the moment it exists. Set
  // after the open, a program spawned (posix_spawn, vfork) by another
  // thread in between would keep the section file open.
  FILE *file = ovra::sys::fopen(path, "abe");
  if (file == nullptr) return nullptr;
  // The memstore is the buffer: with no stream buffer besides it, every
  // write-out is one write() at the end of the file, so records of several
  // processes appending to one section never interleave, and a forked child
  // inherits no half-written stream buffer.
  setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

// Records still in the memstore of an open section at normal exit or
// unload are written out and the section closed, as camscope_destroy does.
// Priority 104 makes this the library's first destructor: it depends on no
// other family (it takes only its section locks and logs nothing), and the
// timing data is on disk before the tracers' reports, which may take long,
// start. A crash still loses the memstore.
__attribute__((destructor(104))) void close_sections_at_exit() {
  for (camscope_section_t s = 0; s < CAMSCOPE_SECTION_COUNT; ++s) camscope_destroy(s);
}

}  // namespace

// All zero at load; a statically initialised mutex is usable before the
// first camscope_init and is never re-initialised.
constinit OwnLine<pthread_mutex_t> camscope_mutex[CAMSCOPE_SECTION_COUNT] = {
    {PTHREAD_MUTEX_INITIALIZER}, {PTHREAD_MUTEX_INITIALIZER}, {PTHREAD_MUTEX_INITIALIZER}};
constinit std::atomic<FILE *> camscope_file[CAMSCOPE_SECTION_COUNT] = {};
constinit uint8_t *camscope_memstore[CAMSCOPE_SECTION_COUNT] = {};
constinit OwnLine<uint32_t> camscope_memstore_used[CAMSCOPE_SECTION_COUNT] = {};

}  // namespace ovra::camscope

using namespace ovra::camscope;

extern "C" {

void camscope_init(camscope_section_t section) {
  if (!valid_section(section)) return;
  ovra::platform::register_fork_handlers_once<fork_handlers>();
  bool allocation_failed = false;
  // The open is a cancellation point, made under the section lock.
  ovra::platform::NoCancel no_cancel;
  // The section is published under its lock, so a logger of another thread
  // sees it either closed or completely open.
  pthread_mutex_lock(&camscope_mutex[section].value);
  if (camscope_file[section].load(std::memory_order_relaxed) == nullptr) {
    // A memstore kept from an open that failed is used again.
    if (camscope_memstore[section] == nullptr) {
      camscope_memstore[section] = static_cast<uint8_t *>(ovra::sys::malloc(CAMSCOPE_MEMSTORE_SIZE));
      camscope_memstore_used[section].value = 0;
      allocation_failed = camscope_memstore[section] == nullptr;
    }
    camscope_file[section].store(open_section_file(section), std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&camscope_mutex[section].value);
  // Logged after the lock is released: a section lock is never held
  // together with the logging lock.
  if (allocation_failed)
    OVRA_LOG(CAM_LVL_ERROR, "camscope_init", 699, "Failed to allocate camscope memstorewith size %d\n",
             static_cast<int>(CAMSCOPE_MEMSTORE_SIZE));
}

void camscope_destroy(camscope_section_t section) {
  if (!valid_section(section)) return;
  if (camscope_file[section].load(std::memory_order_relaxed) == nullptr) return;
  // The write-out and the close are cancellation points, made under the
  // section lock.
  ovra::platform::NoCancel no_cancel;
  pthread_mutex_lock(&camscope_mutex[section].value);
  close_locked(section);
  pthread_mutex_unlock(&camscope_mutex[section].value);
}

uint32_t camscope_reserve(camscope_section_t section, uint32_t size) {
  if (!valid_section(section)) return 0;
  return reserve_locked(section, size);
}

void camscope_store_data(camscope_section_t section, const void *data, uint32_t size) {
  if (!valid_section(section)) return;
  store_locked(section, data, size);
}

void camscope_mutex_lock(camscope_section_t section) {
  if (valid_section(section)) pthread_mutex_lock(&camscope_mutex[section].value);
}

void camscope_mutex_unlock(camscope_section_t section) {
  if (valid_section(section)) pthread_mutex_unlock(&camscope_mutex[section].value);
}

}  // extern "C"
