// leak_report's symbol index against libdwfl's own search, on real
// modules: the C library and the C++ runtime (dynamic symbols only, as the
// distribution strips them), this test program and a library built with
// debug information (full symbol tables, local symbols, labels without a
// size from the start-up files).
#include <elfutils/libdwfl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "symbol_index.h"

namespace lr = leak_report;

extern "C" int leak_report_names(uintptr_t *out);

namespace {

char *g_debuginfo_path = nullptr;
const Dwfl_Callbacks kCallbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                   dwfl_offline_section_address, &g_debuginfo_path};

// The file of the loaded module whose path contains part.
std::string loaded_module(const char *part) {
  std::string found;
  std::pair<const char *, std::string *> want(part, &found);
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *w = static_cast<std::pair<const char *, std::string *> *>(data);
        if (info->dlpi_name != nullptr && strstr(info->dlpi_name, w->first) != nullptr) {
          *w->second = info->dlpi_name;
          return 1;
        }
        return 0;
      },
      &want);
  return found;
}

// Addresses where the choice is made: each symbol's start, the bytes
// around it and its end, and a stride across the whole table's range.
std::vector<GElf_Addr> probes(Dwfl_Module *mod) {
  std::set<GElf_Addr> out;
  const int n = dwfl_module_getsymtab(mod);
  GElf_Addr lo = ~GElf_Addr{0}, hi = 0;
  // At most about 600 symbols: libdwfl's search of a large table is slow.
  const int step = n > 600 ? n / 600 : 1;
  for (int i = 1; i < n; ++i) {
    GElf_Sym sym;
    GElf_Addr value = 0;
    if (dwfl_module_getsym_info(mod, i, &sym, &value, nullptr, nullptr, nullptr) == nullptr || value == 0) continue;
    lo = std::min(lo, value);
    hi = std::max(hi, value + sym.st_size);
    if (i % step != 0) continue;
    for (GElf_Addr a : {value - 1, value, value + 1, value + sym.st_size - 1, value + sym.st_size}) out.insert(a);
  }
  if (lo < hi)
    for (GElf_Addr a = lo; a < hi + 64; a += (hi - lo) / 1000 + 1) out.insert(a);
  return {out.begin(), out.end()};
}

TEST(LeakReportSymbolIndex, NamesWhatLibdwflNames) {
  uintptr_t unused[4];
  leak_report_names(unused);  // loaded, so that its path is known
  const struct {
    const char *what;
    std::string path;
  } modules[] = {
      {"C library", loaded_module("libc.so")},
      {"C++ runtime", loaded_module("libstdc++.so")},
      {"this program", "/proc/self/exe"},
      {"library with debug information", loaded_module("leak_report_names")},
  };
  for (const auto &m : modules) {
    SCOPED_TRACE(m.what + (" " + m.path));
    ASSERT_FALSE(m.path.empty());
    Dwfl *dwfl = dwfl_begin(&kCallbacks);
    ASSERT_NE(dwfl, nullptr);
    dwfl_report_begin(dwfl);
    Dwfl_Module *mod = dwfl_report_elf(dwfl, "module", m.path.c_str(), -1, 0, false);
    dwfl_report_end(dwfl, nullptr, nullptr);
    ASSERT_NE(mod, nullptr);
    ASSERT_GT(dwfl_module_getsymtab(mod), 1);
    const lr::SymbolIndex index(mod);
    size_t named = 0, differences = 0;
    for (const GElf_Addr addr : probes(mod)) {
      GElf_Off want_off = 0, got_off = 0;
      GElf_Sym want_sym, got_sym;
      const char *want = dwfl_module_addrinfo(mod, addr, &want_off, &want_sym, nullptr, nullptr, nullptr);
      const char *got = index.find(addr, &got_off, &got_sym);
      named += want != nullptr;
      const bool same = (want == nullptr) == (got == nullptr) &&
                        (want == nullptr || (strcmp(want, got) == 0 && want_off == got_off));
      if (!same && ++differences <= 5)
        ADD_FAILURE() << "at 0x" << std::hex << addr << ": libdwfl " << (want ? want : "(none)") << "+0x"
                      << want_off << ", index " << (got ? got : "(none)") << "+0x" << got_off;
    }
    EXPECT_EQ(differences, 0u);
    EXPECT_GT(named, 100u);  // the probes met symbols, not only gaps
    dwfl_end(dwfl);
  }
}

}  // namespace
