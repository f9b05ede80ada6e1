// What one maps line must give, worked out from the line's text without the
// parser's format string: start and end are the hexadecimal numbers before
// and after the first '-', and the path is a copy of the rest of the text
// after the columns, blanks passed over, less one final line feed.
#pragma once

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <ovracamera_dbg/cam_backtrace.h>

#include "tests/fuzz/fuzz_check.h"

namespace ovra::fuzz {

inline bool maps_blank(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// A hexadecimal number as the C library's formatted input reads one: the
// value strtoul gives, but a "0x" prefix with no digit after it is taken as
// the number 0, prefix included. *end is where the number stops (text
// itself when there is none).
inline unsigned long hex_number(const char *text, const char **end) {
  char *stop = nullptr;
  const unsigned long value = strtoul(text, &stop, 16);
  if (stop != text && (*stop == 'x' || *stop == 'X') && stop[-1] == '0') {
    const char *digits = text;
    while (isspace(static_cast<unsigned char>(*digits))) ++digits;
    if (*digits == '+' || *digits == '-') ++digits;
    if (digits == stop - 1) ++stop;
  }
  *end = stop;
  return value;
}

// Checks the record that maps_line made (rec) or did not make (null) for
// line, a C string.
inline void check_maps_record(const char *line, const lib_map_t *rec) {
  const char *after_start = nullptr;
  const unsigned long start = hex_number(line, &after_start);
  const bool has_start = after_start != line && *after_start == '-';
  const char *after_end = nullptr;
  const unsigned long end = has_start ? hex_number(after_start + 1, &after_end) : 0;
  const bool two_numbers = has_start && after_end != after_start + 1;

  FUZZ_CHECK((rec != nullptr) == two_numbers, "line [%s]: record %s", line, rec ? "made" : "not made");
  if (rec == nullptr) return;
  FUZZ_CHECK(rec->start == start && rec->end == end, "line [%s]: %lx-%lx", line,
             static_cast<unsigned long>(rec->start), static_cast<unsigned long>(rec->end));
  FUZZ_CHECK(rec->path != nullptr);

  // The path is a tail of the line: some blanks-free start inside it, the
  // rest of the text to the end, at most one line feed left out.
  const size_t line_len = strlen(line);
  const size_t path_len = strlen(rec->path);
  size_t tail = line_len;
  if (tail > 0 && line[tail - 1] == '\n' && path_len < tail) --tail;
  FUZZ_CHECK(path_len <= tail, "line [%s] path [%s]", line, rec->path);
  const size_t at = tail - path_len;
  FUZZ_CHECK(memcmp(line + at, rec->path, path_len) == 0, "line [%s] path [%s] is not its text", line, rec->path);
  FUZZ_CHECK(path_len == 0 || !maps_blank(rec->path[0]), "path [%s] starts with a blank", rec->path);
  // The path begins either past the address columns, or, when the later
  // columns do not parse, at the line's first character that is not a blank.
  size_t lead = 0;
  while (maps_blank(line[lead])) ++lead;
  FUZZ_CHECK(at == lead || at >= static_cast<size_t>(after_end - line), "line [%s] path [%s]", line, rec->path);
}

inline size_t list_length(const lib_map_t *head) {
  size_t n = 0;
  for (; head != nullptr; head = head->next) ++n;
  return n;
}

}  // namespace ovra::fuzz
