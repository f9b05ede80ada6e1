// A whole maps file, read as lib_map_create reads it: one record for every
// line piece (at most 1023 characters each) that gives one, head first for
// the last such piece, each record what that piece alone gives.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "backtrace/capture.h"
#include "tests/fuzz/maps_check.h"

namespace {

// The pieces the file is read in, each as the C string the parser sees.
std::vector<std::string> pieces(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = 0;
    while (pos + len < text.size() && len < 1023) {
      if (text[pos + len++] == '\n') break;
    }
    std::string piece = text.substr(pos, len);
    out.push_back(piece.substr(0, piece.find('\0')));
    pos += len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;  // fmemopen needs a non-empty buffer
  const std::string text(reinterpret_cast<const char *>(data), size);
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
  FUZZ_CHECK(f != nullptr);
  lib_map_t *head = ovra::backtrace::maps_read(f);
  fclose(f);

  // Walk the pieces from the last: each that gives a record owns the next
  // record of the list.
  const std::vector<std::string> all = pieces(text);
  const lib_map_t *rec = head;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    lib_map_t *alone = nullptr;
    if (!ovra::backtrace::maps_line(it->c_str(), &alone)) {
      ovra::fuzz::check_maps_record(it->c_str(), nullptr);
      continue;
    }
    FUZZ_CHECK(rec != nullptr, "the list lacks the record of [%s]", it->c_str());
    ovra::fuzz::check_maps_record(it->c_str(), rec);
    FUZZ_CHECK(rec->start == alone->start && rec->end == alone->end && std::string(rec->path) == alone->path);
    lib_map_destroy(alone);
    rec = rec->next;
  }
  FUZZ_CHECK(rec == nullptr, "the list has records no line gave");
  lib_map_destroy(head);
  return 0;
}
