// A C++ host linked as a camera process is, built in the ways its
// operator new and delete meet the library's (tests/memleak/CMakeLists.txt):
// with the C++ runtime linked in statically or not, wrapped for the base
// memory set or the full one, with an operator new of its own, or with
// counting replacements of some forms of new and delete. It runs one
// scenario, named by its argument, prints what it saw and exits 0 when
// everything went as the C++ rules say:
//   release  blocks made and released inside the C++ runtime and in the
//            host, then two blocks kept for the exit report ("kept" line)
//   counts   every form of operator delete on a block of the matching new:
//            which of the host's replacements each reaches (counting host)
//   handler  failing requests of every form of operator new, under each
//            kind of new-handler
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <ovracamera_dbg/cam_memleak.h>

#include "tests/memleak/cxx_host.h"

extern "C" {
// Reachable from here, so that a leak checker does not count them.
void *volatile cxx_host_kept[2];
}

namespace {

int wrong = 0;

void check(bool ok, const std::string &what) {
  printf("%s: %s\n", what.c_str(), ok ? "ok" : "WRONG");
  if (!ok) ++wrong;
}

int release() {
  enable_memleak_trace();
  {
    // Made and grown inside the C++ runtime, released there too.
    std::string s;
    s.reserve(5000);
    s.reserve(10000);
    // Made by the host, deleted through its virtual destructor inside the
    // runtime.
    std::unique_ptr<std::ostream> stream(new std::ostringstream);
    *stream << std::string(300, 's');
    std::vector<int> v;
    for (int i = 0; i < 1000; ++i) v.push_back(i);
    char *array = new char[200];
    delete[] array;
    auto *object = new std::array<char, 200>;  // the sized delete
    delete object;
    void *aligned = ::operator new(200, std::align_val_t{64});
    ::operator delete(aligned, std::align_val_t{64});
    // Through its address: in a host built without position independence
    // the name is then bound to an address in the host itself.
    void (*const volatile deleter)(void *) noexcept = &::operator delete;
    deleter(::operator new(200));
  }
  cxx_host_kept[0] = malloc(200);
  cxx_host_kept[1] = new char[300];
  printf("kept %p %p\n", cxx_host_kept[0], cxx_host_kept[1]);
  return 0;
}

// Which of the host's replacements a release reached: the forms it defined
// itself, or where it did not, the form the C++ rules forward to (sized to
// unsized, array to single-object, nothrow to plain or aligned).
enum class Reached { plain, sized, aligned };

int counts() {
  using std::align_val_t;
  using std::nothrow;
  constexpr align_val_t a{64};
  struct Case {
    const char *form;
    bool aligned_new;  // made by the aligned operator new
    std::function<void *(size_t)> make;
    std::function<void(void *, size_t)> release;
    Reached reached;
  };
  const Case cases[] = {
      {"delete(p)", false, [](size_t n) { return ::operator new(n); }, [](void *p, size_t) { ::operator delete(p); },
       Reached::plain},
      {"delete[](p)", false, [](size_t n) { return ::operator new[](n); },
       [](void *p, size_t) { ::operator delete[](p); }, Reached::plain},
      {"delete(p, n)", false, [](size_t n) { return ::operator new(n); },
       [](void *p, size_t n) { ::operator delete(p, n); }, Reached::sized},
      {"delete[](p, n)", false, [](size_t n) { return ::operator new[](n); },
       [](void *p, size_t n) { ::operator delete[](p, n); }, Reached::plain},
      {"delete(p, nothrow)", false, [](size_t n) { return ::operator new(n, nothrow); },
       [](void *p, size_t) { ::operator delete(p, nothrow); }, Reached::plain},
      {"delete[](p, nothrow)", false, [](size_t n) { return ::operator new[](n, nothrow); },
       [](void *p, size_t) { ::operator delete[](p, nothrow); }, Reached::plain},
      {"delete(p, a)", true, [=](size_t n) { return ::operator new(n, a); },
       [=](void *p, size_t) { ::operator delete(p, a); }, Reached::aligned},
      {"delete[](p, a)", true, [=](size_t n) { return ::operator new[](n, a); },
       [=](void *p, size_t) { ::operator delete[](p, a); }, Reached::aligned},
      {"delete(p, n, a)", true, [=](size_t n) { return ::operator new(n, a); },
       [=](void *p, size_t n) { ::operator delete(p, n, a); }, Reached::aligned},
      {"delete[](p, n, a)", true, [=](size_t n) { return ::operator new[](n, a); },
       [=](void *p, size_t n) { ::operator delete[](p, n, a); }, Reached::aligned},
      {"delete(p, a, nothrow)", true, [=](size_t n) { return ::operator new(n, a, nothrow); },
       [=](void *p, size_t) { ::operator delete(p, a, nothrow); }, Reached::aligned},
      {"delete[](p, a, nothrow)", true, [=](size_t n) { return ::operator new[](n, a, nothrow); },
       [=](void *p, size_t) { ::operator delete[](p, a, nothrow); }, Reached::aligned},
  };
  enable_memleak_trace();
  // Above and below the tracer's minimum of 50 bytes.
  for (size_t n : {size_t{200}, size_t{20}}) {
    for (const Case &c : cases) {
      const HostCounts before = host_counts;
      void *p = c.make(n);
      memset(p, 0x5a, n);
      c.release(p, n);
      const HostCounts &now = host_counts;
      const long made = c.aligned_new ? now.new_aligned - before.new_aligned : now.new_plain - before.new_plain;
      const long plain = now.del - before.del, sized = now.del_sized - before.del_sized,
                 aligned = now.del_aligned - before.del_aligned;
      const bool ok = made == 1 && plain == (c.reached == Reached::plain) && sized == (c.reached == Reached::sized) &&
                      aligned == (c.reached == Reached::aligned);
      char what[160];
      snprintf(what, sizeof what, "%s, %zu bytes: made %ld, delete %ld, sized %ld, aligned %ld", c.form, n, made,
               plain, sized, aligned);
      check(ok, what);
    }
  }
  const HostCounts before = host_counts;
  {
    std::vector<int> v;
    for (int i = 0; i < 1000; ++i) v.push_back(i);
  }
  const long made = host_counts.new_plain - before.new_plain;
  const long released = host_counts.del - before.del + host_counts.del_sized - before.del_sized;
  check(made > 1 && released == made, "vector growth: " + std::to_string(made) + " new, " +
                                          std::to_string(released) + " delete");
  return 0;
}

// Thrown by a new-handler: derived from bad_alloc, as the C++ rules allow.
struct HandlerError : std::bad_alloc {};

int handler_calls = 0;
void handler_throws_bad_alloc() {
  ++handler_calls;
  throw std::bad_alloc();
}
void handler_throws_own() {
  ++handler_calls;
  throw HandlerError();
}
void handler_gives_up() {
  ++handler_calls;
  std::set_new_handler(nullptr);
}

enum class Outcome { block, null, bad_alloc, handler_error };
const char *name_of(Outcome o) {
  switch (o) {
    case Outcome::block:
      return "a block";
    case Outcome::null:
      return "null";
    case Outcome::bad_alloc:
      return "bad_alloc";
    case Outcome::handler_error:
      return "the handler's exception";
  }
  return "?";
}

// Never met by any allocator: every request of this size fails.
volatile size_t g_huge = size_t{1} << 62;

int handler() {
  using std::align_val_t;
  using std::nothrow;
  constexpr align_val_t a{64};
  struct Form {
    const char *name;
    bool nothrow;
    std::function<void *(size_t)> make;
  };
  const Form forms[] = {
      {"new", false, [](size_t n) { return ::operator new(n); }},
      {"new[]", false, [](size_t n) { return ::operator new[](n); }},
      {"new(a)", false, [=](size_t n) { return ::operator new(n, a); }},
      {"new[](a)", false, [=](size_t n) { return ::operator new[](n, a); }},
      {"new(nothrow)", true, [](size_t n) { return ::operator new(n, nothrow); }},
      {"new[](nothrow)", true, [](size_t n) { return ::operator new[](n, nothrow); }},
      {"new(a, nothrow)", true, [=](size_t n) { return ::operator new(n, a, nothrow); }},
      {"new[](a, nothrow)", true, [=](size_t n) { return ::operator new[](n, a, nothrow); }},
  };
  struct Handler {
    const char *name;
    std::new_handler fn;
    Outcome thrown;  // what a throwing form ends in
  };
  const Handler handlers[] = {
      {"no handler", nullptr, Outcome::bad_alloc},
      {"handler throws bad_alloc", handler_throws_bad_alloc, Outcome::bad_alloc},
      {"handler throws its own", handler_throws_own, Outcome::handler_error},
      {"handler gives up", handler_gives_up, Outcome::bad_alloc},
  };
  enable_memleak_trace();
  for (const Form &f : forms) {
    for (const Handler &h : handlers) {
      std::set_new_handler(h.fn);
      handler_calls = 0;
      Outcome got = Outcome::block;
      try {
        void *p = f.make(g_huge);
        got = p == nullptr ? Outcome::null : Outcome::block;
      } catch (const HandlerError &) {
        got = Outcome::handler_error;
      } catch (const std::bad_alloc &) {
        got = Outcome::bad_alloc;
      }
      std::set_new_handler(nullptr);
      const Outcome want = f.nothrow ? Outcome::null : h.thrown;
      const int want_calls = h.fn != nullptr ? 1 : 0;
      check(got == want && handler_calls == want_calls, std::string(f.name) + ", " + h.name + ": " + name_of(got) +
                                                            ", handler called " + std::to_string(handler_calls));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  int rc;
  if (strcmp(argv[1], "release") == 0)
    rc = release();
  else if (strcmp(argv[1], "counts") == 0)
    rc = counts();
  else if (strcmp(argv[1], "handler") == 0)
    rc = handler();
  else
    return 2;
  fflush(stdout);
  return rc != 0 || wrong != 0 ? 1 : 0;
}
