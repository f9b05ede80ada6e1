// Tracked allocations through the wrappers: which blocks get a header, the
// header's fields, every realloc path, counts and totals, the report's
// content, the stack rule, the constructor's properties and the report at
// exit. The host's calls below are wrapped at link time.
#include <dlfcn.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <ovracamera_dbg/cam_debug.h>
#include <ovracamera_dbg/cam_memleak.h>

#include "tests/memleak/memleak_support.h"

using namespace ovra::test;
using namespace ovra::test::memleak;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Given a value in both branches, not just defined or left out, because LargeSizesWrap tests it in
// an ordinary if, which needs an expression in either build.
#define OVRA_SANITIZED 1
#else
#define OVRA_SANITIZED 0
#endif

// ---- host functions with known names (exported, so dladdr names them) -----

extern "C" {
// Volatile, so each store of a fresh block's address has to be carried out and the allocation
// before it can't be dropped as unused.
void *volatile g_sink;

// f allocates, g calls f: a block traced in f records its first frame in g.
// Each pair is built at -O0 and at -O2, whatever the build type.
#define OVRA_STACK_PAIR(tag, opt, expr)                                                   \
  __attribute__((noinline, optimize(opt))) void *stack_f_##tag(void *q, size_t n) {       \
    void *p = expr;                                                                       \
    asm volatile("" ::: "memory");                                                        \
    g_sink = p;                                                                           \
    return p;                                                                             \
  }                                                                                       \
  __attribute__((noinline, optimize(opt))) void *stack_g_##tag(void *q, size_t n) {       \
    void *p = stack_f_##tag(q, n);                                                        \
    asm volatile("" ::: "memory");                                                        \
    return p;                                                                             \
  }
// The outer parentheses keep the comma expression one macro argument; without them the
// preprocessor would split it in two. malloc and calloc ignore q, while the realloc pairs pass it
// on as the old block. The tag becomes part of the exported name, which ReallocPaths and StackRule
// compare as text, so renaming a tag breaks them.
OVRA_STACK_PAIR(malloc_O0, "O0", ((void)q, malloc(n)))
OVRA_STACK_PAIR(malloc_O2, "O2", ((void)q, malloc(n)))
OVRA_STACK_PAIR(calloc_O0, "O0", ((void)q, calloc(1, n)))
OVRA_STACK_PAIR(calloc_O2, "O2", ((void)q, calloc(1, n)))
OVRA_STACK_PAIR(realloc_O0, "O0", realloc(q, n))
OVRA_STACK_PAIR(realloc_O2, "O2", realloc(q, n))

__attribute__((noinline)) void *alloc_in_f(size_t n) {
  // This function is the frame that the capture passes over, so the first frame recorded for the
  // block lies in its caller.
  void *p = malloc(n);
  // With this statement between the call and the return, the call is not in tail position. As a
  // tail call it would become a jump, the function's frame would be gone and the recorded stack
  // would begin one caller too far out.
  asm volatile("" ::: "memory");
  return p;
}
// ReportContent looks for this name in the block's first frame line and tells the block from
// beta's by its size, 111 against 222.
__attribute__((noinline)) void *report_outer_alpha() {
  void *p = alloc_in_f(111);
  asm volatile("" ::: "memory");
  return p;
}
__attribute__((noinline)) void *calloc_in_f(size_t n) {
  // Splits n into two elements, so n must be even for the block to have exactly n bytes: 222 gives
  // 2 x 111 = 222, but 223 would give 222 as well.
  void *p = calloc(2, n / 2);
  asm volatile("" ::: "memory");
  return p;
}
__attribute__((noinline)) void *report_outer_beta() {
  void *p = calloc_in_f(222);
  asm volatile("" ::: "memory");
  return p;
}
__attribute__((noinline)) void *leak_exit_alloc() {
  void *p = malloc(123);
  asm volatile("" ::: "memory");
  return p;
}
// DestructorPrintsTheReport expects this name in the first frame, not leak_exit_alloc, which makes
// the malloc call itself and is passed over.
__attribute__((noinline)) void *leak_exit_caller() {
  void *p = leak_exit_alloc();
  asm volatile("" ::: "memory");
  return p;
}
}

namespace {

// Checks that p carries a header for a block of size bytes made with the
// switch at traced, and that the report lists it exactly when traced.
void expect_tracked(const void *p, size_t size, uint32_t traced, const Report &r) {
  // A failed ASSERT returns from this helper only, and the calling test goes on. A caller that
  // reads through p afterwards needs a check of its own.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << "user data must keep the system alignment";
  const Header *h = header_of(p);
  EXPECT_EQ(h->magic, TRACE_MAGIC_LIVE);
  EXPECT_EQ(h->size, static_cast<uint32_t>(size));
  // The header keeps the switch's value, not a yes or no: the "switch 7" case expects 7 here.
  EXPECT_EQ(h->traced, traced);
  // Expected for traced blocks too. It fits the calls in this file because a traced block passed
  // here is the newest one in the report; a check on an older block would need another look at
  // this line.
  EXPECT_EQ(h->prev, nullptr);
  if (traced != 0) {
    // A traced block has between 1 and 15 frames, and the report must print as many frame lines as
    // the header counts.
    EXPECT_GE(h->frame_count, 1u);
    EXPECT_LE(h->frame_count, 15u);
    const Block *b = find_block(r, p);
    ASSERT_NE(b, nullptr) << "traced block missing from the report";
    EXPECT_EQ(b->size, static_cast<int>(size));
    EXPECT_EQ(b->frames.size(), h->frame_count);
  } else {
    // An untraced block has a header but no captured stack and no link to another block.
    EXPECT_EQ(h->frame_count, 0u);
    EXPECT_EQ(h->next, nullptr);
    EXPECT_EQ(find_block(r, p), nullptr) << "untraced block listed";
  }
}

// An untracked block is a system block: the system knows its size.
void expect_untracked(void *p, size_t size, const Report &r) {
  // malloc_usable_size accepts only pointers that the system allocator itself returned. A pointer
  // that lies behind a header is not one of those, so pass only blocks expected to have no header.
  ASSERT_NE(p, nullptr);
  EXPECT_GE(malloc_usable_size(p), size);
  EXPECT_EQ(find_block(r, p), nullptr);
}

// The tests call this after freeing their blocks, so that a block left in the list shows up in the
// case that left it and not in a later one. It requires a report with a total of 0; no report at
// all is a failure.
void expect_empty_report() {
  const Report r = take_report();
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.total, 0);
  EXPECT_TRUE(r.blocks.empty());
}

// Numbering from 1 in order, and one REMAINING figure equal to the total.
void expect_consistent(const Report &r, int total) {
  // REMAINING is no running figure: with blocks of 222 and 111 bytes both entries must show 333.
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.total, total);
  for (size_t i = 0; i < r.blocks.size(); ++i) {
    EXPECT_EQ(r.blocks[i].number, static_cast<int>(i + 1));
    EXPECT_EQ(r.blocks[i].remaining, total);
  }
}

// Keeps the report's order, so that comparing the result with a literal vector checks which blocks
// are listed and also that they come newest first.
std::vector<uintptr_t> pointers_of(const Report &r) {
  std::vector<uintptr_t> out;
  for (const Block &b : r.blocks) out.push_back(b.ptr);
  return out;
}

// ---- attached, minimum 50 --------------------------------------------------

CHILD_TEST(Min50, ThresholdAndHeader) {
  // Since a count of 0 selects malloc, this table can't express calloc(0, n). The table in
  // EveryBlockGetsAHeader has a separate flag for that.
  struct Case {
    const char *what;
    size_t count;  // 0: malloc(size), else calloc(count, size)
    size_t size;
    int trace;
    bool tracked;
  };
  // For calloc the product is compared with the minimum, not either factor: 7 x 7 = 49 stays a
  // system block, while 5 x 10 = 50 gets a header. The switch has no say in this; "malloc min,
  // off" gets a header too and is merely not listed.
  const Case cases[] = {
      {"malloc 0", 0, 0, 1, false},       {"malloc min-1", 0, 49, 1, false},
      {"malloc min, off", 0, 50, 0, true}, {"malloc min, on", 0, 50, 1, true},
      {"malloc min+1", 0, 51, 1, true},    {"malloc 4096, off", 0, 4096, 0, true},
      {"malloc, switch 7", 0, 100, 7, true}, {"calloc 7x7", 7, 7, 1, false},
      {"calloc 5x10", 5, 10, 1, true},     {"calloc 1x50, off", 1, 50, 0, true},
      {"calloc 10x5, on", 10, 5, 1, true}, {"calloc 1000x0", 1000, 0, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The switch is on for the one call under test only, so whatever the checks below allocate is
    // made with it off and can't appear in the report.
    set_trace(c.trace);
    void *p = c.count == 0 ? malloc(c.size) : calloc(c.count, c.size);
    set_trace(0);
    const size_t n = c.count == 0 ? c.size : c.count * c.size;
    ASSERT_NE(p, nullptr);
    const Report r = take_report();
    if (c.tracked)
      expect_tracked(p, n, static_cast<uint32_t>(c.trace), r);
    else
      expect_untracked(p, n, r);
    // Covers calloc blocks with and without a header. The zeroed bytes must begin at the user
    // pointer, not just at the start of the system block.
    if (c.count != 0 && n != 0) {
      std::vector<unsigned char> zero(n, 0);
      EXPECT_EQ(memcmp(p, zero.data(), n), 0) << "calloc block not zeroed";
    }
    // The switch is off here, yet a traced block must still leave the list, as the empty report
    // that follows proves.
    free(p);
    expect_empty_report();
  }
}

// Every realloc path, between an older and a newer traced neighbour.
CHILD_TEST(Min50, ReallocPaths) {
  // The four states of the old block: none; 10 bytes, below the minimum and so without a header;
  // 100 bytes made with the switch off, so with a header but not listed; 100 bytes with a header
  // and listed.
  enum Start { kNull, kUntracked, kUntraced, kTraced };
  struct Case {
    const char *what;
    Start start;
    int trace;
    size_t new_size;
    bool tracked;
  };
  // Whether the result has a header follows from the old block and not from the new size: 10 bytes
  // grown to 4096 stay without one, 100 shrunk to 10 keep theirs, and a null pointer gets one even
  // for 1 byte. A tracked block resized to 0 stays a live block of size 0 and is not freed.
  const Case cases[] = {
      {"null to 1, on", kNull, 1, 1, true},
      {"null to 1, off", kNull, 0, 1, true},
      {"untracked grows, on", kUntracked, 1, 4096, false},
      {"untracked to min, off", kUntracked, 0, 50, false},
      {"untraced shrinks below min, on", kUntraced, 1, 10, true},
      {"traced shrinks below min, on", kTraced, 1, 10, true},
      {"traced grows, on", kTraced, 1, 100000, true},
      {"traced grows, off", kTraced, 0, 200, true},
      {"traced to 0, on", kTraced, 1, 0, true},
      {"untraced to 0, off", kUntraced, 0, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    set_trace(1);
    void *older = malloc(300);
    size_t old_size = 0;
    void *q = nullptr;
    // The switch is still on from the older neighbour, so the untracked block lacks a header
    // because of its size alone. Only the untraced start turns the switch off.
    switch (c.start) {
      case kNull: break;
      case kUntracked: old_size = 10; q = malloc(old_size); break;
      case kUntraced: set_trace(0); old_size = 100; q = malloc(old_size); break;
      case kTraced: old_size = 100; q = malloc(old_size); break;
    }
    if (q != nullptr) memset(q, 0x5A, old_size);
    // Needed after the untraced start, which left the switch off; the newer neighbour must be
    // listed in each case.
    set_trace(1);
    void *newer = malloc(400);
    set_trace(c.trace);
    // Called through the exported pair so that the recorded call site has a name to compare. q may
    // be null here, which makes this a first allocation.
    void *p = stack_g_realloc_O2(q, c.new_size);
    set_trace(0);
    ASSERT_NE(p, nullptr);
    // The smaller of both sizes must survive the move: 10 bytes for 10 to 4096, 10 for 100 to 10,
    // and none when there was no old block.
    const size_t kept = old_size < c.new_size ? old_size : c.new_size;
    for (size_t i = 0; i < kept; ++i) ASSERT_EQ(static_cast<unsigned char *>(p)[i], 0x5A) << "byte " << i;

    const Report r = take_report();
    const bool traced = c.tracked && c.trace != 0;
    if (c.tracked)
      expect_tracked(p, c.new_size, static_cast<uint32_t>(c.trace), r);
    else
      expect_untracked(p, c.new_size, r);
    if (traced) {
      // A fresh stack: the realloc call site, not the one of the malloc.
      EXPECT_EQ(symbol_at(header_of(p)->frames[0]), "stack_g_realloc_O2");
      // A traced block that began between its neighbours must come out ahead of both, so it has to
      // be unlinked and linked in again, not updated in place.
      EXPECT_EQ(pointers_of(r), (std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(p),
                                                        reinterpret_cast<uintptr_t>(newer),
                                                        reinterpret_cast<uintptr_t>(older)}))
          << "the reallocated block goes to the head";
    } else {
      // With the switch off, a block that was listed drops out of the list although it lives on,
      // and its neighbours must be joined across the gap.
      EXPECT_EQ(pointers_of(r), (std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(newer),
                                                        reinterpret_cast<uintptr_t>(older)}));
    }
    // The neighbours give 300 + 400 = 700. "traced grows, on" adds 100000 for a total of 100700;
    // "traced to 0, on" adds nothing, though its block is listed.
    expect_consistent(r, 700 + (traced ? static_cast<int>(c.new_size) : 0));
    free(p);
    free(newer);
    free(older);
    expect_empty_report();
  }
}

// A realloc the system cannot serve, or whose size does not fit, returns
// null and leaves the old block exactly as it was.
CHILD_TEST(Min50, FailedReallocKeepsTheBlock) {
  // The first two sizes leave room for only 100 and 159 more bytes before size_t wraps, which
  // tests the sum of size and header. The other two are far from wrapping but more than the system
  // can supply.
  const size_t sizes[] = {SIZE_MAX - 100, SIZE_MAX - 159, SIZE_MAX / 2, size_t{1} << 62};
  set_trace(1);
  void *a = malloc(100);
  void *b = malloc(200);
  void *c = malloc(300);
  set_trace(0);
  void *u = malloc(64);  // tracked, untraced
  memset(b, 0x3C, 200);
  memset(u, 0x4D, 64);
  // The list is c, b, a with 300 + 200 + 100 = 600 bytes; u is not in it. b is in the middle on
  // purpose: if a failed realloc took it out and put it back at the head, the order would change.
  const Report before = take_report();
  expect_consistent(before, 600);
  ASSERT_EQ(pointers_of(before), (std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(c),
                                                         reinterpret_cast<uintptr_t>(b),
                                                         reinterpret_cast<uintptr_t>(a)}));
  // With the switch on, a failed call must not bring u into the list, and with it off it must not
  // drop b from it.
  for (int trace : {0, 1}) {
    for (size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << "trace " << trace << " size " << size);
      set_trace(trace);
      EXPECT_EQ(realloc(b, size), nullptr);
      EXPECT_EQ(realloc(u, size), nullptr);
      EXPECT_EQ(realloc(opaque_null(), size), nullptr);
      set_trace(0);
      const Report after = take_report();
      EXPECT_EQ(after.total, before.total);
      ASSERT_EQ(after.blocks.size(), before.blocks.size());
      for (size_t i = 0; i < after.blocks.size(); ++i) {
        EXPECT_EQ(after.blocks[i].ptr, before.blocks[i].ptr);
        EXPECT_EQ(after.blocks[i].number, before.blocks[i].number);
        EXPECT_EQ(after.blocks[i].size, before.blocks[i].size);
        // The frames must be the old ones, so a failed call may not leave a newly captured stack
        // in the header.
        EXPECT_EQ(after.blocks[i].frames, before.blocks[i].frames);
      }
      EXPECT_EQ(header_of(b)->magic, TRACE_MAGIC_LIVE);
      EXPECT_EQ(header_of(u)->magic, TRACE_MAGIC_LIVE);
      for (int i = 0; i < 200; ++i) ASSERT_EQ(static_cast<unsigned char *>(b)[i], 0x3C);
      for (int i = 0; i < 64; ++i) ASSERT_EQ(static_cast<unsigned char *>(u)[i], 0x4D);
    }
  }
  // Both still work as tracked blocks afterwards.
  set_trace(1);
  // A success after the failures shows that b can still be found, unlinked and moved: the total
  // becomes 100 + 250 + 300 = 650, and b comes first.
  b = realloc(b, 250);
  set_trace(0);
  ASSERT_NE(b, nullptr);
  const Report r = take_report();
  expect_consistent(r, 650);
  EXPECT_EQ(r.blocks.front().ptr, reinterpret_cast<uintptr_t>(b));
  free(a);
  free(b);
  free(c);
  free(u);
  expect_empty_report();
}

CHILD_TEST(Min50, AllocationFailures) {
  struct Case {
    const char *what;
    size_t count;  // 0: malloc
    size_t size;
    bool message;  // "not enough memory." from __malloc
  };
  // The overflows happen at different steps: 2^40 x 2^40 = 2^80 is too much for the product
  // itself, while 1 x (SIZE_MAX - 10) is a valid product that leaves only 10 bytes for the header.
  const Case cases[] = {
      {"malloc size+header overflows", 0, SIZE_MAX - 10, true},
      {"malloc too large", 0, size_t{1} << 62, true},
      {"calloc count*size overflows", size_t{1} << 40, size_t{1} << 40, false},
      {"calloc n+header overflows", 1, SIZE_MAX - 10, false},
      {"calloc too large", 1, size_t{1} << 62, false},
  };
  for (int trace : {0, 1}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", trace " << trace);
      Logcat mark;
      set_trace(trace);
      void *p = c.count == 0 ? malloc(c.size) : calloc(c.count, c.size);
      set_trace(0);
      EXPECT_EQ(p, nullptr);
      int messages = 0;
      // Other messages may turn up after the mark, so only those from __malloc are counted. A
      // failed malloc must log exactly one and a failed calloc none, with the switch on or off.
      for (const Msg &m : messages_since(mark)) {
        if (m.func == "__malloc") {
          EXPECT_EQ(m.line, 299);
          EXPECT_EQ(m.text, "not enough memory.");
          ++messages;
        }
      }
      EXPECT_EQ(messages, c.message ? 1 : 0);
      expect_empty_report();
    }
  }
}

// The total after each step of interleaved traced and untraced blocks.
CHILD_TEST(Min50, CountsAndTotals) {
  // The steps share these pointers and each builds on the one before, so they can't be reordered
  // or run singly.
  void *a = nullptr, *b = nullptr, *c = nullptr, *small = nullptr;
  struct Step {
    const char *what;
    std::function<void()> act;
    int total;
    size_t blocks;
  };
  // c shows the full cycle: listed with 3 x 100 bytes, taken off the list by a realloc with the
  // switch off (total 0), listed again with 70 by one with the switch on. Freeing b and small
  // leaves the total alone, because neither was counted in it.
  const Step steps[] = {
      {"traced malloc", [&] { set_trace(1); a = malloc(100); }, 100, 1},
      {"untraced malloc", [&] { set_trace(0); b = malloc(200); }, 100, 1},
      {"traced calloc", [&] { set_trace(1); c = calloc(3, 100); }, 400, 2},
      {"untraced block freed while on", [&] { set_trace(1); free(b); }, 400, 2},
      {"traced block freed while off", [&] { set_trace(0); free(a); }, 300, 1},
      {"small block while on", [&] { set_trace(1); small = malloc(10); }, 300, 1},
      {"realloc while off leaves the list", [&] { set_trace(0); c = realloc(c, 50); }, 0, 0},
      {"realloc while on joins it", [&] { set_trace(1); c = realloc(c, 70); }, 70, 1},
      {"small block freed", [&] { free(small); }, 70, 1},
      {"last freed", [&] { free(c); }, 0, 0},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    // Some steps leave the switch on. It goes off before the report is read, and the "small block
    // freed" and "last freed" steps rely on that to run with it off.
    set_trace(0);
    const Report r = take_report();
    expect_consistent(r, s.total);
    EXPECT_EQ(r.blocks.size(), s.blocks);
  }
  // The untraced-then-reallocated block kept its header throughout.
}

CHILD_TEST(Min50, ReportContent) {
  expect_empty_report();
  set_trace(1);
  void *alpha = report_outer_alpha();
  void *beta = report_outer_beta();
  set_trace(0);
  const Report first = take_report();
  expect_consistent(first, 333);
  ASSERT_EQ(first.blocks.size(), 2u);
  EXPECT_EQ(first.blocks[0].ptr, reinterpret_cast<uintptr_t>(beta)) << "newest first";
  EXPECT_EQ(first.blocks[0].size, 222);
  EXPECT_EQ(first.blocks[1].ptr, reinterpret_cast<uintptr_t>(alpha));
  EXPECT_EQ(first.blocks[1].size, 111);
  // Gives the bare file name of the test program. If the path had no slash, rfind would return
  // npos, and npos + 1 wraps to 0, which keeps the whole string.
  const std::string exe = self_path().substr(self_path().rfind('/') + 1);
  // In the report's order, newest first, so that index k fits outer, ptrs and first.blocks alike.
  const char *outer[] = {"report_outer_beta", "report_outer_alpha"};
  const void *ptrs[] = {beta, alpha};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(outer[k]);
    const Block &b = first.blocks[static_cast<size_t>(k)];
    ASSERT_EQ(b.frames.size(), header_of(ptrs[k])->frame_count) << "one line per captured frame";
    for (size_t i = 0; i < b.frames.size(); ++i) {
      char prefix[16];
      // For frame 0 the prefix is "#00  pc ", 8 characters. Then come 8 hex digits and two spaces,
      // so a line needs more than 18 characters before the pieces cut out below mean anything.
      snprintf(prefix, sizeof prefix, "#%02zu  pc ", i);
      EXPECT_EQ(b.frames[i].rfind(prefix, 0), 0u) << b.frames[i];
      ASSERT_GT(b.frames[i].size(), strlen(prefix) + 10) << b.frames[i];
      const std::string hex = b.frames[i].substr(strlen(prefix), 8);
      EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << b.frames[i];
      EXPECT_EQ(b.frames[i].substr(strlen(prefix) + 8, 2), "  ") << b.frames[i];
    }
    // The two spaces before the name and the " (" after it make this match the whole symbol and
    // not a part of a longer one.
    EXPECT_NE(b.frames[0].find(std::string("  ") + outer[k] + " ("), std::string::npos) << b.frames[0];
    EXPECT_NE(b.frames[0].find(exe + ") "), std::string::npos) << b.frames[0];
  }
  // The report only reads: a second one lists the same.
  const Report second = take_report();
  ASSERT_EQ(second.blocks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(second.blocks[i].number, first.blocks[i].number);
    EXPECT_EQ(second.blocks[i].ptr, first.blocks[i].ptr);
    EXPECT_EQ(second.blocks[i].frames, first.blocks[i].frames);
  }
  // With the info cell closed nothing is logged.
  g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_INFO] = 0;
  // Marked after the info cell is closed, so that only the two report calls below can add
  // messages.
  Logcat mark;
  print_allocated_memory();
  print_mem(5);
  // Must be opened again before the rest of the test, which reads further reports from the log.
  g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_INFO] = 1;
  EXPECT_TRUE(messages_since(mark).empty());
  // print_mem is the same report.
  Logcat mark2;
  // The argument makes no difference to the report: -3 must list the same two blocks and 333
  // bytes.
  print_mem(-3);
  const Report third = parse_report(messages_since(mark2));
  EXPECT_EQ(third.blocks.size(), 2u);
  EXPECT_EQ(third.total, 333);
  free(alpha);
  free(beta);
  expect_empty_report();
}

CHILD_TEST(Min50, SwitchMessages) {
  Logcat mark;
  enable_memleak_trace();
  EXPECT_EQ(get_trace(), 1);
  // The argument doesn't reach the switch: 42 still turns it off, to 0.
  disable_memleak_trace(42);
  EXPECT_EQ(get_trace(), 0);
  const std::vector<Msg> m = messages_since(mark);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].func, "enable_memleak_trace");
  // The expected line is a value carried in the message. A change to the library that alters what
  // it reports fails here even when the text stays the same.
  EXPECT_EQ(m[0].line, 396);
  EXPECT_EQ(m[0].text, "Start memleak tracking.");
  EXPECT_EQ(m[1].func, "disable_memleak_trace");
  EXPECT_EQ(m[1].line, 402);
  EXPECT_EQ(m[1].text, "Stop memleak tracking.");
}

// In f called from g, the first recorded frame lies in g: the wrappers add
// no frame and the capture passes over the tracking function and f.
CHILD_TEST(Min50, StackRule) {
  struct Case {
    const char *g_name;
    void *(*g)(void *, size_t);
    bool realloc_existing;
  };
  // The realloc pairs run twice, once from a null pointer and once on a block that has a header,
  // as these are separate paths with a stack captured in each. realloc_existing must stay false
  // for malloc and calloc, which ignore q and would leave that block unfreed.
  const Case cases[] = {
      {"stack_g_malloc_O0", stack_g_malloc_O0, false},   {"stack_g_malloc_O2", stack_g_malloc_O2, false},
      {"stack_g_calloc_O0", stack_g_calloc_O0, false},   {"stack_g_calloc_O2", stack_g_calloc_O2, false},
      {"stack_g_realloc_O0", stack_g_realloc_O0, false}, {"stack_g_realloc_O2", stack_g_realloc_O2, false},
      {"stack_g_realloc_O0", stack_g_realloc_O0, true},  {"stack_g_realloc_O2", stack_g_realloc_O2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.g_name << (c.realloc_existing ? " on a tracked block" : ""));
    void *q = c.realloc_existing ? malloc(80) : nullptr;  // tracked, untraced
    set_trace(1);
    void *p = c.g(q, 100);
    set_trace(0);
    ASSERT_NE(p, nullptr);
    const Header *h = header_of(p);
    ASSERT_EQ(h->magic, TRACE_MAGIC_LIVE);
    // Two frames at least, because frames[1] is read below.
    ASSERT_GE(h->frame_count, 2u);
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(h->frames[0]), &info), 0);
    // dladdr gives the start of the exported function that contains the address, so equality with
    // g proves that the frame lies inside g. The next check adds that it is past g's entry, as an
    // address after a call has to be.
    EXPECT_EQ(info.dli_saddr, reinterpret_cast<void *>(c.g)) << "first frame in " << symbol_at(h->frames[0]);
    EXPECT_GT(h->frames[0], reinterpret_cast<uint64_t>(c.g));
    // The second frame is the call site of g in this test, no longer in g.
    EXPECT_NE(symbol_at(h->frames[1]), c.g_name);
    free(p);
  }
  expect_empty_report();
}

// Sizes of 2^31 and more print through "%d" as negative numbers, and the
// total wraps modulo 2^32.
CHILD_TEST(Min50, LargeSizesWrap) {
  if (OVRA_SANITIZED) GTEST_SKIP() << "needs 4 GiB of untouched address space";
  // 2^31 + 16. As an int it prints as -2147483632, and two such blocks add up to 2^32 + 32, of
  // which 32 bits keep 0x20.
  const size_t big = 0x80000010u;
  set_trace(1);
  void *p = malloc(big);
  void *q = malloc(big);
  set_trace(0);
  if (p == nullptr || q == nullptr) {
    // One of the two may have succeeded. free accepts null, so both can be passed without asking
    // which.
    free(p);
    free(q);
    GTEST_SKIP() << "the system cannot give two blocks of 2 GiB";
  }
  const Report r = take_report();
  expect_consistent(r, 0x20);
  ASSERT_EQ(r.blocks.size(), 2u);
  EXPECT_EQ(r.blocks[0].size, static_cast<int>(static_cast<uint32_t>(big)));
  EXPECT_LT(r.blocks[0].size, 0);
  free(p);
  free(q);
  expect_empty_report();
}

// A fork while other threads allocate and free traced blocks must not leave
// the child stuck on a lock the parent's threads held.
CHILD_TEST(Min50, ForkWhileThreadsAllocate) {
#if defined(__SANITIZE_ADDRESS__)
  // This toolchain's AddressSanitizer allocator keeps its own locks across
  // fork, so a child of a threaded process can hang in malloc itself.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
#endif
  std::atomic<bool> stop{false};
  // Stays on during the forks, so that the workers keep adding blocks to the list and removing
  // them while the process is copied.
  set_trace(1);
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&stop] {
      while (!stop.load()) {
        void *p = malloc(128);
        void *q = realloc(p, 256);
        free(q);
      }
    });
  }
  int hung = 0, failed = 0;
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Only the forking thread exists in the child, so a lock that another thread held at the fork
    // would have no one to release it. The child goes through malloc, realloc, free and the
    // report, and then leaves by _exit, which skips exit handlers and destructors.
    if (pid == 0) {
      void *p = malloc(200);
      p = realloc(p, 300);
      free(p);
      print_allocated_memory();
      _exit(0);
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the condition holds only once
    // the child has been collected.
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60);
    if (!ended) {
      ++hung;
      kill(pid, SIGKILL);
      // Collects the killed child; without this it would remain as a zombie.
      waitpid(pid, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop = true;
  // A worker looks at stop only between rounds and frees its block at the end of each, so after
  // the joins the list must be empty again.
  for (auto &w : workers) w.join();
  set_trace(0);
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
  expect_empty_report();
}

// The attach switch and the minimum are read when the library loads, so each setting needs a
// process of its own. The child's output is printed on failure, since the failed checks are
// reported there.
TEST(MemleakAttached, Min50) {
  const ChildResult r = run_child("Min50", attached("50"));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// ---- other minima --------------------------------------------------------

CHILD_TEST(Min0, EveryBlockGetsAHeader) {
  struct Case {
    const char *what;
    bool use_calloc;
    size_t count;
    size_t size;
  };
  // The malloc rows carry a count of 1 so that count * size gives the expected size for both
  // functions. Blocks of 0 bytes must also get a header and be listed, with size 0.
  const Case cases[] = {
      {"malloc 0", false, 1, 0}, {"malloc 1", false, 1, 1}, {"calloc 1000x0", true, 1000, 0},
      {"calloc 0x8", true, 0, 8}, {"calloc 1x1", true, 1, 1},
  };
  for (int trace : {0, 1}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", trace " << trace);
      set_trace(trace);
      void *p = c.use_calloc ? calloc(c.count, c.size) : malloc(c.size);
      set_trace(0);
      const Report r = take_report();
      expect_tracked(p, c.count * c.size, static_cast<uint32_t>(trace), r);
      free(p);
    }
  }
  expect_empty_report();
}

TEST(MemleakAttached, Min0) {
  const ChildResult r = run_child("Min0", attached("0"));
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// A negative minimum is a very large one; realloc of a null pointer is
// tracked whatever the minimum.
CHILD_TEST(MinNegative, OnlyReallocOfNullIsTracked) {
  // Even 100000 and 1000 x 1000 bytes lie below this minimum, so both calls return plain system
  // blocks although the switch is on.
  set_trace(1);
  void *m = malloc(100000);
  void *c = calloc(1000, 1000);
  void *r1 = realloc(opaque_null(), 1);
  set_trace(0);
  Report r = take_report();
  expect_untracked(m, 100000, r);
  expect_untracked(c, 1000000, r);
  expect_tracked(r1, 1, 1, r);
  expect_consistent(r, 1);
  set_trace(1);
  // A block that has a header keeps it: 20 bytes are still far below the minimum, yet the block is
  // listed and the total goes from 1 to 20.
  void *r2 = realloc(r1, 20);
  set_trace(0);
  r = take_report();
  expect_tracked(r2, 20, 1, r);
  expect_consistent(r, 20);
  free(m);
  free(c);
  free(r2);
  expect_empty_report();
}

TEST(MemleakAttached, MinNegative) {
  const ChildResult r = run_child("MinNegative", attached("-1"));
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// ---- the constructor's properties -----------------------------------------

// Exit code 10 when a 4096-byte block made with tracing on is listed
// (attached), 20 when it is not; PROBE_SIZE changes the size.
OVRA_SCENARIO(memleak_probe) {
  const char *size_text = getenv("PROBE_SIZE");
  const size_t size = size_text ? strtoull(size_text, nullptr, 10) : 4096;
  set_trace(1);
  void *p = malloc(size);
  set_trace(0);
  // Taken before the free, since a freed block would be missing from the list whether the library
  // is attached or not.
  const Report r = take_report();
  const bool listed = find_block(r, p) != nullptr;
  free(p);
  return listed ? 10 : 20;
}

TEST(MemleakConstructor, AttachSwitchReadOnceAtLoad) {
  struct Case {
    const char *what;
    const char *properties;  // null: no properties file
    bool attached;
  };
  // Any of the non-zero numbers attaches, including -1. Zero, text that is no number, an unset
  // property and a missing file all leave the library detached.
  const Case cases[] = {
      {"enable 1", "persist.vendor.camera.memleak.enable=1\n", true},
      {"enable 2", "persist.vendor.camera.memleak.enable=2\n", true},
      {"enable -1", "persist.vendor.camera.memleak.enable=-1\n", true},
      {"enable 0", "persist.vendor.camera.memleak.enable=0\n", false},
      {"enable abc", "persist.vendor.camera.memleak.enable=abc\n", false},
      {"enable unset", "persist.vendor.camera.memleak.min=0\n", false},
      {"no properties file", nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScopedDataDir dir;
    Env env;
    if (c.properties != nullptr) {
      write_file(dir.file("p.txt"), c.properties);
      env.emplace_back("OVRACAMERA_PROPERTIES", dir.file("p.txt"));
    } else {
      // The variable names a file that is not created, so this case tests an unreadable path and
      // not an unset variable.
      env.emplace_back("OVRACAMERA_PROPERTIES", dir.file("missing.txt"));
    }
    Logcat mark;
    const ChildResult r = run_scenario("memleak_probe", env);
    EXPECT_EQ(r.exit_code, c.attached ? 10 : 20) << r.output;
    std::vector<Msg> init;
    // Narrowed to the child's process id, so that init messages from other processes are not
    // counted. Exactly two must remain: the greeting, then the outcome.
    for (const Msg &m : messages_since(mark, r.pid))
      if (m.func == "init") init.push_back(m);
    ASSERT_EQ(init.size(), 2u);
    EXPECT_EQ(init[0].line, 421);
    EXPECT_EQ(init[0].text, "memleak lib init.");
    EXPECT_EQ(init[1].line, c.attached ? 433 : 440);
    EXPECT_EQ(init[1].text, c.attached ? "memleak tracer attached" : "memleak tracer not attached");
  }
}

TEST(MemleakConstructor, MinimumProperty) {
  struct Case {
    const char *min;  // null: unset (50)
    size_t size;
    bool tracked;
  };
  // Text that is no number counts as 0, not as the default of 50, so "abc" tracks even a block of
  // 0 bytes. The negative values shut out 100000 bytes and 1 MiB.
  const Case cases[] = {
      {nullptr, 49, false}, {nullptr, 50, true}, {"100", 99, false}, {"100", 100, true},
      {"0", 0, true},       {"abc", 0, true},    {"-1", 100000, false}, {"-5", 1u << 20, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "min " << (c.min ? c.min : "unset") << " size " << c.size);
    ScopedDataDir dir;
    std::string props = "persist.vendor.camera.memleak.enable=1\n";
    if (c.min != nullptr) props += std::string("persist.vendor.camera.memleak.min=") + c.min + "\n";
    write_file(dir.file("p.txt"), props);
    const ChildResult r = run_scenario(
        "memleak_probe", {{"OVRACAMERA_PROPERTIES", dir.file("p.txt")}, {"PROBE_SIZE", std::to_string(c.size)}});
    // The probe allocates with the switch on, so being listed is the same here as having a header,
    // and its exit code can stand for tracked.
    EXPECT_EQ(r.exit_code, c.tracked ? 10 : 20) << r.output;
  }
}

// ---- at exit ---------------------------------------------------------------

OVRA_SCENARIO(memleak_leak_at_exit) {
  enable_memleak_trace();
  g_sink = leak_exit_caller();
  // Turning the switch off does not take the block off the list, so the report at exit must still
  // show it.
  disable_memleak_trace(0);
  return 0;
}

TEST(MemleakExit, DestructorPrintsTheReport) {
  ScopedDataDir dir;
  write_file(dir.file("p.txt"), attached("50"));
  Logcat mark;
  const ChildResult r = run_scenario("memleak_leak_at_exit", {{"OVRACAMERA_PROPERTIES", dir.file("p.txt")}});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::vector<Msg> m = messages_since(mark, r.pid);
  // The size of the vector stands for "not found"; the ASSERT after the loop stops the test before
  // that value is used as an index.
  size_t deinit = m.size();
  for (size_t i = 0; i < m.size(); ++i)
    if (m[i].func == "finish") deinit = i;
  ASSERT_LT(deinit, m.size()) << "no deinit line";
  EXPECT_EQ(m[deinit].line, 448);
  EXPECT_EQ(m[deinit].text, "memleak lib deinit.");
  size_t next = 0;
  const Report report = parse_report(m, deinit + 1, &next);
  // Must come before m[deinit + 1] is read: a report found from that position on means that there
  // is at least one message after the deinit line.
  ASSERT_TRUE(report.found);
  EXPECT_EQ(m[deinit + 1].line, 245) << "the report follows the deinit line";
  expect_consistent(report, 123);
  ASSERT_EQ(report.blocks.size(), 1u);
  EXPECT_EQ(report.blocks[0].size, 123);
  ASSERT_FALSE(report.blocks[0].frames.empty());
  EXPECT_NE(report.blocks[0].frames[0].find(" leak_exit_caller ("), std::string::npos) << report.blocks[0].frames[0];
}

// ---- detached --------------------------------------------------------------

CHILD_TEST(Detached, WrappersAreTheSystemFunctions) {
  // The switch is on, but with the library detached it must have no effect: a report still
  // appears, with a total of 0 and no blocks listed.
  set_trace(1);
  void *m = malloc(1000);
  void *c = calloc(10, 100);
  void *r = realloc(opaque_null(), 1000);
  // The old pointer came from the system unchanged, so it can go straight back to the system's
  // realloc without a header being looked for.
  r = realloc(r, 5000);
  set_trace(0);
  const Report rep = take_report();
  expect_consistent(rep, 0);
  expect_untracked(m, 1000, rep);
  expect_untracked(c, 1000, rep);
  expect_untracked(r, 5000, rep);
  free(m);
  free(c);
  free(r);
  free(nullptr);
}

TEST(MemleakDetached, WrappersPassThrough) {
  // Names the switch as 0 explicitly; the cases where it is unset or the file is missing are
  // covered by AttachSwitchReadOnceAtLoad.
  const ChildResult r = run_child("Detached", "persist.vendor.camera.memleak.enable=0\n");
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
