// Section state shared by the section operations and the loggers.
//
// A section has its lock, its file and two memstores: one fills while the
// other, once full, goes to the file. The write-out is made in parts of
// whole chunks (256 KiB at most, unless one chunk is longer), one part
// by each later call that takes the slow path (a new chunk, the end of a
// host's hold of the lock), after the lock is released, by whichever thread
// gets the section's writer role: no recording thread waits for more than
// one part, unless the filling memstore is full before the other one is
// written, which then finishes the write-out. Records reach a memstore in
// chunks: a logging thread owns a chunk of the filling memstore (16 KiB, or
// what is left) and appends its records to it with no lock; it takes the
// section lock only for a new chunk. Records the host stores by the storing
// protocol go, under the lock, into the lock chunk: the last chunk handed
// out, grown by each store. A write-out writes the used part of every chunk
// of a memstore, in the order the chunks were handed out, with one writev.
// So each thread's records are in the file in its own order, records stored
// under the lock in lock order, and no record is split between write-outs.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>

#include <atomic>

#include <ovracamera_dbg/camscope.h>

#include "platform/platform.h"

namespace ovra::camscope {

// An entry on a cache line of its own: threads logging into different
// sections must not contend for one line.
template <typename T>
struct alignas(64) OwnLine {
  T value;
};

constexpr uint32_t kChunkSize = 16 * 1024;
// Chunks of one memstore: whole logger chunks, the one that takes the rest,
// and a lock chunk between any two of them.
constexpr uint32_t kMaxChunks = 2 * (CAMSCOPE_MEMSTORE_SIZE / kChunkSize + 1) + 1;
constexpr int kMemstores = 2;

// A chunk's state word: the tag it was handed out with (upper half), then
// kClosed, kBusy and the bytes used. The owner appends only while the word
// still holds its tag and its own used count (a compare-and-swap that sets
// kBusy), so a chunk closed meanwhile, or handed out again, takes nothing
// more. The owner ends its copy with a plain store of the new count (no
// second atomic operation a record), which also clears a kClosed set
// meanwhile: the writer of the memstore sets kClosed until it finds the
// chunk not busy, and what it writes then never changes again.
constexpr uint64_t kClosed = 1u << 31;
constexpr uint64_t kBusy = 1u << 30;
constexpr uint64_t kUsedMask = kBusy - 1;

inline uint64_t chunk_word(uint32_t tag, uint32_t used) { return static_cast<uint64_t>(tag) << 32 | used; }

// On a line of its own: each owner writes its chunk's word twice a record.
struct alignas(64) Chunk {
  std::atomic<uint64_t> word{0};
  uint32_t offset = 0;
};

struct Memstore {
  uint8_t *bytes = nullptr;
  // Bytes handed out to chunks. A filling memstore has ticket 0; a full one
  // keeps its ticket until its write-out is over. Guarded by the section
  // lock, but for ticket, which the writer clears without it.
  uint32_t used = 0;
  uint32_t chunks = 0;
  std::atomic<uint64_t> ticket{0};
  int fd = -1;  // the file it goes to, set when it is sealed (-1: none)
  Chunk chunk[kMaxChunks];
  // The write-out, kept by the holder of the writer role: the used parts
  // of the chunks (listed once they are all closed) and the next to write.
  bool listed = false;
  int iov_count = 0;
  int iov_next = 0;
  struct iovec iov[kMaxChunks];
};

struct Section {
  Memstore store[kMemstores];
  // Guarded by the section lock.
  int current = 0;             // the memstore that fills
  uint32_t tags = 0;           // the last tag handed out
  uint32_t lock_tag = 0;       // the lock chunk (tag 0: none)
  Chunk *lock_chunk = nullptr;
  uint64_t sealed = 0;         // the last ticket given to a full memstore
  // The last ticket whose write-out is over; write-outs go in ticket order.
  std::atomic<uint64_t> written{0};
  // Held by the one thread that writes a part of a write-out just now.
  std::atomic<bool> writer{false};
};

// The section lock guards the file, the memstores' bookkeeping and the lock
// chunk. The file pointer is atomic only because camscope_destroy makes its
// first test without the lock; every other access holds the lock.
extern OwnLine<pthread_mutex_t> camscope_mutex[CAMSCOPE_SECTION_COUNT];
extern std::atomic<FILE *> camscope_file[CAMSCOPE_SECTION_COUNT];
extern Section camscope_memstore[CAMSCOPE_SECTION_COUNT];

// What a thread owns in each section: its chunk, the tag and used count it
// expects in the chunk's word, and the room left (cap 0: no chunk).
struct Writer {
  Chunk *chunk;
  uint8_t *base;
  uint32_t tag;
  uint32_t used;
  uint32_t cap;
};
extern constinit thread_local Writer camscope_writer[CAMSCOPE_SECTION_COUNT]
    __attribute__((tls_model("initial-exec")));

inline bool valid_section(camscope_section_t section) { return section < CAMSCOPE_SECTION_COUNT; }

// Appends a record of size bytes to the caller's chunk of a valid section,
// with no lock; false when the chunk has no room, or was closed or handed
// out again (store_record_slowly then does it under the lock).
inline bool append_to_own_chunk(camscope_section_t section, const void *rec, uint32_t size) {
  Writer &w = camscope_writer[section];
  if (w.used + size > w.cap) return false;  // cap 0: no chunk
  uint64_t expected = chunk_word(w.tag, w.used);
  if (!w.chunk->word.compare_exchange_strong(expected, expected | kBusy, std::memory_order_acquire,
                                             std::memory_order_relaxed))
    return false;
  memcpy(w.base + w.used, rec, size);
  w.used += size;
  w.chunk->word.store(chunk_word(w.tag, w.used), std::memory_order_release);
  return true;
}

// Stores a logger's record of a valid section under the section lock, in a
// new chunk of the caller's; nothing when the section is not open or has no
// memstore. A memstore that the record found full is written out after the
// lock is released.
void store_record_slowly(camscope_section_t section, const void *rec, uint32_t size);

}  // namespace ovra::camscope
