// A program that knows nothing of the library, run by the preload tests
// with the preload. It makes and releases blocks and descriptors of every
// family, in itself and in a plugin, leaves some on purpose and says which:
//
//   LEAK <function> <pointer> <size>   a block it leaves outstanding
//   OPEN <fd>                          a descriptor open at its end
//
// The first argument names the scenario; the functions that allocate are
// exported, so that the report names them as frame #00.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <set>
#include <string>

namespace {

// Made before any library's initialiser runs, so before the tracker is
// ready: the host reallocates and frees it later, in the plugin.
void *g_early = nullptr;
void make_early(int, char **, char **) { g_early = malloc(700); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const g_preinit)(int, char **, char **) = make_early;

void *plugin_handle() {
  static void *h = [] {
    void *handle = dlopen(PRELOAD_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      fprintf(stderr, "dlopen: %s\n", dlerror());
      exit(3);
    }
    return handle;
  }();
  return h;
}

template <class F>
F plugin(const char *name) {
  return reinterpret_cast<F>(dlsym(plugin_handle(), name));
}

void leak(const char *fn, const void *p, size_t size) { printf("LEAK %s %p %zu\n", fn, p, size); }

struct alignas(64) Aligned {
  char bytes[128];
};

}  // namespace

// Each of these makes one block that stays outstanding; noinline and
// exported, so that frame #00 of its block lies in it.
extern "C" {
[[gnu::noinline]] void leak_with_malloc() { leak("leak_with_malloc", malloc(100), 100); }
[[gnu::noinline]] void leak_with_calloc() { leak("leak_with_calloc", calloc(3, 40), 120); }
[[gnu::noinline]] void leak_with_realloc() {
  void *p = malloc(64);
  leak("leak_with_realloc", realloc(p, 2000), 2000);
}
[[gnu::noinline]] void leak_with_new_array() { leak("leak_with_new_array", new char[300], 300); }
[[gnu::noinline]] void leak_with_new_aligned() { leak("leak_with_new_aligned", new Aligned, sizeof(Aligned)); }
[[gnu::noinline]] void leak_with_posix_memalign() {
  void *p = nullptr;
  if (posix_memalign(&p, 4096, 512) != 0) exit(4);
  leak("leak_with_posix_memalign", p, 512);
}
[[gnu::noinline]] void leak_with_aligned_alloc() { leak("leak_with_aligned_alloc", aligned_alloc(256, 768), 768); }
[[gnu::noinline]] void leak_with_memalign() { leak("leak_with_memalign", memalign(128, 200), 200); }
[[gnu::noinline]] void leak_with_valloc() { leak("leak_with_valloc", valloc(333), 333); }
[[gnu::noinline]] void leak_with_strdup() { leak("leak_with_strdup", strdup("a string of the host"), 21); }
[[gnu::noinline]] void leak_with_strndup() { leak("leak_with_strndup", strndup("0123456789abcdef", 10), 11); }
[[gnu::noinline]] void leak_with_reallocarray() { leak("leak_with_reallocarray", reallocarray(nullptr, 7, 9), 63); }
[[gnu::noinline]] void leak_with_getline(FILE *f) {
  char *line = nullptr;
  size_t cap = 0;
  const ssize_t n = getline(&line, &cap, f);
  if (n < 0) exit(5);
  leak("leak_with_getline", line, static_cast<size_t>(n) + 1);
}
}

namespace {

// Blocks made on one side and released on the other, by every family.
void release_across_modules() {
  void *p = plugin<void *(*)(size_t)>("plugin_malloc")(500);
  free(p);
  plugin<void (*)(void *)>("plugin_free")(malloc(600));
  char *a = plugin<char *(*)(size_t)>("plugin_new_array")(400);
  delete[] a;
  plugin<void (*)(char *)>("plugin_delete_array")(new char[450]);
  plugin<void (*)(void *)>("plugin_delete_object")(new long[40]);
  delete[] static_cast<long *>(plugin<void *(*)()>("plugin_new_object")());
  plugin<void (*)(void *)>("plugin_free")(strdup("freed in the plugin"));
  free(plugin<char *(*)(const char *)>("plugin_strdup")("freed in the host"));
  // The block made before the tracker was ready, grown in the plugin and
  // freed in the host.
  g_early = plugin<void *(*)(void *, size_t)>("plugin_realloc")(g_early, 5000);
  if (g_early == nullptr) exit(6);
  free(g_early);
}

FILE *text_stream() {
  char path[] = "/tmp/ovra_preload_host_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) exit(7);
  unlink(path);
  const char text[] = "the first line of the file\nthe second line, longer than the first one\n";
  if (write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1)) exit(7);
  lseek(fd, 0, SEEK_SET);
  FILE *f = fdopen(fd, "r");
  if (f == nullptr) exit(7);
  return f;
}

int memory() {
  leak_with_malloc();
  leak_with_calloc();
  leak_with_realloc();
  leak_with_new_array();
  leak_with_new_aligned();
  leak_with_posix_memalign();
  leak_with_aligned_alloc();
  leak_with_memalign();
  leak_with_valloc();
  leak_with_strdup();
  leak_with_strndup();
  leak_with_reallocarray();
  FILE *f = text_stream();
  leak_with_getline(f);
  // A getline buffer made in the plugin, freed here.
  free(plugin<char *(*)(FILE *)>("plugin_getline")(f));
  fclose(f);
  release_across_modules();
  printf("DONE\n");
  fflush(stdout);
  return 0;
}

// The descriptors open now, read with raw system calls (which make no
// record), but for the library's log file.
std::set<int> open_descriptors() {
  std::set<int> fds;
  const char *log = getenv("OVRACAMERA_LOGCAT");
  const long dir = syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char buf[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto *d = reinterpret_cast<const struct dirent64 *>(buf + at);
      at += d->d_reclen;
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      const int fd = atoi(d->d_name);
      if (fd == dir) continue;
      char link[64], target[4096] = {};
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      if (readlink(link, target, sizeof target - 1) > 0 && log != nullptr && strcmp(target, log) == 0) continue;
      fds.insert(fd);
    }
  }
  syscall(SYS_close, dir);
  return fds;
}

int descriptors() {
  // What the program was started with is not its own.
  const std::set<int> inherited = open_descriptors();
  const int kept_open = open("/dev/null", O_RDONLY);
  int p[2];
  if (pipe(p) != 0) return 8;
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  const int ev = eventfd(0, 0);
  const int copy = dup(kept_open);
  FILE *stream = fopen("/dev/null", "r");
  DIR *dir = opendir("/");
  FILE *closed_stream = fopen("/dev/zero", "r");
  DIR *closed_dir = opendir("/tmp");
  const int closed = open("/dev/zero", O_RDONLY);
  if (kept_open < 0 || sock < 0 || ev < 0 || copy < 0 || !stream || !dir || !closed_stream || !closed_dir || closed < 0)
    return 9;
  // Closed in the plugin, and here.
  plugin<int (*)(FILE *)>("plugin_fclose")(closed_stream);
  plugin<int (*)(DIR *)>("plugin_closedir")(closed_dir);
  plugin<int (*)(int)>("plugin_close")(closed);
  close(p[0]);
  // A vfork child's descriptor calls change none of the parent's records.
  const pid_t child = vfork();
  if (child == 0) {
    close(kept_open);
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || status != 0) return 13;
  for (int fd : open_descriptors())
    if (inherited.count(fd) == 0) printf("OPEN %d\n", fd);
  printf("DONE\n");
  fflush(stdout);
  return 0;
}

// Asks for a report with the report signal, and waits until its first line
// is in the log (the report thread writes it), or gives up.
int signal_report() {
  leak_with_malloc();
  const char *log = getenv("OVRACAMERA_LOGCAT");
  const int signo = atoi(getenv("PRELOAD_HOST_SIGNAL"));
  raise(signo);
  const std::string mine = " " + std::to_string(getpid()) + " ";
  for (int i = 0; i < 2000; ++i) {
    FILE *f = fopen(log, "r");
    char line[1024];
    bool seen = false;
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
      seen |= strstr(line, mine.c_str()) != nullptr && strstr(line, "non freed memory") != nullptr;
    if (f != nullptr) fclose(f);
    if (seen) {
      printf("DONE\n");
      return 0;
    }
    usleep(10000);
  }
  return 10;
}

// Runs this program again as "child" through exec, from a forked child.
int exec_child() {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", "preload_host", "child", static_cast<char *>(nullptr));
    _exit(11);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 12;
  printf("CHILD %d\n", pid);
  return 0;
}

}  // namespace

// Addresses taken of the allocator's functions, in the code: in a program
// built without position independence, the addresses of the program's own
// stubs.
void *(*volatile g_malloc_address)(size_t);
void (*volatile g_free_address)(void *);

int main(int argc, char **argv) {
  g_malloc_address = &malloc;
  g_free_address = &free;
  g_free_address(g_malloc_address(1));
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "memory") return memory();
  if (scenario == "descriptors") return descriptors();
  if (scenario == "signal") return signal_report();
  if (scenario == "exec") return exec_child();
  if (scenario == "child") {
    leak_with_strdup();
    return 0;
  }
  // Ends with status N, or by signal N, after a line on each output.
  if ((scenario == "exit" || scenario == "raise") && argc > 2) {
    leak_with_malloc();
    fprintf(stderr, "to standard error\n");
    fflush(nullptr);
    if (scenario == "raise") {
      signal(atoi(argv[2]), SIG_DFL);
      raise(atoi(argv[2]));
    }
    return atoi(argv[2]);
  }
  fprintf(stderr, "usage: preload_host memory|descriptors|signal|exec|exit N|raise N\n");
  return 2;
}
