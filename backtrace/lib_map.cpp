#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "backtrace/capture.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace ovra::backtrace {

namespace {
bool is_path_blank(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
}  // namespace

bool maps_line(const char *line, lib_map_t **head) {
  unsigned long start = 0, end = 0;
  int pos = 0;
  if (sscanf(line, "%lx-%lx %*4s %*x %*x:%*x %*d%n", &start, &end, &pos) < 2) return false;
  const char *path = line + pos;
  while (is_path_blank(*path)) ++path;
  size_t len = strlen(path);
  if (len > 0 && path[len - 1] == '\n') --len;

  auto *rec = static_cast<lib_map_t *>(ovra::sys::calloc(1, sizeof(lib_map_t)));
  if (rec == nullptr) return false;
  rec->path = static_cast<char *>(ovra::sys::calloc(len + 1, 1));
  if (rec->path != nullptr) memcpy(rec->path, path, len);
  rec->start = start;
  rec->end = end;
  rec->next = *head;
  *head = rec;
  return true;
}

lib_map_t *maps_read(FILE *f) {
  char line[1024];
  lib_map_t *head = nullptr;
  while (ovra::sys::fgets(line, sizeof line, f) != nullptr) maps_line(line, &head);
  return head;
}

}  // namespace ovra::backtrace

extern "C" lib_map_t *lib_map_create(int pid) {
  // Not cancelled between the open and the close: the stream and the
  // records read so far would be lost.
  ovra::platform::NoCancel no_cancel;
  char path[1024];
  snprintf(path, sizeof path, "/proc/%d/maps", pid);
  FILE *f = ovra::sys::fopen(path, "re");
  if (f == nullptr) return nullptr;
  lib_map_t *head = ovra::backtrace::maps_read(f);
  ovra::sys::fclose(f);
  return head;
}

extern "C" void lib_map_destroy(lib_map_t *map) {
  ovra::backtrace::forget_map(map);
  while (map != nullptr) {
    lib_map_t *next = map->next;
    ovra::sys::free(map->path);
    ovra::sys::free(map);
    map = next;
  }
}
