#include "backtrace/fast_capture.h"

#include <stddef.h>
#include <string.h>

#include <atomic>

#include "backtrace/call_site.h"
#include "backtrace/loader.h"

namespace ovra::backtrace::fast {

#if OVRA_FAST_UNWIND
namespace {

// ---- module unload counter --------------------------------------------------
//
// A cached rule of a transient module is only valid while that module stays
// mapped. The loader counts unloads (dlpi_subs); a change means some module
// went away and every transient rule is dropped before the caches are used
// again. Rules of resident modules never go stale and need no check, so a
// capture that meets only those does not ask the loader at all.

constexpr uint64_t kNoEpoch = ~uint64_t{0};
constexpr uint64_t kSweeping = ~uint64_t{0} - 1;

// ---- rule cache --------------------------------------------------------------
//
// Open addressing over a fixed table in .bss; no allocation, no lock. A slot
// is a key word and a rule word. The key holds the pc (48 bits) and the low 16
// bits of the unload count it was inserted under; 0 is an empty slot, kBusy a
// slot being written. A writer claims a slot by moving its key to kBusy,
// stores the rule, then publishes the key (release). A reader loads the key,
// the rule, and the key again: equal keys mean the rule belongs to that key
// (a re-insert of the same key under the same count stores the same rule).

constexpr unsigned kSlotBits = 13;
constexpr uint32_t kSlots = 1u << kSlotBits;
constexpr uint32_t kProbes = 16;
constexpr uint64_t kBusy = 1;
constexpr uint64_t kPcMask = (uint64_t{1} << 48) - 1;

struct Slot {
  std::atomic<uint64_t> key;
  std::atomic<uint64_t> rule;
};

constinit Slot g_slots[kSlots];
constinit std::atomic<uint64_t> g_epoch{kNoEpoch};

uint64_t make_key(uint64_t pc, uint64_t subs) { return pc | (subs & 0xffff) << 48; }

uint32_t slot_of(uint64_t pc) {
  return static_cast<uint32_t>((pc * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
}

// Rule word: bit 0 set = usable rule (clear: the address needs the platform
// unwinder); bit 1 CFA from fp; bit 2 return address undefined; bits 3-4 fp
// rule; bit 5 the address is in a resident module; bits 6-27 CFA offset
// (signed); bits 28-46 return-address offset / 8 (signed); bits 47-63 fp
// offset / 8 (signed). A rule whose offsets do not fit (a frame of
// megabytes) is kept as unhandled. No word is 0.
constexpr uint64_t kUnhandledWord = 2;
constexpr uint64_t kResidentBit = 32;
constexpr uint64_t kMissWord = 0;

bool fits(int64_t v, unsigned bits) {
  const int64_t lim = int64_t{1} << (bits - 1);
  return v >= -lim && v < lim;
}

uint64_t field(int64_t v, unsigned bits, unsigned at) {
  return (static_cast<uint64_t>(v) & ((uint64_t{1} << bits) - 1)) << at;
}

inline int64_t unfield(uint64_t w, unsigned bits, unsigned at) {
  return static_cast<int64_t>(w << (64 - bits - at)) >> (64 - bits);
}

uint64_t encode(const cfi::Rule &r) {
  if (!fits(r.cfa_offset, 22) || (r.ra_offset & 7) != 0 || !fits(r.ra_offset / 8, 19) ||
      (r.fp_offset & 7) != 0 || !fits(r.fp_offset / 8, 17))
    return kUnhandledWord;
  return 1 | uint64_t{r.cfa_from_fp} << 1 | uint64_t{r.ra_undefined} << 2 |
         uint64_t{static_cast<uint8_t>(r.fp_how)} << 3 | field(r.cfa_offset, 22, 6) |
         field(r.ra_offset / 8, 19, 28) | field(r.fp_offset / 8, 17, 47);
}

inline uint64_t cache_find(uint64_t key) {
  const uint32_t h = slot_of(key & kPcMask);
  for (uint32_t i = 0; i < kProbes; ++i) {
    Slot &s = g_slots[(h + i) & (kSlots - 1)];
    const uint64_t k1 = s.key.load(std::memory_order_acquire);
    if (k1 == key) {
      // Acquire: the second key load cannot move before it.
      const uint64_t w = s.rule.load(std::memory_order_acquire);
      return s.key.load(std::memory_order_relaxed) == key ? w : kMissWord;
    }
    if (k1 == 0) return kMissWord;
  }
  return kMissWord;
}

void cache_insert(uint64_t key, uint64_t word, uint64_t subs) {
  const uint32_t h = slot_of(key & kPcMask);
  const uint64_t tag = subs & 0xffff;
  for (uint32_t i = 0; i < kProbes; ++i) {
    Slot &s = g_slots[(h + i) & (kSlots - 1)];
    uint64_t k = s.key.load(std::memory_order_relaxed);
    if (k == key || k == kBusy) return;  // present, or being written by another thread
    if (k != 0 && (k >> 48) == tag) continue;  // a live entry of another pc
    if (!s.key.compare_exchange_strong(k, kBusy, std::memory_order_relaxed)) return;
    // Release: a reader that sees this rule also sees kBusy or later keys.
    s.rule.store(word, std::memory_order_release);
    s.key.store(key, std::memory_order_release);
    return;
  }
}

// Makes the cache usable under the unload count subs. False while it cannot
// be (another thread is dropping it), so that this capture does not use it.
bool cache_ready(uint64_t subs) {
  uint64_t epoch = g_epoch.load(std::memory_order_acquire);
  if (epoch == subs) return true;
  if (subs == kNoEpoch || epoch == kSweeping) return false;
  if (epoch == kNoEpoch) {  // first use: nothing to drop
    return g_epoch.compare_exchange_strong(epoch, subs, std::memory_order_acq_rel) || epoch == subs;
  }
  if (!g_epoch.compare_exchange_strong(epoch, kSweeping, std::memory_order_acq_rel)) return false;
  // A module went away: drop every entry. One being written keeps kBusy and
  // is taken by its writer; its rule is for a frame on that writer's stack,
  // whose module is still mapped.
  for (Slot &s : g_slots) {
    uint64_t k = s.key.load(std::memory_order_relaxed);
    while (k != 0 && k != kBusy && !s.key.compare_exchange_weak(k, 0, std::memory_order_relaxed)) {
    }
  }
  g_epoch.store(subs, std::memory_order_release);
  return true;
}

// In a child, no thread is dropping the cache: a drop cut short by the fork
// is finished here, or the cache would stay unusable for the child's life.
// The loader's child handler calls it; those handlers are in place from the
// first unload_count(), which every drop comes after.
void finish_sweep_in_child() {
  if (g_epoch.load(std::memory_order_relaxed) != kSweeping) return;
  for (Slot &s : g_slots) s.key.store(0, std::memory_order_relaxed);
  g_epoch.store(kNoEpoch, std::memory_order_release);
}

// The rule word for pc, worked out from the tables. cacheable is false when
// it may not be kept: the pc does not fit a key, or whether its module is
// resident could not be told.
uint64_t work_out(uint64_t pc, bool *cacheable) {
  cfi::Rule r;
  uint64_t w = cfi::rule_for_pc(pc, &r) ? encode(r) : kUnhandledWord;
  const loader::Residence where = loader::residence(pc);
  if (where == loader::Residence::resident) w |= kResidentBit;
  *cacheable = where != loader::Residence::unknown && pc <= kPcMask && pc > kBusy;
  return w;
}

// The rule word for pc from the shared cache, or worked out and inserted;
// subs is the unload count the shared cache is ready for.
uint64_t shared_rule_word(uint64_t pc, uint64_t subs, bool *cacheable) {
  if (pc <= kPcMask && pc > kBusy) {
    const uint64_t w = cache_find(make_key(pc, subs));
    if (w != kMissWord) {
      *cacheable = true;
      return w;
    }
  }
  const uint64_t w = work_out(pc, cacheable);
  if (*cacheable) cache_insert(make_key(pc, subs), w, subs);
  return w;
}

// ---- per-thread cache ------------------------------------------------------------
//
// A small direct-mapped table per thread in front of the shared cache: a
// hit costs one hash and two loads, with no shared cache line touched. A
// transient entry is only used once this capture has seen that the unload
// count is still the one the table holds (local.subs); when it has changed,
// the transient entries go.

// 1024 return addresses (16 KiB, its pages taken only as they are used):
// a program with a large code base (the C++ compiler) went to the shared
// cache for 7 % of its frames with 256, and ran 1.5 % faster with these.
constexpr unsigned kLocalBits = 10;
constexpr uint32_t kLocalSlots = 1u << kLocalBits;

struct LocalSlot {
  uint64_t pc;  // 0: empty
  uint64_t word;
};

// The last capture's frames, by depth: a thread that captures from one place
// again and again meets the same return addresses at the same depths. The
// rule of depth i is then known before the return address is loaded from
// the stack, so the walk does not wait for each load in turn; the address
// is still compared, and a different one goes to the table.
constexpr uint32_t kMemo = 32;

// One kept walk, whole, with the stack words it read (see "the last
// capture, whole" below). A walk of up to 32 frames reading up to 48 words
// is kept; the tracers' walks (15 frames, 2 or 3 passed over) always fit.
constexpr uint32_t kMemoWords = 48;
constexpr uint32_t kMemoFrames = 32;

struct StackMemo {
  bool valid;
  bool resident_only;  // else valid only under the unload count subs
  bool fp_used;        // the walk read start.fp (else any fp gives the same walk)
  uint64_t subs;
  Regs start;
  uint32_t max, skip;
  uint32_t word_count, frame_count;
  struct Word {
    uint64_t addr, value;
  } words[kMemoWords];  // side by side: the replay reads them as one stream
  uint64_t frames[kMemoFrames];
};

// Two walks are kept: a host that allocates from two places in turn (a
// loop that makes a record and then its key) would otherwise never repeat
// the one walk kept.
constexpr uint32_t kKeptWalks = 2;

// Everything a capture keeps per thread, in one thread-local block: one
// look-up of its address per capture.
//
// Only one capture at a time uses the block. A signal handler can start a
// capture on a thread that is inside one; that nested capture finds active
// set and takes the platform unwinder without reading or writing anything
// here, so the interrupted capture goes on as if nothing had happened.
// active is set before the block is first read and cleared after it is last
// written; a handler that runs just before or after sees it clear and has
// the block to itself until it returns.
struct Local {
  bool active;
  uint8_t recent;                 // which of last[] was used last: it is tried first
  StackMemo last[kKeptWalks];     // the last captures, whole (below)
  LocalSlot memo[kMemo];
  LocalSlot slots[kLocalSlots];
  uint64_t subs;  // unload count the transient entries were made under
};

// All zero, so that it needs no copy of an image when a thread starts (nor
// its pages until the thread captures): subs 0 is as good a start as any,
// since the empty table holds no transient entry to drop.
constinit thread_local Local t_local = {};

inline LocalSlot &local_slot(Local &local, uint64_t pc) {
  return local.slots[(pc * 0x9E3779B97F4A7C15ull) >> (64 - kLocalBits)];
}

inline uint64_t slot_find(const LocalSlot &s, uint64_t pc) { return s.pc == pc ? s.word : kMissWord; }

inline uint64_t local_find(Local &local, uint64_t pc) { return slot_find(local_slot(local, pc), pc); }

inline void slot_store(LocalSlot &s, uint64_t pc, uint64_t w) {
  s.pc = pc;
  s.word = w;
}

inline void local_insert(Local &local, uint64_t pc, uint64_t w) { slot_store(local_slot(local, pc), pc, w); }

void local_drop_transient(Local &local) {
  for (LocalSlot &s : local.slots)
    if (s.pc != 0 && (s.word & kResidentBit) == 0) s.pc = 0;
  for (LocalSlot &s : local.memo)
    if (s.pc != 0 && (s.word & kResidentBit) == 0) s.pc = 0;
}

// The unload count as one capture sees it: read from the loader at most
// once, on the first frame that needs it.
struct Epoch {
  uint64_t subs = kNoEpoch;
  bool read = false;
  // A rule was used whose module could not be placed just now (another
  // thread was working out which modules are resident): that rule is kept
  // nowhere, and this walk is not kept whole. Kept, its frames would count
  // as transient for good, and every replay of it would ask the loader for
  // the unload count, under the loader's lock that all threads share.
  bool unplaced = false;

  // Whether the count was read and can be used: only then may a rule of a
  // transient module be taken from any cache.
  bool valid() const { return read && subs != kNoEpoch; }

  // False when the caches cannot be used for this capture.
  bool check(Local &local) {
    if (read) return subs != kNoEpoch;
    return first_check(local);
  }

  __attribute__((noinline)) bool first_check(Local &local) {
    read = true;
    subs = loader::unload_count();
    if (!cache_ready(subs)) {
      subs = kNoEpoch;
      return false;
    }
    if (local.subs != subs) {
      local_drop_transient(local);
      local.subs = subs;
    }
    return true;
  }
};

// The rule for pc when the unload count cannot be had (a fork is pending,
// another thread is dropping the shared cache, or the loader must not be
// entered in this process): a rule of a resident module, worked out from the
// tables, is as good as ever; any other may belong to a module that has gone
// since it was kept, and the capture falls back.
__attribute__((noinline)) uint64_t rule_without_count(Local &local, uint64_t pc) {
  bool cacheable = false;
  const uint64_t w = work_out(pc, &cacheable);
  if ((w & kResidentBit) == 0) return kMissWord;
  if (cacheable) local_insert(local, pc, w);
  return w;
}

// The rule word for pc: the thread's table, then the shared cache, then the
// tables of the module. 0 when no rule may be used just now. *kept is false
// when the word may not be kept (epoch.unplaced is then set).
inline uint64_t rule_word(Local &local, Epoch &epoch, uint64_t pc, bool *kept) {
  *kept = true;
  uint64_t w = local_find(local, pc);
  if (w != kMissWord) {
    if ((w & kResidentBit) != 0 || epoch.valid()) return w;
    if (!epoch.check(local)) return rule_without_count(local, pc);
    // The check may have dropped the entry.
    w = local_find(local, pc);
    if (w != kMissWord) return w;
  }
  if (!epoch.check(local)) return rule_without_count(local, pc);
  bool cacheable = false;
  w = shared_rule_word(pc, epoch.subs, &cacheable);
  if (cacheable) {
    local_insert(local, pc, w);
  } else {
    *kept = false;
    epoch.unplaced = true;
  }
  return w;
}

// The rule word of the frame at depth i (counting every frame the walk
// passes), through the last capture's frames first.
inline uint64_t frame_rule(Local &local, Epoch &epoch, uint32_t i, uint64_t pc) {
  bool kept = true;
  if (i >= kMemo) return rule_word(local, epoch, pc, &kept);
  LocalSlot &m = local.memo[i];
  const uint64_t w = slot_find(m, pc);
  if (w != kMissWord && ((w & kResidentBit) != 0 || epoch.valid())) return w;
  const uint64_t found = rule_word(local, epoch, pc, &kept);
  if (found != kMissWord && kept) slot_store(m, pc, found);
  return found;
}

// ---- the walk ------------------------------------------------------------------

// The frame pointer of the frame being unwound: a value, the address of the
// slot it was saved in (read only when a rule needs it, as the platform
// unwinder does), or unknown.
struct Fp {
  enum { value, saved, unknown } kind;
  uint64_t v;
};

// Stack reads of saved registers. Every address read here is one the platform
// unwinder reads for the same frames.
__attribute__((no_sanitize("address", "thread"))) uint64_t load(uint64_t addr) {
  uint64_t v;
  memcpy(&v, reinterpret_cast<const void *>(addr), sizeof v);
  return v;
}

// ---- the last capture, whole ---------------------------------------------------
//
// The walk is a function of its start registers, max and skip, the rules of
// the return addresses it meets, and the stack words it reads. The thread's
// last two successful walks are kept with every word they read: a capture
// that starts from the same registers as one of them with the same max and
// skip, while the rules it used still hold, and finds each of its words
// unchanged, has the same frames. The words are compared in the order the
// walk read them and the comparison stops at the first difference, so no
// address is read that the walk itself would not read.

#ifdef OVRA_CAPTURE_COUNTERS
constinit std::atomic<uint64_t> g_replays{0};
#endif

// Records the stack words a walk reads into the memo, while there is room.
struct Recorder {
  StackMemo *memo;  // null: not recording
  uint32_t n = 0;
  bool overflow = false;

  uint64_t read(uint64_t addr) {
    const uint64_t v = load(addr);
    if (memo != nullptr) {
      if (n < kMemoWords) {
        memo->words[n] = {addr, v};
        ++n;
      } else {
        overflow = true;
      }
    }
    return v;
  }
};

// The stack walk proper; rec records what it reads.
bool full_walk(Local &local, Epoch &epoch, const Regs &start, uint64_t *frames, uint32_t max, uint32_t skip,
               uint32_t *count, Recorder &rec, bool *resident_only, bool *fp_used) {
  uint64_t pc = start.pc;
  uint64_t sp = start.sp;
  Fp fp = {Fp::value, start.fp};
  uint32_t n = 0;
  bool resident = true;
  bool start_fp_read = false;
  for (uint32_t depth = 0;; ++depth) {
    // The frame's rule first: where the platform unwinder fails to find or
    // read it, it stops before reporting the frame.
    uint64_t w = 0;
    if (pc != 0) {
      w = frame_rule(local, epoch, depth, pc);
      if ((w & 1) == 0) return false;
      if ((w & kResidentBit) == 0) resident = false;
    }

    if (pc != 0 && skip != 0) {
      --skip;
    } else {
      frames[n++] = call_site(pc);
      if (n >= max) break;
    }
    if (pc == 0) break;  // outermost frame reported

    uint64_t base = sp;
    if (w & 2) {  // CFA from fp
      if (fp.kind == Fp::unknown) return false;
      if (fp.kind == Fp::value) start_fp_read = true;  // only the start value is kept as a value
      base = fp.kind == Fp::saved ? rec.read(fp.v) : fp.v;
    }
    const uint64_t cfa = base + static_cast<uint64_t>(unfield(w, 22, 6));
    // A caller's frame lies at or above its callee's (at: a frame without
    // stack of its own, such as the outermost); anything else is a broken
    // stack that only the platform unwinder may judge.
    if (cfa < sp || (cfa & 7) != 0) return false;
    const uint64_t ra = (w & 4) ? 0 : rec.read(cfa + static_cast<uint64_t>(unfield(w, 19, 28) * 8));
    switch (static_cast<cfi::FpHow>((w >> 3) & 3)) {
      case cfi::FpHow::same: break;
      case cfi::FpHow::offset: fp = {Fp::saved, cfa + static_cast<uint64_t>(unfield(w, 17, 47) * 8)}; break;
      default: fp = {Fp::unknown, 0}; break;
    }
    sp = cfa;
    pc = ra;
  }
  *count = n;
  *resident_only = resident;
  *fp_used = start_fp_read;
  return true;
}

// Copies n frames, four at a time while four remain.
inline void copy_frames(uint64_t *to, const uint64_t *from, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) __builtin_memcpy(to + i, from + i, 4 * sizeof(uint64_t));
  if (i + 2 <= n) {
    __builtin_memcpy(to + i, from + i, 2 * sizeof(uint64_t));
    i += 2;
  }
  if (i < n) to[i] = from[i];
}

// Whether every kept word still holds its value, compared in the order the
// walk read them and up to the first difference. Two per round: the second
// is read only once the first has matched.
inline bool words_unchanged(const StackMemo::Word *w, uint32_t count) {
  const StackMemo::Word *end = w + count;
  if ((count & 1) != 0) {
    if (load(w->addr) != w->value) return false;
    ++w;
  }
  for (; w != end; w += 2) {
    if (load(w[0].addr) != w[0].value) return false;
    if (load(w[1].addr) != w[1].value) return false;
  }
  return true;
}

// The memo's frames when they are this capture's too. epoch: the capture's
// view of the unload count, read only when the memo holds a transient rule;
// null: such a memo is not used.
[[gnu::always_inline]] inline bool replay(StackMemo &m, Local &local, Epoch *epoch, const Regs &start,
                                          uint64_t *frames, uint32_t max, uint32_t skip, uint32_t *count) {
  if (!m.valid || m.start.pc != start.pc || m.start.sp != start.sp || (m.fp_used && m.start.fp != start.fp) ||
      m.max != max || m.skip != skip)
    return false;
  if (!m.resident_only && (epoch == nullptr || !epoch->check(local) || epoch->subs != m.subs)) return false;
  if (!words_unchanged(m.words, m.word_count)) return false;
  copy_frames(frames, m.frames, m.frame_count);
  *count = m.frame_count;
#ifdef OVRA_CAPTURE_COUNTERS
  g_replays.fetch_add(1, std::memory_order_relaxed);
#endif
  return true;
}

// A capture that no kept walk through resident code answered: the replay of
// a kept walk through transient code, else the walk, kept in place of the
// one used longer ago.
__attribute__((noinline)) bool walk_and_record(Local &local, const Regs &start, uint64_t *frames, uint32_t max,
                                               uint32_t skip, uint32_t *count) {
  Epoch epoch;
  for (uint32_t k = 0; k < kKeptWalks; ++k) {
    const uint32_t i = (local.recent + k) % kKeptWalks;
    if (!local.last[i].resident_only && replay(local.last[i], local, &epoch, start, frames, max, skip, count)) {
      local.recent = static_cast<uint8_t>(i);
      return true;
    }
  }
  // The walk is kept in place of the one used longer ago.
  static_assert(kKeptWalks == 2, "the other one is the one used longer ago");
  const uint8_t older = static_cast<uint8_t>((local.recent + 1) % kKeptWalks);
  StackMemo &m = local.last[older];
  const bool record = max <= kMemoFrames;
  if (record) m.valid = false;
  Recorder rec{record ? &m : nullptr};
  bool resident_only = false, fp_used = true;
  const bool ok = full_walk(local, epoch, start, frames, max, skip, count, rec, &resident_only, &fp_used);
  if (record) {
    if (ok && !rec.overflow && !epoch.unplaced) {
      m.start = start;
      m.max = max;
      m.skip = skip;
      m.word_count = rec.n;
      m.frame_count = *count;
      for (uint32_t i = 0; i < *count; ++i) m.frames[i] = frames[i];
      m.resident_only = resident_only;
      m.fp_used = fp_used;
      // A transient rule is only used once the unload count is read, so
      // subs is set whenever resident_only is not.
      m.subs = epoch.subs;
      m.valid = true;
      local.recent = older;
    }
  }
  return ok;
}

}  // namespace

void after_fork_in_child() { finish_sweep_in_child(); }

bool walk(const Regs &start, uint64_t *frames, uint32_t max, uint32_t skip, uint32_t *count) {
  // One look-up of the thread-local block per capture: GCC would otherwise
  // ask for its address again at every use.
  Local *table = &t_local;
  asm("" : "+r"(table));
  Local &local = *table;
  if (local.active) return false;  // nested in a capture by a signal handler
  local.active = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // The common case, a repeat of a kept capture through resident code, is
  // answered here without a call.
  const bool second = local.recent != 0;
  bool ok = replay(local.last[second ? 1 : 0], local, nullptr, start, frames, max, skip, count);
  if (!ok) {
    ok = replay(local.last[second ? 0 : 1], local, nullptr, start, frames, max, skip, count);
    if (ok) local.recent = second ? 0 : 1;
  }
  if (!ok) ok = walk_and_record(local, start, frames, max, skip, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  local.active = false;
  return ok;
}

#ifdef OVRA_CAPTURE_COUNTERS
uint64_t replays() { return g_replays.load(std::memory_order_relaxed); }
#endif

#else

void after_fork_in_child() {}

bool walk(const Regs &, uint64_t *, uint32_t, uint32_t, uint32_t *) { return false; }

#ifdef OVRA_CAPTURE_COUNTERS
uint64_t replays() { return 0; }
#endif

#endif

}  // namespace ovra::backtrace::fast
