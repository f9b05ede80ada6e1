// Text, JSON and folded-stack views of reports and comparisons.
#include <cxxabi.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unordered_map>

#include "leak_report.h"

namespace leak_report {
namespace {

// "/system/lib/libc.so" gives "libc.so"; a path without a slash comes back whole.
std::string basename_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string hex8(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}

// Zero gets no sign, and to_string() supplies the minus: 5 gives "+5", -5 gives "-5".
std::string signed_str(int64_t v) { return (v > 0 ? "+" : "") + std::to_string(v); }

// The singular goes with both 1 and -1: "-1 block", but "0 blocks".
std::string signed_plural(int64_t v, const char *one, const char *many) {
  return signed_str(v) + " " + (v == 1 || v == -1 ? one : many);
}

std::string id_text(int id) { return id == kNoId ? "?" : std::to_string(id); }

// Looks up the source frames of frame index f. Null stands for no table, an index past its end and
// an empty entry alike, so callers have one fallback to handle and can rely on at least one
// element otherwise. The pointer refers into *r and is valid only as long as that table is
// unchanged.
const std::vector<SourceFrame> *resolved_of(const Resolved *r, uint32_t f) {
  if (r == nullptr || f >= r->size() || (*r)[f].empty()) return nullptr;
  return &(*r)[f];
}

std::string printed_label(const Log &log, const Frame &f) {
  const std::string &sym = log.strings[f.symbol];
  if (sym != "(null)") return demangled(sym);
  char b[32];
  snprintf(b, sizeof b, "+0x%x", f.pc);
  return basename_of(log.strings[f.module]) + b;
}

std::string location(const SourceFrame &s) {
  if (s.file.empty()) return "";
  // A line of 0 or less counts as unknown and is left off.
  return s.line > 0 ? s.file + ":" + std::to_string(s.line) : s.file;
}

// The frame lines of one stack, indented.
void text_stack(std::string &out, const Log &log, const Resolved *resolved, const std::vector<uint32_t> &frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame &f = log.frames[frames[i]];
    char head[64];
    snprintf(head, sizeof head, "    #%02zu  pc %08x  ", i, f.pc);
    const std::string module = basename_of(log.strings[f.module]);
    const auto *src = resolved_of(resolved, frames[i]);
    if (src == nullptr) {
      out += head + demangled(log.strings[f.symbol]) + " (" + log.strings[f.module] + ")\n";
      continue;
    }
    for (size_t k = 0; k < src->size(); ++k) {
      const SourceFrame &s = (*src)[k];
      out += k == 0 ? std::string(head) : std::string(strlen(head), ' ');
      out += s.function.empty() ? printed_label(log, f) : s.function;
      const std::string loc = location(s);
      if (!loc.empty()) out += "  " + loc;
      out += k + 1 < src->size() ? "  [inlined]\n" : "  (" + module + ")\n";
    }
  }
}

std::string percent(uint64_t part, uint64_t whole) {
  char b[32];
  // An empty whole gives "0.0%" instead of a division by zero; 1 of 3 gives "33.3%".
  snprintf(b, sizeof b, "%.1f%%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return b;
}

// Prints at most eight descriptors: ten ids give the first eight followed by ", ... (2 more)". A
// negative id is shown as "?".
std::string fd_list(const std::vector<int64_t> &ids) {
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i == 8) {
      s += ", ... (" + std::to_string(ids.size() - 8) + " more)";
      break;
    }
    if (i) s += ", ";
    s += ids[i] < 0 ? "?" : std::to_string(ids[i]);
  }
  return s;
}

// ---- JSON ----

void json_frames(std::string &out, const Log &log, const Resolved *resolved, const std::vector<uint32_t> &frames) {
  out += "[";
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame &f = log.frames[frames[i]];
    if (i) out += ",";
    out += "{\"pc\":\"0x" + hex8(f.pc) + "\",\"module\":\"" + json_escape(log.strings[f.module]) + "\",\"symbol\":\"" +
           json_escape(log.strings[f.symbol]) + "\"";
    // The "source" key is present only for resolved frames, so a reader of the JSON has to treat
    // it as optional. Its entries keep the order of the table, inlined functions first.
    if (const auto *src = resolved_of(resolved, frames[i])) {
      out += ",\"source\":[";
      for (size_t k = 0; k < src->size(); ++k) {
        const SourceFrame &s = (*src)[k];
        if (k) out += ",";
        out += "{\"function\":\"" + json_escape(s.function) + "\",\"file\":\"" + json_escape(s.file) +
               "\",\"line\":" + std::to_string(s.line) + "}";
      }
      out += "]";
    }
    out += "}";
  }
  out += "]";
}

// Writes members without the surrounding braces, so that the caller can open the object, call this
// and append its own members after a comma. "truncation" appears only when "truncated" is true.
void json_report_head(std::string &out, const Log &log, size_t index) {
  const Report &r = log.reports[index];
  out += "\"index\":" + std::to_string(index + 1) + ",\"kind\":\"" + kind_name(r.kind) + "\",\"trigger\":\"" +
         trigger_name(r.trigger) + "\",\"pid\":" + std::to_string(r.pid) + ",\"tid\":" + std::to_string(r.tid) +
         ",\"source\":\"" + json_escape(log.sources[r.source]) + "\",\"line\":" + std::to_string(r.line) +
         ",\"stated\":" + std::to_string(r.stated) + ",\"truncated\":" + (r.truncated ? "true" : "false");
  if (r.truncated) out += ",\"truncation\":\"" + json_escape(r.truncation) + "\"";
}

void json_input(std::string &out, const Log &log) {
  out += "\"input\":{\"sources\":[";
  for (size_t i = 0; i < log.sources.size(); ++i) out += (i ? ",\"" : "\"") + json_escape(log.sources[i]) + "\"";
  out += "],\"lines\":" + std::to_string(log.lines) + ",\"records\":" + std::to_string(log.records) +
         ",\"library_records\":" + std::to_string(log.library) + ",\"unreadable\":" + std::to_string(log.unreadable) +
         ",\"stray_stacks\":" + std::to_string(log.stray_stacks) + ",\"layouts\":{";
  bool first = true;
  for (size_t i = 0; i < kLayouts; ++i) {
    if (log.layout_records[i] == 0) continue;
    out += (first ? "\"" : ",\"") + json_escape(layout_name(static_cast<Layout>(i))) +
           "\":" + std::to_string(log.layout_records[i]);
    first = false;
  }
  out += "}}";
}

// What the output should say of the modules' symbols: one line per module
// with a note (a copy whose build id could not be checked, no symbols).
void text_symbols(std::string &out, const std::vector<ModuleSymbols> *symbols) {
  if (symbols == nullptr) return;
  bool head = false;
  for (const ModuleSymbols &m : *symbols) {
    if (m.note.empty()) continue;
    if (!head) out += "\nsymbols:\n";
    head = true;
    out += "  " + m.module + ": " + m.note + "\n";
  }
}

void json_symbols(std::string &out, const std::vector<ModuleSymbols> *symbols) {
  out += ",\"symbols\":[";
  if (symbols != nullptr)
    for (size_t i = 0; i < symbols->size(); ++i) {
      const ModuleSymbols &m = (*symbols)[i];
      out += (i ? ",{" : "{") + std::string("\"module\":\"") + json_escape(m.module) + "\",\"file\":\"" +
             json_escape(m.file) + "\",\"build_id\":\"" + json_escape(m.build_id) +
             "\",\"checked\":" + (m.checked ? "true" : "false") + ",\"has_symbols\":" + (m.symbols ? "true" : "false") +
             ",\"note\":\"" + json_escape(m.note) + "\"}";
    }
  out += "]";
}

// A label as one folded frame.
std::string folded_label(std::string l) {
  for (char &c : l)
    if (c == ';' || c == '\n') c = ':';
  return l;
}

// What a compared report holds, less what the suppressions leave out.
Totals compared_totals(const ComparisonView &v, const Report &r) {
  Shape all = v.shape;
  all.top = 0;
  all.min_bytes = all.min_count = 0;
  const Shaped s = shape(*v.log, r, v.resolved, all);
  return Totals{s.all.count - s.suppressed.count, s.all.bytes - s.suppressed.bytes};
}

// Folded-stack frames of one stack, outermost first, ';'-joined.
std::string folded_stack(const Log &log, const Resolved *resolved, const std::vector<uint32_t> &frames) {
  std::string s;
  // Both loops run backwards, since frames and the labels within a frame are stored innermost
  // first. Frames f0 and f1, where f0 has labels a and b with a inlined into b, give "f1;b;a".
  for (size_t i = frames.size(); i-- > 0;) {
    std::vector<std::string> labels = frame_labels(log, resolved, frames[i]);
    for (size_t k = labels.size(); k-- > 0;) {
      std::string l = labels[k];
      // A semicolon separates frames and a newline ends the entry, so either one inside a label
      // would break the format; both become a colon.
      for (char &c : l)
        if (c == ';' || c == '\n') c = ':';
      if (!s.empty()) s += ';';
      s += l;
    }
  }
  // A group without frames still needs a stack before its value, hence the placeholder.
  return s.empty() ? "[no frames]" : s;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8_length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  return n;
}

}  // namespace

// Printable ASCII other than the quote, the backslash and '<': copied as it is.
inline bool json_plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<'; }

// A log may hold any bytes: well-formed UTF-8 passes, every other byte of
// 0x80 and above becomes U+FFFD, so the output is always valid JSON.
std::string json_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Runs of plain bytes (nearly all of a symbol or a path) in one append.
    size_t run = i;
    while (run < s.size() && json_plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run != i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\u003c"; break;  // keeps "</script>" out of an embedding page
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (const size_t n = utf8_length(s, i); n != 0) {
          out.append(s.substr(i, n));
          i += n - 1;
        } else {
          out += "\\ufffd";
        }
    }
  }
  return out;
}

// A frame that could not be symbolised still reads as C++: the printed
// symbol column holds the mangled name dladdr found.
// Kept per name: a report prints the same few names on thousands of frames.
std::string demangled(const std::string &symbol) {
  if (symbol.size() < 3 || symbol[0] != '_' || symbol[1] != 'Z') return symbol;
  static std::unordered_map<std::string, std::string> known;
  auto it = known.find(symbol);
  if (it != known.end()) return it->second;
  int status = 0;
  char *d = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  std::string out = d != nullptr && status == 0 ? std::string(d) : symbol;
  free(d);
  known.emplace(symbol, out);
  return out;
}

std::string plural(uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string report_title(const Log &log, size_t index) {
  const Report &r = log.reports[index];
  // Reports of several files are numbered in each.
  std::string number = std::to_string(index + 1);
  if (log.sources.size() > 1) {
    size_t first = index;
    while (first > 0 && log.reports[first - 1].source == r.source) --first;
    number = std::to_string(index - first + 1) + " of " + log.sources[r.source];
  }
  return "report " + number + ": " + kind_name(r.kind) + ", " + trigger_name(r.trigger) + ", pid " + id_text(r.pid) +
         " tid " + id_text(r.tid) + " (" + log.sources[r.source] + ":" + std::to_string(r.line) + ")";
}

// A label names the call site, not only the function: two stacks that pass
// through one function from different lines stay apart in a flame graph.
std::vector<std::string> frame_labels(const Log &log, const Resolved *resolved, uint32_t f) {
  std::vector<std::string> out;
  const Frame &fr = log.frames[f];
  if (const auto *src = resolved_of(resolved, f)) {
    for (const SourceFrame &s : *src) {
      std::string l = s.function.empty() ? printed_label(log, fr) : s.function;
      if (!s.file.empty()) l += " " + basename_of(s.file) + (s.line > 0 ? ":" + std::to_string(s.line) : "");
      out.push_back(std::move(l));
    }
  } else {
    const std::string &sym = log.strings[fr.symbol];
    char b[32];
    snprintf(b, sizeof b, "+0x%x", fr.pc);
    const std::string where = basename_of(log.strings[fr.module]) + b;
    out.push_back(sym == "(null)" ? where : demangled(sym) + " [" + where + "]");
  }
  return out;
}

std::string format_list(const Log &log, const std::vector<size_t> &reports) {
  std::string out;
  for (const size_t i : reports) {
    const Report &r = log.reports[i];
    const std::vector<Group> g = group(r);
    const Totals t = totals(g);
    out += report_title(log, i) + ": ";
    out += r.kind == Kind::kMemory ? std::to_string(t.bytes) + " bytes in " + plural(t.count, "block", "blocks")
                                   : plural(t.count, "descriptor", "descriptors");
    out += ", " + plural(g.size(), "group", "groups");
    if (r.truncated) out += ", truncated";
    out += "\n";
  }
  if (reports.empty()) out += "no leak report or descriptor dump found\n";
  return out;
}

std::string format_list(const Log &log) {
  std::vector<size_t> all(log.reports.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  return format_list(log, all);
}

// The stack lines of a group; grouped by leaf, its key first.
void text_group_stack(std::string &out, const Log &log, const Resolved *resolved, const std::string &key,
                      const std::vector<uint32_t> &frames) {
  if (!key.empty()) out += "  " + key + "\n  the first stack:\n";
  text_stack(out, log, resolved, frames);
}

void text_shaped_notes(std::string &out, const Shaped &sh, bool memory) {
  if (sh.suppressed_groups != 0)
    out += "suppressed: " + plural(sh.suppressed_groups, "group", "groups") + ", " +
           (memory ? std::to_string(sh.suppressed.bytes) + " bytes in " + plural(sh.suppressed.count, "block", "blocks")
                   : plural(sh.suppressed.count, "descriptor", "descriptors")) +
           "\n";
}

std::string format_text(const View &v) {
  const Log &log = *v.log;
  std::string out;
  for (size_t n = 0; n < v.reports.size(); ++n) {
    const size_t index = v.reports[n];
    const Report &r = log.reports[index];
    const bool memory = r.kind == Kind::kMemory;
    const Shaped sh = shape(log, r, v.resolved, v.shape);
    const Totals &t = sh.all;
    const size_t groups = sh.groups.size() + sh.hidden_groups + sh.suppressed_groups;
    if (n) out += "\n";
    out += report_title(log, index) + "\n";
    if (memory)
      out += std::to_string(t.bytes) + " bytes in " + plural(t.count, "block", "blocks") + ", " +
             plural(groups, "group", "groups") + "\n";
    else
      out += plural(t.count, "descriptor", "descriptors") + ", " + plural(groups, "group", "groups") + "\n";
    if (r.truncated) out += "truncated: " + r.truncation + "\n";
    if (r.rebased != 0) {
      std::string gone;
      for (const uint32_t k : r.modules)
        if (log.modules[k].state == "unloaded") gone += (gone.empty() ? "" : ", ") + log.strings[log.modules[k].path];
      out += "unloaded since: " + gone + " (" + plural(r.rebased, "frame", "frames") +
             " named from the report's module history)\n";
    }
    text_shaped_notes(out, sh, memory);
    for (const Group &g : sh.groups) {
      out += "\n";
      if (memory)
        out += std::to_string(g.bytes) + " bytes in " + plural(g.count, "block", "blocks") + " (" +
               percent(g.bytes, t.bytes) + ")\n";
      else
        out += plural(g.count, "descriptor", "descriptors") + ": fd " + fd_list(g.ids) + "\n";
      text_group_stack(out, log, v.resolved, g.key, g.frames);
    }
    if (sh.hidden_groups != 0) out += "\n... " + plural(sh.hidden_groups, "more group", "more groups") + "\n";
  }
  if (v.reports.empty()) out += "no leak report or descriptor dump found\n";
  if (!v.growth.empty()) out += "\n" + format_growth(v);
  text_symbols(out, v.symbols);
  return out;
}

std::string format_growth(const View &v) {
  const Log &log = *v.log;
  std::string out;
  for (const Series &s : v.growth) {
    const bool memory = s.kind == Kind::kMemory;
    out += "growth: pid " + id_text(s.pid) + ", " + kind_name(s.kind) + " (" + (memory ? "bytes" : "descriptors") +
           "), " + plural(s.reports.size(), "report", "reports") + "\n";
    char cell[32];
    out += "report    total";
    for (size_t g = 0; g < s.rows.size(); ++g) {
      snprintf(cell, sizeof cell, "  %10s", ("#" + std::to_string(g + 1)).c_str());
      out += cell;
    }
    out += "\n";
    for (size_t k = 0; k < s.reports.size(); ++k) {
      snprintf(cell, sizeof cell, "%6zu %8llu", s.reports[k] + 1, static_cast<unsigned long long>(s.totals[k]));
      out += cell;
      for (const Series::Row &row : s.rows) {
        snprintf(cell, sizeof cell, "  %10llu", static_cast<unsigned long long>(row.values[k]));
        out += cell;
      }
      out += "\n";
    }
    for (size_t g = 0; g < s.rows.size(); ++g) {
      const Series::Row &row = s.rows[g];
      const int64_t change = static_cast<int64_t>(row.values.back() - row.values.front());
      const std::string leaf = row.group.key.empty() ? (row.group.frames.empty() ? std::string("[no frames]")
                                                                                 : frame_labels(log, v.resolved,
                                                                                                row.group.frames[0])[0])
                                                     : row.group.key;
      out += "#" + std::to_string(g + 1) + " " + signed_str(change) + (row.grows ? ", grows in every report" : "") +
             ": " + leaf + "\n";
    }
    out += "\n";
  }
  return out;
}

std::string format_text(const ComparisonView &v) {
  const Log &log = *v.log;
  const Report &a = log.reports[v.before];
  const Report &b = log.reports[v.after];
  const std::vector<GroupChange> changes = compare(log, a, b, v.resolved, v.shape);
  const Totals ta = compared_totals(v, a), tb = compared_totals(v, b);
  const bool memory = a.kind == Kind::kMemory;
  std::string out;
  out += "before: " + report_title(log, v.before) + "\n";
  out += "after:  " + report_title(log, v.after) + "\n";
  size_t added = 0, gone = 0;
  for (const GroupChange &c : changes) {
    added += c.change == Change::kNew;
    gone += c.change == Change::kVanished;
  }
  if (memory)
    out += signed_str(static_cast<int64_t>(tb.bytes - ta.bytes)) + " bytes, " +
           signed_plural(static_cast<int64_t>(tb.count - ta.count), "block", "blocks") + " (" +
           std::to_string(ta.bytes) + " -> " + std::to_string(tb.bytes) + " bytes)";
  else
    out += signed_plural(static_cast<int64_t>(tb.count - ta.count), "descriptor", "descriptors") + " (" +
           std::to_string(ta.count) + " -> " + std::to_string(tb.count) + ")";
  out +=
      ", " + plural(added, "new group", "new groups") + ", " + plural(gone, "vanished group", "vanished groups") + "\n";
  if (a.truncated || b.truncated) out += "truncated: a compared report is incomplete\n";
  size_t shown = 0;
  for (const GroupChange &c : changes) {
    if (c.change == Change::kUnchanged) continue;
    if (v.shape.top && shown == v.shape.top) {
      out += "\n... more changed groups\n";
      break;
    }
    ++shown;
    out += "\n";
    if (memory)
      out += signed_str(c.bytes_delta()) + " bytes, " + signed_plural(c.count_delta(), "block", "blocks") + " (" +
             std::to_string(c.bytes_before) + " -> " + std::to_string(c.bytes_after) + " bytes), " +
             change_name(c.change) + "\n";
    else
      out += signed_plural(c.count_delta(), "descriptor", "descriptors") + " (" + std::to_string(c.count_before) +
             " -> " + std::to_string(c.count_after) + "), " + change_name(c.change) + "\n";
    text_group_stack(out, log, v.resolved, c.key, c.frames);
  }
  if (shown == 0) out += "\nno group changed\n";
  text_symbols(out, v.symbols);
  return out;
}

std::string format_json(const View &v) {
  const Log &log = *v.log;
  std::string out = "{\"tool\":\"leak_report\",\"schema\":1,";
  json_input(out, log);
  json_symbols(out, v.symbols);
  out += ",\"reports\":[";
  for (size_t n = 0; n < v.reports.size(); ++n) {
    const size_t index = v.reports[n];
    const Report &r = log.reports[index];
    const Shaped sh = shape(log, r, v.resolved, v.shape);
    out += n ? ",{" : "{";
    json_report_head(out, log, index);
    out += ",\"count\":" + std::to_string(sh.all.count) + ",\"bytes\":" + std::to_string(sh.all.bytes) +
           ",\"suppressed\":{\"groups\":" + std::to_string(sh.suppressed_groups) +
           ",\"count\":" + std::to_string(sh.suppressed.count) + ",\"bytes\":" + std::to_string(sh.suppressed.bytes) +
           "},\"hidden\":{\"groups\":" + std::to_string(sh.hidden_groups) +
           ",\"count\":" + std::to_string(sh.hidden.count) + ",\"bytes\":" + std::to_string(sh.hidden.bytes) +
           "},\"groups\":[";
    for (size_t i = 0; i < sh.groups.size(); ++i) {
      const Group &g = sh.groups[i];
      out += i ? ",{" : "{";
      out += "\"count\":" + std::to_string(g.count) + ",\"bytes\":" + std::to_string(g.bytes);
      if (!g.key.empty()) out += ",\"key\":\"" + json_escape(g.key) + "\"";
      if (r.kind == Kind::kDescriptors) {
        out += ",\"fds\":[";
        for (size_t k = 0; k < g.ids.size(); ++k) out += (k ? "," : "") + std::to_string(g.ids[k]);
        out += "]";
      }
      out += ",\"frames\":";
      json_frames(out, log, v.resolved, g.frames);
      out += "}";
    }
    // The module history printed after it, and how many frames it named.
    out += "],\"rebased\":" + std::to_string(r.rebased) + ",\"modules\":[";
    for (size_t k = 0; k < r.modules.size(); ++k) {
      const ModuleRecord &m = log.modules[r.modules[k]];
      char range[64];
      snprintf(range, sizeof range, "\"start\":\"0x%llx\",\"end\":\"0x%llx\"", static_cast<unsigned long long>(m.start),
               static_cast<unsigned long long>(m.end));
      out += (k ? ",{" : "{") + std::string("\"path\":\"") + json_escape(log.strings[m.path]) + "\"," + range +
             ",\"build_id\":\"" + json_escape(m.build_id) + "\",\"state\":\"" + json_escape(m.state) + "\"}";
    }
    out += "]}";
  }
  out += "]";
  if (!v.growth.empty()) {
    out += ",\"growth\":[";
    for (size_t i = 0; i < v.growth.size(); ++i) {
      const Series &s = v.growth[i];
      out += (i ? ",{" : "{") + std::string("\"pid\":") + std::to_string(s.pid) + ",\"kind\":\"" +
             kind_name(s.kind) + "\",\"reports\":[";
      for (size_t k = 0; k < s.reports.size(); ++k) out += (k ? "," : "") + std::to_string(s.reports[k] + 1);
      out += "],\"totals\":[";
      for (size_t k = 0; k < s.totals.size(); ++k) out += (k ? "," : "") + std::to_string(s.totals[k]);
      out += "],\"groups\":[";
      for (size_t g = 0; g < s.rows.size(); ++g) {
        out += (g ? ",{" : "{") + std::string("\"grows\":") + (s.rows[g].grows ? "true" : "false") + ",\"values\":[";
        for (size_t k = 0; k < s.rows[g].values.size(); ++k) out += (k ? "," : "") + std::to_string(s.rows[g].values[k]);
        out += "],\"frames\":";
        json_frames(out, log, v.resolved, s.rows[g].group.frames);
        out += "}";
      }
      out += "]}";
    }
    out += "]";
  }
  out += "}\n";
  return out;
}

std::string format_json(const ComparisonView &v) {
  const Log &log = *v.log;
  const Report &a = log.reports[v.before];
  const Report &b = log.reports[v.after];
  const std::vector<GroupChange> changes = compare(log, a, b, v.resolved, v.shape);
  const Totals ta = compared_totals(v, a), tb = compared_totals(v, b);
  std::string out = "{\"tool\":\"leak_report\",\"schema\":1,";
  json_input(out, log);
  json_symbols(out, v.symbols);
  out += ",\"comparison\":{\"before\":{";
  json_report_head(out, log, v.before);
  out += ",\"count\":" + std::to_string(ta.count) + ",\"bytes\":" + std::to_string(ta.bytes) + "},\"after\":{";
  json_report_head(out, log, v.after);
  out += ",\"count\":" + std::to_string(tb.count) + ",\"bytes\":" + std::to_string(tb.bytes) + "}";
  out += ",\"count_change\":" + std::to_string(static_cast<int64_t>(tb.count - ta.count)) +
         ",\"bytes_change\":" + std::to_string(static_cast<int64_t>(tb.bytes - ta.bytes)) + ",\"groups\":[";
  size_t shown = 0;
  for (const GroupChange &c : changes) {
    if (v.shape.top && shown == v.shape.top) break;
    out += shown++ ? ",{" : "{";
    out +=
        "\"change\":\"" + std::string(change_name(c.change)) + "\",\"count_before\":" + std::to_string(c.count_before) +
        ",\"count_after\":" + std::to_string(c.count_after) + ",\"bytes_before\":" + std::to_string(c.bytes_before) +
        ",\"bytes_after\":" + std::to_string(c.bytes_after) + ",\"count_change\":" + std::to_string(c.count_delta()) +
        ",\"bytes_change\":" + std::to_string(c.bytes_delta());
    if (!c.key.empty()) out += ",\"key\":\"" + json_escape(c.key) + "\"";
    out += ",\"frames\":";
    json_frames(out, log, v.resolved, c.frames);
    out += "}";
  }
  out += "]}}\n";
  return out;
}

std::string format_folded(const View &v) {
  const Log &log = *v.log;
  std::string out;
  for (const size_t index : v.reports) {
    const Report &r = log.reports[index];
    const std::string root =
        v.reports.size() > 1 ? "report " + std::to_string(index + 1) + " pid " + id_text(r.pid) + ";" : "";
    for (const Group &g : shape(log, r, v.resolved, v.shape).groups) {
      const uint64_t value = r.kind == Kind::kMemory ? g.bytes : g.count;
      out += root + (g.key.empty() ? folded_stack(log, v.resolved, g.frames) : folded_label(g.key)) + " " +
             std::to_string(value) + "\n";
    }
  }
  return out;
}

std::string format_folded(const ComparisonView &v) {
  const Log &log = *v.log;
  const bool memory = log.reports[v.before].kind == Kind::kMemory;
  std::string out;
  size_t shown = 0;
  for (const GroupChange &c : compare(log, log.reports[v.before], log.reports[v.after], v.resolved, v.shape)) {
    const int64_t d = memory ? c.bytes_delta() : c.count_delta();
    if (d <= 0) continue;
    if (v.shape.top && shown++ == v.shape.top) break;
    out += (c.key.empty() ? folded_stack(log, v.resolved, c.frames) : folded_label(c.key)) + " " + std::to_string(d) +
           "\n";
  }
  return out;
}

}  // namespace leak_report
