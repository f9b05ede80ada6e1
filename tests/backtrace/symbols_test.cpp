// find_symbol: the same names as dladdr, for addresses all over the code of
// every module of the process (the program exported whole, the C and C++
// runtimes, the library), stubs and symbols of no size included.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <string.h>

#include <string>
#include <vector>

#include "backtrace/symbols.h"

namespace {

struct Range {
  uintptr_t begin, end;
  std::string module;
};

int collect(dl_phdr_info *info, size_t, void *data) {
  auto *ranges = static_cast<std::vector<Range> *>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0)
      ranges->push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz,
                         info->dlpi_name ? info->dlpi_name : ""});
  }
  return 0;
}

std::string text(const char *s) { return s != nullptr ? s : "(none)"; }

TEST(Symbols, NamesEveryAddressAsDladdrDoes) {
  std::vector<Range> ranges;
  dl_iterate_phdr(collect, &ranges);
  ASSERT_GE(ranges.size(), 3u);
  size_t compared = 0, named = 0;
  for (const Range &r : ranges) {
    SCOPED_TRACE(r.module);
    // Every address of the first 64 KiB, then every 61st: the start of a
    // function, its inside, the gaps between.
    for (uintptr_t a = r.begin; a < r.end; a += a - r.begin < 65536 ? 1 : 61) {
      Dl_info mine, theirs;
      memset(&mine, 0x5a, sizeof mine);
      memset(&theirs, 0, sizeof theirs);
      const bool found = ovra::backtrace::find_symbol(a, true, 1, 0, &mine);
      const bool expected = dladdr(reinterpret_cast<void *>(a), &theirs) != 0;
      ASSERT_EQ(found, expected) << std::hex << a;
      if (!expected) continue;
      ASSERT_EQ(text(mine.dli_sname), text(theirs.dli_sname)) << std::hex << a;
      ASSERT_EQ(text(mine.dli_fname), text(theirs.dli_fname)) << std::hex << a;
      ++compared;
      named += theirs.dli_sname != nullptr;
    }
  }
  EXPECT_GT(named, compared / 10) << "the addresses compared are named ones too, not only gaps";
}

// Unknown counts, or counts that change, never give a name of a module's
// copy made under other counts: the answer is dladdr's either way.
TEST(Symbols, AnswersWithoutTheCopiesWhenTheCountsAreUnknownOrChange) {
  const uint64_t addr = reinterpret_cast<uintptr_t>(&dladdr);
  Dl_info theirs{};
  ASSERT_NE(dladdr(reinterpret_cast<void *>(addr), &theirs), 0);
  for (const bool known : {true, false}) {
    for (uint64_t adds : {1, 2, 3}) {
      Dl_info mine{};
      ASSERT_TRUE(ovra::backtrace::find_symbol(addr, known, adds, adds / 2, &mine));
      EXPECT_EQ(text(mine.dli_sname), text(theirs.dli_sname));
    }
  }
  Dl_info none{};
  EXPECT_FALSE(ovra::backtrace::find_symbol(8, true, 3, 1, &none));
}

}  // namespace
