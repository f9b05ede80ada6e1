/*
 * Turns trace records into a text table, CSV, trace-event JSON or a summary of durations per id
 * and event. Each formatter is driven in the order begin, then record for each record, then end,
 * and appends to an Output that it shares with its caller. The table, CSV and JSON formatters
 * write a record as it comes in, while the summary only gathers groups and prints them in end.
 * Output collects the text and hands it to its stream once enough has built up; without a stream
 * the text stays in memory, which is how the format_ functions at the bottom get their strings.
 */
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "reader.h"

namespace camscope_reader {

namespace {

// "sec.usec" when the microseconds are in range, the raw pair otherwise.
struct StampText {
  char text[64];
  explicit StampText(const Stamp &s) {
    // With sec 5, usec 42 gives "5.000042", while usec 1500000 gives "5s+1500000us", so an
    // out-of-range value stays visible instead of being folded into the seconds.
    if (s.usec >= 0 && s.usec < 1000000)
      snprintf(text, sizeof text, "%" PRId64 ".%06" PRId64, s.sec, s.usec);
    else
      snprintf(text, sizeof text, "%" PRId64 "s%+" PRId64 "us", s.sec, s.usec);
  }
};

// The duration as a number, or the word "overflow" for an in_out record whose duration cannot be
// computed. Table and CSV share it, so a reader of the CSV must expect that word in a numeric
// column.
struct DurationText {
  char text[24];
  explicit DurationText(const Record &r) {
    int64_t d;
    if (duration_us(r, &d))
      snprintf(text, sizeof text, "%" PRId64, d);
    else
      snprintf(text, sizeof text, "%s", r.kind == Kind::kInOut ? "overflow" : "");
  }
};

// The length of the valid UTF-8 sequence at s (1 to 4), or 0 when s does
// not start one; in that case *bad is the length of the maximal invalid
// prefix to replace by one U+FFFD (at least 1).
size_t utf8_sequence(const unsigned char *s, size_t *bad) {
  const unsigned char c = s[0];
  size_t n;
  // Only the second byte has a range that depends on the first; later bytes are always 80 to BF.
  // E0 80 80, for example, fails at its second byte because lo is A0 there.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    const unsigned char b = s[k];  // a NUL ends the check: it is no continuation byte
    // The k bytes before the offending one are the invalid prefix. For E2 82 41 the check fails at
    // k = 2, so two bytes become one U+FFFD and the 41 is read afresh as a character of its own.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      *bad = k;
      return 0;
    }
  }
  return n;
}

void json_string_to(Output &out, const char *str) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(str);
  out.put('"');
  while (*s) {
    const unsigned char c = *s;
    if (c == '"' || c == '\\') {
      out.put('\\');
      out.put(static_cast<char>(c));
      ++s;
    } else if (c < 0x20 || c == 0x7F) {
      out.print("\\u%04x", c);
      ++s;
    } else if (c < 0x80) {
      out.put(static_cast<char>(c));
      ++s;
    } else {
      size_t bad = 0;
      const size_t n = utf8_sequence(s, &bad);
      if (n != 0) {
        out.put(reinterpret_cast<const char *>(s), n);
        s += n;
      } else {
        out.put("\\ufffd");
        s += bad;
      }
    }
  }
  out.put('"');
}

// Quotes a field only when it holds a comma, a quote or a newline, and doubles the quotes inside:
// a"b,c is written as "a""b,c".
void csv_field_to(Output &out, const char *s) {
  if (strpbrk(s, ",\"\n") == nullptr) {
    out.put(s);
    return;
  }
  out.put('"');
  for (; *s; ++s) {
    if (*s == '"') out.put('"');
    out.put(*s);
  }
  out.put('"');
}

}  // namespace

// ---- the writer ----------------------------------------------------------------

Output::Output(FILE *stream) : stream_(stream) {
  // The extra 4096 bytes leave room for the row that crosses the flush threshold, so that the
  // buffer seldom has to grow. An Output without a stream reserves nothing.
  if (stream_ != nullptr) text_.reserve(kFlushAt + 4096);
}

void Output::put(const char *s) { text_.append(s); }

// Formats straight into the end of the buffer. A result of 300 characters does not fit the first
// 256 bytes, so vsnprintf reports 300 and the second pass runs with room for 301, the terminating
// NUL included. The final resize cuts that NUL and the unused space off again.
void Output::print(const char *fmt, ...) {
  const size_t at = text_.size();
  size_t room = 256;
  for (;;) {
    text_.resize(at + room);
    va_list ap;
    // Started anew on each pass, because vsnprintf uses up the argument list.
    va_start(ap, fmt);
    const int n = vsnprintf(&text_[at], room, fmt, ap);
    va_end(ap);
    // On a formatting error the text goes back to what it was before the call.
    if (n < 0) {
      text_.resize(at);
      return;
    }
    if (static_cast<size_t>(n) < room) {
      text_.resize(at + static_cast<size_t>(n));
      return;
    }
    room = static_cast<size_t>(n) + 1;
  }
}

// since is the buffer size at the start of the row, so that trimming cannot reach into the row
// before.
void Output::drop_trailing_blanks(size_t since) {
  size_t n = text_.size();
  while (n > since && text_[n - 1] == ' ') --n;
  text_.resize(n);
}

// Below the threshold nothing is written unless forced. A failed write is remembered for good:
// later text is dropped without another attempt, so memory does not grow, and each later call
// returns false. Without a stream the text is kept.
bool Output::flush(bool force) {
  if (stream_ == nullptr || (!force && text_.size() < kFlushAt)) return !failed_;
  if (!failed_ && !text_.empty() && fwrite(text_.data(), 1, text_.size(), stream_) != text_.size()) failed_ = true;
  text_.clear();
  return !failed_;
}

std::string json_string(const char *s) {
  Output out;
  json_string_to(out, s);
  return std::move(out.text());
}

// ---- table and CSV ------------------------------------------------------------

void TableFormatter::begin() {
  // The widths here must match those in record and in the fillers below, or the columns no longer
  // line up.
  out_.print("%-10s %-7s %10s %5s %-24s %8s %10s %10s %-24s %-24s %10s%s\n", "offset", "kind", "id", "size",
             "timestamp", "thread", "event", "value", "in", "out", "dur_us",
             labels_.field != Labels::kNone ? " label" : "");
}

namespace {
// The cells of a field a kind does not have, padded as the table pads them.
struct Filler {
  // Formatted once and then copied for each row, which saves a format call per missing cell. size
  // is used as the length to copy, so a filler has to fit in text; the longest takes 61
  // characters.
  char text[96];
  int size;
  template <typename... Args>
  explicit Filler(const char *fmt, Args... args) : size(snprintf(text, sizeof text, fmt, args...)) {}
};
const Filler kNoStamp(" %-24s %8s %10s", "-", "-", "-");
const Filler kNoValue(" %10s", "-");
const Filler kNoInOut(" %-24s %-24s %10s", "-", "-", "-");
}  // namespace

void TableFormatter::record(const Record &r) {
  const size_t row = out_.size();
  out_.print("%-10" PRIu64 " %-7s %10" PRIu32 " %5" PRIu32, r.offset, kind_name(r.kind), r.id, r.size);
  if (has_stamp(r.kind))
    out_.print(" %-24s %8" PRIu32 " %10" PRIu32, StampText(r.timestamp).text, r.thread_id, r.event);
  else
    out_.put(kNoStamp.text, static_cast<size_t>(kNoStamp.size));
  if (has_value(r.kind))
    out_.print(" %10" PRIu32, r.value);
  else
    out_.put(kNoValue.text, static_cast<size_t>(kNoValue.size));
  if (r.kind == Kind::kInOut)
    out_.print(" %-24s %-24s %10s", StampText(r.in).text, StampText(r.out).text, DurationText(r).text);
  else
    out_.put(kNoInOut.text, static_cast<size_t>(kNoInOut.size));
  if (labels_.field != Labels::kNone) {
    // An empty label, or one that ends in blanks, is what can leave blanks at the end of the row.
    const char *name = labels_.of(r);
    out_.put(' ');
    out_.put(name ? name : "-");
  }
  // No trailing blanks.
  out_.drop_trailing_blanks(row);
  out_.put('\n');
  out_.flush();
}

void CsvFormatter::begin() {
  out_.put("offset,kind,id,size,ts_sec,ts_usec,thread_id,event,value,in_sec,in_usec,out_sec,out_usec,duration_us");
  if (labels_.field != Labels::kNone) out_.put(",label");
  out_.put('\n');
}

void CsvFormatter::record(const Record &r) {
  out_.print("%" PRIu64 ",%s,%" PRIu32 ",%" PRIu32, r.offset, kind_name(r.kind), r.id, r.size);
  // Each kind must fill the same 14 columns. The stamp part takes four, the value one and the
  // in/out part five, and a missing part writes just that many commas.
  if (has_stamp(r.kind))
    out_.print(",%" PRId64 ",%" PRId64 ",%" PRIu32 ",%" PRIu32, r.timestamp.sec, r.timestamp.usec, r.thread_id,
               r.event);
  else
    out_.put(",,,,");
  if (has_value(r.kind))
    out_.print(",%" PRIu32, r.value);
  else
    out_.put(",");
  if (r.kind == Kind::kInOut)
    out_.print(",%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64 ",%s", r.in.sec, r.in.usec, r.out.sec, r.out.usec,
               DurationText(r).text);
  else
    out_.put(",,,,,");
  if (labels_.field != Labels::kNone) {
    const char *name = labels_.of(r);
    out_.put(',');
    csv_field_to(out_, name ? name : "");
  }
  out_.put('\n');
  out_.flush();
}

// ---- JSON -----------------------------------------------------------------------

void JsonFormatter::begin() {
  // The process_name event comes first, so the array is never empty and record can open each event
  // with a comma without asking whether it is the first.
  out_.put("{\"traceEvents\":[\n");
  out_.put("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":0,\"args\":{\"name\":");
  json_string_to(out_, source_.c_str());
  out_.put("}}");
}

// Each record adds one to records_ and to exactly one of the other four counters, so the totals
// written by end add up.
void JsonFormatter::record(const Record &r) {
  ++records_;
  if (!has_stamp(r.kind)) {
    ++untimed_;
    return;
  }
  int64_t ts, dur = 0;
  const bool in_out = r.kind == Kind::kInOut;
  // An in_out record is placed at its in stamp and needs a duration as well; the others need only
  // their own time stamp. The check comes before any output, so a skipped record leaves no
  // half-written event.
  if (in_out ? !(to_us(r.in, &ts) && duration_us(r, &dur)) : !to_us(r.timestamp, &ts)) {
    ++bad_time_;
    return;
  }
  out_.put(",\n{\"name\":");
  if (const char *label = labels_.of(r))
    json_string_to(out_, label);
  else
    out_.print("\"id %" PRIu32 " event %" PRIu32 "\"", r.id, r.event);
  out_.print(",\"cat\":\"camscope.%s\",\"ph\":\"%s\",\"ts\":%" PRId64, kind_name(r.kind), in_out ? "X" : "i", ts);
  // A complete event cannot run backwards: a negative duration is drawn
  // as zero and kept, as it is, in args.
  if (in_out)
    out_.print(",\"dur\":%" PRId64, dur < 0 ? 0 : dur);
  else
    out_.put(",\"s\":\"t\"");
  out_.print(",\"pid\":1,\"tid\":%" PRIu32 ",\"args\":{\"id\":%" PRIu32 ",\"event\":%" PRIu32, r.thread_id, r.id,
             r.event);
  if (has_value(r.kind)) out_.print(",\"value\":%" PRIu32, r.value);
  if (in_out) {
    // The time an in_out record was logged is extra information: if it cannot be converted, only
    // this argument is left out and the event stays.
    int64_t logged = 0;
    out_.print(",\"duration_us\":%" PRId64, dur);
    if (to_us(r.timestamp, &logged)) out_.print(",\"logged_us\":%" PRId64, logged);
  }
  out_.print(",\"offset\":%" PRIu64 "}}", r.offset);
  ++(in_out ? complete_ : instant_);
  out_.flush();
}

void JsonFormatter::end() {
  out_.put("\n],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":{\"source\":");
  json_string_to(out_, source_.c_str());
  out_.print(",\"records\":%" PRIu64 ",\"complete_events\":%" PRIu64 ",\"instant_events\":%" PRIu64
             ",\"records_without_time_stamp\":%" PRIu64 ",\"records_with_unusable_time\":%" PRIu64 "}}\n",
             records_, complete_, instant_, untimed_, bad_time_);
}

// ---- summary --------------------------------------------------------------------

namespace {

// A growing array of T from the platform allocator: realloc can move a
// large block by remapping it, so growing never needs the old and the new
// copy at once.
template <typename T>
class Array {
 public:
  // Elements are moved by realloc and released by free, without constructors or destructors, so T
  // must be a plain type such as the integers used here.
  Array() = default;
  Array(Array &&o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) { o.data_ = nullptr, o.size_ = o.cap_ = 0; }
  // Swapping hands the old block to o, whose destructor frees it.
  Array &operator=(Array &&o) noexcept {
    std::swap(data_, o.data_), std::swap(size_, o.size_), std::swap(cap_, o.cap_);
    return *this;
  }
  ~Array() { free(data_); }
  void push_back(T v) {
    if (size_ == cap_) {
      // Capacity grows 16, 24, 36, 54 and so on. If realloc fails, data_ still owns the old block
      // and the destructor frees it.
      const size_t cap = cap_ < 16 ? 16 : cap_ + cap_ / 2;
      void *p = realloc(data_, cap * sizeof(T));
      if (p == nullptr) throw std::bad_alloc();
      data_ = static_cast<T *>(p);
      cap_ = cap;
    }
    data_[size_++] = v;
  }
  // Gives the memory back at once, unlike clear of a std::vector.
  void clear() {
    free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }
  T *begin() { return data_; }
  T *end() { return data_ + size_; }
  size_t size() const { return size_; }
  T &operator[](size_t i) { return data_[i]; }

 private:
  T *data_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

// Integer or half-integer: the mean of a and b, exactly.
struct Mean {
  char text[32];
  // The sum is taken in 128 bits, as two int64_t values can overflow 64. The sign is written apart
  // from the whole part, since -1 and 0 give "-0.5", where the whole part is 0 and would lose it.
  Mean(int64_t a, int64_t b) {
    const __int128 s = static_cast<__int128>(a) + b;
    const unsigned __int128 m = s < 0 ? -static_cast<unsigned __int128>(s) : static_cast<unsigned __int128>(s);
    const uint64_t whole = static_cast<uint64_t>(m / 2);
    snprintf(text, sizeof text, "%s%" PRIu64 "%s", s < 0 ? "-" : "", whole, m % 2 ? ".5" : "");
  }
};

// Sorts d in place and needs at least one value: with n = 0 the p95 index would wrap around. For n
// = 20 that index is (1900 + 99) / 100 - 1 = 18, the 19th smallest; for n = 1 it is 0.
template <typename T>
void write_stats(Output &out, Array<T> &d) {
  T *v = d.begin();
  const size_t n = d.size();
  std::sort(v, v + n);
  // Nearest rank: the ceil(p n)-th smallest, 1-based.
  const size_t p95 = (95 * n + 99) / 100 - 1;
  // With an odd count both indexes are the same, 2 and 2 for five values; with four they are 1 and
  // 2, the middle pair.
  const Mean median(v[(n - 1) / 2], v[n / 2]);
  out.print(" %12" PRId64 " %12s %12" PRId64 " %12" PRId64, int64_t{v[0]}, median.text, int64_t{v[p95]},
            int64_t{v[n - 1]});
}

// The durations of one group: 32-bit while every one fits, 64-bit after.
struct Durations {
  bool wide = false;
  Array<int32_t> narrow;
  Array<int64_t> full;

  void add(int64_t d) {
    if (!wide && d >= INT32_MIN && d <= INT32_MAX) {
      narrow.push_back(static_cast<int32_t>(d));
      return;
    }
    // The first value outside 32 bits, say 3000000000, moves the group over for good. Later small
    // values go to full too, so one array holds the whole group and write_stats needs to see only
    // that one.
    if (!wide) {
      for (int32_t v : narrow) full.push_back(v);
      narrow.clear();
      wide = true;
    }
    full.push_back(d);
  }
};

}  // namespace

// 32 bytes per id and event; the durations only where there are some.
struct SummaryFormatter::Group {
  uint32_t id = 0;
  uint32_t event = 0;
  bool has_event = false;
  uint64_t count = 0;
  std::unique_ptr<Durations> durations;
};

SummaryFormatter::SummaryFormatter(Output &out, const Labels &labels) : Formatter(out, labels) {}
// Defined here rather than in the class, because destroying the groups needs the complete type
// Group.
SummaryFormatter::~SummaryFormatter() = default;

namespace {

// Groups sort by id, then event, the records without one first.
struct Key {
  uint32_t id;
  bool has_event;
  uint32_t event;
  bool operator==(const Key &o) const { return id == o.id && has_event == o.has_event && event == o.event; }
  bool operator<(const Key &o) const {
    if (id != o.id) return id < o.id;
    if (has_event != o.has_event) return !has_event;
    return event < o.event;
  }
};
Key key_of(const SummaryFormatter::Group &g) { return {g.id, g.has_event, g.event}; }

// Fibonacci hashing of the key's 65 bits; mask + 1 is a power of two.
size_t slot_of(const Key &k, size_t mask) {
  // A key without an event carries event 0, so only the flag keeps it apart from a real event 0.
  // The shift after the multiplication brings high bits down to where the mask takes them.
  uint64_t h = (uint64_t{k.id} << 32 | k.event) ^ (k.has_event ? 0xD6E8FEB86659FD93ull : 0);
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h ^ h >> 29) & mask;
}

}  // namespace

// Doubles the table, from 64 slots at first, and enters all groups again. A slot holds the group's
// position plus one, and 0 means free. The groups are known to differ, so no keys are compared.
void SummaryFormatter::grow_index() {
  std::vector<uint32_t> index(index_.empty() ? 64 : index_.size() * 2, 0);
  const size_t mask = index.size() - 1;
  for (size_t g = 0; g < groups_.size(); ++g) {
    size_t s = slot_of(key_of(groups_[g]), mask);
    while (index[s] != 0) s = (s + 1) & mask;
    index[s] = static_cast<uint32_t>(g + 1);
  }
  index_.swap(index);
}

SummaryFormatter::Group *SummaryFormatter::find(uint32_t id, bool has_event, uint32_t event) {
  const Key key{id, has_event, event};
  // Keeps the table at most half full, so that the probe loop always meets a free slot. With 64
  // slots and 32 groups, 2 * 33 > 64 and the table grows, even if the key turns out to be known.
  // This has to come before the mask and the slot are computed.
  if (2 * (groups_.size() + 1) > index_.size()) grow_index();
  const size_t mask = index_.size() - 1;
  size_t s = slot_of(key, mask);
  while (index_[s] != 0) {
    Group &g = groups_[index_[s] - 1];
    if (key_of(g) == key) return &g;
    s = (s + 1) & mask;
  }
  // Position plus one must fit in the 32-bit slot.
  if (groups_.size() >= UINT32_MAX - 1) throw std::bad_alloc();
  groups_.emplace_back();
  groups_.back().id = id;
  groups_.back().has_event = has_event;
  groups_.back().event = event;
  index_[s] = static_cast<uint32_t>(groups_.size());
  return &groups_.back();
}

void SummaryFormatter::record(const Record &r) {
  ++records_;
  ++per_kind_[static_cast<int>(r.kind)];
  const bool has_event = has_stamp(r.kind);
  // Records without an event are looked up with event 0, so all of them with one id fall into one
  // group.
  Group *g = find(r.id, has_event, has_event ? r.event : 0);
  ++g->count;
  int64_t d;
  // The record is already counted here, so a group's count can be larger than its number of
  // durations.
  if (!duration_us(r, &d)) return;
  if (!g->durations) g->durations = std::make_unique<Durations>();
  g->durations->add(d);
}

void SummaryFormatter::end() {
  // Sorting moves the groups and makes the index stale, so it is dropped first, which also frees
  // its memory. No record may be added after this.
  index_.clear();
  index_.shrink_to_fit();
  std::sort(groups_.begin(), groups_.end(), [](const Group &a, const Group &b) { return key_of(a) < key_of(b); });
  out_.print("%" PRIu64 " records: %" PRIu64 " base, %" PRIu64 " sw_base, %" PRIu64 " timing, %" PRIu64
             " in_out, %" PRIu64 " other\n",
             records_, per_kind_[0], per_kind_[1], per_kind_[2], per_kind_[3], per_kind_[4]);
  out_.print("%10s %10s %8s %12s %12s %12s %12s%s\n", "id", "event", "count", "min_us", "median_us", "p95_us",
             "max_us", labels_.field != Labels::kNone ? " label" : "");
  for (Group &g : groups_) {
    const uint32_t id = g.id;
    const bool has_event = g.has_event;
    const uint32_t event_value = g.event;
    char event[24];
    if (!has_event)
      snprintf(event, sizeof event, "-");
    else
      snprintf(event, sizeof event, "%" PRIu32, event_value);
    out_.print("%10" PRIu32 " %10s %8" PRIu64, id, event, g.count);
    // durations exists only once a value is being added, which gives write_stats the non-empty
    // array it needs.
    if (g.durations && g.durations->wide)
      write_stats(out_, g.durations->full);
    else if (g.durations)
      write_stats(out_, g.durations->narrow);
    else
      out_.print(" %12s %12s %12s %12s", "-", "-", "-", "-");
    if (labels_.field != Labels::kNone) {
      // Labels are looked up by record, so one is made up from the group's key; its kind only
      // tells whether there is an event.
      Record probe;
      probe.kind = has_event ? Kind::kSwBase : Kind::kBase;
      probe.id = id;
      probe.event = event_value;
      const char *name = labels_.of(probe);
      out_.put(' ');
      out_.put(name ? name : "-");
    }
    out_.put('\n');
    out_.flush();
    // Each group's durations are freed as soon as its row is written, so memory shrinks while the
    // output grows.
    g.durations.reset();
  }
}

// ---- records held in memory -------------------------------------------------------

namespace {
// Meant for an Output without a stream: flush then leaves the text in place, and all of it is
// there to be moved out after end. The Output belongs to the caller and so outlives the temporary
// formatter that writes to it.
std::string run(Formatter &&f, Output &out, const std::vector<Record> &records) {
  f.begin();
  for (const Record &r : records) f.record(r);
  f.end();
  return std::move(out.text());
}
}  // namespace

std::string format_table(const std::vector<Record> &records, const Labels &labels) {
  Output out;
  return run(TableFormatter(out, labels), out, records);
}
std::string format_csv(const std::vector<Record> &records, const Labels &labels) {
  Output out;
  return run(CsvFormatter(out, labels), out, records);
}
std::string format_json(const std::vector<Record> &records, const Labels &labels, const std::string &source) {
  Output out;
  return run(JsonFormatter(out, labels, source), out, records);
}
std::string format_summary(const std::vector<Record> &records, const Labels &labels) {
  Output out;
  return run(SummaryFormatter(out, labels), out, records);
}

}  // namespace camscope_reader
