// One maps line: a record exactly when the two addresses parse, holding the
// line's numbers and a copy of its path text; the list is otherwise left as
// it was.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "backtrace/capture.h"
#include "tests/fuzz/maps_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // maps_line takes a C string: the text up to the first NUL.
  const std::string line(reinterpret_cast<const char *>(data), size);
  const char *text = line.c_str();

  // A record already in the list must stay untouched behind the new one.
  lib_map_t sentinel = {nullptr, nullptr, 0x1000, 0x2000};
  lib_map_t *head = &sentinel;
  const bool made = ovra::backtrace::maps_line(text, &head);
  FUZZ_CHECK(made == (head != &sentinel));
  FUZZ_CHECK(sentinel.next == nullptr && sentinel.start == 0x1000 && sentinel.end == 0x2000);
  if (made) {
    FUZZ_CHECK(head->next == &sentinel);
    ovra::fuzz::check_maps_record(text, head);
    head->next = nullptr;
    lib_map_destroy(head);
  } else {
    ovra::fuzz::check_maps_record(text, nullptr);
  }
  return 0;
}
