// Reading camscope section files: the parsing core works on a byte buffer
// and never stops the program, so that tests and fuzzers can call it
// directly; the formatters turn its records into text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace camscope_reader {

enum class Kind : uint8_t { kBase, kSwBase, kTiming, kInOut, kOther };

const char *kind_name(Kind kind);

struct Stamp {
  int64_t sec = 0;
  int64_t usec = 0;
};

// One record as it lies in the file. Fields a kind does not have are zero.
struct Record {
  uint64_t offset = 0;  // byte offset in the file
  Kind kind = Kind::kOther;
  uint32_t id = 0;
  uint32_t size = 0;
  Stamp timestamp;
  uint32_t thread_id = 0;
  uint32_t event = 0;
  uint32_t value = 0;
  Stamp in;
  Stamp out;
};

inline bool has_stamp(Kind k) { return k == Kind::kSwBase || k == Kind::kTiming || k == Kind::kInOut; }
inline bool has_value(Kind k) { return k == Kind::kTiming || k == Kind::kInOut; }

struct ParseResult {
  std::vector<Record> records;  // every record before the first bad one
  bool ok = true;
  uint64_t error_offset = 0;    // where the bad record starts
  int64_t error_size = -1;      // the size it claims; -1 when its header is cut off
  std::string error;            // what is wrong, naming offset and size
};

// Walks data record by record by each record's size field.
ParseResult parse(const uint8_t *data, size_t size);

// Microseconds since the epoch; false when the value does not fit 64 bits.
bool to_us(const Stamp &s, int64_t *us);
// out minus in of an in/out record, in microseconds; false when it does not fit.
bool duration_us(const Record &r, int64_t *us);

// Optional names for id or event values, from an event-name table.
struct Labels {
  enum Field { kNone, kId, kEvent };
  Field field = kNone;
  const char *const *names = nullptr;
  size_t count = 0;
  // The name for r, or nullptr when there is none.
  const char *of(const Record &r) const;
};

std::string format_table(const std::vector<Record> &records, const Labels &labels);
std::string format_csv(const std::vector<Record> &records, const Labels &labels);
// Chrome trace-event JSON: in/out records as complete events, records with
// a time stamp as instant events; the others are only counted.
std::string format_json(const std::vector<Record> &records, const Labels &labels, const std::string &source);
// Per id and event: record count and, over the in/out records, minimum,
// median, 95th percentile and maximum duration (nearest rank).
std::string format_summary(const std::vector<Record> &records, const Labels &labels);

}  // namespace camscope_reader
