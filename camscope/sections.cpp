// Camscope sections: per section a lock, two memstores and a file opened
// for appending (state.h says how records reach the memstores). A memstore
// is sealed when a record no longer fits and when the section is closed,
// and goes to the file in parts, written after the lock is released by the
// threads that come to the slow path next, while they all go on recording
// into the other memstore.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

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

// A wait for another thread: a chunk's owner in the middle of a copy, or
// the writer of an earlier memstore. Spins briefly, then yields, then
// sleeps (the caller defers cancellation: nanosleep is a cancellation point).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void pause_for(int &spins) {
  if (++spins < 100) {
    cpu_relax();
  } else if (spins < 200) {
    sched_yield();
  } else {
    const timespec ts = {0, 20 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// One writev for the chunks, then more only for what a short write left.
// A failed write is not retried: its bytes are given up.
void write_chunks(int fd, struct iovec *iov, int n) {
  while (n > 0) {
    const ssize_t w = writev(fd, iov, n < IOV_MAX ? n : IOV_MAX);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    size_t left = static_cast<size_t>(w);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

// A part of a write-out: whole chunks, as many as fit in this many bytes,
// and at least one. A write-out of 1 MiB in parts of 256 KiB costs 4 system
// calls instead of 1, and a part takes about a quarter of the time the
// whole took (about 0.1 ms on tmpfs here); the threads that come to the
// slow path while one writes a part leave the writing to it, and one part
// each time busy threads need new chunks keeps up with what 8 of them
// record.
constexpr size_t kPartBytes = 256 * 1024;

bool take_writer(Section &sec) {
  bool free = false;
  return sec.writer.compare_exchange_strong(free, true, std::memory_order_acquire, std::memory_order_relaxed);
}
void give_writer(Section &sec) { sec.writer.store(false, std::memory_order_release); }

// Writer role held. The memstore whose write-out comes next (write-outs go
// in ticket order), or null when none is sealed.
Memstore *next_write_out(Section &sec) {
  const uint64_t ticket = sec.written.load(std::memory_order_acquire) + 1;
  for (Memstore &m : sec.store)
    if (m.ticket.load(std::memory_order_acquire) == ticket) return &m;
  return nullptr;
}

// Writer role held. Writes the next part of m's write-out, or all the rest,
// and hands m back after its last chunk. The first part closes each chunk
// first (waiting for an owner in the middle of a copy); what is written
// then never changes again.
void write_part(Section &sec, Memstore &m, bool all) {
  if (!m.listed) {
    int n = 0;
    for (uint32_t i = 0; i < m.chunks; ++i) {
      // The owner's store that ends its copy clears kClosed again: the
      // chunk is closed by a fetch_or that finds it not busy.
      uint64_t word;
      int spins = 0;
      while ((word = m.chunk[i].word.fetch_or(kClosed, std::memory_order_acq_rel)) & kBusy)
        while (m.chunk[i].word.load(std::memory_order_acquire) & kBusy) pause_for(spins);
      const uint32_t used = static_cast<uint32_t>(word & kUsedMask);
      if (used != 0) m.iov[n++] = {m.bytes + m.chunk[i].offset, used};
    }
    m.iov_count = n;
    m.iov_next = 0;
    m.listed = true;
  }
  int end = m.iov_next;
  size_t bytes = 0;
  for (; end < m.iov_count; ++end) {
    if (!all && end > m.iov_next && bytes + m.iov[end].iov_len > kPartBytes) break;
    bytes += m.iov[end].iov_len;
  }
  if (m.fd >= 0 && end > m.iov_next) write_chunks(m.fd, m.iov + m.iov_next, end - m.iov_next);
  m.iov_next = end;
  if (end < m.iov_count) return;
  const uint64_t ticket = m.ticket.load(std::memory_order_relaxed);
  m.used = 0;
  m.chunks = 0;
  m.listed = false;
  m.ticket.store(0, std::memory_order_release);
  sec.written.store(ticket, std::memory_order_release);
}

// One part of the section's next write-out, if one is sealed and no other
// thread is writing just now. Takes no lock.
void write_some(camscope_section_t section) {
  Section &sec = camscope_memstore[section];
  if (sec.store[0].ticket.load(std::memory_order_relaxed) == 0 &&
      sec.store[1].ticket.load(std::memory_order_relaxed) == 0)
    return;
  ovra::platform::NoCancel no_cancel;
  if (!take_writer(sec)) return;
  if (Memstore *m = next_write_out(sec)) write_part(sec, *m, false);
  give_writer(sec);
}

// Writes the rest of every write-out up to ticket, or waits while another
// thread writes a part. Called with or without the lock.
void finish_write_outs(Section &sec, uint64_t ticket) {
  for (int spins = 0; sec.written.load(std::memory_order_acquire) < ticket;) {
    if (!take_writer(sec)) {
      pause_for(spins);
      continue;
    }
    if (Memstore *m = next_write_out(sec)) write_part(sec, *m, true);
    give_writer(sec);
  }
}

static_assert(kMemstores == 2, "write_some looks at both memstores");

// Caller holds the lock. Seals the filling memstore m: no chunk is handed
// out of it any more, and its write-out is next after those sealed before.
void seal(camscope_section_t section, Memstore &m) {
  Section &sec = camscope_memstore[section];
  FILE *file = camscope_file[section].load(std::memory_order_relaxed);
  m.fd = file != nullptr ? fileno(file) : -1;
  m.listed = false;
  m.ticket.store(++sec.sealed, std::memory_order_release);
  sec.lock_chunk = nullptr;
}

// Caller holds the lock of an open section with a memstore, and defers its
// cancellation. Returns the filling memstore with size bytes free (size is
// at most CAMSCOPE_MEMSTORE_SIZE). A full one is sealed, and the other one
// fills: allocated the first time; while its write-out is not over, the
// caller writes the rest of it (or waits for the thread that writes a part).
// Without a second memstore the full one is written out at once.
Memstore &room_for(camscope_section_t section, uint32_t size) {
  Section &sec = camscope_memstore[section];
  for (;;) {
    Memstore &m = sec.store[sec.current];
    if (m.ticket.load(std::memory_order_acquire) == 0) {
      if (size <= CAMSCOPE_MEMSTORE_SIZE - m.used && m.chunks + 2 <= kMaxChunks) return m;
      seal(section, m);
    }
    const int other = (sec.current + 1) % kMemstores;
    Memstore &next = sec.store[other];
    if (next.bytes == nullptr) next.bytes = static_cast<uint8_t *>(ovra::sys::malloc(CAMSCOPE_MEMSTORE_SIZE));
    if (next.bytes == nullptr) {
      finish_write_outs(sec, m.ticket.load(std::memory_order_relaxed));  // m, sealed above
      continue;
    }
    const uint64_t ticket = next.ticket.load(std::memory_order_acquire);
    if (ticket == 0) {
      sec.current = other;
      sec.lock_chunk = nullptr;
      continue;
    }
    finish_write_outs(sec, ticket);
  }
}

// Caller holds the lock. Hands out the next chunk of m, cap bytes long.
Chunk &new_chunk(Section &sec, Memstore &m, uint32_t cap, uint32_t *tag) {
  if (++sec.tags == 0) ++sec.tags;  // tag 0 is no chunk's
  *tag = sec.tags;
  Chunk &c = m.chunk[m.chunks++];
  c.offset = m.used;
  m.used += cap;
  c.word.store(chunk_word(*tag, 0), std::memory_order_relaxed);
  sec.lock_chunk = nullptr;
  return c;
}

// Around fork every section lock is held, so that the child never inherits
// a lock taken by a thread that does not exist there. The locks are taken
// in section order; nothing else ever holds two of them, so this cannot
// deadlock. Loggers that append to their own chunks go on meanwhile.
void before_fork() {
  for (auto &m : camscope_mutex) pthread_mutex_lock(&m.value);
}
void after_fork_in_parent() {
  for (int s = CAMSCOPE_SECTION_COUNT - 1; s >= 0; --s) pthread_mutex_unlock(&camscope_mutex[s].value);
}
// The records in the memstores belong to the parent, which writes them out
// itself; a child that wrote them too would duplicate them in the file. The
// child starts with empty memstores; the chunks of the parent's threads,
// and write-outs they had begun, are given up.
void after_fork_in_child() {
  for (camscope_section_t s = 0; s < CAMSCOPE_SECTION_COUNT; ++s) {
    Section &sec = camscope_memstore[s];
    for (Memstore &m : sec.store) {
      for (uint32_t i = 0; i < m.chunks; ++i) m.chunk[i].word.store(kClosed, std::memory_order_relaxed);
      m.used = 0;
      m.chunks = 0;
      m.listed = false;
      m.ticket.store(0, std::memory_order_relaxed);
    }
    sec.lock_chunk = nullptr;
    sec.written.store(sec.sealed, std::memory_order_relaxed);
    sec.writer.store(false, std::memory_order_relaxed);
    camscope_writer[s].cap = 0;
  }
  for (int s = CAMSCOPE_SECTION_COUNT - 1; s >= 0; --s) pthread_mutex_unlock(&camscope_mutex[s].value);
}
constinit ovra::platform::ForkHandlers fork_handlers{before_fork, after_fork_in_parent, after_fork_in_child};

// Caller holds the lock of a valid, open section. Seals the filling
// memstore and marks the file closed, so that nothing is stored meanwhile,
// writes out what every memstore holds, frees them and closes the file.
void close_locked(camscope_section_t section, FILE *file) {
  Section &sec = camscope_memstore[section];
  if (sec.store[0].bytes != nullptr) {
    Memstore &m = sec.store[sec.current];
    if (m.ticket.load(std::memory_order_acquire) == 0) seal(section, m);
  }
  camscope_file[section].store(nullptr, std::memory_order_relaxed);
  if (sec.store[0].bytes != nullptr) {
    finish_write_outs(sec, sec.sealed);
    for (Memstore &each : sec.store) {
      ovra::sys::free(each.bytes);
      each.bytes = nullptr;
      each.used = 0;
      each.chunks = 0;
    }
    sec.current = 0;
    sec.lock_chunk = nullptr;
  }
  ovra::sys::fclose(file);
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
  // The memstore is the buffer: write-outs go to the descriptor, each part
  // one writev of whole chunks at the end of the file, so records of several
  // processes appending to one section never split each other. The stream
  // keeps no buffer besides.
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

void store_record_slowly(camscope_section_t section, const void *rec, uint32_t size) {
  ovra::platform::NoCancel no_cancel;  // the slow path may wait and write
  pthread_mutex_t *lock = &camscope_mutex[section].value;
  // A write-out closes the chunks of every thread at once, and they all come
  // here together for new ones. Each holds the lock only to be handed a
  // chunk (the copy is made after), so a short spin spares most of them a
  // sleep and a wake-up, which would add up along the queue.
  for (int i = 0; pthread_mutex_trylock(lock) != 0; ++i) {
    if (i == 256) {
      pthread_mutex_lock(lock);
      break;
    }
    cpu_relax();
  }
  Writer &w = camscope_writer[section];
  w.cap = 0;
  Section &sec = camscope_memstore[section];
  Chunk *chunk = nullptr;
  if (camscope_file[section].load(std::memory_order_relaxed) != nullptr && sec.store[0].bytes != nullptr) {
    Memstore &m = room_for(section, size);
    const uint32_t left = CAMSCOPE_MEMSTORE_SIZE - m.used;
    const uint32_t cap = left < kChunkSize ? left : kChunkSize;
    uint32_t tag;
    chunk = &new_chunk(sec, m, cap, &tag);
    // Busy until the record is in: a write-out waits for it.
    chunk->word.store(chunk_word(tag, 0) | kBusy, std::memory_order_relaxed);
    w = {chunk, m.bytes + chunk->offset, tag, size, cap};
  }
  pthread_mutex_unlock(lock);
  if (chunk != nullptr) {
    memcpy(w.base, rec, size);
    chunk->word.store(chunk_word(w.tag, size), std::memory_order_release);
  }
  write_some(section);
}

// All zero at load; a statically initialised mutex is usable before the
// first camscope_init and is never re-initialised.
constinit OwnLine<pthread_mutex_t> camscope_mutex[CAMSCOPE_SECTION_COUNT] = {
    {PTHREAD_MUTEX_INITIALIZER}, {PTHREAD_MUTEX_INITIALIZER}, {PTHREAD_MUTEX_INITIALIZER}};
constinit std::atomic<FILE *> camscope_file[CAMSCOPE_SECTION_COUNT] = {};
constinit Section camscope_memstore[CAMSCOPE_SECTION_COUNT] = {};
constinit thread_local Writer camscope_writer[CAMSCOPE_SECTION_COUNT] = {};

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
    // A memstore kept from an open that failed is used again. The second
    // one is allocated when the first is full.
    Memstore &first = camscope_memstore[section].store[0];
    if (first.bytes == nullptr) {
      first.bytes = static_cast<uint8_t *>(ovra::sys::malloc(CAMSCOPE_MEMSTORE_SIZE));
      allocation_failed = first.bytes == nullptr;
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
  // The write-outs and the close are cancellation points, made under the
  // section lock.
  ovra::platform::NoCancel no_cancel;
  pthread_mutex_lock(&camscope_mutex[section].value);
  // Of two racing closes, the second finds the file closed.
  if (FILE *file = camscope_file[section].load(std::memory_order_relaxed)) close_locked(section, file);
  pthread_mutex_unlock(&camscope_mutex[section].value);
}

// The caller holds the lock (the storing protocol). A record that does not
// fit seals the filling memstore, which is written out when the caller
// releases the lock.
uint32_t camscope_reserve(camscope_section_t section, uint32_t size) {
  if (!valid_section(section)) return 0;
  if (size > CAMSCOPE_MEMSTORE_SIZE) return 0;
  if (camscope_file[section].load(std::memory_order_relaxed) == nullptr) return 0;
  // The caller's own chunk takes no more records: those it logs after this
  // one go after it in the file.
  camscope_writer[section].cap = 0;
  Section &sec = camscope_memstore[section];
  const Memstore &m = sec.store[sec.current];
  if (m.bytes == nullptr || size == 0) return size;  // no memstore: the store drops the record
  if (size > CAMSCOPE_MEMSTORE_SIZE - m.used || m.chunks + 2 > kMaxChunks) {
    ovra::platform::NoCancel no_cancel;
    room_for(section, size);
  }
  return size;
}

// The caller holds the lock. The bytes go to the end of the lock chunk, or
// of a new one when another chunk was handed out since. Data that would run
// past the memstore (a caller that skipped the reservation) is dropped.
void camscope_store_data(camscope_section_t section, const void *data, uint32_t size) {
  if (!valid_section(section)) return;
  Section &sec = camscope_memstore[section];
  Memstore &m = sec.store[sec.current];
  if (m.bytes == nullptr || m.ticket.load(std::memory_order_relaxed) != 0) return;
  if (size > CAMSCOPE_MEMSTORE_SIZE - m.used || size == 0 || data == nullptr) return;
  if (sec.lock_chunk == nullptr) {
    if (m.chunks == kMaxChunks) return;
    Chunk &c = new_chunk(sec, m, 0, &sec.lock_tag);
    sec.lock_chunk = &c;
  }
  const uint32_t used = static_cast<uint32_t>(sec.lock_chunk->word.load(std::memory_order_relaxed) & kUsedMask);
  memcpy(m.bytes + m.used, data, size);
  m.used += size;
  sec.lock_chunk->word.store(chunk_word(sec.lock_tag, used + size), std::memory_order_release);
}

void camscope_mutex_lock(camscope_section_t section) {
  if (valid_section(section)) pthread_mutex_lock(&camscope_mutex[section].value);
}

// A part of a sealed memstore (one that the holder's reservation found
// full, say) is written once the lock is released.
void camscope_mutex_unlock(camscope_section_t section) {
  if (!valid_section(section)) return;
  pthread_mutex_unlock(&camscope_mutex[section].value);
  write_some(section);
}

}  // extern "C"
