// camscope_reader: decodes a camscope section file pulled from a device.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <ovracamera_dbg/camscope.h>

#include "reader.h"

namespace {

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
    "                       microseconds, nearest rank). The records are then\n"
    "                       written only when --output is given.\n"
    "  -l, --labels FIELD   name the 'id' or the 'event' of each record after the\n"
    "                       entry at that index of camscope_atrace_names\n"
    "  -h, --help           show this text\n"
    "\n"
    "exit status: 0 when the whole file decodes, 1 when a record is bad (size\n"
    "below 8, not a multiple of 8, or past the end of the file: what came before\n"
    "it is still printed, and the error names its byte offset and claimed size),\n"
    "2 for a usage error or a file that cannot be read.\n";

bool read_all(FILE *f, std::vector<uint8_t> *out) {
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  return !ferror(f);
}

int usage_error(const char *fmt, const char *arg) {
  fprintf(stderr, "camscope_reader: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\nTry 'camscope_reader --help'.\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace camscope_reader;
  enum class Format { kTable, kCsv, kJson } format = Format::kTable;
  const char *output = nullptr;
  bool summary = false;
  Labels labels;
  static const option kOptions[] = {
      {"format", required_argument, nullptr, 'f'}, {"output", required_argument, nullptr, 'o'},
      {"summary", no_argument, nullptr, 's'},      {"labels", required_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
  };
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

  std::vector<uint8_t> bytes;
  {
    const bool from_stdin = strcmp(path, "-") == 0;
    FILE *in = from_stdin ? stdin : fopen(path, "rb");
    if (in == nullptr) {
      fprintf(stderr, "camscope_reader: cannot open %s: %s\n", path, strerror(errno));
      return 2;
    }
    const bool ok = read_all(in, &bytes);
    const int err = errno;
    if (!from_stdin) fclose(in);
    if (!ok) {
      fprintf(stderr, "camscope_reader: cannot read %s: %s\n", path, strerror(err));
      return 2;
    }
  }

  const ParseResult parsed = parse(bytes.data(), bytes.size());
  if (output != nullptr || !summary) {
    std::string text;
    switch (format) {
      case Format::kTable: text = format_table(parsed.records, labels); break;
      case Format::kCsv: text = format_csv(parsed.records, labels); break;
      case Format::kJson: text = format_json(parsed.records, labels, path); break;
    }
    FILE *out = output ? fopen(output, "w") : stdout;
    if (out == nullptr) {
      fprintf(stderr, "camscope_reader: cannot write %s: %s\n", output, strerror(errno));
      return 2;
    }
    const bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
    if ((output ? fclose(out) : fflush(out)) != 0 || !written) {
      fprintf(stderr, "camscope_reader: cannot write %s\n", output ? output : "standard output");
      return 2;
    }
  }
  if (summary) {
    const std::string text = format_summary(parsed.records, labels);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
  }
  if (!parsed.ok) {
    fprintf(stderr, "camscope_reader: %s: %s; %zu records decoded before it\n", path, parsed.error.c_str(),
            parsed.records.size());
    return 1;
  }
  return 0;
}
