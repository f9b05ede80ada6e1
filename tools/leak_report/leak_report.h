// leak_report: reads the leak reports and descriptor dumps that the library
// writes to the Android log (or to its own log file) and turns them into
// groups of identical stacks, comparisons and flame graphs.
//
// The core never stops the program and allocates only through the standard
// containers, so tests and fuzzers call it on strings directly.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace leak_report {

// ---- what the log holds ------------------------------------------------------

// One printed frame line: "#NN  pc XXXXXXXX  SYMBOL (MODULE) ". Modules and
// symbols are interned in Log::strings; equal (module, pc) pairs share one
// frame, so a frame id stands for the frame everywhere in one Log.
struct Frame {
  uint32_t module = 0;  // string id of the module path as printed
  uint32_t symbol = 0;  // string id of the symbol column, "(null)" included
  uint32_t pc = 0;      // offset inside the mapping, as printed (low 32 bits)
};

enum class Kind : uint8_t { kMemory, kDescriptors };

// What made the library print the report.
enum class Trigger : uint8_t {
  kCall,       // print_allocated_memory / fdleak_dump_list called directly
  kRequest,    // the report thread, on a request
  kUnload,     // the library's unload hook
  kSwitchOff,  // mct_degug_dump_fdleak_trace
};

// The layouts a log line can be in: logcat's formats (each with any of
// the uid, year, zone, epoch, monotonic, usec, nsec, UTC, printable and
// color modifiers) and the library's own log file.
enum class Layout : uint8_t { kThreadtime, kTime, kBrief, kProcess, kTag, kThread, kLong, kRaw, kLogFile };
constexpr size_t kLayouts = 9;
const char *layout_name(Layout l);
bool layout_has_pid(Layout l);
bool layout_has_tid(Layout l);
// The pid or tid of a record whose layout does not carry it.
constexpr int kNoId = -1;

const char *kind_name(Kind k);
const char *trigger_name(Trigger t);

// A module loaded at run time, from the history a report prints after it:
// "module I: STATE 0xSTART-0xEND build id ID: PATH".
struct ModuleRecord {
  uint32_t path = 0;     // string id of its path
  uint64_t start = 0;    // its executable segment as mapped
  uint64_t end = 0;
  std::string build_id;  // empty when it has none
  std::string state;     // "loaded", "unloaded" or "seen" when the report was printed
};

// One outstanding block or descriptor.
struct Entry {
  uint64_t bytes = 0;  // memory: the block's size (the printed %d as unsigned 32 bits)
  int64_t id = -1;     // memory: block number; descriptors: fd, -1 when its line is missing
  uint32_t first = 0;  // first frame in Report::frames
  uint32_t count = 0;  // frames of this entry
};

struct Report {
  Kind kind = Kind::kMemory;
  Trigger trigger = Trigger::kCall;
  int pid = 0;
  int tid = 0;
  uint32_t source = 0;     // index into Log::sources
  uint64_t line = 0;       // line of its first line in that source
  int64_t stated = -1;     // memory: total bytes the report states; descriptors: the switch-off count; -1 none
  bool truncated = false;  // lines of it are missing
  std::string truncation;  // why it is taken as truncated
  std::vector<Entry> entries;
  std::vector<uint32_t> frames;  // frame ids, each entry's frames in a row, innermost first
  // Frames with no heading before them: kept only if a line of the dump
  // that ends them says they were one (else a stack the host printed).
  bool headless = false;
  bool ended = false;             // its last line says it is over (the module history's first)
  std::vector<uint32_t> modules;  // its module history, indexes into Log::modules
  uint32_t rebased = 0;           // frames of unloaded modules named from that history
};

struct Strings {
  std::vector<std::string> list;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index;
  uint32_t intern(std::string_view s);
  const std::string &operator[](uint32_t id) const { return list[id]; }
};

// Everything read from one or more inputs. Reports stand in input order.
struct Log {
  Strings strings;
  std::vector<Frame> frames;
  std::unordered_map<uint64_t, uint32_t> frame_index;  // (module << 32 | pc) -> frame id
  std::vector<std::string> sources;                    // input names, for messages
  std::vector<Report> reports;
  std::vector<ModuleRecord> modules;  // every module history line read
  uint64_t lines = 0;                 // physical lines read
  uint64_t records = 0;               // log records (a log-file line may hold several)
  uint64_t library = 0;               // records of the library (tag ovra-camera / "Camera" lines)
  uint64_t unreadable = 0;            // lines in no known layout, and report lines that do not parse
  uint64_t long_lines = 0;            // lines cut at kMaxLine bytes
  uint64_t layout_records[kLayouts] = {};  // records read in each layout
  uint64_t stray_stacks = 0;          // stacks printed outside any report (the host's own print_backtrace)
  std::vector<std::string> warnings;  // "source:line: what", the first kMaxWarnings
  static constexpr size_t kMaxWarnings = 20;
};

// The longest line read whole from a file; the rest of a longer one is
// skipped.
constexpr size_t kMaxLine = size_t{1} << 20;

// Reads a log, line by line. Feed it lines without their line feed (a
// trailing carriage return is ignored), then call finish().
class Parser {
 public:
  Parser(Log *log, std::string source);
  ~Parser();
  Parser(const Parser &) = delete;
  Parser &operator=(const Parser &) = delete;
  void line(std::string_view text);
  // The line just given was cut at kMaxLine bytes.
  void long_line();
  void finish();

 private:
  struct Impl;
  Impl *impl_;
};

// Parses a whole text (tests, fuzzers).
void parse_text(Log *log, std::string_view text, const std::string &source);
// Parses a file ("-": standard input) in pieces; false with *error set when
// it cannot be opened or read.
bool parse_file(Log *log, const std::string &path, std::string *error);

// ---- groups and comparisons --------------------------------------------------

struct Group {
  std::vector<uint32_t> frames;  // frame ids, innermost first (grouped by leaf: the first stack's)
  uint64_t count = 0;            // blocks or descriptors
  uint64_t bytes = 0;            // memory only
  std::vector<int64_t> ids;      // descriptors: the fds, in report order
  std::string key;               // grouped by leaf: the leaf function or line; else empty
};

// Entries with identical frames, memory by bytes, descriptors by count,
// largest first; ties in order of first appearance.
std::vector<Group> group(const Report &r);

struct Totals {
  uint64_t count = 0;
  uint64_t bytes = 0;
};
Totals totals(const std::vector<Group> &groups);

enum class Change : uint8_t { kNew, kVanished, kGrown, kShrunk, kUnchanged };
const char *change_name(Change c);

struct GroupChange {
  std::vector<uint32_t> frames;
  std::string key;  // grouped by leaf
  Change change = Change::kUnchanged;
  uint64_t count_before = 0, count_after = 0;
  uint64_t bytes_before = 0, bytes_after = 0;
  int64_t count_delta() const { return static_cast<int64_t>(count_after - count_before); }
  int64_t bytes_delta() const { return static_cast<int64_t>(bytes_after - bytes_before); }
};

// Per stack, before against after, ordered by growth (bytes for memory,
// count for descriptors), largest first; vanished groups last.
std::vector<GroupChange> compare(const Report &before, const Report &after);

// How the views group and filter a report's entries.
enum class GroupBy : uint8_t { kStack, kFunction, kLine };
enum class SortBy : uint8_t { kDefault, kBytes, kCount };
struct Shape {
  bool library_frames = false;  // keep the library's own frames at the top of a stack (its wrappers)
  GroupBy by = GroupBy::kStack;
  SortBy sort = SortBy::kDefault;  // default: memory by bytes, descriptors by count
  uint64_t min_bytes = 0, min_count = 0;
  size_t top = 0;  // groups shown, 0 all
  // Frame patterns (the LeakSanitizer habit: "leak:PATTERN", '*' any text,
  // '^' and '$' anchors): a group with a frame whose function, file or
  // module matches one is suppressed.
  std::vector<std::string> suppressions;
};

struct Shaped {
  std::vector<Group> groups;  // the groups shown, in order
  Totals all;                 // every entry of the report
  Totals suppressed;
  size_t suppressed_groups = 0;
  Totals hidden;  // below the minimums or past --top
  size_t hidden_groups = 0;
};

// Reads a suppressions file; false with *error set when it cannot.
bool read_suppressions(const std::string &path, std::vector<std::string> *out, std::string *error);
// Whether a LeakSanitizer-style pattern matches text.
bool pattern_matches(std::string_view pattern, std::string_view text);

// ---- symbols -----------------------------------------------------------------

// One source location; an inlined call gives several, innermost first.
struct SourceFrame {
  std::string function;  // demangled; empty when unknown
  std::string file;      // empty when unknown
  int line = 0;
};

// Where a module's symbols came from, for the output to say.
struct ModuleSymbols {
  std::string module;    // as printed
  std::string file;      // the file read; empty when none was found
  std::string build_id;  // of that file; empty when it has none
  bool checked = false;  // the file is the module as printed (its own path, or the build id matched)
  bool symbols = false;  // the file has a symbol table or DWARF
  std::string note;      // what the user should know, empty when all is well
};

// Per frame id: what the module's symbols and DWARF say; empty when the
// frame could not be symbolised (it is then shown as printed).
using Resolved = std::vector<std::vector<SourceFrame>>;

// The groups of a report as the views show them.
Shaped shape(const Log &log, const Report &r, const Resolved *resolved, const Shape &s);
// compare() of the shaped groups; top and the minimums apply to the changes.
std::vector<GroupChange> compare(const Log &log, const Report &before, const Report &after, const Resolved *resolved,
                                 const Shape &s);
// The label a group is keyed and drawn by when grouped by leaf.
std::string leaf_key(const Log &log, const Resolved *resolved, uint32_t frame, GroupBy by);

// The reports of one process and kind in log order, and how the largest
// groups moved across them.
struct Series {
  int pid = 0;
  Kind kind = Kind::kMemory;
  std::vector<size_t> reports;     // indexes into Log::reports
  std::vector<uint64_t> totals;    // bytes (descriptors: count) of each report
  struct Row {
    Group group;                   // the group in the last report it is in
    std::vector<uint64_t> values;  // its bytes (count) in each report, 0 where absent
    bool grows = false;            // larger in every report than in the one before
  };
  std::vector<Row> rows;           // growing in every report first, then by the last value
};
// The series of every process and kind with two reports or more among
// those given; rows: how many groups each keeps.
std::vector<Series> growth(const Log &log, const std::vector<size_t> &reports, const Resolved *resolved,
                           const Shape &s, size_t rows);

// ---- output ------------------------------------------------------------------

struct View {
  const Log *log = nullptr;
  const Resolved *resolved = nullptr;  // may be null
  const std::vector<ModuleSymbols> *symbols = nullptr;  // may be null
  std::vector<size_t> reports;         // indexes into log->reports
  Shape shape;
  std::vector<Series> growth;          // shown after the reports (text: --growth; the page: always)
};

struct ComparisonView {
  const Log *log = nullptr;
  const Resolved *resolved = nullptr;
  const std::vector<ModuleSymbols> *symbols = nullptr;
  size_t before = 0, after = 0;  // indexes into log->reports
  Shape shape;
};

// The name a flame graph or a folded line gives frame f: innermost first,
// one per inlined level.
std::vector<std::string> frame_labels(const Log &log, const Resolved *resolved, uint32_t f);

std::string format_text(const View &v);
std::string format_json(const View &v);
std::string format_folded(const View &v);
std::string format_html(const View &v);
// One line per report, by its number in the whole log.
std::string format_list(const Log &log, const std::vector<size_t> &reports);
std::string format_list(const Log &log);
std::string format_growth(const View &v);  // the text table of v.growth
// A printed symbol demangled, when it is a mangled name.
std::string demangled(const std::string &symbol);

std::string format_text(const ComparisonView &v);
std::string format_json(const ComparisonView &v);
std::string format_folded(const ComparisonView &v);  // growth only
std::string format_html(const ComparisonView &v);

std::string json_escape(std::string_view s);
// "1 block", "2 blocks".
std::string plural(uint64_t n, const char *one, const char *many);
// "report N: KIND, TRIGGER, pid P tid T (SOURCE:LINE)".
std::string report_title(const Log &log, size_t index);

}  // namespace leak_report
