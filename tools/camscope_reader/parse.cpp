#include <stdio.h>
#include <string.h>

#include "reader.h"

namespace camscope_reader {

namespace {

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

ParseResult parse(const uint8_t *data, size_t size) {
  ParseResult result;
  size_t off = 0;
  auto fail = [&](int64_t claimed, const char *why) {
    char text[200];
    if (claimed < 0)
      snprintf(text, sizeof text, "record at byte offset %zu: %s (%zu bytes left, a record header needs 8)", off, why,
               size - off);
    else
      snprintf(text, sizeof text, "record at byte offset %zu claims size %lld: %s", off,
               static_cast<long long>(claimed), why);
    result.ok = false;
    result.error_offset = off;
    result.error_size = claimed;
    result.error = text;
  };
  while (off < size) {
    const size_t left = size - off;
    if (left < 8) {
      fail(-1, "header cut off at the end of the file");
      break;
    }
    const uint8_t *p = data + off;
    Record r;
    r.offset = off;
    r.id = u32(p);
    r.size = u32(p + 4);
    if (r.size < 8) {
      fail(r.size, "below the 8-byte minimum");
      break;
    }
    if (r.size % 8 != 0) {
      fail(r.size, "not a multiple of 8");
      break;
    }
    if (r.size > left) {
      char why[96];
      snprintf(why, sizeof why, "runs past the end of the file (%zu bytes left)", left);
      fail(r.size, why);
      break;
    }
    switch (r.size) {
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
    if (has_value(r.kind)) r.value = u32(p + (r.kind == Kind::kInOut ? 64 : 32));
    if (r.kind == Kind::kInOut) {
      r.in = stamp(p + 32);
      r.out = stamp(p + 48);
    }
    result.records.push_back(r);
    off += r.size;
  }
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
  return !__builtin_sub_overflow(out, in, us);
}

const char *Labels::of(const Record &r) const {
  if (field == kNone || names == nullptr) return nullptr;
  if (field == kEvent && !has_stamp(r.kind)) return nullptr;
  const uint32_t index = field == kId ? r.id : r.event;
  return index < count ? names[index] : nullptr;
}

}  // namespace camscope_reader
