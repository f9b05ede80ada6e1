// Grouping entries by their frames, and comparing two reports group by group.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <unordered_map>

#include "leak_report.h"

namespace leak_report {
namespace {

// A stack as a key: the frame ids of one entry (or group).
struct Key {
  // The ids are borrowed, so the array behind p must stay alive and in place for as long as the
  // key sits in a map.
  const uint32_t *p;
  uint32_t n;
  bool operator==(const Key &o) const { return n == o.n && std::equal(p, p + n, o.p); }
};

struct KeyHash {
  size_t operator()(const Key &k) const {
    uint64_t h = 0xcbf29ce484222325ull ^ k.n;
    for (uint32_t i = 0; i < k.n; ++i) h = (h ^ k.p[i]) * 0x100000001b3ull;
    // Folds the high bits into the low ones, so they still count where size_t has 32 bits.
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// Names each change and orders them by growth, largest first (by bytes or
// by count), vanished groups last.
void classify(std::vector<GroupChange> &out, bool by_bytes) {
  for (GroupChange &c : out) {
    if (c.count_before == 0)
      c.change = Change::kNew;
    else if (c.count_after == 0)
      c.change = Change::kVanished;
    else if (c.bytes_after > c.bytes_before || (c.bytes_after == c.bytes_before && c.count_after > c.count_before))
      c.change = Change::kGrown;
    else if (c.bytes_after < c.bytes_before || c.count_after < c.count_before)
      c.change = Change::kShrunk;
    else
      c.change = Change::kUnchanged;
  }
  std::stable_sort(out.begin(), out.end(), [by_bytes](const GroupChange &x, const GroupChange &y) {
    const bool xv = x.change == Change::kVanished, yv = y.change == Change::kVanished;
    if (xv != yv) return yv;
    if (by_bytes && x.bytes_delta() != y.bytes_delta()) return x.bytes_delta() > y.bytes_delta();
    return x.count_delta() > y.count_delta();
  });
}

}  // namespace

std::vector<Group> group(const Report &r) {
  std::unordered_map<Key, uint32_t, KeyHash> index;
  index.reserve(r.entries.size() / 4 + 16);
  std::vector<Group> groups;
  for (const Entry &e : r.entries) {
    const Key k{r.frames.data() + e.first, e.count};
    // The stored value is the position the next group will take, read before that group is
    // appended; a stack seen earlier keeps its old position. Keys point into r.frames and not into
    // groups, which grows during the loop.
    auto [it, added] = index.try_emplace(k, static_cast<uint32_t>(groups.size()));
    if (added) {
      groups.emplace_back();
      groups.back().frames.assign(k.p, k.p + k.n);
    }
    Group &g = groups[it->second];
    ++g.count;
    g.bytes += e.bytes;
    if (r.kind == Kind::kDescriptors) g.ids.push_back(e.id);
  }
  const bool memory = r.kind == Kind::kMemory;
  std::stable_sort(groups.begin(), groups.end(), [memory](const Group &a, const Group &b) {
    // Equal byte totals fall through to the count, so 100 bytes in 5 blocks stand before 100 bytes
    // in 1 block.
    if (memory && a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.count > b.count;
  });
  return groups;
}

Totals totals(const std::vector<Group> &groups) {
  Totals t;
  for (const Group &g : groups) {
    t.count += g.count;
    t.bytes += g.bytes;
  }
  return t;
}

const char *change_name(Change c) {
  switch (c) {
    case Change::kNew: return "new";
    case Change::kVanished: return "vanished";
    case Change::kGrown: return "grown";
    case Change::kShrunk: return "shrunk";
    case Change::kUnchanged: return "unchanged";
  }
  return "unchanged";
}

std::vector<GroupChange> compare(const Report &before, const Report &after) {
  const std::vector<Group> a = group(before);
  const std::vector<Group> b = group(after);
  std::unordered_map<Key, uint32_t, KeyHash> index;
  std::vector<GroupChange> out;
  for (const Group &g : a) {
    index.emplace(Key{g.frames.data(), static_cast<uint32_t>(g.frames.size())}, static_cast<uint32_t>(out.size()));
    GroupChange c;
    c.frames = g.frames;
    c.count_before = g.count;
    c.bytes_before = g.bytes;
    out.push_back(std::move(c));
  }
  for (const Group &g : b) {
    auto it = index.find(Key{g.frames.data(), static_cast<uint32_t>(g.frames.size())});
    if (it == index.end()) {
      GroupChange c;
      c.frames = g.frames;
      out.push_back(std::move(c));
      out.back().count_after = g.count;
      out.back().bytes_after = g.bytes;
    } else {
      out[it->second].count_after = g.count;
      out[it->second].bytes_after = g.bytes;
    }
  }
  classify(out, before.kind == Kind::kMemory);
  return out;
}

// ---- shaping -------------------------------------------------------------------

namespace {

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Matches with '*' for any text; anchored at both ends.
bool glob(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// The texts a suppression is matched against for one frame: its functions
// (inlined levels too), source files and module.
void frame_texts(const Log &log, const Resolved *resolved, uint32_t f, std::vector<std::string> *out) {
  out->clear();
  const Frame &fr = log.frames[f];
  out->push_back(log.strings[fr.module]);
  const std::string &sym = log.strings[fr.symbol];
  if (sym != "(null)") {
    out->push_back(sym);
    out->push_back(demangled(sym));
  }
  if (resolved != nullptr && f < resolved->size())
    for (const SourceFrame &s : (*resolved)[f]) {
      if (!s.function.empty()) out->push_back(s.function);
      if (!s.file.empty()) out->push_back(s.file);
    }
}

void sort_groups(std::vector<Group> &groups, bool memory, SortBy sort) {
  const bool by_bytes = sort == SortBy::kBytes || (sort == SortBy::kDefault && memory);
  std::stable_sort(groups.begin(), groups.end(), [by_bytes](const Group &a, const Group &b) {
    if (by_bytes && a.bytes != b.bytes) return a.bytes > b.bytes;
    if (a.count != b.count) return a.count > b.count;
    return a.bytes > b.bytes;
  });
}

}  // namespace

bool pattern_matches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return false;
  const bool head = pattern.front() == '^';
  if (head) pattern.remove_prefix(1);
  const bool tail = !pattern.empty() && pattern.back() == '$';
  if (tail) pattern.remove_suffix(1);
  std::string p;
  if (!head) p += '*';
  p.append(pattern);
  if (!tail) p += '*';
  return glob(p, text);
}

bool read_suppressions(const std::string &path, std::vector<std::string> *out, std::string *error) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    *error = "cannot open " + path;
    return false;
  }
  char line[4096];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string_view l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' ' || l.back() == '\t'))
      l.remove_suffix(1);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.empty() || l.front() == '#') continue;
    // LeakSanitizer's files name the kind of each entry; leaks are what is
    // read here, descriptors included.
    if (l.substr(0, 5) == "leak:") l.remove_prefix(5);
    if (!l.empty()) out->emplace_back(l);
  }
  fclose(f);
  return true;
}

std::string leaf_key(const Log &log, const Resolved *resolved, uint32_t frame, GroupBy by) {
  const std::vector<std::string> labels = frame_labels(log, resolved, frame);
  if (by == GroupBy::kLine) return labels.front();
  if (resolved != nullptr && frame < resolved->size() && !(*resolved)[frame].empty() &&
      !(*resolved)[frame].front().function.empty())
    return (*resolved)[frame].front().function;
  const Frame &f = log.frames[frame];
  const std::string &sym = log.strings[f.symbol];
  if (sym != "(null)") return demangled(sym);
  return labels.front();
}

Shaped shape(const Log &log, const Report &r, const Resolved *resolved, const Shape &s) {
  Shaped out;
  const bool memory = r.kind == Kind::kMemory;
  // The library's own frames at the top of a stack: its wrappers.
  std::vector<int8_t> library(log.strings.list.size(), -1);
  auto in_library = [&](uint32_t f) {
    const uint32_t m = log.frames[f].module;
    if (library[m] < 0) library[m] = base_name(log.strings[m]).rfind("libovracamera_dbg", 0) == 0 ? 1 : 0;
    return library[m] == 1;
  };
  std::unordered_map<Key, uint32_t, KeyHash> by_stack;
  std::unordered_map<std::string, uint32_t> by_leaf;
  std::vector<Group> groups;
  for (const Entry &e : r.entries) {
    const uint32_t *p = r.frames.data() + e.first;
    uint32_t n = e.count;
    if (!s.library_frames)
      while (n > 1 && in_library(*p)) ++p, --n;
    uint32_t at;
    if (s.by == GroupBy::kStack || n == 0) {
      auto [it, added] = by_stack.try_emplace(Key{p, n}, static_cast<uint32_t>(groups.size()));
      at = it->second;
      if (added) groups.emplace_back().frames.assign(p, p + n);
    } else {
      std::string key = leaf_key(log, resolved, *p, s.by);
      auto [it, added] = by_leaf.try_emplace(key, static_cast<uint32_t>(groups.size()));
      at = it->second;
      if (added) {
        groups.emplace_back().frames.assign(p, p + n);
        groups.back().key = std::move(key);
      }
    }
    Group &g = groups[at];
    ++g.count;
    g.bytes += e.bytes;
    if (!memory) g.ids.push_back(e.id);
    ++out.all.count;
    out.all.bytes += e.bytes;
  }
  sort_groups(groups, memory, s.sort);
  std::vector<std::string> texts;
  for (Group &g : groups) {
    bool suppressed = false;
    for (size_t i = 0; i < g.frames.size() && !suppressed && !s.suppressions.empty(); ++i) {
      frame_texts(log, resolved, g.frames[i], &texts);
      for (const std::string &pattern : s.suppressions)
        for (const std::string &t : texts) suppressed = suppressed || pattern_matches(pattern, t);
    }
    if (suppressed) {
      ++out.suppressed_groups;
      out.suppressed.count += g.count;
      out.suppressed.bytes += g.bytes;
      continue;
    }
    const bool small = g.bytes < s.min_bytes || g.count < s.min_count;
    if (small || (s.top != 0 && out.groups.size() == s.top)) {
      ++out.hidden_groups;
      out.hidden.count += g.count;
      out.hidden.bytes += g.bytes;
      continue;
    }
    out.groups.push_back(std::move(g));
  }
  return out;
}

std::vector<GroupChange> compare(const Log &log, const Report &before, const Report &after, const Resolved *resolved,
                                 const Shape &s) {
  Shape all = s;
  all.top = 0;
  all.min_bytes = all.min_count = 0;
  const Shaped a = shape(log, before, resolved, all), b = shape(log, after, resolved, all);
  std::unordered_map<Key, uint32_t, KeyHash> by_stack;
  std::unordered_map<std::string, uint32_t> by_leaf;
  std::vector<GroupChange> out;
  auto find = [&](const Group &g, bool add) -> uint32_t * {
    if (!g.key.empty()) {
      if (add) return &by_leaf.try_emplace(g.key, static_cast<uint32_t>(out.size())).first->second;
      auto it = by_leaf.find(g.key);
      return it == by_leaf.end() ? nullptr : &it->second;
    }
    const Key k{g.frames.data(), static_cast<uint32_t>(g.frames.size())};
    if (add) return &by_stack.try_emplace(k, static_cast<uint32_t>(out.size())).first->second;
    auto it = by_stack.find(k);
    return it == by_stack.end() ? nullptr : &it->second;
  };
  for (const Group &g : a.groups) {
    find(g, true);
    GroupChange c;
    c.frames = g.frames;
    c.key = g.key;
    c.count_before = g.count;
    c.bytes_before = g.bytes;
    out.push_back(std::move(c));
  }
  for (const Group &g : b.groups) {
    const uint32_t *at = find(g, false);
    if (at == nullptr) {
      GroupChange c;
      c.frames = g.frames;
      c.key = g.key;
      c.count_after = g.count;
      c.bytes_after = g.bytes;
      out.push_back(std::move(c));
    } else {
      out[*at].count_after = g.count;
      out[*at].bytes_after = g.bytes;
    }
  }
  classify(out, s.sort == SortBy::kBytes || (s.sort == SortBy::kDefault && before.kind == Kind::kMemory));
  // The minimums apply to what changed.
  std::vector<GroupChange> kept;
  for (GroupChange &c : out) {
    const uint64_t bytes = static_cast<uint64_t>(std::llabs(c.bytes_delta()));
    const uint64_t count = static_cast<uint64_t>(std::llabs(c.count_delta()));
    if (c.change != Change::kUnchanged && (bytes < s.min_bytes || count < s.min_count)) continue;
    kept.push_back(std::move(c));
  }
  return kept;
}

std::vector<Series> growth(const Log &log, const std::vector<size_t> &reports, const Resolved *resolved,
                           const Shape &s, size_t rows) {
  // The processes and kinds of the reports given, then all their reports.
  std::vector<std::pair<int, Kind>> wanted;
  for (const size_t i : reports) {
    const std::pair<int, Kind> k{log.reports[i].pid, log.reports[i].kind};
    if (std::find(wanted.begin(), wanted.end(), k) == wanted.end()) wanted.push_back(k);
  }
  std::vector<Series> out;
  Shape all = s;
  all.top = 0;
  all.min_bytes = all.min_count = 0;
  for (const auto &[pid, kind] : wanted) {
    Series series;
    series.pid = pid;
    series.kind = kind;
    for (size_t i = 0; i < log.reports.size(); ++i)
      if (log.reports[i].pid == pid && log.reports[i].kind == kind) series.reports.push_back(i);
    if (series.reports.size() < 2) continue;
    const size_t n = series.reports.size();
    const bool memory = kind == Kind::kMemory;
    std::unordered_map<Key, uint32_t, KeyHash> by_stack;
    std::unordered_map<std::string, uint32_t> by_leaf;
    std::vector<Series::Row> all_rows;
    for (size_t k = 0; k < n; ++k) {
      Shaped sh = shape(log, log.reports[series.reports[k]], resolved, all);
      series.totals.push_back(memory ? sh.all.bytes - sh.suppressed.bytes : sh.all.count - sh.suppressed.count);
      for (Group &g : sh.groups) {
        uint32_t at;
        if (!g.key.empty()) {
          auto [it, added] = by_leaf.try_emplace(g.key, static_cast<uint32_t>(all_rows.size()));
          at = it->second;
          if (added) all_rows.emplace_back();
        } else {
          // The key points into the row's own frames, whose buffer stays
          // put when the rows move.
          auto it = by_stack.find(Key{g.frames.data(), static_cast<uint32_t>(g.frames.size())});
          if (it == by_stack.end()) {
            at = static_cast<uint32_t>(all_rows.size());
            all_rows.emplace_back();
            all_rows.back().group = g;
            by_stack.emplace(Key{all_rows.back().group.frames.data(),
                                      static_cast<uint32_t>(all_rows.back().group.frames.size())},
                             at);
          } else {
            at = it->second;
          }
        }
        Series::Row &row = all_rows[at];
        if (row.values.empty()) row.values.assign(n, 0);
        row.values[k] = memory ? g.bytes : g.count;
        row.group.count = g.count;
        row.group.bytes = g.bytes;
        row.group.ids = g.ids;
        if (!g.key.empty()) {
          row.group.key = g.key;
          row.group.frames = g.frames;
        }
      }
    }
    for (Series::Row &row : all_rows) {
      row.grows = true;
      for (size_t k = 1; k < n; ++k) row.grows = row.grows && row.values[k] > row.values[k - 1];
    }
    std::stable_sort(all_rows.begin(), all_rows.end(), [](const Series::Row &a, const Series::Row &b) {
      if (a.grows != b.grows) return a.grows;
      return a.values.back() > b.values.back();
    });
    if (all_rows.size() > rows) all_rows.resize(rows);
    series.rows = std::move(all_rows);
    out.push_back(std::move(series));
  }
  return out;
}

}  // namespace leak_report
