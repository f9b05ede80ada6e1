// A plugin the preload host loads with dlopen: the other module of every
// release across modules, in both directions.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" {
void *plugin_malloc(size_t n) { return malloc(n); }
void plugin_free(void *p) { free(p); }
char *plugin_new_array(size_t n) { return new char[n]; }
void plugin_delete_array(char *p) { delete[] p; }
void *plugin_new_object() { return new long[40]; }
void plugin_delete_object(void *p) { delete[] static_cast<long *>(p); }
char *plugin_strdup(const char *s) { return strdup(s); }
void *plugin_realloc(void *p, size_t n) { return realloc(p, n); }
char *plugin_getline(FILE *f) {
  char *line = nullptr;
  size_t cap = 0;
  if (getline(&line, &cap, f) < 0) {
    free(line);
    return nullptr;
  }
  return line;
}
int plugin_close(int fd) { return close(fd); }
int plugin_fclose(FILE *f) { return fclose(f); }
int plugin_closedir(DIR *d) { return closedir(d); }
}
