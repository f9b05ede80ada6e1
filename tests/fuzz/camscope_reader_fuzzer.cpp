// The camscope file reader: either records that tile the file exactly, each
// whole and at least a header long, or an error at an offset inside the
// file that the records before it reach exactly. The formatters take
// whatever the parser gives.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "reader.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

const char *const kNames[] = {"first", "second", "", "fourth"};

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
  const std::string json = format_json(r.records, labels, "fuzz.bin");
  const std::string summary = format_summary(r.records, labels);
  FUZZ_CHECK(!json.empty() && json.front() == '{' && json.find_last_of('}') != std::string::npos);
  return 0;
}
