/*
 * Turns raw bytes into Record values and checks their sizes on the way. Walker::feed() decodes a
 * record in place when it lies whole in the chunk, and otherwise gathers its start in head_ across
 * calls, with held_, size_ and start_ carrying the progress. Feed the chunks in file order and
 * call finish() once after the last, as parse() does, because only finish() can tell that a record
 * was cut short. The first error sticks and stops the walk.
 */
#include <stdio.h>
#include <string.h>

#include "reader.h"

namespace camscope_reader {

namespace {

// Copies instead of casting the pointer, since p may be unaligned. The bytes are taken in the
// host's order.
uint32_t u32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
int64_t i64(const uint8_t *p) {
  int64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
Stamp stamp(const uint8_t *p) { return {i64(p), i64(p + 8)}; }

// The record of size bytes at offset whose first min(size, 72) bytes are p.
Record decode(const uint8_t *p, uint32_t size, uint64_t offset) {
  Record r;
  r.offset = offset;
  r.id = u32(p);
  r.size = size;
  // The size alone decides the kind; the data carries no separate type field that is read here.
  switch (size) {
    case 8: r.kind = Kind::kBase; break;
    case 32: r.kind = Kind::kSwBase; break;
    case 40: r.kind = Kind::kTiming; break;
    case 72: r.kind = Kind::kInOut; break;
    default: r.kind = Kind::kOther; break;
  }
  if (has_stamp(r.kind)) {
    r.timestamp = stamp(p + 8);
    r.thread_id = u32(p + 24);
    r.event = u32(p + 28);
  }
  // An in_out record has its two 16-byte stamps at 32 and 48, which moves the value to 64; in a
  // timing record it follows the event directly, at 32.
  if (has_value(r.kind)) r.value = u32(p + (r.kind == Kind::kInOut ? 64 : 32));
  if (r.kind == Kind::kInOut) {
    r.in = stamp(p + 32);
    r.out = stamp(p + 48);
  }
  return r;
}

class Collect final : public RecordSink {
 public:
  explicit Collect(std::vector<Record> *out) : out_(out) {}
  void record(const Record &r) override { out_->push_back(r); }

 private:
  std::vector<Record> *out_;
};

}  // namespace

const char *kind_name(Kind kind) {
  switch (kind) {
    case Kind::kBase: return "base";
    case Kind::kSwBase: return "sw_base";
    case Kind::kTiming: return "timing";
    case Kind::kInOut: return "in_out";
    case Kind::kOther: break;
  }
  return "other";
}

// A negative claimed means the header itself is incomplete. Real sizes are 32-bit and unsigned, so
// -1 cannot clash with one. left is printed only in that case.
void Walker::fail(uint64_t at, uint64_t left, int64_t claimed, const char *why) {
  char text[200];
  if (claimed < 0)
    snprintf(text, sizeof text, "record at byte offset %llu: %s (%llu bytes left, a record header needs 8)",
             static_cast<unsigned long long>(at), why, static_cast<unsigned long long>(left));
  else
    snprintf(text, sizeof text, "record at byte offset %llu claims size %lld: %s", static_cast<unsigned long long>(at),
             static_cast<long long>(claimed), why);
  ok_ = false;
  error_offset_ = at;
  error_size_ = claimed;
  error_ = text;
}

bool Walker::check_size(uint64_t at, uint32_t size) {
  // The minimum also keeps feed() moving: a size of 0 would leave it at the same byte forever.
  if (size < 8) {
    fail(at, 0, size, "below the 8-byte minimum");
    return false;
  }
  if (size % 8 != 0) {
    fail(at, 0, size, "not a multiple of 8");
    return false;
  }
  return true;
}

bool Walker::feed(const uint8_t *data, size_t size, RecordSink &sink) {
  if (!ok_) return false;
  size_t i = 0;
  while (i < size) {
    const size_t left = size - i;
    if (held_ == 0 && left >= 8) {
      // A record that begins in this chunk: decoded in place when it ends
      // in it too.
      const uint32_t n = u32(data + i + 4);
      if (!check_size(base_ + i, n)) return false;
      if (n <= left) {
        sink.record(decode(data + i, n, base_ + i));
        ++records_;
        i += n;
        continue;
      }
    }
    if (held_ == 0) start_ = base_ + i;
    // Example: a 40-byte record with 5 bytes in this chunk leaves held_ at 5. The next call takes
    // 3 more, reads size 40, then copies the other 32 and emits the record.
    if (held_ < 8) {
      const size_t take = left < 8 - held_ ? left : 8 - held_;
      memcpy(head_ + held_, data + i, take);
      held_ += take;
      i += take;
      if (held_ < 8) break;
      size_ = u32(head_ + 4);
      if (!check_size(start_, size_)) return false;
      if (held_ < size_) continue;
    } else {
      const uint64_t want = size_ - held_;
      const size_t take = left < want ? left : static_cast<size_t>(want);
      if (held_ < kDecodedBytes) {
        // Bytes past the 72nd are counted in held_ but not stored, so a long record cannot overrun
        // head_.
        const size_t keep = take < kDecodedBytes - held_ ? take : kDecodedBytes - held_;
        memcpy(head_ + held_, data + i, keep);
      }
      held_ += take;
      i += take;
      if (held_ < size_) break;
    }
    sink.record(decode(head_, size_, start_));
    ++records_;
    held_ = 0;
  }
  base_ += size;
  return true;
}

void Walker::finish() {
  if (!ok_ || held_ == 0) return;
  // With a 40-byte record followed by 10 bytes, start_ is 40 and base_ is 50, so 10 are left.
  const uint64_t left = base_ - start_;
  if (held_ < 8) {
    fail(start_, left, -1, "header cut off at the end of the file");
    return;
  }
  char why[96];
  snprintf(why, sizeof why, "runs past the end of the file (%llu bytes left)", static_cast<unsigned long long>(left));
  fail(start_, left, size_, why);
}

ParseResult parse(const uint8_t *data, size_t size) {
  ParseResult result;
  Collect collect(&result.records);
  Walker walker;
  walker.feed(data, size, collect);
  walker.finish();
  result.ok = walker.ok();
  result.error_offset = walker.error_offset();
  result.error_size = walker.error_size();
  result.error = walker.error();
  return result;
}

bool to_us(const Stamp &s, int64_t *us) {
  int64_t v;
  if (__builtin_mul_overflow(s.sec, int64_t{1000000}, &v)) return false;
  if (__builtin_add_overflow(v, s.usec, &v)) return false;
  *us = v;
  return true;
}

bool duration_us(const Record &r, int64_t *us) {
  int64_t in, out;
  if (r.kind != Kind::kInOut || !to_us(r.in, &in) || !to_us(r.out, &out)) return false;
  // May be negative when out precedes in. On overflow *us holds a wrapped value, so use it only
  // when this returns true.
  return !__builtin_sub_overflow(out, in, us);
}

const char *Labels::of(const Record &r) const {
  if (field == kNone || names == nullptr) return nullptr;
  // Without this, records that have no event would be named after entry 0, their default.
  if (field == kEvent && !has_stamp(r.kind)) return nullptr;
  const uint32_t index = field == kId ? r.id : r.event;
  return index < count ? names[index] : nullptr;
}

}  // namespace camscope_reader
