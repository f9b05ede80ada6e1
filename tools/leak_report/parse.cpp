// Reading the library's report lines out of a log.
//
// The lines come in logcat's layouts (logcat.cpp reads them) or in the
// library's log file, "DD HH:MM:SS.mmm PID:TID CameraMESSAGE", and the
// message is "<level><module> LINE: FUNCTION: TEXT" (the two tags in either
// order, each possibly empty). Without a write-back buffer a file message
// that does not end in a line feed runs into the next one, so a file line
// may hold several records.
//
// A report is printed by one thread, so its lines are told apart from
// everything else by (pid, tid): any other record of that thread ends it,
// as does the module history the library prints after it. Where the layout
// carries no thread id, only a heading or that history ends it.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "cursor.h"
#include "leak_report.h"
#include "logcat.h"

namespace leak_report {

const char *kind_name(Kind k) { return k == Kind::kMemory ? "memory" : "descriptors"; }

const char *trigger_name(Trigger t) {
  switch (t) {
    case Trigger::kCall: return "call";
    case Trigger::kRequest: return "request";
    case Trigger::kUnload: return "unload";
    case Trigger::kSwitchOff: return "switch-off";
  }
  return "call";
}

uint32_t Strings::intern(std::string_view s) {
  auto it = index.find(s);
  if (it != index.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(list.size());
  list.emplace_back(s);
  index.emplace(list.back(), id);
  return id;
}

namespace {

// The parts of one library record.
struct Message {
  int pid = 0;
  int tid = 0;
  std::string_view function;
  std::string_view text;
};

// "<...>" tags, then " LINE: FUNCTION: TEXT".
bool parse_message(std::string_view m, Message *out) {
  Cursor c{m.data(), m.data() + m.size()};
  for (int i = 0; i < 2 && c.lit('<'); ++i) {
    const void *close = memchr(c.p, '>', static_cast<size_t>(c.end - c.p));
    if (close == nullptr) return false;
    c.p = static_cast<const char *>(close) + 1;
  }
  int64_t line;
  if (!c.lit(' ') || !c.number(&line) || !c.lit(": ")) return false;
  const char *f = c.p;
  while (c.p + 1 < c.end && !(c.p[0] == ':' && c.p[1] == ' ')) ++c.p;
  if (c.p + 1 >= c.end) return false;
  out->function = std::string_view(f, static_cast<size_t>(c.p - f));
  c.p += 2;
  out->text = std::string_view(c.p, static_cast<size_t>(c.end - c.p));
  // Messages end in "\n" in the library's formats; logcat drops it, the
  // log file keeps none either (the line feed ends the line).
  return true;
}

// The log file's prefix "DD HH:MM:SS.fff PID:TID Camera" at the start of s:
// its length, or 0.
size_t file_prefix(std::string_view s, int *pid, int *tid) {
  Cursor c{s.data(), s.data() + s.size()};
  if (c.end - c.p < 2 || !(c.p[0] == ' ' || digit(c.p[0])) || !digit(c.p[1])) return 0;
  c.p += 2;
  if (!(c.lit(' ') && c.digits(2) && c.lit(':') && c.digits(2) && c.lit(':') && c.digits(2) && c.lit('.') &&
        c.digits(3)))
    return 0;
  while (!c.at_end() && digit(*c.p)) ++c.p;
  int64_t p, t;
  if (!c.lit(' ') || !c.number(&p) || !c.lit(':') || !c.number(&t) || !c.lit(" Camera")) return 0;
  *pid = static_cast<int>(p);
  *tid = static_cast<int>(t);
  return static_cast<size_t>(c.p - s.data());
}

// Where, after position from, the next log-file prefix starts; npos if none.
size_t next_file_prefix(std::string_view s, size_t from) {
  for (;;) {
    const size_t hit = s.find(" Camera", from);
    if (hit == std::string_view::npos) return hit;
    // Walk back over "DD HH:MM:SS.fff PID:TID" ending at hit.
    size_t i = hit;
    auto back_digits = [&](size_t min, size_t max) {
      size_t n = 0;
      while (i > 0 && n < max && digit(s[i - 1])) --i, ++n;
      return n >= min;
    };
    auto back_lit = [&](char ch) {
      if (i > 0 && s[i - 1] == ch) {
        --i;
        return true;
      }
      return false;
    };
    bool ok = back_digits(1, 10) && back_lit(':') && back_digits(1, 10) && back_lit(' ') && back_digits(3, 6) &&
              back_lit('.') && back_digits(2, 2) && back_lit(':') && back_digits(2, 2) && back_lit(':') &&
              back_digits(2, 2) && back_lit(' ') && i >= 2 && i - 2 >= from && digit(s[i - 1]) &&
              (s[i - 2] == ' ' || digit(s[i - 2]));
    if (ok) {
      // A day of two digits may stand right after the previous message's
      // text: take the longest reading that still makes a valid day.
      return i - 2;
    }
    from = hit + 1;
  }
}

}  // namespace

struct Parser::Impl {
  Log *log;
  uint32_t source;

  // The report a thread is printing.
  struct Thread {
    int report = -1;  // index into log->reports, -1 none
    bool entry_open = false;
    int next_frame = 0;      // index the next frame line should carry
    int64_t next_block = 1;  // number the next block line should carry
    uint64_t sum = 0;        // memory: sizes so far, modulo 2^32
    Trigger hint = Trigger::kCall;
    bool hint_fd = false;
    std::vector<uint64_t> fd_lines;  // descriptors: the line of each entry
    int history = -1;                // the report the module history lines that follow belong to
  };
  std::unordered_map<uint64_t, Thread> threads;
  uint64_t last_key = ~0ull;
  Thread *last = nullptr;

  uint64_t line_no = 0;
  bool in_long = false;    // the lines after a long layout's header are its message
  LogcatLine long_header;
  bool discarded = false;  // some report was dropped: finish() removes it
  bool reordered = false;  // some report was split: finish() puts them in line order
  size_t first_report = 0;  // the first report of this source
  // Cache of the last module seen: consecutive frames mostly share it.
  std::string last_module;
  uint32_t last_module_id = 0;
  bool have_module = false;

  Thread &thread(int pid, int tid) {
    const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32 | static_cast<uint32_t>(tid);
    if (key != last_key || last == nullptr) {
      last = &threads[key];
      last_key = key;
    }
    return *last;
  }

  void warn(const std::string &what) {
    if (log->warnings.size() < Log::kMaxWarnings)
      log->warnings.push_back(log->sources[source] + ":" + std::to_string(line_no) + ": " + what);
  }

  void mark_truncated(Report &r, const std::string &why) {
    if (!r.truncated) {
      r.truncated = true;
      r.truncation = why;
    }
  }

  bool is_zero_frame(uint32_t id) const {
    const Frame &f = log->frames[id];
    return f.pc == 0 && log->strings[f.module] == "<unknown>";
  }

  void close_entry(Thread &t) {
    if (t.report < 0 || !t.entry_open) return;
    Report &r = log->reports[static_cast<size_t>(t.report)];
    Entry &e = r.entries.back();
    // The zero frame that ends every captured stack says nothing.
    while (e.count > 0 && is_zero_frame(r.frames.back())) {
      r.frames.pop_back();
      --e.count;
    }
    t.entry_open = false;
  }

  void close_report(Thread &t) {
    if (t.report < 0) return;
    close_entry(t);
    Report &r = log->reports[static_cast<size_t>(t.report)];
    if (r.kind == Kind::kMemory && r.stated >= 0) {
      const uint64_t stated = static_cast<uint64_t>(r.stated) & 0xffffffffu;
      if ((t.sum & 0xffffffffu) != stated)
        mark_truncated(r, "its blocks sum to " + std::to_string(t.sum & 0xffffffffu) + " bytes, it states " +
                              std::to_string(stated));
    }
    if (r.headless) {
      r.entries.clear();
      r.frames.clear();
      ++log->stray_stacks;
      discarded = true;
      t.report = -1;
      return;
    }
    if (r.kind == Kind::kDescriptors) {
      if (!r.ended) split_dumps(static_cast<size_t>(t.report), t.fd_lines);
      // A switch-off states how many records were added since the last
      // report and are still listed; its dump lists every record, so never
      // fewer. (A count that wrapped prints negative and says nothing.)
      Report &d = log->reports[static_cast<size_t>(t.report)];
      if (d.stated > 0 && d.entries.size() < static_cast<uint64_t>(d.stated))
        mark_truncated(d, "it lists " + plural(d.entries.size(), "descriptor", "descriptors") + ", it states " +
                              std::to_string(d.stated));
    }
    t.report = -1;
  }

  // A descriptor dump prints every record, newest first, and a record
  // outlives the dump: a dump that follows another on the same thread with
  // nothing in between lists the same records again, after the ones made
  // since. So where an entry equal to the report's first one (descriptor
  // and stack) comes again, another dump has begun. Where exactly cannot
  // always be told (the descriptors opened in between come first in it);
  // the cut is put where the fewest records would have been made or removed
  // between the two, the earlier cut on a tie. Lines that end each dump
  // make this unnecessary.
  void split_dumps(size_t index, const std::vector<uint64_t> &lines) {
    const Report &whole = log->reports[index];
    const size_t n = whole.entries.size();
    if (n < 2 || lines.size() != n) return;
    std::unordered_map<std::string, int> ids;
    std::vector<int> id(n);
    for (size_t i = 0; i < n; ++i) {
      const Entry &e = whole.entries[i];
      std::string key(reinterpret_cast<const char *>(&e.id), sizeof e.id);
      key.append(reinterpret_cast<const char *>(whole.frames.data() + e.first), e.count * sizeof(uint32_t));
      id[i] = ids.try_emplace(std::move(key), static_cast<int>(ids.size())).first->second;
    }
    std::vector<size_t> cuts;
    std::vector<int> in_first(ids.size()), in_second(ids.size());
    for (size_t from = 0;;) {
      size_t k = from + 1;
      while (k < n && id[k] != id[from]) ++k;
      if (k >= n) break;
      size_t best = k, best_cost = SIZE_MAX;
      for (size_t j = from + 1; j <= k; ++j) {
        size_t m = j + 1;
        while (m < n && id[m] != id[j]) ++m;
        std::fill(in_first.begin(), in_first.end(), 0);
        std::fill(in_second.begin(), in_second.end(), 0);
        for (size_t i = from; i < j; ++i) in_first[static_cast<size_t>(id[i])] = 1;
        for (size_t i = j; i < m; ++i) in_second[static_cast<size_t>(id[i])] = 1;
        size_t cost = 0;
        for (size_t i = 0; i < in_first.size(); ++i) cost += in_first[i] != in_second[i];
        if (cost < best_cost) {
          best_cost = cost;
          best = j;
        }
      }
      cuts.push_back(best);
      from = best;
    }
    if (cuts.empty()) return;
    Report first = std::move(log->reports[index]);
    cuts.push_back(n);
    size_t begin = 0;
    for (size_t c = 0; c < cuts.size(); ++c) {
      Report piece;
      piece.kind = first.kind;
      piece.trigger = c == 0 ? first.trigger : Trigger::kCall;
      piece.pid = first.pid;
      piece.tid = first.tid;
      piece.source = first.source;
      piece.line = c == 0 ? first.line : lines[begin];
      piece.stated = c == 0 ? first.stated : -1;
      piece.truncated = first.truncated;
      piece.truncation = first.truncation;
      for (size_t i = begin; i < cuts[c]; ++i) {
        Entry e = first.entries[i];
        const uint32_t at = static_cast<uint32_t>(piece.frames.size());
        piece.frames.insert(piece.frames.end(), first.frames.begin() + e.first, first.frames.begin() + e.first + e.count);
        e.first = at;
        piece.entries.push_back(e);
      }
      if (c == 0)
        log->reports[index] = std::move(piece);
      else
        log->reports.push_back(std::move(piece));
      begin = cuts[c];
    }
    reordered = true;
  }

  Report &open_report(Thread &t, Kind kind, Trigger trigger, int pid, int tid) {
    close_report(t);
    Report r;
    r.kind = kind;
    r.trigger = trigger;
    r.pid = pid;
    r.tid = tid;
    r.source = source;
    r.line = line_no;
    log->reports.push_back(std::move(r));
    t.report = static_cast<int>(log->reports.size() - 1);
    t.entry_open = false;
    t.next_frame = 0;
    t.next_block = 1;
    t.sum = 0;
    t.hint = Trigger::kCall;
    t.hint_fd = false;
    t.fd_lines.clear();
    t.history = -1;
    return log->reports.back();
  }

  Report *current(Thread &t, Kind kind) {
    if (t.report < 0) return nullptr;
    Report &r = log->reports[static_cast<size_t>(t.report)];
    return r.kind == kind ? &r : nullptr;
  }

  void unreadable(Thread &t, const char *what) {
    ++log->unreadable;
    warn(what);
    if (t.report >= 0) mark_truncated(log->reports[static_cast<size_t>(t.report)], "a line of it cannot be read");
  }

  uint32_t module_id(std::string_view m) {
    if (have_module && m == last_module) return last_module_id;
    last_module.assign(m);
    last_module_id = log->strings.intern(m);
    have_module = true;
    return last_module_id;
  }

  // "#NN  pc XXXXXXXX  SYMBOL (MODULE) "
  bool frame_line(std::string_view text, int *index, uint32_t *frame) {
    Cursor c{text.data(), text.data() + text.size()};
    int64_t idx;
    uint64_t pc;
    if (!c.lit('#') || !c.number(&idx) || idx < 0 || idx > 9999 || !c.lit("  pc ") || !c.hex(&pc, 16) ||
        pc > 0xffffffffu || !c.lit("  "))
      return false;
    const char *sym = c.p;
    while (c.p < c.end && *c.p != ' ') ++c.p;
    std::string_view symbol(sym, static_cast<size_t>(c.p - sym));
    if (symbol.empty() || !c.lit(" (")) return false;
    std::string_view rest(c.p, static_cast<size_t>(c.end - c.p));
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    if (rest.empty() || rest.back() != ')') return false;
    rest.remove_suffix(1);
    const uint32_t mod = module_id(rest);
    const uint64_t key = static_cast<uint64_t>(mod) << 32 | pc;
    auto [it, added] = log->frame_index.try_emplace(key, static_cast<uint32_t>(log->frames.size()));
    if (added) {
      Frame f;
      f.module = mod;
      f.pc = static_cast<uint32_t>(pc);
      f.symbol = log->strings.intern(symbol);
      log->frames.push_back(f);
    }
    *index = static_cast<int>(idx);
    *frame = it->second;
    return true;
  }

  uint32_t frame_of(uint32_t module, uint32_t pc, uint32_t symbol) {
    const uint64_t key = static_cast<uint64_t>(module) << 32 | pc;
    auto [it, added] = log->frame_index.try_emplace(key, static_cast<uint32_t>(log->frames.size()));
    if (added) log->frames.push_back(Frame{module, symbol, pc});
    return it->second;
  }

  // "module I: STATE 0xSTART-0xEND build id ID: PATH".
  bool module_line(std::string_view text, ModuleRecord *m) {
    Cursor c{text.data(), text.data() + text.size()};
    int64_t index;
    if (!c.lit("module ") || !c.number(&index) || !c.lit(": ")) return false;
    const char *state = c.p;
    while (!c.at_end() && *c.p != ' ') ++c.p;
    m->state.assign(state, static_cast<size_t>(c.p - state));
    if (!c.lit(" 0x") || !c.hex(&m->start, 16) || !c.lit("-0x") || !c.hex(&m->end, 16) || !c.lit(" build id "))
      return false;
    const char *id = c.p;
    while (!c.at_end() && *c.p != ':') ++c.p;
    m->build_id.assign(id, static_cast<size_t>(c.p - id));
    if (m->build_id == "none") m->build_id.clear();
    if (!c.lit(": ") || c.at_end() || m->start >= m->end) return false;
    m->path = log->strings.intern(std::string_view(c.p, static_cast<size_t>(c.end - c.p)));
    return true;
  }

  // After a module was unloaded its frames print as their absolute address
  // (low 32 bits) with the module "<unknown>". The report's history gives
  // the executable segment each run-time module had: a frame whose address
  // falls in exactly one (module, offset) is named as it printed while the
  // module was loaded, so that the two stacks are one group.
  void rebase(Report &r) {
    if (r.modules.empty()) return;
    const uint32_t unknown = log->strings.intern("<unknown>");
    for (uint32_t &id : r.frames) {
      const Frame f = log->frames[id];
      if (f.pc == 0 || f.module != unknown) continue;
      bool found = false, ambiguous = false;
      uint32_t path = 0;
      uint64_t offset = 0;
      for (const uint32_t k : r.modules) {
        const ModuleRecord &m = log->modules[k];
        const uint64_t at = m.start + ((f.pc - static_cast<uint32_t>(m.start)) & 0xffffffffu);
        if (at >= m.end) continue;
        if (found && (m.path != path || at - m.start != offset)) ambiguous = true;
        found = true;
        path = m.path;
        offset = at - m.start;
      }
      if (!found || ambiguous || offset > 0xffffffffu) continue;
      id = frame_of(path, static_cast<uint32_t>(offset), f.symbol);
      ++r.rebased;
    }
  }

  static bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

  void record(const Message &m) {
    ++log->library;
    Thread &t = thread(m.pid, m.tid);
    std::string_view text = m.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const std::string_view fn = m.function;

    if (fn == "print_backtrace") {
      int index;
      uint32_t frame;
      if (!frame_line(text, &index, &frame)) return unreadable(t, "frame line cannot be read");
      Report *r = t.report >= 0 ? &log->reports[static_cast<size_t>(t.report)] : nullptr;
      if (r != nullptr && r->kind == Kind::kDescriptors && !r->headless &&
          (!t.entry_open || (index == 0 && r->entries.back().count > 0))) {
        // A dump whose "leaked fd" lines are logged has one before every
        // stack: a stack without one comes after the dump.
        close_report(t);
        r = nullptr;
      }
      if (r == nullptr) {
        // Frames without a heading: the host's own print_backtrace, or a
        // descriptor dump whose error-level lines are not logged; only the
        // line that ends a dump tells the two apart.
        r = &open_report(t, Kind::kDescriptors, Trigger::kCall, m.pid, m.tid);
        r->headless = true;
      }
      if (!t.entry_open || (index == 0 && r->entries.back().count > 0)) {
        if (r->kind == Kind::kMemory) {
          // A block's frames without its block line: the line was lost.
          mark_truncated(*r, "frames without their block line at line " + std::to_string(line_no));
          if (index == 0) close_entry(t);
          if (!t.entry_open) return;
        } else {
          close_entry(t);
          Entry e;
          e.first = static_cast<uint32_t>(r->frames.size());
          r->entries.push_back(e);
          t.fd_lines.push_back(line_no);
          t.entry_open = true;
          t.next_frame = 0;
        }
      }
      if (index != t.next_frame)
        mark_truncated(*r, "frame #" + std::to_string(index) + " follows #" + std::to_string(t.next_frame - 1) +
                               " at line " + std::to_string(line_no));
      t.next_frame = index + 1;
      r->frames.push_back(frame);
      ++r->entries.back().count;
      return;
    }

    if ((fn == "print_allocated_memory" || fn == "fdleak_dump_list") && starts(text, "module ")) {
      const Kind k = fn == "fdleak_dump_list" ? Kind::kDescriptors : Kind::kMemory;
      if (starts(text, "module history: ")) {
        // The first line of the module history ends the report.
        Report *r = t.report >= 0 ? &log->reports[static_cast<size_t>(t.report)] : nullptr;
        if (r == nullptr || r->kind != k) {
          // A dump of an empty list prints nothing else.
          if (k == Kind::kMemory) return unreadable(t, "module history without its report");
          r = &open_report(t, k, t.hint_fd ? t.hint : Trigger::kCall, m.pid, m.tid);
        }
        r->headless = false;  // frames without headings: a dump whose error lines are not logged
        r->ended = true;
        const int index = t.report;
        close_report(t);
        t.history = index;
        return;
      }
      ModuleRecord rec;
      if (!module_line(text, &rec)) return unreadable(t, "module history line cannot be read");
      log->modules.push_back(std::move(rec));
      if (t.history >= 0)
        log->reports[static_cast<size_t>(t.history)].modules.push_back(static_cast<uint32_t>(log->modules.size() - 1));
      return;
    }

    if (fn == "print_allocated_memory") {
      Cursor c{text.data(), text.data() + text.size()};
      int64_t a, size, remaining;
      uint64_t addr;
      if (!c.number(&a)) return unreadable(t, "report line cannot be read");
      if (c.lit(" bytes non freed memory.")) {
        const Trigger trig = t.hint_fd ? Trigger::kCall : t.hint;
        Report &r = open_report(t, Kind::kMemory, trig, m.pid, m.tid);
        r.stated = static_cast<int64_t>(static_cast<uint64_t>(a) & 0xffffffffu);
        return;
      }
      if (!c.lit(" ALLOCATED MEMORY AT ")) return unreadable(t, "block line cannot be read");
      c.lit("0x");
      if (!c.hex(&addr, 16) || !c.lit(' ') || !c.number(&size) || !c.lit(" bytes (") || !c.number(&remaining) ||
          !c.lit(" bytes REMAINING)"))
        return unreadable(t, "block line cannot be read");
      Report *r = current(t, Kind::kMemory);
      // Without its first line a report is still whole when its blocks
      // count from 1 and add up to the total they carry.
      if (r == nullptr) r = &open_report(t, Kind::kMemory, Trigger::kCall, m.pid, m.tid);
      close_entry(t);
      // The total that the block lines carry is taken under the lock; the
      // first line's is not, so the block lines' wins.
      r->stated = static_cast<int64_t>(static_cast<uint64_t>(remaining) & 0xffffffffu);
      if (a != t.next_block)
        mark_truncated(*r, "block " + std::to_string(a) + " follows block " + std::to_string(t.next_block - 1) +
                               " at line " + std::to_string(line_no));
      t.next_block = a + 1;
      Entry e;
      e.bytes = static_cast<uint64_t>(size) & 0xffffffffu;
      e.id = a;
      e.first = static_cast<uint32_t>(r->frames.size());
      r->entries.push_back(e);
      t.sum += e.bytes;
      t.entry_open = true;
      t.next_frame = 0;
      return;
    }

    if (fn == "fdleak_dump_list" && starts(text, "leaked fd ")) {
      Cursor c{text.data() + 10, text.data() + text.size()};
      int64_t fd;
      if (!c.number(&fd)) return unreadable(t, "leaked fd line cannot be read");
      // With exact records the line says what the record stands for:
      // ": open descriptor" or ": mapping at 0x..., N bytes".
      bool whole = c.at_end() || (c.lit(": open descriptor") && c.at_end());
      if (!whole && c.lit(": mapping at 0x")) {
        uint64_t addr;
        int64_t length;
        whole = c.hex(&addr, 16) && c.lit(", ") && c.number(&length) && c.lit(" bytes") && c.at_end();
      }
      if (!whole) return unreadable(t, "leaked fd line cannot be read");
      Report *r = current(t, Kind::kDescriptors);
      if (r == nullptr || r->headless)
        r = &open_report(t, Kind::kDescriptors, t.hint_fd ? t.hint : Trigger::kCall, m.pid, m.tid);
      close_entry(t);
      t.fd_lines.push_back(line_no);
      Entry e;
      e.id = fd;
      e.first = static_cast<uint32_t>(r->frames.size());
      r->entries.push_back(e);
      t.entry_open = true;
      t.next_frame = 0;
      return;
    }

    if (fn == "mct_degug_dump_fdleak_trace" && starts(text, "FATAL fdleak found in camera daemon ")) {
      Cursor c{text.data() + 36, text.data() + text.size()};
      int64_t count;
      if (!c.number(&count)) return unreadable(t, "switch-off line cannot be read");
      Report &r = open_report(t, Kind::kDescriptors, Trigger::kSwitchOff, m.pid, m.tid);
      r.stated = count;
      return;
    }

    // Anything else the thread logs ends the report it was printing; some
    // lines say what the next report will be. Where the layout carries no
    // thread id, the line may be another thread's: only a heading or the
    // module history ends the report then.
    if (m.tid != kNoId) close_report(t);
    if (fn == "finish" && starts(text, "memleak lib deinit.")) {
      t.hint = Trigger::kUnload;
      t.hint_fd = false;
    } else if (fn == "finish" && starts(text, "fdleak lib deinit.")) {
      t.hint = Trigger::kUnload;
      t.hint_fd = true;
    } else if (fn == "server_memleak_thread" && starts(text, "Print leaked memory.")) {
      t.hint = Trigger::kRequest;
      t.hint_fd = false;
    } else if (fn == "disable_memleak_trace") {
      // Part of a request: the hint stays.
    } else if (m.tid != kNoId) {
      // (Without a thread id the line may be another thread's.)
      t.hint = Trigger::kCall;
      t.hint_fd = false;
    }
  }

  void line(std::string_view s) {
    ++line_no;
    ++log->lines;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    if (s.empty()) {
      in_long = false;  // the blank line after a long layout's message
      return;
    }
    s = strip_color(s);
    Message m;
    int pid, tid;
    if (size_t n = file_prefix(s, &pid, &tid); n != 0) {
      // One or more log-file records.
      size_t start = 0;
      for (;;) {
        const size_t next = next_file_prefix(s, start + n);
        const std::string_view rec = s.substr(start, next == std::string_view::npos ? s.size() - start : next - start);
        ++log->records;
        ++log->layout_records[static_cast<size_t>(Layout::kLogFile)];
        Message msg;
        if (parse_message(rec.substr(n), &msg)) {
          msg.pid = pid;
          msg.tid = tid;
          record(msg);
        }
        if (next == std::string_view::npos) break;
        start = next;
        n = file_prefix(s.substr(start), &pid, &tid);
        if (n == 0) break;  // cannot happen: next_file_prefix matched it
      }
      return;
    }
    LogcatLine l;
    if (read_logcat(s, &l)) {
      in_long = l.long_header;
      if (l.long_header) {
        long_header = l;
        return;
      }
      take(l.layout, l.ours, l.message, l.pid, l.tid);
      return;
    }
    if (in_long) {
      // A line of the message under a long layout's header.
      take(Layout::kLong, long_header.ours, s, long_header.pid, long_header.tid);
      return;
    }
    // A line that is only a message: the raw layout, or none.
    if (parse_message(s, &m)) {
      take(Layout::kRaw, true, s, kNoId, kNoId);
      return;
    }
    // logcat's own separators ("--------- beginning of main") are no loss.
    if (s.substr(0, 9) == "---------") return;
    ++log->unreadable;
    if (log->unreadable <= 3) warn("line in no known layout, skipped");
  }

  // One logcat record; ours: its tag is the library's, or its layout has
  // no tag (the message's own form then tells).
  void take(Layout layout, bool ours, std::string_view message, int pid, int tid) {
    ++log->records;
    ++log->layout_records[static_cast<size_t>(layout)];
    Message m;
    if (!ours || !parse_message(message, &m)) return;
    m.pid = pid;
    m.tid = tid;
    record(m);
  }

  void finish() {
    for (auto &[key, t] : threads) close_report(t);
    for (size_t i = first_report; i < log->reports.size(); ++i) rebase(log->reports[i]);
    if (discarded) {
      auto &all = log->reports;
      all.erase(std::remove_if(all.begin() + static_cast<ptrdiff_t>(first_report), all.end(),
                               [](const Report &r) { return r.headless; }),
                all.end());
    }
    // Reports stand in the order their first lines came.
    if (reordered)
      std::stable_sort(log->reports.begin() + static_cast<ptrdiff_t>(first_report), log->reports.end(),
                       [](const Report &a, const Report &b) { return a.line < b.line; });
  }
};

Parser::Parser(Log *log, std::string source) : impl_(new Impl) {
  impl_->log = log;
  impl_->source = static_cast<uint32_t>(log->sources.size());
  impl_->first_report = log->reports.size();
  log->sources.push_back(std::move(source));
}

Parser::~Parser() { delete impl_; }
void Parser::line(std::string_view text) { impl_->line(text); }
void Parser::finish() { impl_->finish(); }
void Parser::long_line() {
  ++impl_->log->long_lines;
  impl_->warn("line longer than " + std::to_string(kMaxLine >> 20) + " MiB: the rest of it skipped");
}

void parse_text(Log *log, std::string_view text, const std::string &source) {
  Parser p(log, source);
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    p.line(text.substr(start, end - start));
    start = end + 1;
  }
  p.finish();
}

bool parse_file(Log *log, const std::string &path, std::string *error) {
  const bool from_stdin = path == "-";
  const int fd = from_stdin ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  Parser p(log, from_stdin ? "(standard input)" : path);
  constexpr size_t kChunk = 4 << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  // A line that spans two chunks. The library's lines are short (a message
  // is at most 1 KiB; a log-file line of messages run together a few), so
  // only the first kMaxLine bytes of a longer line are kept: memory stays
  // bounded whatever the input, a file without line feeds included.
  std::string carry;
  bool cut = false;  // the rest of the current line is being skipped
  bool ok = true;
  auto append = [&](std::string_view piece) {
    if (cut) return;
    const size_t room = kMaxLine - carry.size();
    carry.append(piece.substr(0, room));
    if (piece.size() > room) cut = true;
  };
  auto end_line = [&] {
    p.line(carry);
    if (cut) p.long_line();
    carry.clear();
    cut = false;
  };
  for (;;) {
    const ssize_t n = read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = "cannot read " + path + ": " + strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      const size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) {
        append(chunk.substr(start));
        break;
      }
      if (!carry.empty() || cut) {
        append(chunk.substr(start, nl - start));
        end_line();
      } else if (nl - start > kMaxLine) {
        carry.assign(chunk.substr(start, kMaxLine));
        cut = true;
        end_line();
      } else {
        p.line(chunk.substr(start, nl - start));
      }
      start = nl + 1;
    }
  }
  if (!carry.empty() || cut) end_line();
  p.finish();
  if (!from_stdin) close(fd);
  return ok;
}

}  // namespace leak_report
