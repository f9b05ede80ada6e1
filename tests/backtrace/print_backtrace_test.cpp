// The lines print_backtrace logs: offset in the holding mapping, symbol
// name, module text, and the rules for unknown modules and symbols.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <ovracamera_dbg/cam_backtrace.h>
#include <ovracamera_dbg/cam_debug.h>

#include "tests/backtrace/printed_lines.h"
#include "tests/support/frame_line.h"
#include "tests/support/support.h"

using ovra::test::Logcat;

// Exported (the test program links with -rdynamic), so dladdr names it.
// Long enough that every address used below lies inside it.
extern "C" __attribute__((noinline)) int print_backtrace_target(int x) {
  // The volatile local forces a load and a store on each pass, so the loop cannot be folded into a
  // constant and the body stays long.
  volatile int v = x;
  for (int i = 0; i < 8; ++i) v = v * 3 + i;
  return v;
}

namespace {

std::vector<std::string> printed(lib_map_t *map, std::vector<uint64_t> frames, int count) {
  Logcat mark;
  print_backtrace(map, frames.data(), count);
  return ovra::test::frame_messages_since(mark);
}

// Builds the expected text, trailing space included. line(0, 0x1234, "f", "/m.so") gives "#00  pc
// 00001234  f (/m.so) ": the frame number is padded to two digits, the value to eight hex digits.
std::string line(int i, uint32_t value, const std::string &symbol, const std::string &module) {
  char buf[512];
  snprintf(buf, sizeof buf, "#%02d  pc %08x  %s (%s) ", i, value, symbol.c_str(), module.c_str());
  return buf;
}

TEST(PrintBacktrace, LineTable) {
  const uint64_t fn = reinterpret_cast<uint64_t>(&print_backtrace_target) + 2;
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void *>(fn), &info), 0);
  const std::string exe_fname = info.dli_fname ? info.dli_fname : "<unknown>";
  void *heap = malloc(64);
  const uint64_t heap_addr = reinterpret_cast<uint64_t>(heap);

  // A hand-made map: the record that holds fn, then records that hold
  // nothing of interest.
  lib_map_t unrelated{const_cast<char *>("/unrelated.so"), nullptr, 0x10, 0x20};
  lib_map_t holder{const_cast<char *>("/fake/libholder.so"), &unrelated, fn - 0x1234, fn + 0x100};
  lib_map_t null_path{nullptr, nullptr, fn - 0x10, fn + 0x10};
  char empty[] = "";
  lib_map_t empty_path{empty, nullptr, fn - 0x20, fn + 0x10};
  lib_map_t shadowed{const_cast<char *>("/second.so"), nullptr, fn - 0x2000, fn + 0x10};
  lib_map_t first{const_cast<char *>("/first.so"), &shadowed, fn - 0x1000, fn + 0x10};
  // A path longer than a log message: the line is cut where printf into
  // the message's 1024 bytes would cut it.
  std::string long_path = "/" + std::string(1100, 'p');
  lib_map_t long_holder{long_path.data(), nullptr, fn - 0x1234, fn + 0x100};
  const std::string cut = ("#00  pc 00001234  print_backtrace_target (" + long_path).substr(0, 1023);

  struct Case {
    const char *what;
    lib_map_t *map;
    uint64_t frame;
    std::string expected;
  };
  const Case cases[] = {
      {"offset in the holding mapping", &holder, fn, line(0, 0x1234, "print_backtrace_target", "/fake/libholder.so")},
      {"first holding record wins", &first, fn, line(0, 0x1000, "print_backtrace_target", "/first.so")},
      {"null path", &null_path, fn, line(0, 0x10, "print_backtrace_target", "<unknown>")},
      {"empty path", &empty_path, fn, line(0, 0x20, "print_backtrace_target", "")},
      {"no holding record: absolute, dladdr's file", &unrelated, fn,
       line(0, static_cast<uint32_t>(fn), "print_backtrace_target", exe_fname)},
      {"null map", nullptr, fn, line(0, static_cast<uint32_t>(fn), "print_backtrace_target", exe_fname)},
      {"dladdr fails on a heap address", &holder, heap_addr,
       line(0, static_cast<uint32_t>(heap_addr), "(null)", "<unknown>")},
      {"above 4 GiB, low 32 bits", nullptr, 0x7654321012345678ull, line(0, 0x12345678, "(null)", "<unknown>")},
      {"above 4 GiB, zero-padded", nullptr, 0x100000010ull, line(0, 0x10, "(null)", "<unknown>")},
      {"zero frame", &holder, 0, line(0, 0, "(null)", "<unknown>")},
      {"path longer than a message", &long_holder, fn, cut},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printed(c.map, {c.frame}, 1), std::vector<std::string>{c.expected});
  }
  free(heap);
}

TEST(PrintBacktrace, OneLinePerFrameNumberedFromZero) {
  const uint64_t fn = reinterpret_cast<uint64_t>(&print_backtrace_target);
  // The record starts at fn itself, so frame i, at fn + i, prints offset i. Twelve frames take the
  // numbering past #09 into two real digits.
  lib_map_t holder{const_cast<char *>("/h.so"), nullptr, fn, fn + 0x100};
  std::vector<uint64_t> frames;
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    frames.push_back(fn + static_cast<uint64_t>(i));
    expected.push_back(line(i, static_cast<uint32_t>(i), "print_backtrace_target", "/h.so"));
  }
  EXPECT_EQ(printed(&holder, frames, 12), expected);
  // Only count frames are read.
  expected.resize(5);
  // The vector still holds 12 frames, so a printer that read past count would log more than the 5
  // expected lines.
  EXPECT_EQ(printed(&holder, frames, 5), expected);
}

TEST(PrintBacktrace, NothingForCountBelowOneOrClosedCell) {
  const uint64_t fn = reinterpret_cast<uint64_t>(&print_backtrace_target);
  for (int count : {0, -1, -100}) {
    SCOPED_TRACE(count);
    EXPECT_TRUE(printed(nullptr, {fn}, count).empty());
  }
  // The log cell is global to the program. It is put back before the expectation runs, so later
  // tests can print again.
  const uint32_t saved = g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_INFO];
  g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_INFO] = 0;
  const std::vector<std::string> closed = printed(nullptr, {fn, fn}, 2);
  g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_INFO] = saved;
  EXPECT_TRUE(closed.empty());
}

// Made by a thread whose cancellation is pending, a print gives every
// line and a map holds every mapping; the thread is cancelled after.
TEST(PrintBacktrace, CallsMadeWithCancelPendingEndWhole) {
  const uint64_t fn = reinterpret_cast<uint64_t>(&print_backtrace_target);
  lib_map_t holder{const_cast<char *>("/h.so"), nullptr, fn, fn + 0x100};
  std::vector<uint64_t> frames(6, fn);
  Logcat mark;
  EXPECT_TRUE(ovra::test::returns_despite_pending_cancel([&] { print_backtrace(&holder, frames.data(), 6); }));
  EXPECT_EQ(mark.messages().size(), 6u);

  lib_map_t *map = nullptr;
  EXPECT_TRUE(ovra::test::returns_despite_pending_cancel([&] { map = lib_map_create(getpid()); }));
  bool holds_fn = false;
  for (const lib_map_t *m = map; m != nullptr; m = m->next) holds_fn |= m->start <= fn && fn < m->end;
  EXPECT_TRUE(holds_fn);
  lib_map_destroy(map);
}

// A symbol-less address inside a module: dladdr succeeds with no name.
TEST(PrintBacktrace, NoSymbolPrintsNull) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&print_backtrace_target), &info), 0);
  const uint64_t base = reinterpret_cast<uint64_t>(info.dli_fbase) + 0x10;  // inside the ELF header
  Dl_info at_base{};
  // dladdr may succeed through the module alone and leave dli_sname null. Only that outcome
  // exercises the "(null)" name together with a known module.
  if (dladdr(reinterpret_cast<void *>(base), &at_base) == 0 || at_base.dli_sname != nullptr)
    GTEST_SKIP() << "the platform names an address in the ELF header";
  lib_map_t holder{const_cast<char *>("/m.so"), nullptr, base - 0x10, base + 0x10};
  EXPECT_EQ(printed(&holder, {base}, 1), std::vector<std::string>{line(0, 0x10, "(null)", "/m.so")});
}

// The record and its copy of the path are separate heap blocks, so a record can be freed alone by
// release_record or as part of a list by lib_map_destroy.
lib_map_t *map_record(lib_map_t *next, uint64_t start, uint64_t end, const char *path) {
  auto *r = static_cast<lib_map_t *>(calloc(1, sizeof(lib_map_t)));
  r->path = strdup(path);
  r->next = next;
  r->start = start;
  r->end = end;
  return r;
}

void release_record(lib_map_t *r) {
  free(r->path);
  free(r);
}

lib_map_t *g_kept = nullptr;  // a record taken off a list but left alive

// A map the caller built and edits between two prints, below its head
// record: each print gives what the walk from the head gives, and never
// reads a record the caller has unlinked (AddressSanitizer watches the
// freed one).
TEST(PrintBacktrace, CallerEditsBelowTheHead) {
  const uint64_t fn = reinterpret_cast<uint64_t>(&print_backtrace_target) + 4;
  struct Edit {
    const char *what;
    // Gets the list head -> a -> b -> c of disjoint ranges (the index is
    // used for those), where b holds fn.
    void (*apply)(lib_map_t *head);
  };
  // Before each edit b starts at fn - 0x100, so the first print shows offset 0x100 in /b.so. Each
  // edit changes the offset, the path or both.
  const Edit edits[] = {
      {"a record's range moved off the address", [](lib_map_t *head) {
         lib_map_t *b = head->next->next;
         // The range shrinks to the single byte at fn - 0x100. No record holds fn any more, so the
         // line falls back to the absolute address.
         b->end = b->start + 1;
       }},
      {"two records' ranges swapped", [](lib_map_t *head) {
         lib_map_t *a = head->next;
         lib_map_t *b = a->next;
         const uint64_t start = a->start, end = a->end;
         // Record a now covers fn with the same start, so the offset stays 0x100 and only the path
         // turns into /a.so.
         a->start = b->start;
         a->end = b->end;
         b->start = start;
         b->end = end;
       }},
      {"a record replaced by a copy elsewhere, the old one overwritten", [](lib_map_t *head) {
         lib_map_t *a = head->next;
         lib_map_t *b = a->next;
         a->next = map_record(b->next, b->start, b->end, "/moved.so");
         free(b->path);
         // The old record keeps a range that still holds fn. A printer that went on using its
         // pointer would log /stale.so instead of /moved.so.
         b->path = strdup("/stale.so");
         b->next = nullptr;
         g_kept = b;
       }},
      {"a record unlinked and freed", [](lib_map_t *head) {
         lib_map_t *a = head->next;
         lib_map_t *b = a->next;
         a->next = b->next;
         release_record(b);
       }},
      {"a record inserted", [](lib_map_t *head) {
         lib_map_t *a = head->next;
         // The new record stands before b and starts 4 bytes lower, so the line changes to offset
         // 0x104 in /inserted.so although b still holds fn.
         a->next = map_record(a->next, a->next->start - 4, a->next->end, "/inserted.so");
       }},
  };
  for (const Edit &e : edits) {
    SCOPED_TRACE(e.what);
    lib_map_t *c = map_record(nullptr, 0x3000, 0x4000, "/c.so");
    lib_map_t *b = map_record(c, fn - 0x100, fn + 0x100, "/b.so");
    lib_map_t *a = map_record(b, 0x1000, 0x2000, "/a.so");
    lib_map_t *head = map_record(a, 0x10, 0x20, "/head.so");
    // This first print gives the printer a chance to remember the list as it was before the edit.
    const std::vector<std::string> before = printed(head, {fn}, 1);
    EXPECT_EQ(before, std::vector<std::string>{ovra::test::plain_frame_line(head, 0, fn)});
    e.apply(head);
    const std::vector<std::string> want{ovra::test::plain_frame_line(head, 0, fn)};
    // Without a visible difference, a printer that answered from the old list would pass
    // unnoticed.
    EXPECT_NE(want, before) << "the edit changes nothing printed";
    EXPECT_EQ(printed(head, {fn}, 1), want);
    // The second print after the edit checks that whatever the first one left behind also gives
    // the right line.
    EXPECT_EQ(printed(head, {fn}, 1), want);
    // Frees only what is still linked. A record parked in g_kept is off the list and has to be
    // released separately.
    lib_map_destroy(head);
    if (g_kept != nullptr) release_record(g_kept);
    g_kept = nullptr;
  }
}

}  // namespace
