// The set of live block headers of one shard: an open-addressing hash set
// of header addresses with linear probing and backward-shift deletion (no
// tombstones). A tracked block is told from an untracked one by membership
// here, never by reading memory in front of a pointer the library may not
// own. Its table comes from the system allocator; the shard lock guards it.
// It doubles at half load and halves below an eighth, so that memory goes
// back after the live set shrinks. Either change leaves the table about a
// quarter full, so the keys it moves are paid for by the inserts or
// removals it then takes to change again.
#pragma once

#include <stdint.h>
#include <stdlib.h>

namespace ovra::memleak {

class Registry {
 public:
  constexpr Registry() = default;

  bool contains(uintptr_t key) const {
    if (capacity_ == 0) return false;
    for (uint32_t i = home(key);; i = (i + 1) & (capacity_ - 1)) {
      if (slots_[i] == key) return true;
      if (slots_[i] == 0) return false;
    }
  }

  // Makes room for one more key. Grows at half load; when growing fails the
  // table still takes keys while one slot stays empty, so only a full table
  // without memory to grow refuses.
  bool reserve() {
    if ((static_cast<uint64_t>(count_) + 1) * 2 <= capacity_) return true;
    if (grow()) return true;
    return count_ + 1 < capacity_;
  }

  // Adds a key that is not in the set; reserve() must have succeeded.
  void insert(uintptr_t key) {
    uint32_t i = home(key);
    while (slots_[i] != 0) i = (i + 1) & (capacity_ - 1);
    slots_[i] = key;
    ++count_;
  }

  // Removes a key that is in the set.
  void erase(uintptr_t key) {
    const uint32_t mask = capacity_ - 1;
    uint32_t i = home(key);
    while (slots_[i] != key) i = (i + 1) & mask;
    remove_at(i);
  }

  // Removes key when it is in the set; false when it is not.
  bool take(uintptr_t key) {
    if (capacity_ == 0) return false;
    const uint32_t mask = capacity_ - 1;
    for (uint32_t i = home(key);; i = (i + 1) & mask) {
      if (slots_[i] == key) {
        remove_at(i);
        return true;
      }
      if (slots_[i] == 0) return false;
    }
  }

  uint32_t size() const { return count_; }
  uint32_t capacity() const { return capacity_; }

 private:
  void remove_at(uint32_t i) {
    const uint32_t mask = capacity_ - 1;
    // Shift later members of the probe run back into the hole when their
    // home lies cyclically at or before it.
    uint32_t hole = i;
    for (uint32_t j = (i + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
      const uint32_t h = home(slots_[j]);
      if (((j - h) & mask) >= ((j - hole) & mask)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = 0;
    --count_;
    if (capacity_ > kMinCapacity && static_cast<uint64_t>(count_) * 8 < capacity_) resize(capacity_ / 2);
  }

  uint32_t home(uintptr_t key) const {
    uint64_t x = key;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return static_cast<uint32_t>(x) & (capacity_ - 1);
  }

  bool grow() {
    const uint64_t wanted = capacity_ ? static_cast<uint64_t>(capacity_) * 2 : kMinCapacity;
    if (wanted > (1ull << 31)) return false;
    return resize(static_cast<uint32_t>(wanted));
  }

  // Moves every key into a fresh table of wanted slots (a power of two that
  // holds them all at most half full). Without memory for it, the table
  // stays as it is.
  bool resize(uint32_t wanted) {
    auto *fresh = static_cast<uintptr_t *>(calloc(wanted, sizeof(uintptr_t)));
    if (fresh == nullptr) return false;
    uintptr_t *old = slots_;
    const uint32_t old_capacity = capacity_;
    slots_ = fresh;
    capacity_ = wanted;
    count_ = 0;
    for (uint32_t k = 0; k < old_capacity; ++k)
      if (old[k] != 0) insert(old[k]);
    free(old);
    return true;
  }

  static constexpr uint32_t kMinCapacity = 64;

  uintptr_t *slots_ = nullptr;
  uint32_t capacity_ = 0;  // 0 or a power of two
  uint32_t count_ = 0;
};

}  // namespace ovra::memleak
