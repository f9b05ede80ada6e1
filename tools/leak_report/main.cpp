// leak_report: groups, symbolises and compares the leak reports and
// descriptor dumps in a log.
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "leak_report.h"
#include "symbolize.h"
#include "tools/tool_cli.h"

namespace {

// Turns command-line options and one or two logs into a single rendered text. Options are checked
// first, then each input is parsed into one shared Log, whose reports are from then on referred to
// by index. The options narrow that Log to a list of chosen indices, their frames are optionally
// symbolised, and a View or ComparisonView over the same Log goes to the formatter for the
// requested format. The order matters: indices exist only after parsing, and the views hold
// pointers to the Log and the resolved frames, so both must outlive the formatting.
const char kTool[] = "leak_report";

const char kUsage[] =
    "usage: leak_report [options] FILE [FILE2]\n"
    "\n"
    "Reads the memory-leak reports and descriptor dumps of the library from an\n"
    "Android log (any logcat layout) or from the library's log file (FILE '-' reads\n"
    "standard input), per process and thread, and groups the entries of each report\n"
    "by identical stacks: memory by bytes, descriptors by count, largest first. It\n"
    "shows the last report of each process and kind unless told otherwise; reports\n"
    "are numbered in input order ('--list'). Frames are symbolised from the modules'\n"
    "symbol tables and DWARF: function (demangled), source file and line, inlined\n"
    "calls. The library's own wrapper frames at the top of a stack are left out.\n"
    "\n"
    "options:\n"
    "  -f, --format FORMAT  'text' (default), 'json', 'folded' (one line per group,\n"
    "                       frames outermost first joined by ';', then the bytes or\n"
    "                       the count: for flamegraph.pl, inferno, speedscope) or\n"
    "                       'html' (one self-contained page: flame graph top-down and\n"
    "                       bottom-up, search, group table, growth plot)\n"
    "  -o, --output PATH    write to PATH instead of standard output\n"
    "  -l, --list           list the reports found, one line each\n"
    "  -a, --all            every report, not only the last of each process and kind\n"
    "  -r, --report N       use report N of the list (give it twice with --compare;\n"
    "                       with two FILEs, N counts in each file)\n"
    "  -p, --pid PID        only reports of process PID\n"
    "  -k, --kind KIND      only 'memory' reports or 'descriptors' dumps\n"
    "  -c, --compare        compare two reports: the two --report given, or else the\n"
    "                       last report of FILE and of FILE2, or the last two of FILE;\n"
    "                       per stack the change in blocks and bytes, new and\n"
    "                       vanished groups, largest growth first\n"
    "  -g, --growth         text and JSON: the total and the largest groups of each\n"
    "                       process across all its reports (the page always shows\n"
    "                       it); groups that grow in every report come first\n"
    "  -t, --top N          show the N largest groups only (every format)\n"
    "      --min-bytes N    leave out groups of fewer bytes\n"
    "      --min-count N    leave out groups of fewer blocks or descriptors\n"
    "      --sort KEY       order groups by 'bytes' or 'count'\n"
    "      --group-by KEY   'stack' (default), 'function' (the leaf function) or\n"
    "                       'line' (the leaf call site)\n"
    "      --suppressions FILE\n"
    "                       leave out groups with a frame matching a line of FILE\n"
    "                       ('leak:PATTERN' or PATTERN; '*' any text, '^' and '$'\n"
    "                       anchor; matched against functions, files and modules)\n"
    "      --library-frames keep the library's own frames (its wrappers)\n"
    "  -s, --symbols DIR    look for unstripped copies of the modules in DIR first\n"
    "                       (DIR/.build-id/xx/rest.debug when the log names the build\n"
    "                       id, DIR/NAME, DIR/PATH); a copy whose build id differs\n"
    "                       from the module's is not used, one that cannot be checked\n"
    "                       is named in the output\n"
    "  -n, --no-symbols     show the frames as printed\n"
    "  -h, --help           show this text\n"
    "\n"
    "Lines in no known layout and report lines that cannot be read are counted and\n"
    "skipped. A report with missing lines (numbering gaps, blocks that do not add up\n"
    "to the stated total, fewer descriptors than a switch-off states) is marked\n"
    "truncated.\n"
    "\n"
    "exit status: 0 when the reports are shown, 1 when none matches or one shown is\n"
    "truncated (what was read is still shown), 2 for a usage error or a file that\n"
    "cannot be read.\n";

int run(int argc, char **argv) {
  using namespace leak_report;
  enum class Format { kText, kJson, kFolded, kHtml } format = Format::kText;
  const char *output = nullptr;
  bool list = false, compare_mode = false, symbols = true, all = false, show_growth = false;
  std::vector<long> picked;
  long pid = -1, top = 0;
  int kind = -1;
  std::vector<std::string> dirs;
  Shape shaping;
  enum { kMinBytes = 1000, kMinCount, kSort, kGroupBy, kSuppressions, kLibraryFrames };
  static const option kOptions[] = {
      {"format", required_argument, nullptr, 'f'},
      {"output", required_argument, nullptr, 'o'},
      {"list", no_argument, nullptr, 'l'},
      {"all", no_argument, nullptr, 'a'},
      {"report", required_argument, nullptr, 'r'},
      {"pid", required_argument, nullptr, 'p'},
      {"kind", required_argument, nullptr, 'k'},
      {"compare", no_argument, nullptr, 'c'},
      {"growth", no_argument, nullptr, 'g'},
      {"top", required_argument, nullptr, 't'},
      {"min-bytes", required_argument, nullptr, kMinBytes},
      {"min-count", required_argument, nullptr, kMinCount},
      {"sort", required_argument, nullptr, kSort},
      {"group-by", required_argument, nullptr, kGroupBy},
      {"suppressions", required_argument, nullptr, kSuppressions},
      {"library-frames", no_argument, nullptr, kLibraryFrames},
      {"symbols", required_argument, nullptr, 's'},
      {"no-symbols", no_argument, nullptr, 'n'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "f:o:lar:p:k:cgt:s:nh", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'a': all = true; break;
      case 'g': show_growth = true; break;
      case kMinBytes:
      case kMinCount: {
        long n;
        if (!ovra_tool::parse_number(optarg, 0, 1L << 62, &n))
          return ovra_tool::usage_error(kTool, "--%s takes a number, not '%s'",
                                        c == kMinBytes ? "min-bytes" : "min-count", optarg);
        (c == kMinBytes ? shaping.min_bytes : shaping.min_count) = static_cast<uint64_t>(n);
        break;
      }
      case kSort:
        if (strcmp(optarg, "bytes") == 0)
          shaping.sort = SortBy::kBytes;
        else if (strcmp(optarg, "count") == 0)
          shaping.sort = SortBy::kCount;
        else
          return ovra_tool::usage_error(kTool, "--sort takes 'bytes' or 'count', not '%s'", optarg);
        break;
      case kGroupBy:
        if (strcmp(optarg, "stack") == 0)
          shaping.by = GroupBy::kStack;
        else if (strcmp(optarg, "function") == 0)
          shaping.by = GroupBy::kFunction;
        else if (strcmp(optarg, "line") == 0)
          shaping.by = GroupBy::kLine;
        else
          return ovra_tool::usage_error(kTool, "--group-by takes 'stack', 'function' or 'line', not '%s'", optarg);
        break;
      case kSuppressions: {
        std::string error;
        if (!read_suppressions(optarg, &shaping.suppressions, &error)) {
          ovra_tool::error(kTool, "%s", error.c_str());
          return 2;
        }
        break;
      }
      case kLibraryFrames: shaping.library_frames = true; break;
      case 'f':
        if (strcmp(optarg, "text") == 0)
          format = Format::kText;
        else if (strcmp(optarg, "json") == 0)
          format = Format::kJson;
        else if (strcmp(optarg, "folded") == 0)
          format = Format::kFolded;
        else if (strcmp(optarg, "html") == 0)
          format = Format::kHtml;
        else
          return ovra_tool::usage_error(kTool, "unknown format '%s'", optarg);
        break;
      case 'o': output = optarg; break;
      case 'l': list = true; break;
      case 'r': {
        long n;
        if (!ovra_tool::parse_number(optarg, 1, 1L << 40, &n))
          return ovra_tool::usage_error(kTool, "--report takes a report number from 1, not '%s'", optarg);
        if (picked.size() == 2) return ovra_tool::usage_error(kTool, "%s", "--report given more than twice");
        picked.push_back(n);
        break;
      }
      case 'p':
        if (!ovra_tool::parse_number(optarg, 0, 0x7fffffff, &pid))
          return ovra_tool::usage_error(kTool, "--pid takes a process id, not '%s'", optarg);
        break;
      case 'k':
        if (strcmp(optarg, "memory") == 0)
          kind = static_cast<int>(Kind::kMemory);
        else if (strcmp(optarg, "descriptors") == 0)
          kind = static_cast<int>(Kind::kDescriptors);
        else
          return ovra_tool::usage_error(kTool, "--kind takes 'memory' or 'descriptors', not '%s'", optarg);
        break;
      case 'c': compare_mode = true; break;
      case 't':
        if (!ovra_tool::parse_number(optarg, 1, 1L << 40, &top))
          return ovra_tool::usage_error(kTool, "--top takes a count from 1, not '%s'", optarg);
        break;
      case 's': dirs.push_back(optarg); break;
      case 'n': symbols = false; break;
      case 'h': fputs(kUsage, stdout); return 0;
      default: return ovra_tool::usage_error(kTool, "bad option '%s'", optind - 1 < argc ? argv[optind - 1] : "?");
    }
  }
  const int files = argc - optind;
  if (files < 1) return ovra_tool::usage_error(kTool, "%s", "no FILE given");
  if (files > 2) return ovra_tool::usage_error(kTool, "%s", "at most two FILEs, please");
  if (files == 2 && !compare_mode) return ovra_tool::usage_error(kTool, "%s", "two FILEs are compared: add --compare");
  shaping.top = static_cast<size_t>(top);
  if (picked.size() == 2 && !compare_mode) return ovra_tool::usage_error(kTool, "%s", "--report twice needs --compare");

  Log log;
  std::vector<size_t> first_of_file;
  for (int i = optind; i < argc; ++i) {
    first_of_file.push_back(log.reports.size());
    std::string error;
    if (!parse_file(&log, argv[i], &error)) {
      ovra_tool::error(kTool, "%s", error.c_str());
      return 2;
    }
  }
  first_of_file.push_back(log.reports.size());
  for (const std::string &w : log.warnings) ovra_tool::error(kTool, "%s", w.c_str());
  if (log.unreadable > 0)
    ovra_tool::error(kTool, "%llu unreadable lines skipped", static_cast<unsigned long long>(log.unreadable));
  // What a layout does not carry cannot be told apart.
  for (size_t i = 0; i < kLayouts; ++i) {
    const Layout l = static_cast<Layout>(i);
    if (log.layout_records[i] == 0 || layout_has_tid(l)) continue;
    ovra_tool::error(kTool,
                     layout_has_pid(l)
                         ? "%llu records in logcat's '%s' layout carry no thread id: the lines of two threads of one "
                           "process printing reports at once cannot be told apart"
                         : "%llu records in logcat's '%s' layout carry no process id (shown as pid ?): the reports of "
                           "different processes cannot be told apart",
                     static_cast<unsigned long long>(log.layout_records[i]), layout_name(l));
  }
  if (log.records == 0 && log.lines > 0)
    ovra_tool::error(kTool, "%s",
                     "no line in a layout it reads: logcat's threadtime, time, brief, process, tag, thread, long and "
                     "raw formats (with any of the uid, year, zone, epoch, monotonic, usec, nsec, UTC, printable and "
                     "color modifiers) and the library's log file");
  if (log.stray_stacks > 0)
    ovra_tool::error(kTool, "%llu stacks printed outside a report (a host's own print_backtrace) skipped",
                     static_cast<unsigned long long>(log.stray_stacks));

  auto matches = [&](size_t i) {
    const Report &r = log.reports[i];
    return (pid < 0 || r.pid == pid) && (kind < 0 || static_cast<int>(r.kind) == kind);
  };
  if (list) {
    std::vector<size_t> listed;
    for (size_t i = 0; i < log.reports.size(); ++i)
      if (matches(i)) listed.push_back(i);
    if (!ovra_tool::write_output(kTool, output, format_list(log, listed))) return 2;
    // As for a view: 1 when nothing matches or a listed report is truncated.
    int status = listed.empty() ? 1 : 0;
    for (const size_t i : listed) status |= log.reports[i].truncated ? 1 : 0;
    return status;
  }
  // With two files, --report counts in each: the first in FILE, the second
  // in FILE2.
  for (size_t k = 0; k < picked.size(); ++k) {
    const size_t file = files == 2 ? k : 0;
    const size_t in_file = first_of_file[file + 1] - first_of_file[file];
    if (static_cast<size_t>(picked[k]) > in_file) {
      ovra_tool::error(kTool, "there is no report %ld%s: %zu found ('--list' shows them)", picked[k],
                       files == 2 ? (k == 0 ? " in FILE" : " in FILE2") : "", in_file);
      return 1;
    }
    picked[k] += static_cast<long>(first_of_file[file]);
  }

  std::vector<size_t> chosen;
  if (compare_mode) {
    if (picked.size() == 2) {
      chosen = {static_cast<size_t>(picked[0] - 1), static_cast<size_t>(picked[1] - 1)};
    } else {
      // The last matching report of each file, or the last two of one;
      // without --kind, of the kind of the last report.
      auto last_in = [&](size_t from, size_t to, size_t skip_after, int k) -> long {
        for (size_t i = to; i-- > from;)
          if (matches(i) && i < skip_after && (k < 0 || static_cast<int>(log.reports[i].kind) == k))
            return static_cast<long>(i);
        return -1;
      };
      long b = -1, a = -1;
      if (files == 2) {
        b = last_in(first_of_file[1], first_of_file[2], SIZE_MAX, kind);
        if (b >= 0) a = last_in(first_of_file[0], first_of_file[1], SIZE_MAX, static_cast<int>(log.reports[b].kind));
      } else {
        b = picked.size() == 1 ? picked[0] - 1 : last_in(0, log.reports.size(), SIZE_MAX, kind);
        if (b >= 0) {
          const Report &rb = log.reports[static_cast<size_t>(b)];
          for (size_t i = static_cast<size_t>(b); i-- > 0;)
            if (matches(i) && log.reports[i].kind == rb.kind && log.reports[i].pid == rb.pid) {
              a = static_cast<long>(i);
              break;
            }
        }
      }
      if (a < 0 || b < 0) {
        ovra_tool::error(kTool, "%s", "two reports to compare not found ('--list' shows them)");
        return 1;
      }
      chosen = {static_cast<size_t>(a), static_cast<size_t>(b)};
    }
    if (log.reports[chosen[0]].kind != log.reports[chosen[1]].kind) {
      ovra_tool::error(kTool, "report %zu is %s, report %zu is %s: they cannot be compared", chosen[0] + 1,
                       kind_name(log.reports[chosen[0]].kind), chosen[1] + 1, kind_name(log.reports[chosen[1]].kind));
      return 1;
    }
  } else if (picked.size() == 1) {
    chosen.push_back(static_cast<size_t>(picked[0] - 1));
  } else {
    // What a long log is read for: the last report of each process and
    // kind; --all for every one.
    for (size_t i = 0; i < log.reports.size(); ++i) {
      if (!matches(i)) continue;
      bool later = false;
      for (size_t j = i + 1; j < log.reports.size() && !all && !later; ++j)
        later = matches(j) && log.reports[j].pid == log.reports[i].pid && log.reports[j].kind == log.reports[i].kind;
      if (!later) chosen.push_back(i);
    }
  }
  if (chosen.empty()) {
    ovra_tool::error(kTool, "no leak report or descriptor dump %sfound",
                     pid >= 0 || kind >= 0 ? "matching the options " : "");
    return 1;
  }

  Resolved resolved;
  std::vector<ModuleSymbols> module_symbols;
  if (symbols) {
    if (symbolizer_available()) {
      Symbolizer symbolizer(dirs);
      // The module histories name the build of each run-time module.
      for (const ModuleRecord &m : log.modules) symbolizer.expect_build_id(log.strings[m.path], m.build_id);
      // The page and --growth name the groups of every report of a series.
      std::vector<size_t> wanted = chosen;
      if (!compare_mode && (show_growth || format == Format::kHtml))
        for (size_t i = 0; i < log.reports.size(); ++i)
          for (const size_t k : chosen)
            if (log.reports[i].pid == log.reports[k].pid && log.reports[i].kind == log.reports[k].kind) {
              wanted.push_back(i);
              break;
            }
      resolved = symbolize(log, wanted, &symbolizer);
      for (const std::string &p : symbolizer.problems()) ovra_tool::error(kTool, "%s", p.c_str());
      module_symbols = symbolizer.modules();
    } else if (!dirs.empty()) {
      ovra_tool::error(kTool, "%s", "built without the DWARF library: frames are shown as printed");
    }
  }
  const Resolved *res = symbols ? &resolved : nullptr;
  const std::vector<ModuleSymbols> *syms = symbols ? &module_symbols : nullptr;

  std::string text;
  if (compare_mode) {
    ComparisonView v;
    v.log = &log;
    v.resolved = res;
    v.symbols = syms;
    v.before = chosen[0];
    v.after = chosen[1];
    v.shape = shaping;
    switch (format) {
      case Format::kText: text = format_text(v); break;
      case Format::kJson: text = format_json(v); break;
      case Format::kFolded: text = format_folded(v); break;
      case Format::kHtml: text = format_html(v); break;
    }
  } else {
    View v;
    v.log = &log;
    v.resolved = res;
    v.symbols = syms;
    v.reports = chosen;
    v.shape = shaping;
    // The page always plots the series; text and JSON when asked.
    if (show_growth || format == Format::kHtml) {
      std::vector<size_t> series_of = chosen;
      v.growth = growth(log, series_of, res, shaping, top > 0 ? static_cast<size_t>(top) : 5);
    }
    switch (format) {
      case Format::kText: text = format_text(v); break;
      case Format::kJson: text = format_json(v); break;
      case Format::kFolded: text = format_folded(v); break;
      case Format::kHtml: text = format_html(v); break;
    }
  }
  if (!ovra_tool::write_output(kTool, output, text)) return 2;
  int status = 0;
  for (const size_t i : chosen)
    if (log.reports[i].truncated) {
      ovra_tool::error(kTool, "report %zu (%s:%llu) is truncated: %s", i + 1,
                       log.sources[log.reports[i].source].c_str(), static_cast<unsigned long long>(log.reports[i].line),
                       log.reports[i].truncation.c_str());
      status = 1;
    }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // What the tool keeps grows with the reports, not with the lines; a log
  // whose reports do not fit still ends with a message, not an abort.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    ovra_tool::error(kTool, "%s", "out of memory: the reports of this log do not fit (try --pid, --kind or --report)");
    return 2;
  }
}
