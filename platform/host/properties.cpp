// Host emulation of the Android property service: an in-process table,
// loaded at first use from the file named by OVRACAMERA_PROPERTIES
// (key=value per line; blank lines and lines starting with '#' ignored).
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/host/fork_handlers.h"
#include "platform/host/properties.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace {

struct Property {
  char *key;
  char value[PROPERTY_VALUE_MAX];
};

constinit pthread_mutex_t table_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit Property *table = nullptr;
constinit size_t table_count = 0;
constinit size_t table_capacity = 0;
constinit bool table_loaded = false;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Trims [*begin, *end) in place of blanks at both ends.
void trim(const char **begin, const char **end) {
  while (*begin < *end && is_blank(**begin)) ++*begin;
  while (*end > *begin && is_blank((*end)[-1])) --*end;
}

Property *find_locked(const char *key, size_t key_len) {
  for (size_t i = 0; i < table_count; ++i) {
    if (strlen(table[i].key) == key_len && memcmp(table[i].key, key, key_len) == 0) return &table[i];
  }
  return nullptr;
}

// Stores key (key_len bytes) = value (value_len bytes, cut to 91).
void set_locked(const char *key, size_t key_len, const char *value, size_t value_len) {
  Property *p = find_locked(key, key_len);
  if (p == nullptr) {
    if (table_count == table_capacity) {
      const size_t capacity = table_capacity ? table_capacity * 2 : 32;
      auto *grown = static_cast<Property *>(ovra::sys::realloc(table, capacity * sizeof(Property)));
      if (grown == nullptr) return;
      table = grown;
      table_capacity = capacity;
    }
    char *copy = static_cast<char *>(ovra::sys::malloc(key_len + 1));
    if (copy == nullptr) return;
    memcpy(copy, key, key_len);
    copy[key_len] = '\0';
    p = &table[table_count++];
    p->key = copy;
  }
  if (value_len > PROPERTY_VALUE_MAX - 1) value_len = PROPERTY_VALUE_MAX - 1;
  memcpy(p->value, value, value_len);
  p->value[value_len] = '\0';
}

void parse_line_locked(const char *line, size_t len) {
  const char *begin = line;
  const char *end = line + len;
  trim(&begin, &end);
  if (begin == end || *begin == '#') return;
  const char *eq = static_cast<const char *>(memchr(begin, '=', static_cast<size_t>(end - begin)));
  if (eq == nullptr) return;
  const char *key_end = eq;
  const char *value_begin = eq + 1;
  trim(&begin, &key_end);
  trim(&value_begin, &end);
  if (begin == key_end) return;
  // A key with a NUL byte in it cannot be named by a C string; stored, it
  // would answer for the text before the NUL and break "last line wins".
  if (memchr(begin, '\0', static_cast<size_t>(key_end - begin)) != nullptr) return;
  set_locked(begin, static_cast<size_t>(key_end - begin), value_begin, static_cast<size_t>(end - value_begin));
}

void load_stream_locked(FILE *f) {
  // Lines of any length: a line is gathered in pieces until its newline.
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ovra::sys::getline(&line, &cap, f)) >= 0) parse_line_locked(line, static_cast<size_t>(n));
  ovra::sys::free(line);
}

void load_locked() {
  if (table_loaded) return;
  table_loaded = true;
  const char *path = getenv("OVRACAMERA_PROPERTIES");
  if (path == nullptr || path[0] == '\0') return;
  FILE *f = ovra::sys::fopen(path, "re");
  if (f == nullptr) return;
  load_stream_locked(f);
  ovra::sys::fclose(f);
}

void free_table_locked() {
  for (size_t i = 0; i < table_count; ++i) ovra::sys::free(table[i].key);
  ovra::sys::free(table);
  table = nullptr;
  table_count = 0;
  table_capacity = 0;
}

// A fork made while another thread reads or writes the table would leave
// the lock taken for ever in the child, and the table perhaps half grown:
// the lock is held across the fork.
void before_fork() { pthread_mutex_lock(&table_mutex); }
void after_fork() { pthread_mutex_unlock(&table_mutex); }

constinit ovra::platform::ForkHandlers table_fork_handlers{before_fork, after_fork, after_fork};

// Holds the table lock. The first use reads the property file under it (an
// open and reads, where a thread could be cancelled with the lock held),
// so the holder cannot be cancelled meanwhile.
class TableLock {
 public:
  TableLock() {
    ovra::platform::host::register_property_fork_handlers();
    pthread_mutex_lock(&table_mutex);
  }
  ~TableLock() { pthread_mutex_unlock(&table_mutex); }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;

 private:
  ovra::platform::NoCancel no_cancel_;  // made before the lock is taken, ended after it is given back
};

}  // namespace

namespace ovra::platform::host {

void register_property_fork_handlers() { register_fork_handlers_once<table_fork_handlers>(); }

void properties_load(FILE *f) {
  TableLock lock;
  free_table_locked();
  table_loaded = true;
  load_stream_locked(f);
}

void properties_reset() {
  TableLock lock;
  free_table_locked();
  table_loaded = true;
}

void properties_for_each(void (*fn)(const char *key, const char *value, void *ctx), void *ctx) {
  TableLock lock;
  for (size_t i = 0; i < table_count; ++i) fn(table[i].key, table[i].value, ctx);
}

}  // namespace ovra::platform::host

extern "C" int property_get(const char *key, char *value, const char *default_value) {
  TableLock lock;
  load_locked();
  const Property *p = key ? find_locked(key, strlen(key)) : nullptr;
  const char *src = (p != nullptr && p->value[0] != '\0') ? p->value : default_value;
  size_t len = 0;
  if (src != nullptr) {
    len = strnlen(src, PROPERTY_VALUE_MAX - 1);
    memcpy(value, src, len);
  }
  value[len] = '\0';
  return static_cast<int>(len);
}

extern "C" int property_set(const char *key, const char *value) {
  if (key == nullptr || key[0] == '\0') return -1;
  if (value == nullptr) value = "";
  TableLock lock;
  load_locked();
  set_locked(key, strlen(key), value, strlen(value));
  return 0;
}
