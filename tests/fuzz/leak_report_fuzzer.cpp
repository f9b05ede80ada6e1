// The leak_report parser on any text, in any layout: every record is read in
// one layout, every entry's frames lie inside its report, grouping conserves
// blocks and bytes (also shaped by the views' options: shown, hidden and
// suppressed groups hold every entry), a report compared with itself has no
// change, a comparison's changes add up to the difference of the totals, a
// growth series' totals are its reports', and the folded view sums to the
// totals. The views take whatever the parser gives.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "leak_report.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  namespace lr = leak_report;
  lr::Log log;
  lr::parse_text(&log, std::string_view(reinterpret_cast<const char *>(data), size), "fuzz.log");
  // A log-file line may hold several records, each readable or not; a line
  // in no layout is one unreadable line without a record.
  FUZZ_CHECK(log.library <= log.records && log.unreadable <= log.records + log.lines);
  // Every record is read in one layout.
  uint64_t by_layout = 0;
  for (const uint64_t n : log.layout_records) by_layout += n;
  FUZZ_CHECK(by_layout == log.records, "%llu records, %llu by layout", static_cast<unsigned long long>(log.records),
             static_cast<unsigned long long>(by_layout));

  std::vector<size_t> all;
  for (size_t i = 0; i < log.reports.size(); ++i) {
    const lr::Report &r = log.reports[i];
    all.push_back(i);
    uint64_t bytes = 0;
    for (const lr::Entry &e : r.entries) {
      FUZZ_CHECK(e.first <= r.frames.size() && e.count <= r.frames.size() - e.first, "entry frames outside report");
      FUZZ_CHECK(r.kind == lr::Kind::kMemory || e.bytes == 0);
      bytes += e.bytes;
    }
    for (uint32_t f : r.frames) FUZZ_CHECK(f < log.frames.size(), "frame id %u of %zu", f, log.frames.size());
    const std::vector<lr::Group> groups = lr::group(r);
    const lr::Totals t = lr::totals(groups);
    FUZZ_CHECK(t.count == r.entries.size(), "groups hold %llu of %zu entries", static_cast<unsigned long long>(t.count),
               r.entries.size());
    FUZZ_CHECK(t.bytes == bytes, "groups hold %llu of %llu bytes", static_cast<unsigned long long>(t.bytes),
               static_cast<unsigned long long>(bytes));
    for (size_t g = 0; g < groups.size(); ++g) {
      FUZZ_CHECK(groups[g].count > 0);
      for (size_t h = 0; h < g; ++h) FUZZ_CHECK(groups[h].frames != groups[g].frames, "two groups with one stack");
      if (g > 0 && r.kind == lr::Kind::kMemory) FUZZ_CHECK(groups[g - 1].bytes >= groups[g].bytes, "not by bytes");
      if (g > 0 && r.kind == lr::Kind::kDescriptors) FUZZ_CHECK(groups[g - 1].count >= groups[g].count, "not by count");
    }
    for (const lr::GroupChange &c : lr::compare(r, r)) FUZZ_CHECK(c.change == lr::Change::kUnchanged);
    if (i > 0) {
      const lr::Report &p = log.reports[i - 1];
      if (p.kind == r.kind) {
        const lr::Totals tp = lr::totals(lr::group(p));
        int64_t dc = 0, db = 0;
        for (const lr::GroupChange &c : lr::compare(p, r)) {
          dc += c.count_delta();
          db += c.bytes_delta();
        }
        FUZZ_CHECK(dc == static_cast<int64_t>(t.count - tp.count) && db == static_cast<int64_t>(t.bytes - tp.bytes),
                   "changes do not add up to the totals' difference");
      }
    }
  }

  // The views' shaping, with options taken from the input: every entry is
  // in a shown, hidden or suppressed group.
  lr::Shape shape;
  if (size > 0) {
    shape.by = static_cast<lr::GroupBy>(data[0] % 3);
    shape.library_frames = (data[0] & 4) != 0;
    shape.sort = static_cast<lr::SortBy>((data[0] >> 3) % 3);
    shape.top = (data[0] >> 5) % 4;
    shape.min_count = size > 1 ? data[1] % 3 : 0;
    if (size > 2 && data[2] % 2) shape.suppressions.push_back("libx*");
  }
  for (size_t i : all) {
    const lr::Report &r = log.reports[i];
    const lr::Shaped sh = lr::shape(log, r, nullptr, shape);
    lr::Totals shown = lr::totals(sh.groups);
    FUZZ_CHECK(sh.all.count == r.entries.size(), "shaped all %llu of %zu", static_cast<unsigned long long>(sh.all.count),
               r.entries.size());
    FUZZ_CHECK(shown.count + sh.hidden.count + sh.suppressed.count == sh.all.count &&
                   shown.bytes + sh.hidden.bytes + sh.suppressed.bytes == sh.all.bytes,
               "shaped groups lose entries");
    FUZZ_CHECK(shape.top == 0 || sh.groups.size() <= shape.top);
  }
  const std::vector<lr::Series> series = lr::growth(log, all, nullptr, lr::Shape{}, 5);
  for (const lr::Series &s : series) {
    FUZZ_CHECK(s.reports.size() >= 2 && s.totals.size() == s.reports.size());
    for (size_t k = 0; k < s.reports.size(); ++k) {
      const lr::Totals t = lr::totals(lr::group(log.reports[s.reports[k]]));
      FUZZ_CHECK(s.totals[k] == (s.kind == lr::Kind::kMemory ? t.bytes : t.count), "series total differs");
    }
    for (const lr::Series::Row &row : s.rows) FUZZ_CHECK(row.values.size() == s.reports.size());
  }

  lr::View v;
  v.log = &log;
  v.reports = all;
  v.growth = series;
  (void)lr::format_text(v);
  (void)lr::format_json(v);
  (void)lr::format_html(v);
  (void)lr::format_list(log);
  lr::View shaped = v;
  shaped.shape = shape;
  (void)lr::format_text(shaped);
  (void)lr::format_html(shaped);
  // Each report alone: its folded lines sum to its total.
  for (size_t i : all) {
    lr::View one = v;
    one.reports = {i};
    const std::string folded = lr::format_folded(one);
    uint64_t sum = 0;
    size_t start = 0;
    while (start < folded.size()) {
      const size_t nl = folded.find('\n', start);
      const std::string line = folded.substr(start, nl - start);
      sum += std::stoull(line.substr(line.rfind(' ') + 1));
      start = nl + 1;
    }
    const lr::Totals t = lr::totals(lr::group(log.reports[i]));
    FUZZ_CHECK(sum == (log.reports[i].kind == lr::Kind::kMemory ? t.bytes : t.count), "folded sum differs");
  }
  if (log.reports.size() >= 2 && log.reports[0].kind == log.reports[1].kind) {
    lr::ComparisonView c;
    c.log = &log;
    c.before = 0;
    c.after = 1;
    c.shape = shape;
    (void)lr::format_text(c);
    (void)lr::format_json(c);
    (void)lr::format_folded(c);
    (void)lr::format_html(c);
  }
  return 0;
}
