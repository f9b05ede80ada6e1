// The module map: how each maps line becomes a record (or none), and the
// list the reader builds from a whole file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backtrace/capture.h"

using ovra::backtrace::maps_line;
using ovra::backtrace::maps_read;

namespace {

// A list node copied by value: path is a string of its own, so records can be compared and printed
// without pointing into the list. The defaulted equality compares start, end and path together.
struct Record {
  uint64_t start, end;
  std::string path;
  bool operator==(const Record &) const = default;
};

// Found by argument-dependent lookup when a comparison fails. Addresses print in hex, as in a maps
// file, and the quotes make an empty path or trailing blanks visible.
std::ostream &operator<<(std::ostream &os, const Record &r) {
  return os << std::hex << r.start << "-" << r.end << " \"" << r.path << "\"";
}

// Keeps the order of the list and leaves the list to the caller to destroy. A null path becomes
// "<null>", since a std::string cannot be built from null and the result must differ from an empty
// path.
std::vector<Record> records(const lib_map_t *head) {
  std::vector<Record> out;
  for (const lib_map_t *m = head; m != nullptr; m = m->next)
    out.push_back({m->start, m->end, m->path ? m->path : "<null>"});
  return out;
}

TEST(MapsLine, OneLineTable) {
  struct Case {
    const char *what;
    std::string line;
    bool record;
    uint64_t start, end;
    std::string path;
  };
  // Two rules are easy to confuse here. With all five columns present and nothing after them, the
  // path is empty. With fewer columns, the path is the whole line without its line feed:
  // "1000-2000 r-xp" gives the path "1000-2000 r-xp".
  const Case cases[] = {
      {"library", "7f1c2a000000-7f1c2a022000 r-xp 00000000 08:01 1311 /usr/lib/libc.so.6\n", true,
       0x7f1c2a000000, 0x7f1c2a022000, "/usr/lib/libc.so.6"},
      {"padded path column", "00400000-00452000 r-xp 00000000 fd:00 8       /bin/app\n", true, 0x400000, 0x452000,
       "/bin/app"},
      {"tabs and form feeds before the path", "1000-2000 r--p 00000000 00:00 0 \t\f\v\r/x\n", true, 0x1000, 0x2000,
       "/x"},
      {"no path column", "7ffd1000-7ffd3000 rw-p 00000000 00:00 0\n", true, 0x7ffd1000, 0x7ffd3000, ""},
      {"no path column, blanks", "7ffd1000-7ffd3000 rw-p 00000000 00:00 0      \n", true, 0x7ffd1000, 0x7ffd3000,
       ""},
      {"pseudo path", "7ffd1000-7ffd3000 rw-p 00000000 00:00 0   [stack]\n", true, 0x7ffd1000, 0x7ffd3000,
       "[stack]"},
      {"deletion suffix kept", "a000-b000 r-xp 00001000 08:02 99 /tmp/libgone.so (deleted)\n", true, 0xa000, 0xb000,
       "/tmp/libgone.so (deleted)"},
      {"space inside the path", "a000-b000 r-xp 00000000 08:02 99 /data/my lib.so\n", true, 0xa000, 0xb000,
       "/data/my lib.so"},
      {"trailing blanks kept", "a000-b000 r-xp 00000000 08:02 99 /x.so \t\n", true, 0xa000, 0xb000, "/x.so \t"},
      {"carriage return kept", "a000-b000 r-xp 00000000 08:02 99 /x.so\r\n", true, 0xa000, 0xb000, "/x.so\r"},
      {"no line feed", "a000-b000 r-xp 00000000 08:02 99 /x.so", true, 0xa000, 0xb000, "/x.so"},
      {"only the addresses", "1000-2000\n", true, 0x1000, 0x2000, "1000-2000"},
      {"addresses and permissions", "1000-2000 r-xp\n", true, 0x1000, 0x2000, "1000-2000 r-xp"},
      {"inode missing", "1000-2000 r-xp 00000000 08:01\n", true, 0x1000, 0x2000, "1000-2000 r-xp 00000000 08:01"},
      {"64-bit addresses", "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]\n", true,
       0xffffffffff600000, 0xffffffffff601000, "[vsyscall]"},
      {"one address only", "1000 r-xp 00000000 08:01 1 /x\n", false, 0, 0, ""},
      {"not hexadecimal", "zzzz-yyyy r-xp 00000000 08:01 1 /x\n", false, 0, 0, ""},
      {"empty", "", false, 0, 0, ""},
      {"line feed only", "\n", false, 0, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Stands for a list that already has a node, so the test can tell a record put in front from a
    // head left alone.
    lib_map_t sentinel{};
    lib_map_t *head = &sentinel;
    EXPECT_EQ(maps_line(c.line.c_str(), &head), c.record);
    if (!c.record) {
      EXPECT_EQ(head, &sentinel) << "no record, the list is untouched";
      continue;
    }
    // Fatal, because the lines below would otherwise take the stack sentinel for a record and hand
    // it to lib_map_destroy.
    ASSERT_NE(head, &sentinel);
    EXPECT_EQ(head->next, &sentinel) << "the record goes in front";
    EXPECT_EQ(head->start, c.start);
    EXPECT_EQ(head->end, c.end);
    ASSERT_NE(head->path, nullptr);
    EXPECT_EQ(std::string(head->path), c.path);
    // Cuts the sentinel off: it lives on the stack, and lib_map_destroy must get only the node
    // that maps_line made.
    head->next = nullptr;
    lib_map_destroy(head);
  }
}

// The caller closes the stream, which also removes the temporary file. Without the rewind, reading
// would start at the end of the text.
FILE *stream_of(const std::string &text) {
  FILE *f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  return f;
}

TEST(MapsRead, ListHoldsTheGoodLinesLastFirst) {
  const std::string text =
      "1000-2000 r-xp 00000000 08:01 1 /first.so\n"
      "garbage line\n"
      "3000-4000 rw-p 00000000 00:00 0\n"
      "\n"
      "5000-6000 r--p 00000000 08:01 2 /third.so (deleted)\n"
      "only-one";
  FILE *f = stream_of(text);
  lib_map_t *map = maps_read(f);
  fclose(f);
  // Each record goes in front of the earlier ones, so the last good line comes first. The garbage,
  // the blank line and the unterminated "only-one" leave no node.
  EXPECT_EQ(records(map), (std::vector<Record>{
                              {0x5000, 0x6000, "/third.so (deleted)"},
                              {0x3000, 0x4000, ""},
                              {0x1000, 0x2000, "/first.so"},
                          }));
  lib_map_destroy(map);
}

TEST(MapsRead, NothingUsableGivesNull) {
  for (const std::string text : {std::string(), std::string("no maps here\nnor here\n")}) {
    SCOPED_TRACE(text);
    FILE *f = stream_of(text);
    EXPECT_EQ(maps_read(f), nullptr);
    fclose(f);
  }
}

// A line longer than 1023 characters is read in pieces; each later piece
// is a line of its own, which as a rule gives no record.
TEST(MapsRead, LongLinesAreReadInPieces) {
  const std::string prefix = "1000-2000 r-xp 00000000 08:01 7 /";
  const std::string long_path(1500, 'q');
  // The second piece of this line happens to start like a maps line.
  std::string tricky = "7000-8000 r-xp 00000000 08:01 7 /";
  // Pads the line to exactly 1023 characters, so that the text appended next opens the second
  // piece.
  tricky += std::string(1023 - tricky.size(), 'r');
  tricky += "9000-a000 tail\n";
  const std::string text = prefix + long_path + "\n" + "3000-4000 r-xp 00000000 08:01 8 /after.so\n" + tricky;
  FILE *f = stream_of(text);
  lib_map_t *map = maps_read(f);
  fclose(f);
  // The prefix has 33 characters, so this piece holds 990 of the 1500 q's. The other 510 form a
  // piece without addresses, which gives no record.
  const std::string first_piece = (prefix + long_path).substr(0, 1023);
  EXPECT_EQ(records(map), (std::vector<Record>{
                              {0x9000, 0xa000, "9000-a000 tail"},
                              {0x7000, 0x8000, tricky.substr(tricky.find('/'), 1023 - tricky.find('/'))},
                              {0x3000, 0x4000, "/after.so"},
                              {0x1000, 0x2000, first_piece.substr(prefix.size() - 1)},
                          }));
  lib_map_destroy(map);
}

TEST(LibMapCreate, ReadsThisProcess) {
  lib_map_t *map = lib_map_create(getpid());
  ASSERT_NE(map, nullptr);
  // The address of a function in this test program, so the mapping around it must carry the
  // program's own file name.
  const uint64_t code = reinterpret_cast<uint64_t>(&records);
  const lib_map_t *hit = nullptr;
  for (const lib_map_t *m = map; m != nullptr; m = m->next)
    if (m->start <= code && code < m->end) hit = m;
  ASSERT_NE(hit, nullptr);
  ASSERT_NE(hit->path, nullptr);
  EXPECT_NE(std::string(hit->path).find("lib_map_test"), std::string::npos) << hit->path;
  lib_map_destroy(map);
  // Neither number can be a live process: Linux process ids are positive and stay below 4194304.
  EXPECT_EQ(lib_map_create(-1), nullptr);
  EXPECT_EQ(lib_map_create(999999999), nullptr);
  lib_map_destroy(nullptr);
}

}  // namespace
