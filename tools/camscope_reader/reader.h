// Reading camscope section files: the parsing core walks the bytes as they
// arrive, in chunks of any size, and never stops the program, so that tests
// and fuzzers can call it directly; the formatters turn its records into
// text as they come, through a buffered writer. Nothing here keeps more of
// the file than one record header; the summary keeps one duration per
// in/out record and one entry per id and event.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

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

// Receives the records of a walk, in file order.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void record(const Record &r) = 0;
};

// Walks a file record by record by each record's size field, as its bytes
// arrive. A record split between two chunks is put together from the
// first kDecodedBytes bytes it has (all that any kind decodes); the rest of
// a longer record is only counted.
class Walker {
 public:
  static constexpr size_t kDecodedBytes = 72;

  // Passes every record that ends inside data[0, size) to sink, including
  // one that an earlier call began. Returns false once the walk has
  // stopped at a bad record; later calls then do nothing.
  bool feed(const uint8_t *data, size_t size, RecordSink &sink);
  // The end of the file: a record still unfinished is cut off.
  void finish();

  bool ok() const { return ok_; }
  uint64_t records() const { return records_; }
  uint64_t error_offset() const { return error_offset_; }  // where the bad record starts
  int64_t error_size() const { return error_size_; }       // the size it claims; -1 when its header is cut off
  const std::string &error() const { return error_; }      // what is wrong, naming offset and size

 private:
  void fail(uint64_t at, uint64_t left, int64_t claimed, const char *why);
  bool check_size(uint64_t at, uint32_t size);

  uint64_t base_ = 0;   // file offset of the next byte fed
  uint64_t start_ = 0;  // file offset of the unfinished record
  uint64_t held_ = 0;   // bytes of it seen so far (0: none begun)
  uint32_t size_ = 0;   // its size, once its header is whole
  uint8_t head_[kDecodedBytes] = {};
  uint64_t records_ = 0;
  bool ok_ = true;
  uint64_t error_offset_ = 0;
  int64_t error_size_ = -1;
  std::string error_;
};

struct ParseResult {
  std::vector<Record> records;  // every record before the first bad one
  bool ok = true;
  uint64_t error_offset = 0;    // where the bad record starts
  int64_t error_size = -1;      // the size it claims; -1 when its header is cut off
  std::string error;            // what is wrong, naming offset and size
};

// Walks a whole file held in memory (a Walker fed once).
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

// A buffered writer: text collects in a buffer that goes to the stream
// when it passes kFlushAt bytes (between records), or, without a stream,
// stays in the buffer for the caller.
class Output {
 public:
  static constexpr size_t kFlushAt = 1 << 16;

  explicit Output(FILE *stream = nullptr);
  void put(const char *s, size_t n) { text_.append(s, n); }
  void put(const char *s);
  void put(char c) { text_ += c; }
  __attribute__((format(printf, 2, 3))) void print(const char *fmt, ...);
  void drop_trailing_blanks(size_t since);
  size_t size() const { return text_.size(); }
  // Sends the buffer to the stream once it is large enough (always when
  // force is set). False once a write has failed.
  bool flush(bool force = false);
  bool failed() const { return failed_; }
  // The text collected (without a stream).
  std::string &text() { return text_; }

 private:
  FILE *stream_;
  std::string text_;
  bool failed_ = false;
};

// The formatters: begin() writes the head, record() one record, end() the
// tail. Each writes to an Output and flushes it between records.
class Formatter : public RecordSink {
 public:
  explicit Formatter(Output &out, const Labels &labels) : out_(out), labels_(labels) {}
  virtual void begin() {}
  virtual void end() {}

 protected:
  Output &out_;
  const Labels &labels_;
};

class TableFormatter final : public Formatter {
 public:
  using Formatter::Formatter;
  void begin() override;
  void record(const Record &r) override;
};

class CsvFormatter final : public Formatter {
 public:
  using Formatter::Formatter;
  void begin() override;
  void record(const Record &r) override;
};

// Chrome trace-event JSON: in/out records as complete events, records with
// a time stamp as instant events; the others are only counted. Strings keep
// their UTF-8 characters; a byte that is not part of valid UTF-8 becomes
// U+FFFD (one per maximal invalid sequence), written as \ufffd.
class JsonFormatter final : public Formatter {
 public:
  JsonFormatter(Output &out, const Labels &labels, std::string source)
      : Formatter(out, labels), source_(std::move(source)) {}
  void begin() override;
  void record(const Record &r) override;
  void end() override;

 private:
  std::string source_;
  uint64_t records_ = 0, complete_ = 0, instant_ = 0, untimed_ = 0, bad_time_ = 0;
};

// Per id and event: record count and, over the in/out records, minimum,
// median (the mean of the two middle values for an even count), 95th
// percentile (nearest rank: the smallest duration that at least 95 % of
// them do not exceed) and maximum duration. It keeps one duration per in/out
// record (4 bytes while they fit 32 bits, 8 after) and writes everything at
// end().
class SummaryFormatter final : public Formatter {
 public:
  SummaryFormatter(Output &out, const Labels &labels);
  ~SummaryFormatter() override;
  SummaryFormatter(const SummaryFormatter &) = delete;
  SummaryFormatter &operator=(const SummaryFormatter &) = delete;
  void record(const Record &r) override;
  void end() override;

  struct Group;

 private:
  Group *find(uint32_t id, bool has_event, uint32_t event);
  void grow_index();

  std::vector<Group> groups_;
  std::vector<uint32_t> index_;  // open addressing over groups_, 0 = empty, else position + 1
  uint64_t records_ = 0;
  uint64_t per_kind_[5] = {};
};

// The whole output of a formatter for records held in memory.
std::string format_table(const std::vector<Record> &records, const Labels &labels);
std::string format_csv(const std::vector<Record> &records, const Labels &labels);
std::string format_json(const std::vector<Record> &records, const Labels &labels, const std::string &source);
std::string format_summary(const std::vector<Record> &records, const Labels &labels);

// s as a JSON string literal (quotes included), by the rule above.
std::string json_string(const char *s);

}  // namespace camscope_reader
