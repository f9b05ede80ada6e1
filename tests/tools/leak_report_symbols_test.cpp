// leak_report's symbolisation of frames in modules built for the purpose.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "leak_report_support.h"
#include "symbolize.h"

namespace lr = leak_report;

extern "C" int leak_report_names(uintptr_t *out);

namespace {

// The maps line holding addr: its path and start.
bool mapping_of(uintptr_t addr, std::string *path, uintptr_t *start) {
  FILE *f = fopen("/proc/self/maps", "r");
  if (f == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    unsigned long lo, hi;
    int pos = 0;
    if (sscanf(line, "%lx-%lx %*s %*x %*x:%*x %*d %n", &lo, &hi, &pos) < 2 || addr < lo || addr >= hi) continue;
    std::string p = line + pos;
    while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
    *path = p;
    *start = lo;
    found = true;
  }
  fclose(f);
  return found;
}

// Functions whose DWARF has no linkage name are named in full, overloads
// apart, as the demangled symbol table names them.
TEST(LeakReportSymbols, FunctionsWithoutALinkageNameKeepTheirScopesAndParameters) {
  if (!LEAK_REPORT_SYMBOLS) GTEST_SKIP() << "built without the DWARF library";
  uintptr_t out[4] = {};
  leak_report_names(out);
  struct Case {
    std::vector<std::string> functions;  // innermost first
  };
  const Case cases[] = {
      {{"cam::Pipeline::Stage(cam::(anonymous namespace)::State*, unsigned long*) const"}},
      {{"cam::Flush(long, unsigned long*)"}},
      {{"cam::Flush(int, unsigned long*)"}},
      {{"cam::(anonymous namespace)::Drain(cam::(anonymous namespace)::State*, unsigned long*)", "leak_report_names"}},
  };
  lr::Symbolizer sym({});
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].functions[0]);
    std::string path;
    uintptr_t start = 0;
    ASSERT_TRUE(mapping_of(out[i], &path, &start));
    const std::vector<lr::SourceFrame> &src = sym.lookup(path, static_cast<uint32_t>(out[i] - start));
    std::vector<std::string> functions;
    for (const lr::SourceFrame &f : src) functions.push_back(f.function);
    EXPECT_EQ(functions, cases[i].functions);
    for (const lr::SourceFrame &f : src) EXPECT_NE(f.file.find("names.cpp"), std::string::npos) << f.file;
  }
}

}  // namespace
