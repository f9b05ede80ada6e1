// logcat's layouts, as its documentation gives them ("L" the priority
// letter, TIME the time stamp, IDS the process's numbers):
//   threadtime  TIME [UID] PID TID L TAG: MESSAGE
//   time        TIME L/TAG(IDS): MESSAGE          IDS: [UID:]PID
//   brief       L/TAG(IDS): MESSAGE
//   process     L(IDS) MESSAGE  (TAG)
//   tag         L/TAG: MESSAGE
//   thread      L([UID:]PID:TID) MESSAGE
//   long        [ TIME [UID:]PID:TID L/TAG ]  on a line of its own, then the
//               message's lines and a blank line
// TIME is [YYYY-]MM-DD HH:MM:SS.FFF (or 6 or 9 fraction digits), or seconds
// since the epoch or since boot ("epoch", "monotonic"), each perhaps
// followed by a zone (" +0100"). A UID is a number or a name of up to five
// characters. TAG may be padded with blanks. "color" puts an escape
// sequence before the line and "\033[0m" after it.
#include "logcat.h"

#include <ctype.h>
#include <string.h>

#include "cursor.h"

namespace leak_report {
namespace {

constexpr std::string_view kTag = "ovra-camera";

bool priority(char c) { return c != '\0' && strchr("VDIWEFSA?", c) != nullptr; }

// "." and 3, 6 or 9 digits.
bool fraction(Cursor &c) {
  if (!c.lit('.')) return false;
  const char *start = c.p;
  while (!c.at_end() && digit(*c.p)) ++c.p;
  const size_t n = static_cast<size_t>(c.p - start);
  return n == 3 || n == 6 || n == 9;
}

// A time stamp and its zone, at c; false (c unchanged) when there is none.
bool timestamp(Cursor &c) {
  // The common case first, by position: "MM-DD HH:MM:SS.mmm ".
  const char *p = c.p;
  if (c.end - p > 18 && p[2] == '-' && p[5] == ' ' && p[8] == ':' && p[11] == ':' && p[14] == '.' && p[18] == ' ') {
    static constexpr uint8_t kDigits[] = {0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 17};
    bool all = true;
    for (const uint8_t i : kDigits) all &= digit(p[i]);
    // A zone would follow the blank; the line may also end right after it.
    const bool zone = c.end - p > 19 && (p[19] == '+' || p[19] == '-' || (p[19] >= 'A' && p[19] <= 'Z'));
    if (all && !zone) {
      c.p = p + 18;
      return true;
    }
  }
  Cursor d = c;
  d.spaces();
  const char *start = d.p;
  if (!(d.digits(4) && d.lit('-'))) d.p = start;
  const bool date = d.digits(2) && d.lit('-') && d.digits(2) && d.lit(' ') && d.digits(2) && d.lit(':') &&
                    d.digits(2) && d.lit(':') && d.digits(2) && fraction(d);
  if (!date) {
    d.p = start;
    const char *n = d.p;
    while (!d.at_end() && digit(*d.p)) ++d.p;
    if (d.p == n || !fraction(d)) return false;
  }
  if (!d.at_end() && *d.p != ' ') return false;
  // A zone: a signed offset, or the zone's letters.
  Cursor z = d;
  if (z.lit(' ') && (z.lit('+') || z.lit('-')) && z.digits(4)) {
    d = z;
  } else {
    z = d;
    if (z.lit(' ')) {
      const char *a = z.p;
      while (!z.at_end() && *z.p >= 'A' && *z.p <= 'Z') ++z.p;
      const size_t n = static_cast<size_t>(z.p - a);
      if (n >= 3 && n <= 5 && !z.at_end() && *z.p == ' ') d = z;
    }
  }
  c = d;
  return true;
}

// One field of IDS: blanks, then a number, or (a uid) a short name.
bool id_field(Cursor &c, int64_t *number, bool *named) {
  c.spaces();
  *named = false;
  // Process and thread ids have up to 10 digits.
  const char *start = c.p;
  int64_t v = 0;
  while (c.p < c.end && digit(*c.p) && c.p - start < 10) v = v * 10 + (*c.p++ - '0');
  if (c.p != start && (c.p == c.end || !digit(*c.p))) {
    *number = v;
    return true;
  }
  c.p = start;
  if (c.number(number)) return true;
  while (!c.at_end() && (isalnum(static_cast<unsigned char>(*c.p)) || *c.p == '_')) ++c.p;
  if (c.p == start || c.p - start > 8) return false;
  *named = true;
  return true;
}

// Up to three ':'-separated fields; *n gets how many. Only the first may
// be a name (a uid), and only when more follow.
bool ids(Cursor &c, int64_t v[3], int *n) {
  *n = 0;
  for (;;) {
    bool named = false;
    if (!id_field(c, &v[*n], &named)) return false;
    if (named && *n != 0) return false;
    ++*n;
    if (*n == 3 || !c.lit(':')) break;
  }
  return true;
}

void set_ids(LogcatLine *out, const int64_t v[3], int n, int pid_fields) {
  // pid_fields: how many fields name the process and thread (1: PID, 2:
  // PID:TID); one more before them is the uid.
  const int uid = n - pid_fields;
  out->pid = static_cast<int>(v[uid]);
  out->tid = pid_fields == 2 ? static_cast<int>(v[uid + 1]) : kNoId;
}

std::string_view trimmed(const char *from, const char *to) {
  std::string_view t(from, static_cast<size_t>(to - from));
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

std::string_view rest(const Cursor &c) { return std::string_view(c.p, static_cast<size_t>(c.end - c.p)); }

// "TAG: MESSAGE" (threadtime, tag).
bool tag_and_message(Cursor &c, LogcatLine *out) {
  const char *tag = c.p;
  while (c.p + 1 < c.end && !(c.p[0] == ':' && c.p[1] == ' ')) ++c.p;
  if (c.p + 1 >= c.end) {
    // "TAG:" with an empty message.
    if (c.p < c.end && *c.p == ':') {
      out->ours = false;
      out->message = {};
      return true;
    }
    return false;
  }
  out->ours = trimmed(tag, c.p) == kTag;
  c.p += 2;
  out->message = rest(c);
  return true;
}

// After TIME: "[UID] PID TID L TAG: MESSAGE".
bool threadtime(Cursor c, LogcatLine *out) {
  int64_t v[3];
  int n = 0;
  for (; n < 3; ++n) {
    c.spaces();
    // The priority letter stands alone, followed by a blank.
    if (n >= 2 && c.end - c.p >= 2 && priority(*c.p) && c.p[1] == ' ') break;
    bool named = false;
    if (!id_field(c, &v[n], &named) || (named && n != 0)) return false;
  }
  c.spaces();
  if (n < 2 || c.end - c.p < 2 || !priority(*c.p) || c.p[1] != ' ') return false;
  c.p += 2;
  if (!tag_and_message(c, out)) return false;
  out->layout = Layout::kThreadtime;
  out->pid = static_cast<int>(v[n - 2]);
  out->tid = static_cast<int>(v[n - 1]);
  return true;
}

// After "L/": "TAG(IDS): MESSAGE" (time, brief) or "TAG: MESSAGE" (tag).
bool slash(Cursor c, bool timed, LogcatLine *out) {
  const char *tag = c.p;
  const char *open = static_cast<const char *>(memchr(c.p, '(', static_cast<size_t>(c.end - c.p)));
  const char *colon = c.p;
  while (colon + 1 < c.end && !(colon[0] == ':' && colon[1] == ' ')) ++colon;
  if (open != nullptr && open < colon) {
    Cursor i{open + 1, c.end};
    int64_t v[3];
    int n = 0;
    if (ids(i, v, &n) && n <= 2 && i.lit("): ")) {
      out->layout = timed ? Layout::kTime : Layout::kBrief;
      out->ours = trimmed(tag, open) == kTag;
      set_ids(out, v, n, 1);
      out->message = rest(i);
      return true;
    }
  }
  if (timed || !tag_and_message(c, out)) return false;
  out->layout = Layout::kTag;
  return true;
}

// After "L(": "IDS) MESSAGE  (TAG)" (process) or "IDS) MESSAGE" (thread).
bool paren(Cursor c, LogcatLine *out) {
  int64_t v[3];
  int n = 0;
  if (!ids(c, v, &n) || !c.lit(')')) return false;
  if (!c.lit(' ') && !c.at_end()) return false;
  std::string_view msg = rest(c);
  const size_t suffix = msg.rfind("  (");
  if (n <= 2 && !msg.empty() && msg.back() == ')' && suffix != std::string_view::npos) {
    out->layout = Layout::kProcess;
    out->ours = msg.substr(suffix + 3, msg.size() - suffix - 4) == kTag;
    set_ids(out, v, n, 1);
    out->message = msg.substr(0, suffix);
    return true;
  }
  if (n < 2) return false;
  out->layout = Layout::kThread;
  out->ours = true;  // no tag to tell by: the message decides
  set_ids(out, v, n, 2);
  out->message = msg;
  return true;
}

// "[ TIME IDS L/TAG ]".
bool long_header(Cursor c, LogcatLine *out) {
  if (!c.lit("[ ") || !timestamp(c)) return false;
  int64_t v[3];
  int n = 0;
  if (!ids(c, v, &n) || n < 2 || !c.lit(' ')) return false;
  if (c.end - c.p < 2 || !priority(*c.p) || c.p[1] != '/') return false;
  c.p += 2;
  std::string_view tag = rest(c);
  if (tag.size() < 2 || tag.substr(tag.size() - 2) != " ]") return false;
  tag.remove_suffix(2);
  while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
  out->layout = Layout::kLong;
  out->long_header = true;
  out->ours = tag == kTag;
  set_ids(out, v, n, 2);
  out->message = {};
  return true;
}

}  // namespace

const char *layout_name(Layout l) {
  switch (l) {
    case Layout::kThreadtime: return "threadtime";
    case Layout::kTime: return "time";
    case Layout::kBrief: return "brief";
    case Layout::kProcess: return "process";
    case Layout::kTag: return "tag";
    case Layout::kThread: return "thread";
    case Layout::kLong: return "long";
    case Layout::kRaw: return "raw";
    case Layout::kLogFile: return "the library's log file";
  }
  return "?";
}

bool layout_has_pid(Layout l) { return l != Layout::kTag && l != Layout::kRaw; }

bool layout_has_tid(Layout l) {
  return l == Layout::kThreadtime || l == Layout::kThread || l == Layout::kLong || l == Layout::kLogFile;
}

std::string_view strip_color(std::string_view line) {
  if (line.size() < 2 || line[0] != '\033' || line[1] != '[') return line;
  const size_t m = line.find('m');
  if (m == std::string_view::npos) return line;
  line.remove_prefix(m + 1);
  constexpr std::string_view kReset = "\033[0m";
  if (line.size() >= kReset.size() && line.substr(line.size() - kReset.size()) == kReset)
    line.remove_suffix(kReset.size());
  return line;
}

// The plain threadtime line, "MM-DD HH:MM:SS.mmm  PID  TID L TAG: ", read by
// position: nearly every line of a capture is one.
bool plain_threadtime(std::string_view line, LogcatLine *out) {
  const char *p = line.data(), *end = p + line.size();
  if (line.size() < 26 || p[2] != '-' || p[5] != ' ' || p[8] != ':' || p[11] != ':' || p[14] != '.' || p[18] != ' ')
    return false;
  static constexpr uint8_t kDigits[] = {0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 17};
  for (const uint8_t i : kDigits)
    if (!digit(p[i])) return false;
  p += 18;
  int64_t id[2];
  for (int64_t &v : id) {
    while (p < end && *p == ' ') ++p;
    const char *start = p;
    v = 0;
    while (p < end && digit(*p) && p - start < 10) v = v * 10 + (*p++ - '0');
    if (p == start || p >= end || *p != ' ') return false;
  }
  // " L TAG: "
  if (end - p < 4 || !priority(p[1]) || p[2] != ' ') return false;
  p += 3;
  const char *tag = p;
  const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(end - p)));
  if (colon == nullptr || colon + 1 >= end || colon[1] != ' ') return false;
  out->layout = Layout::kThreadtime;
  out->pid = static_cast<int>(id[0]);
  out->tid = static_cast<int>(id[1]);
  out->long_header = false;
  out->ours = trimmed(tag, colon) == kTag;
  out->message = std::string_view(colon + 2, static_cast<size_t>(end - colon - 2));
  return true;
}

bool read_logcat(std::string_view line, LogcatLine *out) {
  if (plain_threadtime(line, out)) return true;
  *out = LogcatLine{};
  Cursor c{line.data(), line.data() + line.size()};
  if (!c.at_end() && *c.p == '[') return long_header(c, out);
  const bool timed = timestamp(c);
  if (timed) {
    c.spaces();
    if (threadtime(c, out)) return true;
  }
  if (c.end - c.p < 2 || !priority(*c.p)) return false;
  const char kind = c.p[1];
  c.p += 2;
  if (kind == '/') return slash(c, timed, out);
  if (kind == '(' && !timed) return paren(c, out);
  return false;
}

}  // namespace leak_report
