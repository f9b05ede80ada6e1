#include "backtrace/fast_capture.h"

#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <string.h>

#include <atomic>

#include "backtrace/call_site.h"

namespace ovra::backtrace::fast {

#if OVRA_FAST_UNWIND
namespace {

// ---- module unload counter --------------------------------------------------
//
// A cached rule is only valid while the module it came from stays mapped.
// The loader counts unloads (dlpi_subs); a change means some module went away
// and every cached rule is dropped before the cache is used again. One call
// per capture: the platform unwinder itself asks the loader once per frame.

constexpr uint64_t kNoEpoch = ~uint64_t{0};
constexpr uint64_t kSweeping = ~uint64_t{0} - 1;

int read_subs(struct dl_phdr_info *info, size_t size, void *data) {
  auto *out = static_cast<uint64_t *>(data);
  if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
    *out = info->dlpi_subs;
  return 1;  // the first module is enough: the counters are global
}

// dl_iterate_phdr holds the loader's lock while it runs. A fork taken while
// another thread is in there leaves the child with that lock held forever,
// so the next capture in the child would hang. The fork handlers below wait
// until no capture is inside the call and keep new ones out (they fall back
// to the platform unwinder) until the fork is done.
constinit std::atomic<uint32_t> g_loader_users{0};
constinit std::atomic<bool> g_fork_pending{false};
constinit pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

void before_fork() {
  g_fork_pending.store(true, std::memory_order_seq_cst);
  while (g_loader_users.load(std::memory_order_seq_cst) != 0) sched_yield();
}
void after_fork() { g_fork_pending.store(false, std::memory_order_seq_cst); }
void register_fork_handlers() { pthread_atfork(before_fork, after_fork, after_fork); }

uint64_t loader_subs() {
  pthread_once(&g_fork_once, register_fork_handlers);
  uint64_t subs = kNoEpoch;
  g_loader_users.fetch_add(1, std::memory_order_seq_cst);
  if (!g_fork_pending.load(std::memory_order_seq_cst)) dl_iterate_phdr(read_subs, &subs);
  g_loader_users.fetch_sub(1, std::memory_order_seq_cst);
  return subs;
}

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
// rule; bits 5-26 CFA offset (signed); bits 27-45 return-address offset / 8
// (signed); bits 46-63 fp offset / 8 (signed). A rule whose offsets do not fit
// (a frame of megabytes) is kept as unhandled.
constexpr uint64_t kUnhandledWord = 2;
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
      (r.fp_offset & 7) != 0 || !fits(r.fp_offset / 8, 18))
    return kUnhandledWord;
  return 1 | uint64_t{r.cfa_from_fp} << 1 | uint64_t{r.ra_undefined} << 2 |
         uint64_t{static_cast<uint8_t>(r.fp_how)} << 3 | field(r.cfa_offset, 22, 5) |
         field(r.ra_offset / 8, 19, 27) | field(r.fp_offset / 8, 18, 46);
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

// The rule word for pc, from the cache or worked out and inserted.
inline uint64_t rule_word(uint64_t pc, uint64_t subs) {
  if (pc > kPcMask || pc <= kBusy) {
    cfi::Rule r;
    return cfi::rule_for_pc(pc, &r) ? encode(r) : kUnhandledWord;
  }
  const uint64_t key = make_key(pc, subs);
  uint64_t w = cache_find(key);
  if (w != kMissWord) return w;
  cfi::Rule r;
  w = cfi::rule_for_pc(pc, &r) ? encode(r) : kUnhandledWord;
  cache_insert(key, w, subs);
  return w;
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

}  // namespace

bool walk(const Regs &start, uint64_t *frames, uint32_t max, uint32_t skip, uint32_t *count) {
  const uint64_t subs = loader_subs();
  if (!cache_ready(subs)) return false;

  uint64_t pc = start.pc;
  uint64_t sp = start.sp;
  Fp fp = {Fp::value, start.fp};
  uint32_t n = 0;
  for (;;) {
    // The frame's rule first: where the platform unwinder fails to find or
    // read it, it stops before reporting the frame.
    uint64_t w = 0;
    if (pc != 0) {
      w = rule_word(pc, subs);
      if ((w & 1) == 0) return false;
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
      base = fp.kind == Fp::saved ? load(fp.v) : fp.v;
    }
    const uint64_t cfa = base + static_cast<uint64_t>(unfield(w, 22, 5));
    // A caller's frame lies at or above its callee's (at: a frame without
    // stack of its own, such as the outermost); anything else is a broken
    // stack that only the platform unwinder may judge.
    if (cfa < sp || (cfa & 7) != 0) return false;
    const uint64_t ra = (w & 4) ? 0 : load(cfa + static_cast<uint64_t>(unfield(w, 19, 27) * 8));
    switch (static_cast<cfi::FpHow>((w >> 3) & 3)) {
      case cfi::FpHow::same: break;
      case cfi::FpHow::offset: fp = {Fp::saved, cfa + static_cast<uint64_t>(unfield(w, 18, 46) * 8)}; break;
      default: fp = {Fp::unknown, 0}; break;
    }
    sp = cfa;
    pc = ra;
  }
  *count = n;
  return true;
}

#else

bool walk(const Regs &, uint64_t *, uint32_t, uint32_t, uint32_t *) { return false; }

#endif

}  // namespace ovra::backtrace::fast
