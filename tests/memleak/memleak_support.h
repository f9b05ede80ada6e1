// Helpers of the memory-tracer tests: gtest cases that run only in a child
// process with the tracer attached, the parsed leak report, and a view of
// a tracked block's header.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace ovra::test::memleak {

// ---- cases run in a child --------------------------------------------------

// CHILD_TEST(Suite, Name) { ... } is a gtest case that is registered only in
// a child started by run_child("Suite", properties): the properties must be
// in place when the library loads, so such cases cannot run in the test
// program itself. Cases of one suite share the child process.
void add_child_case(const char *suite, const char *name, void (*fn)(), const char *file, int line);

#define CHILD_TEST(suite, name)                                                                  \
  static void child_##suite##_##name();                                                          \
  static const bool child_registered_##suite##_##name =                                          \
      (::ovra::test::memleak::add_child_case(#suite, #name, child_##suite##_##name, __FILE__,    \
                                             __LINE__),                                          \
       true);                                                                                    \
  static void child_##suite##_##name()

// Runs the cases of suite in a fresh process of this program whose property
// file holds properties. The result's output has the child's gtest report.
// extra is added to its environment.
ChildResult run_child(const std::string &suite, const std::string &properties, int timeout_s = 300,
                      const Env &extra = {});

// Properties that attach the tracer with the given minimum.
std::string attached(const std::string &min = "50");

// ---- the log ---------------------------------------------------------------

// One library message: the line number, function text and message of an
// Android log line "<tags> <line>: <func>: <message>".
struct Msg {
  int line = 0;
  std::string func;
  std::string text;
};
std::vector<Msg> messages_since(const Logcat &mark, pid_t pid = 0);
bool parse_msg(const std::string &message, Msg *out);

struct Block {
  int number = 0;
  uintptr_t ptr = 0;
  int size = 0;
  int remaining = 0;
  std::vector<std::string> frames;  // the frame lines that follow the block line
};

struct Report {
  bool found = false;
  int total = 0;  // the first line's figure
  std::vector<Block> blocks;
};

// Parses the first report at or after msgs[from]. *next receives the index
// after its last line.
Report parse_report(const std::vector<Msg> &msgs, size_t from = 0, size_t *next = nullptr);

// Runs print_allocated_memory() and parses what this process logged.
Report take_report();

// The block of r listed at user pointer p, or null.
const Block *find_block(const Report &r, const void *p);

// Polls pred every few milliseconds for up to timeout_s seconds.
bool wait_until(const std::function<bool()> &pred, int timeout_s = 120);

// ---- tracked blocks --------------------------------------------------------

struct Header {
  uint32_t traced;
  uint32_t size;
  Header *prev;
  Header *next;
  uint64_t frames[15];
  uint32_t frame_count;
  uint32_t magic;
};
static_assert(sizeof(Header) == 152);

// The header of a block known to be tracked. The pointer is passed through
// an empty asm so that the compiler, which saw malloc(n) return p, does not
// take the header for memory outside the n-byte object.
inline const Header *header_of(const void *p) {
  uintptr_t addr = reinterpret_cast<uintptr_t>(p);
  asm("" : "+r"(addr));
  return reinterpret_cast<const Header *>(addr - sizeof(Header));
}

// The tracing switch, as a host writes it. Atomic, so the compiler keeps
// the store: it knows that malloc reads no user memory and would otherwise
// drop a store that a later one overwrites across the allocation.
void set_trace(int value);
int get_trace();

// A null pointer the compiler cannot see: it folds realloc(NULL, n) into
// malloc(n), which would not take the realloc path.
inline void *opaque_null() {
  void *volatile p = nullptr;
  return p;
}

// Name of the function holding addr, "" when dladdr knows none.
std::string symbol_at(uint64_t addr);

}  // namespace ovra::test::memleak
