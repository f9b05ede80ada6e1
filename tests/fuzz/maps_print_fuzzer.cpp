// print_backtrace over a module map read from any maps file: every frame
// line names the first record of the list, in list order, whose range holds
// the address (offset from its start, its path), or the module dladdr
// names when none does; the same again when the map is printed a second
// time. The map's ranges are moved onto this program's code first, so that
// dladdr resolves the frames and the map decides what is printed.
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "backtrace/capture.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/log_capture.h"
#include "tests/support/frame_line.h"

namespace {

// The plain line with its newline, cut as a message is (1023 characters).
std::string expected_line(const lib_map_t *map, int i, uint64_t addr) {
  return (ovra::test::plain_frame_line(map, i, addr) + "\n").substr(0, 1023);
}

void check_print(lib_map_t *map, uint64_t *frames, int count) {
  print_backtrace(map, frames, count);
  const std::vector<std::string> got = ovra::fuzz::take_messages();
  FUZZ_CHECK(got.size() == static_cast<size_t>(count), "%zu lines for %d frames", got.size(), count);
  for (int i = 0; i < count; ++i) {
    const std::string want = expected_line(map, i, frames[i]);
    FUZZ_CHECK(got[static_cast<size_t>(i)] == want, "frame %d at %#llx:\n  printed  %s  expected %s", i,
               static_cast<unsigned long long>(frames[i]), got[static_cast<size_t>(i)].c_str(), want.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
  FUZZ_CHECK(f != nullptr);
  lib_map_t *map = ovra::backtrace::maps_read(f);
  fclose(f);

  // Move the ranges so that the head record starts at this function.
  const uint64_t anchor = reinterpret_cast<uint64_t>(&LLVMFuzzerTestOneInput);
  const uint64_t delta = map != nullptr ? anchor - map->start : 0;
  for (lib_map_t *m = map; m != nullptr; m = m->next) {
    m->start += delta;
    m->end += delta;
  }

  // Frames: around this function (the last bytes of the input pick the
  // offsets), and the bounds of the first records.
  std::vector<uint64_t> frames;
  for (size_t i = 0; i < 6 && i < size; ++i) frames.push_back(anchor + data[size - 1 - i] * 3u);
  int n = 0;
  for (const lib_map_t *m = map; m != nullptr && n < 6; m = m->next, ++n) {
    frames.push_back(m->start);
    frames.push_back(m->end - 1);
    frames.push_back(m->end);
  }
  check_print(map, frames.data(), static_cast<int>(frames.size()));
  check_print(map, frames.data(), static_cast<int>(frames.size()));  // through the kept index
  check_print(nullptr, frames.data(), static_cast<int>(frames.size()));
  lib_map_destroy(map);
  return 0;
}
