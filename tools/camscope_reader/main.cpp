// camscope_reader: decodes a camscope section file pulled from a device.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include <ovracamera_dbg/camscope.h>

#include "reader.h"

namespace {

// The record sizes, format names and exit codes given here are fixed in decode() and run(), so a
// change there has to be made in this text as well.
const char kUsage[] =
    "usage: camscope_reader [options] FILE\n"
    "\n"
    "Decodes a camscope section file (camscope_ovracamera.bin, camscope_hal.bin,\n"
    "camscope_jpeg.bin; FILE '-' reads standard input). The file is walked record\n"
    "by record by each record's size: 8 bytes base, 32 sw_base, 40 timing,\n"
    "72 in_out; a record of any other multiple of 8 is shown by id and size.\n"
    "\n"
    "options:\n"
    "  -f, --format FORMAT  records as 'table' (default), 'csv', or 'json': the\n"
    "                       Chrome trace-event format that Perfetto's UI and\n"
    "                       chrome://tracing open. in_out records become complete\n"
    "                       events (start in_timestamp, duration out - in), sw_base\n"
    "                       and timing records instant events; base and other\n"
    "                       records have no time stamp and are only counted.\n"
    "  -o, --output PATH    write the records to PATH instead of standard output\n"
    "  -s, --summary        print, per id and event, the record count and the\n"
    "                       min/median/p95/max duration of the in_out records (in\n"
    "                       microseconds; the median of an even count is the mean\n"
    "                       of the two middle values, p95 the nearest rank). The\n"
    "                       records are then written only when --output is given.\n"
    "  -l, --labels FIELD   name the 'id' or the 'event' of each record after the\n"
    "                       entry at that index of camscope_atrace_names\n"
    "  -h, --help           show this text\n"
    "\n"
    "exit status: 0 when the whole file decodes, 1 when a record is bad (size\n"
    "below 8, not a multiple of 8, or past the end of the file: what came before\n"
    "it is still printed, and the error names its byte offset and claimed size),\n"
    "2 for a usage error or a file that cannot be read.\n";

// Returns the exit status along with printing, so that run() can report and leave in one
// statement. fmt is used as a printf format and has to hold exactly one %s, which arg fills.
int usage_error(const char *fmt, const char *arg) {
  fprintf(stderr, "camscope_reader: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\nTry 'camscope_reader --help'.\n");
  return 2;
}

constexpr size_t kChunkBytes = 1 << 20;

// Parses the options, opens both files, walks the input and returns the exit status. Status 2 wins
// over 1, because read and write failures return before the walker's verdict is looked at.
int run(int argc, char **argv) {
  using namespace camscope_reader;
  enum class Format { kTable, kCsv, kJson } format = Format::kTable;
  const char *output = nullptr;
  bool summary = false;
  // With its defaults this yields no names. The formatters keep a reference to it, so it has to
  // outlive them.
  Labels labels;
  static const option kOptions[] = {
      {"format", required_argument, nullptr, 'f'}, {"output", required_argument, nullptr, 'o'},
      {"summary", no_argument, nullptr, 's'},      {"labels", required_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
  };
  // Silences getopt_long's own messages; an unknown option or a missing argument then reaches the
  // default case, which prints the error in this tool's form.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "f:o:sl:h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'f':
        if (strcmp(optarg, "table") == 0)
          format = Format::kTable;
        else if (strcmp(optarg, "csv") == 0)
          format = Format::kCsv;
        else if (strcmp(optarg, "json") == 0)
          format = Format::kJson;
        else
          return usage_error("unknown format '%s'", optarg);
        break;
      case 'o': output = optarg; break;
      case 's': summary = true; break;
      case 'l':
        if (strcmp(optarg, "id") == 0)
          labels.field = Labels::kId;
        else if (strcmp(optarg, "event") == 0)
          labels.field = Labels::kEvent;
        else
          return usage_error("--labels takes 'id' or 'event', not '%s'", optarg);
        labels.names = camscope_atrace_names;
        labels.count = CAMSCOPE_ATRACE_NAME_COUNT;
        break;
      case 'h': fputs(kUsage, stdout); return 0;
      default:
        return usage_error("bad option '%s'", optind - 1 < argc ? argv[optind - 1] : "?");
    }
  }
  if (optind + 1 != argc) return usage_error("%s", optind >= argc ? "no FILE given" : "only one FILE, please");
  const char *path = argv[optind];

  const bool from_stdin = strcmp(path, "-") == 0;
  // Opened before the output, so that an unreadable input returns before fopen(output, "w") can
  // empty an existing file.
  FILE *in = from_stdin ? stdin : fopen(path, "rb");
  if (in == nullptr) {
    fprintf(stderr, "camscope_reader: cannot open %s: %s\n", path, strerror(errno));
    return 2;
  }
  // False only for --summary without --output. With --summary, then, the records either go to PATH
  // or have no formatter at all, and do not mix with the summary text.
  const bool records_out = output != nullptr || !summary;
  FILE *out = records_out && output != nullptr ? fopen(output, "w") : stdout;
  if (out == nullptr) {
    fprintf(stderr, "camscope_reader: cannot write %s: %s\n", output, strerror(errno));
    return 2;
  }

  // One pass: each chunk read is walked at once and every record goes to
  // the formatters as it is decoded, so memory does not grow with the file.
  Output records_text(out);
  Output summary_text(stdout);
  std::unique_ptr<Formatter> formatter;
  if (records_out) {
    switch (format) {
      case Format::kTable: formatter = std::make_unique<TableFormatter>(records_text, labels); break;
      case Format::kCsv: formatter = std::make_unique<CsvFormatter>(records_text, labels); break;
      case Format::kJson: formatter = std::make_unique<JsonFormatter>(records_text, labels, path); break;
    }
  }
  std::unique_ptr<SummaryFormatter> summarizer;
  if (summary) summarizer = std::make_unique<SummaryFormatter>(summary_text, labels);
  // Hands each record to both consumers in the same pass. Either pointer may be null, but not
  // both, since the formatter is left out only when a summary was requested. Owns neither.
  class Both final : public RecordSink {
   public:
    Both(RecordSink *a, RecordSink *b) : a_(a), b_(b) {}
    void record(const Record &r) override {
      if (a_) a_->record(r);
      if (b_) b_->record(r);
    }

   private:
    RecordSink *a_, *b_;
  } sink(formatter.get(), summarizer.get());

  auto write_failed = [&] {
    fprintf(stderr, "camscope_reader: cannot write %s\n", output ? output : "standard output");
    return 2;
  };
  Walker walker;
  if (formatter) formatter->begin();
  {
    // Static, so the 1 MiB buffer takes no stack space.
    static uint8_t chunk[kChunkBytes];
    size_t n;
    // A failed write ends the loop before more input is read, and feed() ends it at a bad record.
    // A return of 0 from fread() means end of file or an error, which ferror() tells apart below.
    while (!records_text.failed() && (n = fread(chunk, 1, sizeof chunk, in)) > 0)
      if (!walker.feed(chunk, n, sink)) break;
    if (ferror(in)) {
      // flush() and fclose() can change errno, so it is saved for the message first.
      const int err = errno;
      records_text.flush(true);
      if (output != nullptr) fclose(out);
      fprintf(stderr, "camscope_reader: cannot read %s: %s\n", path, strerror(err));
      return 2;
    }
    if (!from_stdin) fclose(in);
  }
  // Turns a record that the input cut off into an error. If the loop ended on a failed write this
  // may set an error too, but write_failed() returns before it is reported.
  walker.finish();
  if (formatter) {
    formatter->end();
    const bool written = records_text.flush(true);
    // The close or flush stands first in the condition so that it happens even after a failed
    // write; it can also be the first place where a write error shows.
    if ((output ? fclose(out) : fflush(out)) != 0 || !written) return write_failed();
  }
  // Runs for a bad file too: the summary then covers the records before the bad one.
  if (summarizer) {
    summarizer->end();
    summary_text.flush(true);
    fflush(stdout);
  }
  if (!walker.ok()) {
    fprintf(stderr, "camscope_reader: %s: %s; %llu records decoded before it\n", path, walker.error().c_str(),
            static_cast<unsigned long long>(walker.records()));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    fflush(stdout);
    fprintf(stderr, "camscope_reader: out of memory\n");
    return 2;
  }
}
