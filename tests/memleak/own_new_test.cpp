// A host with an operator new and delete of its own, wrapped for the whole
// memory family: its blocks keep going to its own allocator (the tracer
// leaves operator new untracked when the process's operator delete is not
// the library's), whichever form deletes them, in its objects or in the C++
// runtime; malloc stays traced.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <ovracamera_dbg/cam_memleak.h>

#include "tests/memleak/memleak_support.h"

using namespace ovra::test;
using namespace ovra::test::memleak;

namespace {
// A prefix that the system free would not accept in front of the block.
constexpr size_t kPrefix = 32;
constexpr uint64_t kOwnMagic = 0x0123456789abcdefull;
std::atomic<long> g_own_new{0}, g_own_delete{0};
}  // namespace

namespace {
void *own_new(size_t n) {
  char *p = static_cast<char *>(malloc(n + kPrefix));
  if (p == nullptr) return nullptr;
  memcpy(p, &kOwnMagic, sizeof kOwnMagic);
  ++g_own_new;
  return p + kPrefix;
}
void own_delete(void *p) {
  if (p == nullptr) return;
  char *base = static_cast<char *>(p) - kPrefix;
  if (memcmp(base, &kOwnMagic, sizeof kOwnMagic) != 0) abort();  // not a block of this allocator
  ++g_own_delete;
  free(base);
}
}  // namespace

// Every form but the aligned ones, so that a sanitizer runtime's forms
// (which come before the C++ runtime's) do not stand in for any of them.
void *operator new(size_t n) {
  if (void *p = own_new(n)) return p;
  throw std::bad_alloc();
}
void *operator new[](size_t n) { return ::operator new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return own_new(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return own_new(n); }
void operator delete(void *p) noexcept { own_delete(p); }
void operator delete[](void *p) noexcept { own_delete(p); }
void operator delete(void *p, size_t) noexcept { own_delete(p); }
void operator delete[](void *p, size_t) noexcept { own_delete(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { own_delete(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { own_delete(p); }

namespace {

CHILD_TEST(OwnNew, BlocksStayWithTheHostAllocator) {
  const long news = g_own_new, deletes = g_own_delete;
  set_trace(1);
  {
    std::vector<std::string> v;
    for (int i = 0; i < 50; ++i) v.push_back(std::string(100, 'v'));
    auto shared = std::make_shared<std::vector<int>>(500);
    std::unique_ptr<std::ostream> stream(new std::ostringstream);  // deleted inside the C++ runtime
    *stream << std::string(300, 's');
    int *array = new int[40];
    delete[] array;
  }
  void *m = malloc(200);
  set_trace(0);
  EXPECT_GT(g_own_new - news, 50);
  EXPECT_EQ(g_own_new - news, g_own_delete - deletes) << "a block of the host's allocator went elsewhere";
  const Report r = take_report();
  ASSERT_EQ(r.blocks.size(), 1u) << "only the malloc block is traced";
  EXPECT_EQ(r.blocks[0].ptr, reinterpret_cast<uintptr_t>(m));
  free(m);
}

TEST(MemleakOwnNew, Attached) {
  const ChildResult r = run_child("OwnNew", attached("50"));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
