// Grouping entries by their frames, and comparing two reports group by group.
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
    // The key points into a's frame list, which outlives index and does not change. The stored
    // position holds because out is only appended to until the final sort.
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
  for (GroupChange &c : out) {
    // group() never yields a count of 0, so a zero here means the stack was absent on that side.
    // Bytes decide before counts: 100 bytes in 2 blocks becoming 80 bytes in 3 is shrunk, becoming
    // 100 bytes in 3 is grown.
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
  const bool memory = before.kind == Kind::kMemory;
  std::stable_sort(out.begin(), out.end(), [memory](const GroupChange &x, const GroupChange &y) {
    const bool xv = x.change == Change::kVanished, yv = y.change == Change::kVanished;
    // Puts vanished groups last whatever their deltas. Among themselves they still follow the
    // delta, so -10 stands before -500.
    if (xv != yv) return yv;
    if (memory && x.bytes_delta() != y.bytes_delta()) return x.bytes_delta() > y.bytes_delta();
    return x.count_delta() > y.count_delta();
  });
  return out;
}

}  // namespace leak_report
