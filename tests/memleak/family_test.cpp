// The whole memory family in a host wrapped for all of it: every form of
// operator new and delete, the aligned and string families, reallocarray,
// malloc_usable_size and the line readers; the C++ containers against the
// host's own record; release through the wrong family; the size-overflow
// errno; the call-site property.
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <ovracamera_dbg/cam_memleak.h>

#include "tests/memleak/memleak_support.h"

using namespace ovra::test;
using namespace ovra::test::memleak;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OVRA_SANITIZED 1
#else
#define OVRA_SANITIZED 0
#endif

extern "C" {
void *volatile g_family_sink;

// f allocates with new[], g calls f: as for malloc, the first frame lies in g
// by the stack rule, in f with the call-site property.
#define OVRA_NEW_PAIR(tag, opt, expr)                                             \
  __attribute__((noinline, optimize(opt))) void *family_f_##tag(size_t n) {       \
    void *p = expr;                                                               \
    asm volatile("" ::: "memory");                                                \
    g_family_sink = p;                                                            \
    return p;                                                                     \
  }                                                                               \
  __attribute__((noinline, optimize(opt))) void *family_g_##tag(size_t n) {       \
    void *p = family_f_##tag(n);                                                  \
    asm volatile("" ::: "memory");                                                \
    return p;                                                                     \
  }
OVRA_NEW_PAIR(new_O0, "O0", new char[n])
OVRA_NEW_PAIR(new_O2, "O2", new char[n])
OVRA_NEW_PAIR(aligned_O2, "O2", ::operator new(n, std::align_val_t{64}))
OVRA_NEW_PAIR(malloc_O2, "O2", malloc(n))
OVRA_NEW_PAIR(strdup_O2, "O2", strdup(std::string(n - 1, 's').c_str()))
}

namespace {

// operator new is tracked while the process's operator delete is the
// library's; a sanitizer runtime's comes first, and then it is not.
bool new_tracked() {
  Dl_info info{};
  void *bound = dlsym(RTLD_DEFAULT, "_ZdlPv");
  return bound != nullptr && dladdr(bound, &info) != 0 && info.dli_fname != nullptr &&
         strstr(info.dli_fname, "libovracamera_dbg") != nullptr;
}
bool is_new(const char *name) { return strncmp(name, "_Zn", 3) == 0; }

// ---- the table of calls -----------------------------------------------------

// Each call that makes a block: makes one of n bytes, and releases it the
// way its family does.
struct Maker {
  const char *name;
  size_t align;  // what the user pointer must be aligned to
  std::function<void *(size_t)> make;
  std::function<void(void *, size_t)> release;
  bool small_tracked = false;  // realloc of a null pointer is tracked at any size
};

const std::vector<Maker> &makers() {
  static const std::vector<Maker> table = {
      {"malloc", 16, [](size_t n) { return malloc(n); }, [](void *p, size_t) { free(p); }},
      {"calloc", 16, [](size_t n) { return calloc(1, n); }, [](void *p, size_t) { free(p); }},
      {"realloc", 16, [](size_t n) { return realloc(opaque_null(), n); }, [](void *p, size_t) { free(p); }, true},
      {"_Znwm", 16, [](size_t n) { return ::operator new(n); }, [](void *p, size_t) { ::operator delete(p); }},
      {"_Znam", 16, [](size_t n) { return ::operator new[](n); }, [](void *p, size_t) { ::operator delete[](p); }},
      {"_ZnwmRKSt9nothrow_t", 16, [](size_t n) { return ::operator new(n, std::nothrow); },
       [](void *p, size_t) { ::operator delete(p, std::nothrow); }},
      {"_ZnamRKSt9nothrow_t", 16, [](size_t n) { return ::operator new[](n, std::nothrow); },
       [](void *p, size_t) { ::operator delete[](p, std::nothrow); }},
      {"_ZnwmSt11align_val_t", 128, [](size_t n) { return ::operator new(n, std::align_val_t{128}); },
       [](void *p, size_t) { ::operator delete(p, std::align_val_t{128}); }},
      {"_ZnamSt11align_val_t", 256, [](size_t n) { return ::operator new[](n, std::align_val_t{256}); },
       [](void *p, size_t n) { ::operator delete[](p, n, std::align_val_t{256}); }},
      {"_ZnwmSt11align_val_tRKSt9nothrow_t", 64,
       [](size_t n) { return ::operator new(n, std::align_val_t{64}, std::nothrow); },
       [](void *p, size_t) { ::operator delete(p, std::align_val_t{64}, std::nothrow); }},
      {"_ZnamSt11align_val_tRKSt9nothrow_t", 32,
       [](size_t n) { return ::operator new[](n, std::align_val_t{32}, std::nothrow); },
       [](void *p, size_t) { ::operator delete[](p, std::align_val_t{32}, std::nothrow); }},
      {"posix_memalign", 4096,
       [](size_t n) {
         void *p = nullptr;
         return posix_memalign(&p, 4096, n) == 0 ? p : nullptr;
       },
       [](void *p, size_t) { free(p); }},
      // Sizes are multiples of 32, as a strict aligned_alloc asks.
      {"aligned_alloc", 32, [](size_t n) { return aligned_alloc(32, n); }, [](void *p, size_t) { free(p); }},
      {"memalign", 512, [](size_t n) { return memalign(512, n); }, [](void *p, size_t) { free(p); }},
      {"valloc", static_cast<size_t>(sysconf(_SC_PAGESIZE)), [](size_t n) { return valloc(n); },
       [](void *p, size_t) { free(p); }},
      {"reallocarray", 16, [](size_t n) { return reallocarray(opaque_null(), 1, n); }, [](void *p, size_t) { free(p); },
       true},
      {"strdup", 16, [](size_t n) { return static_cast<void *>(strdup(std::string(n - 1, 'd').c_str())); },
       [](void *p, size_t) { free(p); }},
      {"strndup", 16, [](size_t n) { return static_cast<void *>(strndup(std::string(2 * n, 'n').c_str(), n - 1)); },
       [](void *p, size_t) { free(p); }},
  };
  return table;
}

// The memory calls of the list that do not make a block, with the test
// that covers them.
const std::map<std::string, std::string> kCoveredElsewhere = {
    {"free", "every maker"},
    {"_ZdlPv", "the makers' release"},
    {"_ZdaPv", "the makers' release"},
    {"_ZdlPvm", "DeleteForms"},
    {"_ZdaPvm", "the makers' release"},
    {"_ZdlPvSt11align_val_t", "the makers' release"},
    {"_ZdaPvSt11align_val_t", "DeleteForms"},
    {"_ZdlPvmSt11align_val_t", "DeleteForms"},
    {"_ZdaPvmSt11align_val_t", "the makers' release"},
    {"_ZdlPvRKSt9nothrow_t", "the makers' release"},
    {"_ZdaPvRKSt9nothrow_t", "the makers' release"},
    {"_ZdlPvSt11align_val_tRKSt9nothrow_t", "the makers' release"},
    {"_ZdaPvSt11align_val_tRKSt9nothrow_t", "DeleteForms"},
    {"malloc_usable_size", "UsableSize"},
    {"getdelim", "LineReaders"},
    {"__getdelim", "LineReaders"},
    {"getline", "LineReaders"},
};

// The memory calls of the one list.
std::vector<std::string> listed_memory_calls() {
  std::vector<std::string> out;
#define OVRA_CALL(family, set, name, ...) \
  if (std::string(#family) == "MEMORY") out.push_back(#name);
#include "wrap/wrapped_calls.def"
#undef OVRA_CALL
  return out;
}

void expect_empty_report() {
  const Report r = take_report();
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.total, 0);
  EXPECT_TRUE(r.blocks.empty()) << r.blocks.size() << " blocks listed, first " << std::hex
                                << (r.blocks.empty() ? 0 : r.blocks[0].ptr);
}

void expect_traced(const void *p, size_t size, size_t align, const Report &r) {
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << "alignment " << align;
  const Header *h = header_of(p);
  EXPECT_EQ(h->magic, TRACE_MAGIC_LIVE);
  EXPECT_EQ(h->size, static_cast<uint32_t>(size));
  EXPECT_EQ(h->traced, 1u);
  EXPECT_GE(h->frame_count, 1u);
  const Block *b = find_block(r, p);
  ASSERT_NE(b, nullptr) << "traced block missing from the report";
  EXPECT_EQ(b->size, static_cast<int>(size));
}

// ---- attached, minimum 50 ---------------------------------------------------

CHILD_TEST(Family, EveryListedCallIsCovered) {
  for (const std::string &name : listed_memory_calls()) {
    bool found = kCoveredElsewhere.count(name) != 0;
    for (const Maker &m : makers()) found |= name == m.name;
    EXPECT_TRUE(found) << name << " is wrapped but has no case in the table";
  }
}

// Every call that makes a block gives it a header right before the data,
// aligned as asked, traced and listed; below the minimum it gives a block
// without one; each releases through its own family.
CHILD_TEST(Family, MakersTraceAndRelease) {
  for (const Maker &m : makers()) {
    SCOPED_TRACE(m.name);
    set_trace(1);
    void *p = m.make(128);
    set_trace(0);
    {
      const Report r = take_report();
      if (is_new(m.name) && !new_tracked()) {
        EXPECT_EQ(find_block(r, p), nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % m.align, 0u);
      } else {
        expect_traced(p, 128, m.align, r);
      }
      memset(p, 0x5a, 100);
    }
    m.release(p, 128);
    expect_empty_report();

    set_trace(1);
    void *small = m.make(32);
    set_trace(0);
    {
      const Report r = take_report();
      ASSERT_NE(small, nullptr);
      if (m.small_tracked)
        EXPECT_NE(find_block(r, small), nullptr);
      else
        EXPECT_EQ(find_block(r, small), nullptr) << "a block below the minimum was listed";
      EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % m.align, 0u);
    }
    m.release(small, 32);
  }
  expect_empty_report();
}

CHILD_TEST(Family, DeleteForms) {
  if (!new_tracked()) GTEST_SKIP() << "operator new is not tracked in this process";
  const std::function<void(void *)> forms[] = {
      [](void *p) { ::operator delete(p, size_t{100}); },
      [](void *p) { ::operator delete[](p, std::align_val_t{64}); },
      [](void *p) { ::operator delete(p, size_t{100}, std::align_val_t{64}); },
      [](void *p) { ::operator delete[](p, std::align_val_t{64}, std::nothrow); },
  };
  for (size_t i = 0; i < std::size(forms); ++i) {
    SCOPED_TRACE(i);
    set_trace(1);
    void *p = i == 0 ? ::operator new(100) : ::operator new(100, std::align_val_t{64});
    set_trace(0);
    ASSERT_EQ(header_of(p)->magic, TRACE_MAGIC_LIVE);
    forms[i](p);
    expect_empty_report();
  }
}

// A block released through another family than the one that made it.
CHILD_TEST(Family, WrongFamilyReleases) {
  struct Case {
    const char *what;
    std::function<void *()> make;
    std::function<void(void *)> release;
  };
  if (!new_tracked()) GTEST_SKIP() << "operator new is not tracked in this process";
  const Case cases[] = {
      {"new[] to free", [] { return static_cast<void *>(new char[300]); }, [](void *p) { free(p); }},
      {"malloc to delete", [] { return malloc(300); }, [](void *p) { ::operator delete(p); }},
      {"malloc to delete[]", [] { return malloc(300); }, [](void *p) { ::operator delete[](p); }},
      {"aligned new to free", [] { return ::operator new(300, std::align_val_t{256}); }, [](void *p) { free(p); }},
      {"memalign to delete", [] { return memalign(1024, 300); }, [](void *p) { ::operator delete(p); }},
      {"new to realloc", [] { return ::operator new(300); },
       [](void *p) {
         void *q = realloc(p, 5000);
         ASSERT_NE(q, nullptr);
         free(q);
       }},
      {"aligned_alloc to realloc", [] { return aligned_alloc(4096, 300); },
       [](void *p) {
         memset(p, 7, 300);
         char *q = static_cast<char *>(realloc(p, 600));
         ASSERT_NE(q, nullptr);
         EXPECT_EQ(q[0], 7);
         EXPECT_EQ(q[299], 7);
         delete[] q;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (int trace : {0, 1}) {
      set_trace(trace);
      void *p = c.make();
      set_trace(0);
      ASSERT_EQ(header_of(p)->magic, TRACE_MAGIC_LIVE);
      c.release(p);
      expect_empty_report();
    }
  }
}

// The standard containers, std::make_shared, the host's own objects and a
// string stream made by new and deleted inside the C++ runtime: the report
// lists exactly what the host kept, as its own record says.
struct Frame {
  std::vector<int> pixels;
  std::string name;
  virtual ~Frame() = default;
};

CHILD_TEST(Family, CppHostAgainstItsRecord) {
  std::set<uintptr_t> record;  // made before tracing: not traced itself
  std::vector<std::pair<uintptr_t, int>> kept;
  kept.reserve(64);
  set_trace(1);
  {
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back(std::string(80, static_cast<char>('a' + i % 26)));
    std::map<int, std::vector<double>> by_id;
    std::unordered_map<std::string, std::list<int>> index;
    for (int i = 0; i < 100; ++i) {
      by_id[i].assign(20, i);
      index[names[static_cast<size_t>(i)]].push_back(i);
    }
    auto shared = std::make_shared<Frame>();
    shared->pixels.resize(1000);
    std::unique_ptr<Frame> owned(new Frame);
    owned->name = std::string(200, 'x');
#if !OVRA_SANITIZED
    // Deleted by its virtual destructor inside the C++ runtime (a
    // sanitizer's own operator delete stands before the library's there).
    std::unique_ptr<std::ostream> stream(new std::ostringstream);
    *stream << std::string(500, 'z');
#endif
    // The host keeps these on purpose.
    Frame *leaked = new Frame;
    kept.emplace_back(reinterpret_cast<uintptr_t>(leaked), static_cast<int>(sizeof(Frame)));
    int *array = new int[64];
    kept.emplace_back(reinterpret_cast<uintptr_t>(array), 256);
    auto *aligned = new (std::align_val_t{128}) char[1000];
    kept.emplace_back(reinterpret_cast<uintptr_t>(aligned), 1000);
    char *copy = strdup(names[0].c_str());
    kept.emplace_back(reinterpret_cast<uintptr_t>(copy), 81);
  }
  set_trace(0);
  for (const auto &k : kept)
    if (new_tracked() || k.first == kept[3].first) record.insert(k.first);
  const Report r = take_report();
  std::set<uintptr_t> listed;
  for (const Block &b : r.blocks) listed.insert(b.ptr);
  EXPECT_EQ(listed, record);
  for (const auto &k : kept) {
    if (record.count(k.first) == 0) continue;
    const Block *b = find_block(r, reinterpret_cast<void *>(k.first));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, k.second);
  }
  delete reinterpret_cast<Frame *>(kept[0].first);
  delete[] reinterpret_cast<int *>(kept[1].first);
  ::operator delete[](reinterpret_cast<char *>(kept[2].first), std::align_val_t{128});
  free(reinterpret_cast<char *>(kept[3].first));
  expect_empty_report();
}

// new frames are laid out as malloc's: the first frame is in the caller of
// the function that called new.
CHILD_TEST(Family, StackRule) {
  struct Case {
    const char *g_name;
    void *(*g)(size_t);
    void (*release)(void *);
  };
  const Case cases[] = {
      {"family_g_new_O0", family_g_new_O0, [](void *p) { delete[] static_cast<char *>(p); }},
      {"family_g_new_O2", family_g_new_O2, [](void *p) { delete[] static_cast<char *>(p); }},
      {"family_g_aligned_O2", family_g_aligned_O2, [](void *p) { ::operator delete(p, std::align_val_t{64}); }},
      {"family_g_strdup_O2", family_g_strdup_O2, [](void *p) { free(p); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.g_name);
    if (strstr(c.g_name, "strdup") == nullptr && !new_tracked()) continue;
    set_trace(1);
    void *p = c.g(100);
    set_trace(0);
    const Header *h = header_of(p);
    ASSERT_EQ(h->magic, TRACE_MAGIC_LIVE);
    ASSERT_GE(h->frame_count, 2u);
    EXPECT_EQ(symbol_at(h->frames[0]), c.g_name);
    c.release(p);
  }
}

// A tracked buffer given to getline and getdelim grows through the tracker.
CHILD_TEST(Family, LineReaders) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  const std::string lines[] = {std::string(10, 'a'), std::string(300, 'b'), std::string(5000, 'c'), ""};
  for (const std::string &l : lines) fprintf(f, "%s\n", l.c_str());
  fputs("tail-without-newline", f);
  rewind(f);
  size_t cap = 64;
  char *buf = static_cast<char *>(malloc(cap));
  ASSERT_EQ(header_of(buf)->magic, TRACE_MAGIC_LIVE);
  for (const std::string &l : lines) {
    SCOPED_TRACE(l.size());
    const ssize_t n = getline(&buf, &cap, f);
    ASSERT_EQ(n, static_cast<ssize_t>(l.size() + 1));
    EXPECT_EQ(std::string(buf, l.size()), l);
    EXPECT_EQ(buf[l.size()], '\n');
    EXPECT_GE(cap, l.size() + 2);
    EXPECT_EQ(header_of(buf)->magic, TRACE_MAGIC_LIVE) << "the buffer left the tracker";
  }
  ASSERT_EQ(getdelim(&buf, &cap, '-', f), 5);
  EXPECT_STREQ(buf, "tail-");
  ASSERT_EQ(getdelim(&buf, &cap, '\n', f), 15);
  EXPECT_STREQ(buf, "without-newline");
  errno = 0;
  EXPECT_EQ(getline(&buf, &cap, f), -1);
  EXPECT_EQ(errno, 0) << "end of file is no error";
  free(buf);
  // A null buffer is the C library's: it comes back through free as well.
  rewind(f);
  char *own = nullptr;
  size_t own_cap = 0;
  EXPECT_EQ(getline(&own, &own_cap, f), 11);
  free(own);
  fclose(f);
  expect_empty_report();
}

CHILD_TEST(Family, UsableSize) {
  struct Case {
    const char *what;
    void *p;
    size_t size;
    bool made_by_new = false;
  };
  const Case cases[] = {
      {"malloc 100", malloc(100), 100},
      {"memalign 4096", memalign(4096, 3000), 3000},
      {"new 70", ::operator new(70), 70, true},
      {"malloc 10 (untracked)", malloc(10), 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const size_t n = malloc_usable_size(c.p);
    EXPECT_GE(n, c.size);
    EXPECT_LT(n, c.size + 64) << "not the user area";
    memset(c.p, 1, n);  // all of it is the caller's
    if (c.made_by_new)
      ::operator delete(c.p);
    else
      free(c.p);
  }
  EXPECT_EQ(malloc_usable_size(nullptr), 0u);
}

// A size that overflows gives null with ENOMEM, as the system allocator's
// own failure does.
CHILD_TEST(Family, OverflowSetsEnomem) {
  void *tracked = malloc(100);
  struct Case {
    const char *what;
    std::function<void *()> call;
  };
  const Case cases[] = {
      {"malloc(SIZE_MAX)", [] { return malloc(SIZE_MAX); }},
      {"malloc(SIZE_MAX - 100)", [] { return malloc(SIZE_MAX - 100); }},
      {"calloc(SIZE_MAX/2, 3)", [] { return calloc(SIZE_MAX / 2, 3); }},
      {"realloc(p, SIZE_MAX)", [&] { return realloc(tracked, SIZE_MAX); }},
      {"realloc(NULL, SIZE_MAX)", [] { return realloc(opaque_null(), SIZE_MAX); }},
      {"reallocarray(p, SIZE_MAX/2, 3)", [&] { return reallocarray(tracked, SIZE_MAX / 2, 3); }},
#if !OVRA_SANITIZED
      {"new(SIZE_MAX, nothrow)", [] { return ::operator new(SIZE_MAX, std::nothrow); }},
#endif
      {"aligned_alloc(64, SIZE_MAX & ~63)", [] { return aligned_alloc(64, SIZE_MAX & ~size_t{63}); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), nullptr);
    EXPECT_EQ(errno, ENOMEM);
  }
  EXPECT_EQ(header_of(tracked)->magic, TRACE_MAGIC_LIVE);
  free(tracked);
}

// operator new keeps the C++ semantics: the new-handler runs until it gives
// up, then std::bad_alloc reaches the host.
int g_handler_calls = 0;
CHILD_TEST(Family, NewHandlerAndBadAlloc) {
  if (OVRA_SANITIZED) GTEST_SKIP() << "the sanitizer stops the process on an impossible size";
  for (bool array : {false, true}) {
    SCOPED_TRACE(array ? "new[]" : "new");
    g_handler_calls = 0;
    std::set_new_handler([] {
      if (++g_handler_calls == 2) std::set_new_handler(nullptr);
    });
    bool thrown = false;
    try {
      g_family_sink = array ? ::operator new[](SIZE_MAX - 8) : ::operator new(SIZE_MAX - 8);
    } catch (const std::bad_alloc &) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(g_handler_calls, 2);
  }
  std::set_new_handler(nullptr);
}

TEST(MemleakFamily, Attached) {
  const ChildResult r = run_child("Family", attached("50"));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// ---- the call-site property ---------------------------------------------------

CHILD_TEST(CallSite, FirstFrameIsTheAllocation) {
  struct Case {
    const char *f_name;
    void *(*g)(size_t);
    void (*release)(void *);
  };
  const Case cases[] = {
      {"family_f_malloc_O2", family_g_malloc_O2, [](void *p) { free(p); }},
      {"family_f_new_O0", family_g_new_O0, [](void *p) { delete[] static_cast<char *>(p); }},
      {"family_f_new_O2", family_g_new_O2, [](void *p) { delete[] static_cast<char *>(p); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.f_name);
    if (strstr(c.f_name, "new") != nullptr && !new_tracked()) continue;
    set_trace(1);
    void *p = c.g(100);
    set_trace(0);
    const Header *h = header_of(p);
    ASSERT_EQ(h->magic, TRACE_MAGIC_LIVE);
    ASSERT_GE(h->frame_count, 3u);
    EXPECT_EQ(symbol_at(h->frames[0]), c.f_name);
    EXPECT_EQ(symbol_at(h->frames[1]), std::string(c.f_name).replace(7, 1, "g"));
    c.release(p);
  }
}

TEST(MemleakFamily, CallSiteProperty) {
  const ChildResult r = run_child("CallSite", attached("50") + "persist.vendor.camera.memleak.callsite=1\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// ---- detached --------------------------------------------------------------------

// Detached, every wrapper is the platform function: no header anywhere, and
// operator new still throws.
CHILD_TEST(FamilyDetached, PlatformFunctions) {
  for (const Maker &m : makers()) {
    SCOPED_TRACE(m.name);
    set_trace(1);
    void *p = m.make(128);
    set_trace(0);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(malloc_usable_size(p), 128u);
    m.release(p, 128);
  }
  expect_empty_report();
}

TEST(MemleakFamily, Detached) {
  const ChildResult r = run_child("FamilyDetached", "persist.vendor.camera.memleak.enable=0\n");
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
