// Helpers of the camscope tests: section file names, walking a section file,
// opening the gate.
#pragma once

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <ovracamera_dbg/camscope.h>

namespace camscope_test {

inline const char *file_name(camscope_section_t s) {
  static const char *const names[] = {"camscope_ovracamera.bin", "camscope_hal.bin", "camscope_jpeg.bin"};
  return names[s];
}

inline uint32_t u32_at(const std::string &b, size_t off) {
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}
inline int64_t i64_at(const std::string &b, size_t off) {
  int64_t v;
  memcpy(&v, b.data() + off, 8);
  return v;
}

// The records of a section file, split by their size fields. An empty result
// with ok false means the file does not walk to its end.
struct Walk {
  bool ok = true;
  std::vector<std::string> records;
};
inline Walk walk(const std::string &bytes) {
  Walk w;
  size_t off = 0;
  while (off < bytes.size()) {
    if (bytes.size() - off < 8) return {false, {}};
    const uint32_t size = u32_at(bytes, off + 4);
    if (size < 8 || size % 8 != 0 || size > bytes.size() - off) return {false, {}};
    w.records.push_back(bytes.substr(off, size));
    off += size;
  }
  return w;
}

inline long file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

inline void open_gate(uint32_t frame_count = 1, uint32_t flags = 0xFFFFFFFFu) {
  __atomic_store_n(&kpi_camscope_frame_count, frame_count, __ATOMIC_RELAXED);
  __atomic_store_n(&kpi_camscope_flags, flags, __ATOMIC_RELAXED);
}
inline void close_gate() { open_gate(0, 0); }

}  // namespace camscope_test
