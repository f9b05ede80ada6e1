// The camscope file reader: either records that tile the file exactly, each
// whole and at least a header long, or an error at an offset inside the
// file that the records before it reach exactly. Fed in chunks of any size
// (here chosen by the input), the walk gives the same records and the same
// error. The formatters take whatever the parser gives; the JSON is valid
// UTF-8 with no raw control character, whatever bytes its strings come from.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "reader.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

const char *const kNames[] = {"first", ("s\xc3\xa9" "cond"), "", "fourth\xff"};

class Collect final : public camscope_reader::RecordSink {
 public:
  void record(const camscope_reader::Record &r) override { records.push_back(r); }
  std::vector<camscope_reader::Record> records;
};

bool same(const camscope_reader::Record &a, const camscope_reader::Record &b) {
  return a.offset == b.offset && a.kind == b.kind && a.id == b.id && a.size == b.size &&
         a.timestamp.sec == b.timestamp.sec && a.timestamp.usec == b.timestamp.usec && a.thread_id == b.thread_id &&
         a.event == b.event && a.value == b.value && a.in.sec == b.in.sec && a.in.usec == b.in.usec &&
         a.out.sec == b.out.sec && a.out.usec == b.out.usec;
}

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF) and
// no byte below 0x20 but the newline.
bool json_text_ok(const std::string &s, size_t *bad_at) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    *bad_at = i;
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c < 0x20 && c != '\n') return false;
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace camscope_reader;
  const ParseResult r = parse(data, size);

  uint64_t at = 0;
  for (const Record &rec : r.records) {
    FUZZ_CHECK(rec.offset == at, "record at %llu, expected at %llu", static_cast<unsigned long long>(rec.offset),
               static_cast<unsigned long long>(at));
    FUZZ_CHECK(rec.size >= 8 && rec.size % 8 == 0 && rec.size <= size - at);
    uint32_t id, sz;
    memcpy(&id, data + at, 4);
    memcpy(&sz, data + at + 4, 4);
    FUZZ_CHECK(rec.id == id && rec.size == sz, "record at %llu is not the file's", static_cast<unsigned long long>(at));
    at += rec.size;
  }
  if (r.ok) {
    FUZZ_CHECK(at == size, "records cover %llu of %zu bytes", static_cast<unsigned long long>(at), size);
    FUZZ_CHECK(r.error.empty());
  } else {
    FUZZ_CHECK(r.error_offset == at && r.error_offset < size, "error at %llu, records end at %llu, file %zu",
               static_cast<unsigned long long>(r.error_offset), static_cast<unsigned long long>(at), size);
    FUZZ_CHECK(!r.error.empty() && r.error.find(std::to_string(r.error_offset)) != std::string::npos,
               "error text [%s] does not name its offset", r.error.c_str());
  }

  // The same bytes in chunks whose sizes (1 to 80) come from the input.
  {
    Walker walker;
    Collect got;
    size_t pos = 0;
    for (size_t k = 0; pos < size; ++k) {
      const size_t chunk = 1 + data[k % size] % 80;
      const size_t n = chunk < size - pos ? chunk : size - pos;
      walker.feed(data + pos, n, got);
      pos += n;
    }
    walker.finish();
    FUZZ_CHECK(got.records.size() == r.records.size(), "chunked walk: %zu records, whole: %zu", got.records.size(),
               r.records.size());
    for (size_t i = 0; i < got.records.size(); ++i) FUZZ_CHECK(same(got.records[i], r.records[i]), "record %zu", i);
    FUZZ_CHECK(walker.ok() == r.ok && walker.error_offset() == r.error_offset && walker.error_size() == r.error_size &&
                   walker.error() == r.error && walker.records() == r.records.size(),
               "chunked walk: [%s], whole: [%s]", walker.error().c_str(), r.error.c_str());
  }

  Labels labels;
  labels.field = size % 2 ? Labels::kId : Labels::kEvent;
  labels.names = kNames;
  labels.count = sizeof kNames / sizeof kNames[0];
  for (const Record &rec : r.records) {
    int64_t us;
    if (rec.kind == Kind::kInOut) duration_us(rec, &us);
    (void)labels.of(rec);
  }
  const std::string table = format_table(r.records, labels);
  const std::string csv = format_csv(r.records, labels);
  // The input's first bytes, up to a NUL, name the source: any bytes at all.
  const std::string source(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data),
                                                                          size < 64 ? size : 64));
  const std::string json = format_json(r.records, labels, source);
  const std::string summary = format_summary(r.records, labels);
  FUZZ_CHECK(!json.empty() && json.front() == '{' && json.find_last_of('}') != std::string::npos);
  size_t bad_at = 0;
  FUZZ_CHECK(json_text_ok(json, &bad_at), "JSON byte %zu is not valid UTF-8 text", bad_at);
  return 0;
}
