#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <utility>

#include "reader.h"

namespace camscope_reader {

namespace {

__attribute__((format(printf, 2, 3))) void append(std::string *out, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out->append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.resize(static_cast<size_t>(n));
  *out += big;
}

// "sec.usec" when the microseconds are in range, the raw pair otherwise.
std::string stamp_text(const Stamp &s) {
  std::string out;
  if (s.usec >= 0 && s.usec < 1000000)
    append(&out, "%" PRId64 ".%06" PRId64, s.sec, s.usec);
  else
    append(&out, "%" PRId64 "s%+" PRId64 "us", s.sec, s.usec);
  return out;
}

std::string duration_text(const Record &r) {
  int64_t d;
  if (!duration_us(r, &d)) return r.kind == Kind::kInOut ? "overflow" : "";
  std::string out;
  append(&out, "%" PRId64, d);
  return out;
}

std::string json_string(const char *s) {
  std::string out = "\"";
  for (; *s; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      append(&out, "\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string csv_field(const char *s) {
  std::string v = s;
  if (v.find_first_of(",\"\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string format_table(const std::vector<Record> &records, const Labels &labels) {
  std::string out;
  append(&out, "%-10s %-7s %10s %5s %-24s %8s %10s %10s %-24s %-24s %10s%s\n", "offset", "kind", "id", "size",
         "timestamp", "thread", "event", "value", "in", "out", "dur_us", labels.field != Labels::kNone ? " label" : "");
  for (const Record &r : records) {
    append(&out, "%-10" PRIu64 " %-7s %10" PRIu32 " %5" PRIu32, r.offset, kind_name(r.kind), r.id, r.size);
    if (has_stamp(r.kind))
      append(&out, " %-24s %8" PRIu32 " %10" PRIu32, stamp_text(r.timestamp).c_str(), r.thread_id, r.event);
    else
      append(&out, " %-24s %8s %10s", "-", "-", "-");
    if (has_value(r.kind))
      append(&out, " %10" PRIu32, r.value);
    else
      append(&out, " %10s", "-");
    if (r.kind == Kind::kInOut)
      append(&out, " %-24s %-24s %10s", stamp_text(r.in).c_str(), stamp_text(r.out).c_str(), duration_text(r).c_str());
    else
      append(&out, " %-24s %-24s %10s", "-", "-", "-");
    if (labels.field != Labels::kNone) {
      const char *name = labels.of(r);
      append(&out, " %s", name ? name : "-");
    }
    // No trailing blanks.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  }
  return out;
}

std::string format_csv(const std::vector<Record> &records, const Labels &labels) {
  std::string out =
      "offset,kind,id,size,ts_sec,ts_usec,thread_id,event,value,in_sec,in_usec,out_sec,out_usec,duration_us";
  if (labels.field != Labels::kNone) out += ",label";
  out += '\n';
  for (const Record &r : records) {
    append(&out, "%" PRIu64 ",%s,%" PRIu32 ",%" PRIu32, r.offset, kind_name(r.kind), r.id, r.size);
    if (has_stamp(r.kind))
      append(&out, ",%" PRId64 ",%" PRId64 ",%" PRIu32 ",%" PRIu32, r.timestamp.sec, r.timestamp.usec, r.thread_id,
             r.event);
    else
      out += ",,,,";
    if (has_value(r.kind))
      append(&out, ",%" PRIu32, r.value);
    else
      out += ",";
    if (r.kind == Kind::kInOut)
      append(&out, ",%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64 ",%s", r.in.sec, r.in.usec, r.out.sec, r.out.usec,
             duration_text(r).c_str());
    else
      out += ",,,,,";
    if (labels.field != Labels::kNone) {
      const char *name = labels.of(r);
      out += ',';
      out += csv_field(name ? name : "");
    }
    out += '\n';
  }
  return out;
}

std::string format_json(const std::vector<Record> &records, const Labels &labels, const std::string &source) {
  std::string out = "{\"traceEvents\":[\n";
  append(&out, "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":0,\"args\":{\"name\":%s}}",
         json_string(source.c_str()).c_str());
  size_t complete = 0, instant = 0, untimed = 0, bad_time = 0;
  for (const Record &r : records) {
    if (!has_stamp(r.kind)) {
      ++untimed;
      continue;
    }
    int64_t ts, dur = 0;
    const bool in_out = r.kind == Kind::kInOut;
    if (in_out ? !(to_us(r.in, &ts) && duration_us(r, &dur)) : !to_us(r.timestamp, &ts)) {
      ++bad_time;
      continue;
    }
    const char *label = labels.of(r);
    std::string name;
    if (label != nullptr)
      name = json_string(label);
    else
      append(&name, "\"id %" PRIu32 " event %" PRIu32 "\"", r.id, r.event);
    append(&out, ",\n{\"name\":%s,\"cat\":\"camscope.%s\",\"ph\":\"%s\",\"ts\":%" PRId64, name.c_str(),
           kind_name(r.kind), in_out ? "X" : "i", ts);
    // A complete event cannot run backwards: a negative duration is drawn
    // as zero and kept, as it is, in args.
    if (in_out)
      append(&out, ",\"dur\":%" PRId64, dur < 0 ? 0 : dur);
    else
      out += ",\"s\":\"t\"";
    append(&out, ",\"pid\":1,\"tid\":%" PRIu32 ",\"args\":{\"id\":%" PRIu32 ",\"event\":%" PRIu32, r.thread_id, r.id,
           r.event);
    if (has_value(r.kind)) append(&out, ",\"value\":%" PRIu32, r.value);
    if (in_out) {
      int64_t logged = 0;
      append(&out, ",\"duration_us\":%" PRId64, dur);
      if (to_us(r.timestamp, &logged)) append(&out, ",\"logged_us\":%" PRId64, logged);
    }
    append(&out, ",\"offset\":%" PRIu64 "}}", r.offset);
    ++(in_out ? complete : instant);
  }
  append(&out,
         "\n],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":{\"source\":%s,\"records\":%zu,\"complete_events\":%zu,"
         "\"instant_events\":%zu,\"records_without_time_stamp\":%zu,\"records_with_unusable_time\":%zu}}\n",
         json_string(source.c_str()).c_str(), records.size(), complete, instant, untimed, bad_time);
  return out;
}

std::string format_summary(const std::vector<Record> &records, const Labels &labels) {
  // Key: id, then event (-1 for kinds without one).
  std::map<std::pair<uint32_t, int64_t>, std::pair<size_t, std::vector<int64_t>>> groups;
  size_t per_kind[5] = {};
  for (const Record &r : records) {
    ++per_kind[static_cast<int>(r.kind)];
    auto &g = groups[{r.id, has_stamp(r.kind) ? int64_t{r.event} : int64_t{-1}}];
    ++g.first;
    int64_t d;
    if (duration_us(r, &d)) g.second.push_back(d);
  }
  std::string out;
  append(&out, "%zu records: %zu base, %zu sw_base, %zu timing, %zu in_out, %zu other\n", records.size(),
         per_kind[0], per_kind[1], per_kind[2], per_kind[3], per_kind[4]);
  append(&out, "%10s %10s %8s %12s %12s %12s %12s%s\n", "id", "event", "count", "min_us", "median_us", "p95_us",
         "max_us", labels.field != Labels::kNone ? " label" : "");
  for (auto &[key, g] : groups) {
    char event[24];
    if (key.second < 0)
      snprintf(event, sizeof event, "-");
    else
      snprintf(event, sizeof event, "%" PRId64, key.second);
    append(&out, "%10" PRIu32 " %10s %8zu", key.first, event, g.first);
    std::vector<int64_t> &d = g.second;
    if (d.empty()) {
      append(&out, " %12s %12s %12s %12s", "-", "-", "-", "-");
    } else {
      std::sort(d.begin(), d.end());
      const size_t n = d.size();
      auto rank = [n](size_t pct) { return (pct * n + 99) / 100 - 1; };  // nearest rank, 1-based ceil
      append(&out, " %12" PRId64 " %12" PRId64 " %12" PRId64 " %12" PRId64, d.front(), d[rank(50)], d[rank(95)],
             d.back());
    }
    if (labels.field != Labels::kNone) {
      Record probe;
      probe.kind = key.second < 0 ? Kind::kBase : Kind::kSwBase;
      probe.id = key.first;
      probe.event = key.second < 0 ? 0 : static_cast<uint32_t>(key.second);
      const char *name = labels.of(probe);
      append(&out, " %s", name ? name : "-");
    }
    out += '\n';
  }
  return out;
}

}  // namespace camscope_reader
